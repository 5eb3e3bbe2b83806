// The names of a declared option: "-l,--log-to-file" lists its short and long names.
#pragma once

#include <string_view>

#include "platform/cli/definition.hpp"

namespace platform::cli {

inline bool is_positional(const Opt& o) {
  return o.kind == Kind::Positional || o.kind == Kind::Trailing;
}

// Calls `f` with each name, in the order written.
template <class F>
void each_name(const Opt& o, F f) {
  std::string_view names = o.name;
  while (true) {
    auto comma = names.find(',');
    f(names.substr(0, comma));
    if (comma == std::string_view::npos) return;
    names.remove_prefix(comma + 1);
  }
}

inline bool has_name(const Opt& o, std::string_view typed) {
  bool found = false;
  each_name(o, [&](std::string_view n) { found = found || n == typed; });
  return found;
}

}  // namespace platform::cli
