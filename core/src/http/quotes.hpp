// How much of an answer's own text the readers' messages quote: a name or token the answer
// chose can be as long as the answer, up to its 256 MiB. Private to core/src/http.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane::quotes {

// The most bytes of an answer's text one quote shows, the note of what was left out included.
constexpr std::size_t kMaxQuote = 512;
// Of a longer quote, the bytes kept at its end: where a reader stops, what went wrong is.
constexpr std::size_t kQuoteTail = 128;

inline bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` whole when it is at most kMaxQuote bytes; else its head and its last kQuoteTail bytes
// about a note of how many bytes were left out, cut between UTF-8 sequences.
inline std::string clip_quote(std::string_view text) {
  if (text.size() <= kMaxQuote) return std::string(text);
  // The note takes at most 46 bytes, for a count of 20 digits.
  std::size_t head = kMaxQuote - kQuoteTail - 48;
  std::size_t tail = text.size() - kQuoteTail;
  for (int i = 0; i < 3 && continuation(text[head]); ++i) --head;
  for (int i = 0; i < 3 && continuation(text[tail]); ++i) ++tail;
  return std::string(text.substr(0, head)) + " ... (" + std::to_string(tail - head) +
         " bytes left out) ... " + std::string(text.substr(tail));
}

}  // namespace zorvane::quotes
