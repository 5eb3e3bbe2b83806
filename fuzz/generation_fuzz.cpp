// Numbers read from names and selectors: generation link names, generation and base
// selectors, rotated log file names and the count option. They share one number syntax, an
// optional '+' and decimal digits up to 4294967295, so each must agree with the others, and a
// number printed as a name reads back as itself.
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "open/utils/logturn/src/suffix.hpp"
#include "tep-nix/src/bin/cli/value_checks.hpp"
#include "tep-nix/src/profile/generations.hpp"
#include "tep-nix/src/profile/selectors.hpp"

namespace {

void check_link_name(std::string_view text) {
  auto n = tep_nix::parse_generation_link_name(text);
  if (!n) return;
  FUZZ_CHECK(text.ends_with("-link"), std::string(text));
  const std::string name = tep_nix::generation_link_name(*n);
  FUZZ_CHECK(tep_nix::parse_generation_link_name(name) == n, name);
  FUZZ_CHECK(tep_nix::generation_of_path(std::filesystem::path("/nix/profiles") / name) == n);
}

void check_selectors(std::string_view text) {
  auto number = logturn::parse_rotated_index(text);
  FUZZ_CHECK(tep_nix::parse_generation_link_name(std::string(text) + "-link") == number);
  auto count = tep_nix::cli::parse_count_arg(text);
  FUZZ_CHECK(count.has_value() == number.has_value());
  if (count) FUZZ_CHECK(*count == *number);

  auto generation = tep_nix::parse_generation_selector(text);
  auto base = tep_nix::parse_base_selector(text);
  FUZZ_CHECK(base.has_value() == (generation.has_value() && text != "next"));
  if (generation && generation->kind == tep_nix::GenerationSelector::Kind::Number) {
    FUZZ_CHECK(number.has_value() && *number == generation->number && generation->number >= 1);
    FUZZ_CHECK(base && base->kind == tep_nix::BaseSelector::Kind::Number &&
               base->number == generation->number);
  }
  if (!generation) FUZZ_CHECK(generation.error().text() == text);
}

void check_rotated_name(std::string_view text) {
  auto [stem, compression] = logturn::compression_from_file_name(text);
  if (compression) FUZZ_CHECK(stem.size() < text.size() && text.starts_with(stem));
  else FUZZ_CHECK(stem == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_link_name(text);
  check_selectors(text);
  check_rotated_name(text);
  return 0;
}
