// What every fuzz target shares: a broken invariant aborts (so libFuzzer keeps the input) with
// the expression and the values that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* expr, const char* file, int line,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, expr);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

// FUZZ_CHECK(cond) or FUZZ_CHECK(cond, text shown when it fails); never compiled out.
#define FUZZ_CHECK(cond, ...) \
  ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))
