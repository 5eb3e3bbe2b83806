// Making realised store paths trustworthy before a generation is built on them. The Nix tools
// sync their database, not the files of a path they unpack: after a power cut a path can be
// registered as valid while its files are empty, and --check-validity (which reads only the
// database) still passes it.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/runner.hpp"
#include "tep-nix/src/store/log_text.hpp"
#include "tep-nix/src/store/store_paths.hpp"

namespace tep_nix {

namespace {

using Kind = RealiseError::Kind;

struct ToolRun {
  std::optional<platform::StreamedRun> finished;
  ErrorMessageCollector errors;
};

using ErrorText = std::function<void(const std::string&)>;

// Runs nix-store with its machine-readable log over `paths`; `on_error` sees the text of each
// error message.
platform::Result<ToolRun> run_tool(std::initializer_list<std::string_view> options,
                                   const std::vector<std::string>& paths,
                                   const ErrorText& on_error = {}) {
  platform::Command command("nix-store");
  command.args({"--log-format", "internal-json"});
  for (std::string_view o : options) command.arg(std::string(o));
  command.arg("--").args(paths).end_with_parent();
  ToolRun tool;
  auto run = platform::run_command_streaming(command, [&](const std::string& line) {
    collect_error_message(tool.errors, line);
    auto entry = parse_nix_log_line(line);
    const Actions::Message* m = entry ? entry->get<Actions::Message>() : nullptr;
    if (m && m->level == kErrorLevel && on_error) on_error(strip_ansi_sequences(m->msg));
  });
  if (!run) return std::unexpected(run.error());
  tool.finished = std::move(*run);
  return tool;
}

RealiseError exited(Kind kind, const ToolRun& tool, std::string_view label) {
  return RealiseError::exited(kind, tool.finished->status,
                              summarize_command_failure(tool.errors, *tool.finished, label));
}

// The path of "path '<P>' was modified! expected hash '…', got '…'", else none.
std::optional<std::string> modified_path(std::string_view text) {
  constexpr std::string_view kHead = "path '", kTail = "' was modified!";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t end = text.find(kTail, kHead.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(kHead.size(), end - kHead.size()));
}

}  // namespace

std::expected<void, RealiseError> sync_store(const std::string& store_path) {
  std::filesystem::path store_dir = std::filesystem::path(store_path).parent_path();
  if (auto synced = platform::sync_path(store_dir); !synced)
    return std::unexpected(RealiseError(Kind::SyncStore, {platform::display_path(store_dir)},
                                        platform::share(synced.error())));
  return {};
}

std::expected<std::vector<std::string>, RealiseError> query_closure(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  auto tool = run_tool({"--query", "--requisites"}, paths);
  if (!tool) return std::unexpected(RealiseError(Kind::QueryClosureFailed, {}, tool.error()));
  if (!tool->finished->status.success())
    return std::unexpected(exited(Kind::QueryClosureExited, *tool, "nix-store --query"));
  std::vector<std::string> closure;
  std::string_view out = tool->finished->out;
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    if (!line.empty()) closure.emplace_back(line);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
  }
  std::sort(closure.begin(), closure.end());
  closure.erase(std::unique(closure.begin(), closure.end()), closure.end());
  return closure;
}

std::vector<std::string> find_missing_paths(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& trees) {
  // Any failure to look at a path other than its absence is left to the tools that read it.
  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    auto st = platform::maybe_lstat(path);
    if (!st) continue;
    bool gone = !*st;
    if (!gone && !S_ISDIR((*st)->st_mode) &&
        std::binary_search(trees.begin(), trees.end(), path)) {
      auto target = platform::maybe_stat(path);  // a link to a directory is one
      gone = target && (!*target || !S_ISDIR((*target)->st_mode));
    }
    if (gone) missing.push_back(path);
  }
  return missing;
}

std::expected<std::vector<std::string>, RealiseError> find_modified_paths(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  // The tool hashes every path and reports each one that differs; any other error (an
  // unreadable file, a path removed meanwhile) ends its run and leaves the rest unchecked.
  std::vector<std::string> modified;
  bool other = false;
  auto tool = run_tool({"--verify-path"}, paths, [&](const std::string& text) {
    auto path = modified_path(text);
    if (!path || !std::binary_search(paths.begin(), paths.end(), *path))
      other = true;
    else if (std::find(modified.begin(), modified.end(), *path) == modified.end())
      modified.push_back(std::move(*path));
  });
  if (!tool) return std::unexpected(RealiseError(Kind::VerifyFailed, {}, tool.error()));
  if (tool->finished->status.success()) return std::vector<std::string>{};
  if (modified.empty() || other)
    return std::unexpected(exited(Kind::VerifyExited, *tool, "nix-store --verify-path"));
  std::sort(modified.begin(), modified.end());
  return modified;
}

std::expected<void, RealiseError> repair_store_path(const std::string& path) {
  auto tool = run_tool({"--repair-path"}, {path});
  if (!tool) return std::unexpected(RealiseError(Kind::RepairFailed, {path}, tool.error()));
  if (!tool->finished->status.success())
    return std::unexpected(RealiseError::repair_exited(
        path, tool->finished->status,
        summarize_command_failure(tool->errors, *tool->finished, "nix-store --repair-path")));
  return {};
}

}  // namespace tep_nix
