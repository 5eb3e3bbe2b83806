// The pending-install file of `upgrade --install-from`. It is only read; the check is that the
// names it gives, written as a document again, read back to the same names.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/json/json.hpp"
#include "tep-nix/src/index/pending_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pending = tep_nix::parse_pending_install(fuzz::as_text(data, size));
  if (!pending) {
    FUZZ_CHECK(!pending.error().message().empty());
    return 0;
  }
  const std::string written = platform::json::write_pretty(
      platform::json::ObjectBuilder().add("install", pending->install).build());
  auto again = tep_nix::parse_pending_install(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == *pending, written);
  return 0;
}
