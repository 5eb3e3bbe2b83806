#include "tep-nix/src/store/log_text.hpp"

#include <gtest/gtest.h>

namespace tep_nix {
namespace {

TEST(StripAnsiSequences, DropsControlSequencesAndLoneEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31;1merror:\x1b[0m text", "error: text"},
      {"plain", "plain"},
      {"tail\x1b[12", "tail"},  // unterminated: the rest goes
      {"end\x1b", "end"},       // ESC at the very end
      {"a\x1bMb", "aMb"},       // ESC before anything else: only the ESC goes
      {"a\x1b\x1b[1mb", "ab"},  // the second ESC starts a sequence of its own
      {"\x1b[?25hx", "x"},      // parameters up to the first '@'..'~'
      {"\x1b[@x", "x"},
      {"\x1b[\xC3\xA9~kept", "kept"},  // a multi-byte character inside the sequence
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi_sequences(in), out) << in;
}

TEST(ParseSizeWithUnit, ReadsDecimalSizesInBinaryUnits) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0.25 MiB", 262144},
      {"0.75 MiB", 786432},
      {"1.5 MiB", 1572864},
      {"0.0005 KiB", 1},  // 0.512 rounds up
      {"0.0004 KiB", 0},
      {"0.00048828125 KiB", 1},  // exactly 0.5: away from zero
      {"2 GiB", 2147483648},
      {"1 TiB", 1099511627776},
      {"+1 KiB", 1024},
      {"1. KiB", 1024},
      {".5 KiB", 512},
      {"1e3 KiB", 1024000},
      {"-0 KiB", 0},
      {"-0.0 MiB", 0},
      {"1e30 TiB", UINT64_MAX},
      {"16777216 TiB", UINT64_MAX},  // exactly 2^64
      {"1e400 KiB", std::nullopt},   // infinite
      {"-1 MiB", std::nullopt},
      {"inf MiB", std::nullopt},
      {"nan MiB", std::nullopt},
      {"0x10 KiB", std::nullopt},
      {"1 MB", std::nullopt},
      {"1 B", std::nullopt},
      {"1 mib", std::nullopt},
      {"1  MiB", std::nullopt},
      {"1 MiB ", std::nullopt},
      {" 1 MiB", std::nullopt},
      {"1MiB", std::nullopt},
      {"1,5 MiB", std::nullopt},
      {"e3 KiB", std::nullopt},
      {"1e KiB", std::nullopt},
      {". KiB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_size_with_unit(in), out) << in;
}

TEST(FlushPathList, AppendsTheOmittedCountOnlyWhenThereIsOne) {
  EXPECT_EQ(flush_path_list({"a", "b"}, 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(flush_path_list({"a"}, 3),
            (std::vector<std::string>{"a", "\u2026 (3 additional paths omitted)"}));
  EXPECT_EQ(flush_path_list({}, 0), std::vector<std::string>{});
}

}  // namespace
}  // namespace tep_nix
