// The summary lines of `nix-store --realise --dry-run` as the size estimate reads them. Any
// lines keep the estimate's lists bounded and made of paths; a fetch header written with whole
// KiB sizes after them gives exactly those sizes, and the paths listed under a "don't know how
// to build" header after it are all counted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "platform/core/text.hpp"
#include "tep-nix/src/store/error_messages.hpp"
#include "tep-nix/src/store/store_paths.hpp"

namespace {

// A level-3 message entry of the tool's log with `text` as its msg.
std::string message_line(std::string_view text) {
  std::string out = R"(@nix {"action":"msg","level":3,"msg":")";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += platform::strprintf("\\u%04x", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint64_t download_kib = in.ConsumeIntegralInRange<std::uint64_t>(0, 1ULL << 50);
  const std::uint64_t unpacked_kib = in.ConsumeIntegralInRange<std::uint64_t>(0, 1ULL << 50);
  const std::size_t listed = in.ConsumeIntegralInRange<std::size_t>(0, 60);
  const bool wrapped = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();

  tep_nix::SizingSummary summary;
  tep_nix::ErrorMessageCollector errors;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    tep_nix::handle_sizing_line(summary, errors, wrapped ? message_line(line) : std::string(line));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  FUZZ_CHECK(summary.unsubstitutable.size() <= tep_nix::kMaxListedPaths);
  for (const auto& path : summary.unsubstitutable)
    FUZZ_CHECK(path.starts_with('/') && path == platform::trim_ws(path), path);
  FUZZ_CHECK(errors.messages.size() <= tep_nix::kMaxErrorMessages);
  FUZZ_CHECK(errors.warnings.texts.size() <= tep_nix::kMaxErrorMessages);
  auto outcome = tep_nix::sizing_outcome(summary);
  if (summary.unparsed_line)
    FUZZ_CHECK(!outcome && outcome.error().kind() ==
                               tep_nix::RealiseError::Kind::EstimateSummaryUnparsed);

  // Whatever came before, a header that reads resets nothing but the sizes and the list state.
  const std::string header = "these 3 paths will be fetched (" + std::to_string(download_kib) +
                             " KiB download, " + std::to_string(unpacked_kib) + " KiB unpacked):";
  tep_nix::handle_sizing_line(summary, errors, message_line(header));
  FUZZ_CHECK(summary.download_bytes == download_kib * 1024, header);
  FUZZ_CHECK(summary.unpacked_bytes == unpacked_kib * 1024, header);

  const std::size_t before = summary.unsubstitutable.size() + summary.omitted;
  tep_nix::handle_sizing_line(summary, errors, message_line("don't know how to build these paths:"));
  for (std::size_t i = 0; i < listed; ++i)
    tep_nix::handle_sizing_line(summary, errors,
                                message_line("  /nix/store/p" + std::to_string(i)));
  FUZZ_CHECK(summary.unsubstitutable.size() + summary.omitted == before + listed);
  FUZZ_CHECK(summary.unsubstitutable.size() <= tep_nix::kMaxListedPaths);
  return 0;
}
