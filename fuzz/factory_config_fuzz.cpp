// The factory configuration document: one that reads writes back to a document that reads to
// the same configuration, and writing that again gives the same text.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "open/utils/config-migration/src/lib.hpp"
#include "platform/json/json.hpp"

namespace {

namespace cm = config_migration;
namespace json = platform::json;

bool same_config(const cm::OrvFactoryConfig& a, const cm::OrvFactoryConfig& b) {
  return a.version == b.version && a.env == b.env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = json::parse_as<cm::OrvFactoryConfig>(fuzz::as_text(data, size));
  if (!config) return 0;
  const std::string written = json::write_pretty(cm::to_value(*config));
  auto again = json::parse_as<cm::OrvFactoryConfig>(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(same_config(*again, *config), written);
  FUZZ_CHECK(json::write_pretty(cm::to_value(*again)) == written, written);
  return 0;
}
