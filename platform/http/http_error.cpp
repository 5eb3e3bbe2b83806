#include "platform/core/text.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

HttpError HttpError::request(std::string detail) {
  return HttpError(Kind::Request, "Request", "error sending request: " + detail,
                   {{"detail", debug_str(detail)}});
}

HttpError HttpError::status(long code) {
  const char* range = code < 500 ? "client error" : "server error";
  return HttpError(Kind::Status, "Status", strprintf("HTTP status %ld (%s)", code, range),
                   {{"status", std::to_string(code)}}, code);
}

HttpError HttpError::body(std::string detail) {
  return HttpError(Kind::Body, "Body", "error reading response body: " + detail,
                   {{"detail", debug_str(detail)}});
}

HttpError HttpError::stalled(std::chrono::milliseconds limit) {
  auto ms = static_cast<unsigned long long>(limit.count());
  std::string text = ms % 1000 == 0 ? strprintf("%llus", ms / 1000) : strprintf("%llums", ms);
  return HttpError(Kind::Stalled, "Stalled", "no data received for " + text,
                   {{"limit_ms", std::to_string(ms)}});
}

HttpError HttpError::stopped() {
  return HttpError(Kind::Stopped, "Stopped", "transfer stopped by its receiver", {});
}

}  // namespace platform::http
