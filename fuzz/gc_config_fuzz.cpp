// gc.json, the pruning policy of the gc command. A document that is read, written out again with
// the same values, reads back to the same policy; a refused one says why.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/json/json.hpp"
#include "tep-nix/src/gc/gc_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = platform::json;
  auto config = json::parse_as<tep_nix::GcConfig>(fuzz::as_text(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  const char* periodic = config->periodic == tep_nix::PeriodicGc::Enabled ? "enabled" : "disabled";
  const std::string written = json::write_pretty(json::ObjectBuilder()
                                                     .add("keep_generations", config->keep_generations)
                                                     .add("keep_days", config->keep_days)
                                                     .add("protected_generations",
                                                          config->protected_generations)
                                                     .add("periodic", periodic)
                                                     .build());
  auto again = json::parse_as<tep_nix::GcConfig>(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == *config, written);
  return 0;
}
