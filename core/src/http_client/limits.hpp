// How much of an answer both clients keep: whatever a server sends, one exchange holds at most
// these many bytes of body and of decoded headers. Everything past them is refused or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane::detail {

namespace limits {

// The body of a successful (2xx) answer. The largest real answer is an embedding batch of 1024
// inputs (the largest batch) at 8192 dimensions, written as JSON at up to ~23 bytes a number:
// about 190 MB. 256 MiB stays above that and far below V8's longest string (~512 Mi one-byte
// characters), so a string in a body that fits always becomes a JS string. Also the most a
// content-length may make us reserve: room past what can be kept is never used.
inline constexpr std::size_t kMaxResponseBody = 256 * 1024 * 1024;
// What an error answer (not 2xx) keeps of its body: only the head of it ends up in the error
// message, and a server that fails does not get to fill our memory with why.
inline constexpr std::size_t kErrorBodyHead = 64 * 1024;
// The decoded header fields of one response, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts
// them (name + value + 32 a field), over all its header blocks: interim answers and trailers
// are not kept, but a server sending them without end would still hold the stream till its
// deadline. Inference servers send well under 8 KiB; 32 times that leaves room for proxies and
// tracing, where HPACK would let 100 KB on the wire decode to hundreds of megabytes. Also what
// we advertise in SETTINGS, and the HTTP/1.1 limit (there the bytes of the heads on the wire).
inline constexpr std::uint32_t kMaxResponseHeaderList = 256 * 1024;
// One field's name or value over HTTP/1.1, where Beast keeps them at 16-bit offsets (two bytes
// of which go to its separators). HTTP/2 has no limit of its own below the list's.
inline constexpr std::size_t kMaxResponseHeaderField = 64 * 1024 - 3;

}  // namespace limits

// Whether `status` is 2xx: only such an answer's body is read in full.
constexpr bool is_successful(std::uint16_t status) noexcept {
  return static_cast<unsigned>(status - 200) < 100u;
}

// How much to reserve for a body of the announced `length` (a hint: the server may lie).
std::size_t body_reserve(std::uint16_t status, std::uint64_t length) noexcept;
// Adds `piece` to `body`. An error answer keeps its first kErrorBodyHead bytes and drops the
// rest; a successful one that would pass kMaxResponseBody is left as it was: false.
bool append_body(std::uint16_t status, std::string& body, std::string_view piece);

// The causes that name each limit: "response body exceeds the limit of 256 MiB".
std::string body_limit_cause();
std::string header_limit_cause();
std::string header_field_limit_cause();

}  // namespace zorvane::detail
