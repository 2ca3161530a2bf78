// Request bodies, written once per batch straight into one reserved string: compact, keys in
// declaration order, texts escaped per JSON and otherwise passed through byte for byte.
#include "zorvane/http.hpp"

#include <array>
#include <charconv>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvane {
namespace {

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// The first byte at or after `p` that JSON requires escaped: a control character, '"' or '\\'
// (bytes >= 0x80 never are), or `end`. Sixteen bytes a step where SSE2 is there (every x86-64).
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);  // <= 0x1F
    const __m128i hit = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (const int mask = _mm_movemask_epi8(hit))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Texts come from JavaScript strings and are valid UTF-8; non-ASCII bytes go out unchanged, so
// the server sees exactly the characters the caller gave.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (;;) {
    const char* hit = find_escape(p, end);
    out.append(p, hit);
    if (hit == end) break;
    append_escape(out, static_cast<unsigned char>(*hit));
    p = hit + 1;
  }
  out.push_back('"');
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_string_list(std::string& out, const RequestTexts& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_string(out, texts[i]);
  }
  out.push_back(']');
}

// Room for every text with its quotes and comma plus `fixed` bytes of keys; only escapes can
// make the body outgrow it.
template <class Texts>
std::size_t estimate(const Texts& texts, std::size_t per_text, std::size_t fixed) {
  std::size_t size = fixed;
  for (const auto& text : texts) size += text.size() + per_text;
  return size;
}

std::size_t size_of(const std::optional<std::string>& text) { return text ? text->size() : 0; }

}  // namespace

std::string write_json(const CoreOpenAIEmbeddingsRequest& request) {
  std::string out;
  out.reserve(estimate(request.input, 3, 64) + size_of(request.model) +
              size_of(request.encoding_format) + size_of(request.user));
  out += "{\"input\":";
  append_string_list(out, request.input);
  if (request.model) {
    out += ",\"model\":";
    append_string(out, *request.model);
  }
  if (request.encoding_format) {
    out += ",\"encoding_format\":";
    append_string(out, *request.encoding_format);
  }
  if (request.dimensions) {
    out += ",\"dimensions\":";
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *request.dimensions);
    out.append(digits, end);
  }
  if (request.user) {
    out += ",\"user\":";
    append_string(out, *request.user);
  }
  out.push_back('}');
  return out;
}

std::string write_json(const CoreRerankRequest& request) {
  std::string out;
  out.reserve(estimate(request.texts, 3, 128) + request.query.size() +
              request.truncation_direction.size());
  out += "{\"query\":";
  append_string(out, request.query);
  out += ",\"raw_scores\":";
  append_bool(out, request.raw_scores);
  out += ",\"return_text\":";
  append_bool(out, request.return_text);
  out += ",\"texts\":";
  append_string_list(out, request.texts);
  out += ",\"truncate\":";
  append_bool(out, request.truncate);
  out += ",\"truncation_direction\":";
  append_string(out, request.truncation_direction);
  out.push_back('}');
  return out;
}

std::string write_json(const CoreClassifyRequest& request) {
  std::string out;
  out.reserve(estimate(request.inputs, 5, 96) + request.truncation_direction.size());
  out += "{\"inputs\":[";
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    append_string(out, request.inputs[i]);
    out.push_back(']');
  }
  out += "],\"raw_scores\":";
  append_bool(out, request.raw_scores);
  out += ",\"truncate\":";
  append_bool(out, request.truncate);
  out += ",\"truncation_direction\":";
  append_string(out, request.truncation_direction);
  out.push_back('}');
  return out;
}

std::string write_json(const JsonValue& value) {
  // Payloads built from JavaScript may hold strings nlohmann thinks invalid; replace, never throw.
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace zorvane
