// The server registry file: a registry that reads is written back to a document that reads to
// the same registry, and writing that again gives the same text.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tep_nix::parse_servers_config(fuzz::as_text(data, size));
  if (!config) return 0;
  const std::string written = tep_nix::serialize_servers_config(*config);
  auto again = tep_nix::parse_servers_config(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == *config, written);
  FUZZ_CHECK(tep_nix::serialize_servers_config(*again) == written, written);
  return 0;
}
