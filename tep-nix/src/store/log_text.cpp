#include "tep-nix/src/store/log_text.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include "platform/core/text.hpp"

namespace tep_nix {

namespace {

constexpr char kEsc = '\x1b';

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point syntax only: [+-] digits [. digits] [e [+-] digits], with digits on at
// least one side of the point. strtod alone would also take hexadecimal numbers and blanks.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> read_decimal(std::string_view s) {
  if (!is_decimal_number(s)) return std::nullopt;
  // The decimal point must not depend on the process's locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::optional<std::uint64_t> unit_factor(std::string_view unit) {
  if (unit == "KiB") return 1ull << 10;
  if (unit == "MiB") return 1ull << 20;
  if (unit == "GiB") return 1ull << 30;
  if (unit == "TiB") return 1ull << 40;
  return std::nullopt;
}

}  // namespace

std::string strip_ansi_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != kEsc) {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      if (i < text.size()) ++i;  // the final character
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_size_with_unit(std::string_view text) {
  auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto number = read_decimal(text.substr(0, blank));
  auto factor = unit_factor(text.substr(blank + 1));
  if (!number || !factor) return std::nullopt;
  if (std::isnan(*number) || std::isinf(*number) || *number < 0) return std::nullopt;
  double bytes = std::round(*number * static_cast<double>(*factor));
  // 2^64 is exact as a double; converting it or anything larger to u64 is undefined.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (!(bytes < kTwo64)) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

std::vector<std::string> flush_path_list(std::vector<std::string> kept, std::uint32_t omitted) {
  if (omitted > 0)
    kept.push_back(
        platform::fmt("\u2026 ({} additional paths omitted)", {std::to_string(omitted)}));
  return kept;
}

}  // namespace tep_nix
