// The body rules both clients apply as bytes arrive, and the words that name each limit.
#include "limits.hpp"

#include <algorithm>

namespace zorvane::detail {

namespace {

std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::size_t body_reserve(std::uint16_t status, std::uint64_t length) noexcept {
  if (!is_successful(status)) return std::min<std::uint64_t>(length, limits::kErrorBodyHead);
  // Announced past the limit, the body fails as it crosses it: nothing to reserve for.
  return length <= limits::kMaxResponseBody ? length : 0;
}

bool append_body(std::uint16_t status, std::string& body, std::string_view piece) {
  if (!is_successful(status)) {
    if (body.size() < limits::kErrorBodyHead)
      body.append(piece.substr(0, limits::kErrorBodyHead - body.size()));
    return true;
  }
  if (piece.size() > limits::kMaxResponseBody - body.size()) return false;
  body.append(piece);
  return true;
}

std::string body_limit_cause() {
  return "response body exceeds the limit of " + size_text(limits::kMaxResponseBody);
}

std::string header_limit_cause() {
  return "response header list exceeds the limit of " + size_text(limits::kMaxResponseHeaderList);
}

std::string header_field_limit_cause() {
  return "response header field exceeds the limit of " +
         size_text(limits::kMaxResponseHeaderField) + " (HTTP/1.1)";
}

}  // namespace zorvane::detail
