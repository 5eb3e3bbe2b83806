// The generation manifest: a document that reads renders to text that reads back to the same
// manifest, and rendering that again gives the same text.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "tep-nix/src/manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = tep_nix::parse_manifest(fuzz::as_text(data, size));
  if (!manifest) return 0;
  const std::string rendered = tep_nix::render_manifest(*manifest);
  auto again = tep_nix::parse_manifest(rendered);
  FUZZ_CHECK(again.has_value(), rendered);
  FUZZ_CHECK(*again == *manifest, rendered);
  FUZZ_CHECK(tep_nix::render_manifest(*again) == rendered, rendered);
  return 0;
}
