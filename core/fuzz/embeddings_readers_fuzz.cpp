// The two embeddings answer readers against each other: the DOM reader on the whole body, the
// incremental one on the body whole and cut where the input says, each piece in an allocation
// of its own size. They must accept and refuse alike, give the same answer (floats bit for bit)
// and refuse a well-formed body in the same words; the cut reading must be the whole one. Read
// with base64 rows as floats, cut the same way, it must be the same answer but for rows that are
// then floats, each the decoding of the text the other reading kept, or the same refusal.
//
// Input: one byte whose low 4 bits count the cuts (bit 4: feed one byte at a time as well), two
// bytes (little-endian) per cut, taken modulo the body's size plus one, then the body.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../tests/support/answer_difference.hpp"
#include "zorvane/http.hpp"

namespace {

using zorvane::CoreOpenAIEmbeddingsResponse;
using zorvane::EmbeddingsAnswerStream;
using zorvane::FloatVector;
using Read = zorvane::Result<CoreOpenAIEmbeddingsResponse, std::string>;
using zorvane::test_support::difference;

Read stream_read(std::string_view body, const std::vector<std::size_t>& cuts,
                 zorvane::Base64Rows rows = zorvane::Base64Rows::kAsText) {
  EmbeddingsAnswerStream stream{rows};
  std::size_t at = 0;
  bool refused = false;
  auto feed = [&](std::size_t to) {
    const std::size_t size = to - at;
    std::unique_ptr<char[]> piece{new char[size]};
    std::memcpy(piece.get(), body.data() + at, size);
    const bool accepted = stream.feed(std::string_view(piece.get(), size));
    if (refused && accepted) {
      std::fprintf(stderr, "a feed after a refusal accepted bytes\n");
      std::abort();
    }
    refused = refused || !accepted;
    at = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  feed(body.size());
  Read read = std::move(stream).finish();
  if (refused && read) {
    std::fprintf(stderr, "finish accepted what a feed refused\n");
    std::abort();
  }
  return read;
}

// Nothing when two readings agree: the same answer, or refusals in the same words, but that
// where the first found the JSON itself invalid the second may say it otherwise (the DOM says
// it in simdjson's words; a bad number is seen from its start when it was cut, and where its
// valid part ends when it was whole).
std::string disagreement(const Read& a, const Read& b) {
  if (a && b) {
    std::string field = difference(*a, *b);
    return field.empty() ? "" : "answers differ at " + field;
  }
  if (a) return "only the second refused: " + b.error();
  if (b) return "only the first refused: " + a.error();
  if (a.error().starts_with("invalid JSON: ")) return "";
  if (a.error() != b.error()) return "errors differ:\n  " + a.error() + "\n  " + b.error();
  return "";
}

// The stream reads no number longer than 1024 bytes, which the DOM reads: true when that is
// the stream's reason and the body has such a number where it says.
bool refused_a_long_number(const Read& stream, std::string_view body) {
  constexpr std::string_view kTooLong = "invalid JSON: number longer than 1024 bytes at byte ";
  if (stream || !stream.error().starts_with(kTooLong)) return false;
  const std::size_t at = std::strtoull(stream.error().c_str() + kTooLong.size(), nullptr, 10);
  std::size_t end = at;
  constexpr std::string_view kNumberBytes = "0123456789+-.eE";
  while (end < body.size() && kNumberBytes.find(body[end]) != std::string_view::npos) ++end;
  return end - at > 1024;
}

[[noreturn]] void report(const std::string& what, std::string_view body) {
  std::fprintf(stderr, "%s\n  body (%zu bytes): %.*s\n", what.c_str(), body.size(),
               static_cast<int>(body.size() < 400 ? body.size() : 400), body.data());
  std::abort();
}

// The bytes of whole base64 text one character at a time, or nothing at a character outside
// the alphabet: what the decoder's wide and narrow paths must both give.
std::optional<std::vector<unsigned char>> plain_decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  std::vector<unsigned char> bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<unsigned char>(bits >> held));
    }
  }
  return bytes;
}

// Base64 rows are kept as text by both readers; their decoding must hold for any text, give the
// bytes sent (little-endian floats) and write nothing past the row.
void decode_rows(const CoreOpenAIEmbeddingsResponse& answer, std::string_view body) {
  constexpr std::size_t kGuard = 64;
  for (const auto& item : answer.data) {
    const auto* text = std::get_if<zorvane::Base64Embedding>(&item.embedding);
    if (text == nullptr) continue;
    const std::optional<std::size_t> count = zorvane::base64_float_count(text->text);
    if (!count) continue;
    std::vector<float> row(*count + kGuard, 42.0f);
    const bool decoded = zorvane::decode_base64_floats(text->text, row.data());
    const std::optional<std::vector<unsigned char>> want = plain_decode(text->text);
    if (decoded != want.has_value()) report("base64 refused by one decoder only", body);
    if (want && (want->size() != *count * sizeof(float) ||
                 (!want->empty() && std::memcmp(row.data(), want->data(), want->size()) != 0)))
      report("base64 decoded to other bytes than the plain decoding's", body);
    if (!std::all_of(row.begin() + static_cast<std::ptrdiff_t>(*count), row.end(),
                     [](float v) { return v == 42.0f; }))
      report("base64 decoding wrote past the row", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_count = data[0] & 0x0F;
  const bool byte_by_byte = (data[0] & 0x10) != 0;
  const std::size_t header = 1 + 2 * cut_count;
  if (size < header) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + header, size - header);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) {
    const std::size_t at = data[1 + 2 * i] | std::size_t{data[2 + 2 * i]} << 8;
    cuts.push_back(at % (body.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());

  std::string dom_body = body;  // the DOM reader may pad its body
  const Read dom = zorvane::read_json<CoreOpenAIEmbeddingsResponse>(dom_body);
  const Read whole = stream_read(body, {});
  if (!refused_a_long_number(whole, body)) {
    if (std::string why = disagreement(dom, whole); !why.empty()) {
      report("DOM and stream: " + why, body);
    }
  }
  auto same_as_whole = [&](const std::vector<std::size_t>& at, const char* cutting) {
    const Read cut = stream_read(body, at);
    std::string why = disagreement(whole, cut);
    if (why.empty()) why = disagreement(cut, whole);
    if (!why.empty()) report(std::string("stream whole and ") + cutting + ": " + why, body);
  };
  same_as_whole(cuts, "cut");
  {
    // Against the text reading cut alike: a malformed number is worded by where it was cut.
    const Read floats = stream_read(body, cuts, zorvane::Base64Rows::kAsFloats);
    Read want = stream_read(body, cuts);
    if (want && floats && want->data.size() == floats->data.size()) {
      for (std::size_t i = 0; i < want->data.size(); ++i) {
        const auto* row = std::get_if<FloatVector>(&floats->data[i].embedding);
        const auto* text = std::get_if<zorvane::Base64Embedding>(&want->data[i].embedding);
        if (row == nullptr || text == nullptr) continue;
        const std::optional<std::size_t> count = zorvane::base64_float_count(text->text);
        FloatVector decoded(count.value_or(0));
        if (!count || !zorvane::decode_base64_floats(text->text, decoded.data()))
          report("a base64 row decoded as it came that the text reading refuses", body);
        want->data[i].embedding = std::move(decoded);
      }
    }
    std::string why = disagreement(want, floats);
    if (why.empty()) why = disagreement(floats, want);
    if (why.empty() && !want && want.error() != floats.error()) why = "errors differ";
    if (!why.empty()) report("base64 rows as floats: " + why, body);
  }
  if (byte_by_byte && body.size() <= 4096) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    same_as_whole(every, "byte by byte");
  }
  if (dom) decode_rows(*dom, body);
  return 0;
}
