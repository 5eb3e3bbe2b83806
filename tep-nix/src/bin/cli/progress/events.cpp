/*
 * Turns progress events into one-line compact JSON, and provides the phase-name, megabyte and
 * percentage helpers that the human printer also uses. A small builder appends keys and values to
 * one growing string: it opens the brace at the first key and closes it in finish. A visitor maps
 * each event alternative to a "type" tag plus that event's fields. Download events embed a
 * separately built array of active transfers as raw text. The phase-name switches return an empty
 * string for any value outside their cases.
 */
#include "tep-nix/src/bin/cli/progress/events.hpp"

#include <cmath>
#include <cstdio>

#include "platform/core/text.hpp"

namespace tep_nix::cli {

namespace {

// A compact JSON object with keys in the order they are added.
class JsonObject {
 public:
  // Writes "{" before the first key and "," before each later one, so the object opens lazily. The
  // key is escaped through string() like any value. Example:
  // key("a").number(1).key("b").number(2).finish() gives {"a":1,"b":2}.
  JsonObject& key(std::string_view k) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    string(k);
    out_ += ':';
    return *this;
  }
  JsonObject& string(std::string_view s) {
    // The text first goes through lossy_utf8. Only the quote, the backslash and bytes below 0x20
    // are then escaped; every byte from 0x20 up is copied unchanged.
    std::string text = platform::lossy_utf8(s);
    out_ += '"';
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            out_ += platform::strprintf("\\u%04x", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
    return *this;
  }
  JsonObject& number(std::uint64_t n) {
    out_ += std::to_string(n);
    return *this;
  }
  JsonObject& optional_number(const std::optional<std::uint64_t>& n) {
    if (n) return number(*n);
    out_ += "null";
    return *this;
  }
  JsonObject& optional_string(const std::optional<std::string>& s) {
    if (s) return string(*s);
    out_ += "null";
    return *this;
  }
  // Appends the text unescaped and without a separator, so it must already be one well-formed JSON
  // value, as active_array produces.
  JsonObject& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  // With no key added, the result is "{}". The buffer is moved out, so the builder is finished
  // after this call.
  std::string finish() {
    out_ += first_ ? "{}" : "}";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Writes one object per active transfer with exactly four keys; remaining_bytes and activity_id
// are not written. An empty vector gives "[]".
std::string active_array(const std::vector<ActiveDownload>& active) {
  std::string out = "[";
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (i > 0) out += ',';
    const ActiveDownload& a = active[i];
    JsonObject o;
    o.key("store_path").optional_string(a.store_path);
    o.key("source").optional_string(a.source);
    o.key("downloaded_bytes").number(a.downloaded_bytes);
    o.key("total_bytes").optional_number(a.total_bytes);
    out += o.finish();
  }
  out += ']';
  return out;
}

// Used with std::visit, so it needs one overload for each ProgressEvent alternative, or
// json_object stops compiling.
struct JsonOf {
  std::string operator()(const event::Phase& e) const {
    return JsonObject()
        .key("type")
        .string("phase")
        .key("phase")
        .string(phase_name(e.phase))
        .finish();
  }
  std::string operator()(const event::RealizationStarted& e) const {
    return JsonObject()
        .key("type")
        .string("realization_started")
        .key("total_paths")
        .number(e.total_paths)
        .finish();
  }
  std::string operator()(const event::Download& e) const {
    // Follows the borrowed pointer, so the event must be serialized while the caller's
    // DownloadProgress is still alive.
    const DownloadProgress& p = *e.progress;
    return JsonObject()
        .key("type")
        .string("download")
        .key("downloaded_bytes")
        .number(p.downloaded_bytes)
        .key("total_bytes")
        .optional_number(p.total_bytes)
        .key("remaining_bytes")
        .optional_number(p.remaining_bytes)
        .key("active")
        .raw(active_array(p.active))
        .finish();
  }
  std::string operator()(const event::RealizationFinished&) const {
    return JsonObject().key("type").string("realization_finished").finish();
  }
  std::string operator()(const event::GcPhase& e) const {
    return JsonObject()
        .key("type")
        .string("gc_phase")
        .key("phase")
        .string(gc_phase_name(e.phase))
        .finish();
  }
  std::string operator()(const event::GcProgress& e) const {
    return JsonObject()
        .key("type")
        .string("gc_progress")
        .key("deleted_paths")
        .number(e.deleted_paths)
        .finish();
  }
  std::string operator()(const event::GcFinished& e) const {
    return JsonObject()
        .key("type")
        .string("gc_finished")
        .key("deleted_paths")
        .number(e.deleted_paths)
        .key("freed_bytes")
        .optional_number(e.freed_bytes)
        .finish();
  }
};

}  // namespace

std::string_view phase_name(tep_nix::Phase phase) {
  switch (phase) {
    case tep_nix::Phase::finding_roots:
      return "finding_roots";
    case tep_nix::Phase::determining_liveness:
      return "determining_liveness";
    case tep_nix::Phase::realizing:
      return "realizing";
    case tep_nix::Phase::verifying:
      return "verifying";
    case tep_nix::Phase::building:
      return "building";
    case tep_nix::Phase::activating:
      return "activating";
    case tep_nix::Phase::cleaning:
      return "cleaning";
  }
  return "";
}

std::string_view gc_phase_name(GcPhase phase) {
  switch (phase) {
    case GcPhase::FindingRoots:
      return "finding_roots";
    case GcPhase::DeterminingLiveness:
      return "determining_liveness";
  }
  return "";
}

std::string json_object(const ProgressEvent& event) { return std::visit(JsonOf{}, event); }

std::string format_mb(std::uint64_t bytes) {
  // printf rounds the exact binary value; an exact tie goes to the even digit.
  return platform::strprintf("%.1f", static_cast<double>(bytes) / 1e6);
}

std::uint8_t download_percentage(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 100;
  // The product is computed in double. So 29 of 200 gives 14, because the product lands just under
  // 14.5, as the printer test expects. 1 of 200 is exactly 0.5 and rounds away from zero to 1.
  double percent = std::round(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  // Capped before narrowing: a download larger than its total shows 100.
  return percent >= 100.0 ? 100 : static_cast<std::uint8_t>(percent);
}

}  // namespace tep_nix::cli
