/*
 * Builds HttpError values from a table indexed by Kind, where each row gives the variant name, its
 * message template and its field names; status and stalled add their own fields.
 */
#include <iterator>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/http/http.hpp"

namespace platform::http {
namespace {

constexpr VariantRow kRows[] = {
    {"Request", "error sending request: {}", "detail"},
    {"Status", "HTTP status {} ({})", "status"},
    {"Body", "error reading response body: {}", "detail"},
    {"Stalled", "no data received for {1}", "limit_ms"},
    {"Stopped", "transfer stopped by its receiver"},
};
// Keeps the table in step with Kind, because the constructor indexes it by the kind's value.
static_assert(std::size(kRows) == std::to_underlying(HttpError::Kind::Stopped) + 1);

}  // namespace

HttpError::HttpError(Kind kind, std::vector<Field> fields)
    : VariantError(kRows[std::to_underlying(kind)], std::move(fields)), kind_(kind) {}

HttpError HttpError::status(long code) {
  // Codes below 500 are worded as client errors: 404 and 418 give client error, 503 gives server
  // error.
  HttpError e(Kind::Status, {Field::number(code), code < 500 ? "client error" : "server error"});
  e.status_ = code;
  return e;
}

HttpError HttpError::stalled(std::chrono::milliseconds limit) {
  auto ms = static_cast<unsigned long long>(limit.count());
  // Whole seconds print as seconds and anything else as milliseconds: 60000 gives "60s", 2500
  // gives "2500ms".
  std::string text = ms % 1000 == 0 ? strprintf("%llus", ms / 1000) : strprintf("%llums", ms);
  return HttpError(Kind::Stalled, {Field::number(ms), std::move(text)});
}

}  // namespace platform::http
