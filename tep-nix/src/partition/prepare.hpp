// Makes sure the data partition is mounted on the data directory: accepts the device already
// mounted there, refuses a device mounted anywhere else, and otherwise checks, repairs or
// formats the file system with the system's tools before mounting it.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/core/error.hpp"

namespace tep_nix {

// `mountinfo` is the whole text of /proc/self/mountinfo, read before the call. Fails with a
// PartitionError; nothing done before the failure is undone.
platform::Result<void> prepare_data_partition(const std::filesystem::path& device,
                                              const std::filesystem::path& data_dir,
                                              std::string_view mountinfo);

// The same over the current /proc/mounts and then /proc/self/mountinfo; a table that cannot be
// read fails with ReadMounts or ReadMountInfo before anything else is done.
platform::Result<void> prepare_data_partition(const std::filesystem::path& device,
                                              const std::filesystem::path& data_dir);

}  // namespace tep_nix
