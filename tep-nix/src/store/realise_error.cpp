#include "tep-nix/src/store/realise_error.hpp"

#include "platform/core/text.hpp"
#include "platform/process/run_error.hpp"

namespace tep_nix {

namespace {

using platform::debug_str;

std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + debug_str(texts[i]);
  return out + "]";
}

bool is_io(RealiseError::Kind k) {
  using enum RealiseError::Kind;
  return k == CheckValidityFailed || k == RealiseFailed || k == EstimateFailed;
}

}  // namespace

RealiseError::RealiseError(Kind kind, const char* variant, std::string message,
                           std::vector<platform::DebugField> fields, platform::ErrorPtr cause)
    : VariantError(variant, std::move(message), std::move(fields), std::move(cause)),
      kind_(kind) {}

std::string RealiseError::debug() const {
  // The I/O variants wrap one unnamed value.
  if (is_io(kind_) && cause()) return variant() + "(" + cause()->debug() + ")";
  return VariantError::debug();
}

RealiseError RealiseError::io(Kind kind, const char* variant, const char* what,
                              platform::ErrorPtr io) {
  io = platform::os_cause(io);
  return RealiseError(kind, variant, std::string(what) + io->message(), {}, io);
}

RealiseError RealiseError::exited(Kind kind, const char* variant, const char* label,
                                  platform::ExitStatus status, std::vector<std::string> messages) {
  std::string message = platform::fmt(std::string(label) + " failed ({}): {}",
                                      {status.to_string(), join(messages, "; ")});
  return RealiseError(kind, variant, std::move(message),
                      {{"status", status.debug()}, {"messages", debug_list(messages)}}, nullptr);
}

RealiseError RealiseError::check_validity_failed(platform::ErrorPtr e) {
  return io(Kind::CheckValidityFailed, "CheckValidityFailed", "nix-store --check-validity failed: ",
            std::move(e));
}

RealiseError RealiseError::missing_store_path(std::string name, std::string store_path) {
  std::string message = platform::fmt("store path for '{}' not found: {}", {name, store_path});
  return RealiseError(Kind::MissingStorePath, "MissingStorePath", std::move(message),
                      {{"name", debug_str(name)}, {"store_path", debug_str(store_path)}}, nullptr);
}

RealiseError RealiseError::realise_failed(platform::ErrorPtr e) {
  return io(Kind::RealiseFailed, "RealiseFailed", "nix-store --realise failed to start: ",
            std::move(e));
}

RealiseError RealiseError::realise_exited(platform::ExitStatus status,
                                          std::vector<std::string> messages) {
  return exited(Kind::RealiseExited, "RealiseExited", "nix-store --realise", status,
                std::move(messages));
}

RealiseError RealiseError::estimate_failed(platform::ErrorPtr e) {
  return io(Kind::EstimateFailed, "EstimateFailed",
            "nix-store --realise --dry-run failed to start: ", std::move(e));
}

RealiseError RealiseError::estimate_exited(platform::ExitStatus status,
                                           std::vector<std::string> messages) {
  return exited(Kind::EstimateExited, "EstimateExited", "nix-store --realise --dry-run", status,
                std::move(messages));
}

RealiseError RealiseError::estimate_summary_unparsed(std::string line) {
  std::string message = "could not parse dry-run fetch summary: " + line;
  return RealiseError(Kind::EstimateSummaryUnparsed, "EstimateSummaryUnparsed", std::move(message),
                      {{"line", debug_str(line)}}, nullptr);
}

RealiseError RealiseError::unsubstitutable_paths(std::vector<std::string> paths) {
  std::string message = "no substituter provides: " + join(paths, ", ");
  return RealiseError(Kind::UnsubstitutablePaths, "UnsubstitutablePaths", std::move(message),
                      {{"paths", debug_list(paths)}}, nullptr);
}

}  // namespace tep_nix
