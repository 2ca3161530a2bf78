// Base64 embeddings: standard alphabet, little-endian float32 values, decoded straight into the
// caller's row so that no intermediate buffer is made per embedding.
#include "zorvane/http.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zorvane {
namespace {

// Turns base64 text into floats in two steps that share the padding rule and the digit table.
// base64_float_count looks only at lengths, so the caller can size the row; decode_base64_floats
// then checks each digit while writing bytes into it. Decoding does not repeat the length checks
// or bound its writes, so the count must have succeeded for the same text and `out` must hold that
// many floats.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string_view without_padding(std::string_view text) noexcept {
  // At most two '=' come off; a third stays and fails as a digit, since the table marks it
  // kInvalid.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::size_t> base64_float_count(std::string_view text) noexcept {
  std::string_view digits = without_padding(text);
  // One leftover digit carries 6 bits, too few for a byte.
  if (digits.size() % 4 == 1) return std::nullopt;
  // Padding, when present, completes the last group of four.
  if (digits.size() != text.size() && text.size() % 4 != 0) return std::nullopt;
  // Two leftover digits give one byte, three give two. "AACAPw==" has 6 digits: 3 + 1 = 4 bytes,
  // one float.
  const std::size_t bytes =
      digits.size() / 4 * 3 + (digits.size() % 4 == 0 ? 0 : digits.size() % 4 - 1);
  if (bytes % sizeof(float) != 0) return std::nullopt;
  return bytes / sizeof(float);
}

// On false, `out` may already hold the groups decoded before the bad digit.
bool decode_base64_floats(std::string_view text, float* out) noexcept {
  std::string_view digits = without_padding(text);
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i + 4 <= digits.size(); i += 4) {
    const std::uint32_t a = kTable[static_cast<unsigned char>(digits[i])];
    const std::uint32_t b = kTable[static_cast<unsigned char>(digits[i + 1])];
    const std::uint32_t c = kTable[static_cast<unsigned char>(digits[i + 2])];
    const std::uint32_t d = kTable[static_cast<unsigned char>(digits[i + 3])];
    // Valid digits use only the low six bits, so one kInvalid is enough to push the OR above 63.
    if ((a | b | c | d) > 63) return false;
    const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
    bytes[at++] = static_cast<unsigned char>(group >> 16);
    bytes[at++] = static_cast<unsigned char>(group >> 8);
    bytes[at++] = static_cast<unsigned char>(group);
  }
  std::uint32_t group = 0;
  const std::size_t rest = digits.size() - i;
  for (std::size_t k = 0; k < rest; ++k) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(digits[i + k])];
    if (v > 63) return false;
    group |= std::uint32_t{v} << (18 - 6 * k);
  }
  // Writes rest - 1 bytes; `k + 1 < rest` avoids unsigned underflow when rest is 0.
  for (std::size_t k = 0; k + 1 < rest; ++k)
    bytes[at++] = static_cast<unsigned char>(group >> (16 - 8 * k));
  // Swapping waits until all bytes are written because three-byte groups straddle four-byte
  // floats.
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k + 4 <= at; k += 4) {
      std::swap(bytes[k], bytes[k + 3]);
      std::swap(bytes[k + 1], bytes[k + 2]);
    }
  }
  return true;
}

}  // namespace zorvane
