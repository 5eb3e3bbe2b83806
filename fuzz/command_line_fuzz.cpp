// The command lines of both programs, one argument per NUL-separated piece of the input. The
// parse never throws and either gives the parsed command or ends the run the documented way:
// help on stdout with status 0, or a usage error on stderr with status 2.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/check.hpp"
#include "open/orv-tools/src/cli.hpp"
#include "tep-nix/src/bin/cli/cli.hpp"

namespace {

template <class Exit>
void check_exit(const Exit& e) {
  FUZZ_CHECK(e.status == 0 || e.status == 2, std::to_string(e.status));
  if (e.status == 0) FUZZ_CHECK(!e.out.empty() && e.err.empty(), e.err);
  if (e.status == 2) FUZZ_CHECK(e.out.empty() && !e.err.empty(), e.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  std::vector<std::string> argv{"prog"};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    argv.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (argv.size() > 64) return 0;
  auto tep = tep_nix::cli::parse_command_line(argv);
  if (auto* e = std::get_if<tep_nix::cli::CliExit>(&tep)) check_exit(*e);
  auto orv = orv_tools::parse_command_line(argv);
  if (auto* e = std::get_if<orv_tools::CliExit>(&orv)) check_exit(*e);
  return 0;
}
