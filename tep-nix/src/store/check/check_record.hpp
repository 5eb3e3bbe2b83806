// The store's check record: a file that says the contents of the store may differ from what Nix
// registered for its paths. Nix syncs its database, not the files of the paths it writes, and a
// repair of the file system at boot writes behind Nix's back; whatever may change store contents
// so leaves this record first, durably. The next generation build that finds it hashes every
// path the profile's generations hold, repairs what differs, syncs the store, and only then
// removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace tep_nix {

// Fields: the record's path; the cause is the operating-system error.
class CheckRecordError final : public platform::VariantError {
 public:
  enum class Kind { Write, Look, Remove };
  CheckRecordError(Kind kind, const std::filesystem::path& path, platform::OsError source);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The record of the store whose top directory (the Nix mount point, holding `store` and `var`)
// is `nix_dir`: `<nix_dir>/var/nix/tep-check-store`.
std::filesystem::path check_record_path(const std::filesystem::path& nix_dir);

// The top directory of the store that holds `store_path` ("/nix" for "/nix/store/…-x").
std::filesystem::path nix_dir_of(const std::string& store_path);

// Writes the record (one line, `why`), synced with its directory, before the change it announces
// begins. An existing record is left as it is.
platform::Result<void> leave_check_record(const std::filesystem::path& nix_dir,
                                          std::string_view why);

// Whether the record is there. A record that cannot be looked at is an error.
platform::Result<bool> check_record_present(const std::filesystem::path& nix_dir);

// Removes the record and syncs its directory; no record is fine.
platform::Result<void> remove_check_record(const std::filesystem::path& nix_dir);

// After a repair of the data partition's file system at boot, once it is mounted on `data_dir`:
// leaves the record in the store of the partition (`<data_dir>/nix`, links resolved as they will
// be once it is the Nix mount point) when there is one. A partition without a store gets none.
platform::Result<void> note_file_system_repair(const std::filesystem::path& data_dir);

}  // namespace tep_nix
