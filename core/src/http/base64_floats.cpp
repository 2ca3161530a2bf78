// Base64 embeddings: standard alphabet, little-endian float32 values, decoded straight into the
// caller's row so that no intermediate buffer is made per embedding. Where the CPU has AVX2
// (asked at run time: the build targets plain x86-64), 32 characters are checked and decoded at
// a time; the rest, and every other CPU, go through the table one group at a time.
#include "zorvane/http.hpp"

#include "base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <immintrin.h>
#define ZORVANE_BASE64_AVX2 1
#endif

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
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  return text;
}

#if ZORVANE_BASE64_AVX2
// Characters and bytes done by the vector loop, which writes 32 bytes for each 24 it decodes:
// it stops while the row still has room for that, so that it never writes past the row's end
// (the next row may be another thread's). `room` is the bytes the row takes.
struct Done {
  std::size_t chars = 0;
  std::size_t bytes = 0;
};

// A character is valid when the classes of its two nibbles share no bit: each high nibble
// names the bit its valid low nibbles lack. Then one addition per high nibble (with '/' apart
// from '+') makes it its 6-bit value, and two multiply-adds and two shuffles pack four values
// into three bytes.
__attribute__((target("avx2"))) Done decode_avx2(const char* text, std::size_t chars,
                                                 unsigned char* out, std::size_t room) noexcept {
  const __m256i lo_classes =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_classes =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x2F);  // also '/': its low nibble's bit 5 is unread
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  Done done;
  while (chars - done.chars >= 32 && room - done.bytes >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done.chars));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_classes, lo),
                            _mm256_shuffle_epi8(hi_classes, hi)))
      break;  // the table then finds the character
    const __m256i slash = _mm256_cmpeq_epi8(v, nibble);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(slash, hi)));
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done.bytes), v);
    done.chars += 32;
    done.bytes += 24;
  }
  return done;
}

bool has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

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

std::size_t decode_base64_groups(const char* text, std::size_t chars, unsigned char* out) noexcept {
  std::size_t i = 0;
  std::size_t at = 0;
#if ZORVANE_BASE64_AVX2
  if (has_avx2()) {
    const Done done = decode_avx2(text, chars, out, chars / 4 * 3);
    i = done.chars;
    at = done.bytes;
  }
#endif
  for (; i + 4 <= chars; i += 4) {
    const std::uint32_t a = kTable[static_cast<unsigned char>(text[i])];
    const std::uint32_t b = kTable[static_cast<unsigned char>(text[i + 1])];
    const std::uint32_t c = kTable[static_cast<unsigned char>(text[i + 2])];
    const std::uint32_t d = kTable[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) > 63) break;
    const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
    out[at++] = static_cast<unsigned char>(group >> 16);
    out[at++] = static_cast<unsigned char>(group >> 8);
    out[at++] = static_cast<unsigned char>(group);
  }
  return i;
}

std::size_t decode_base64_tail(const char* text, std::size_t chars, unsigned char* out) noexcept {
  if (chars < 2 || chars > 3) return 0;
  std::uint32_t group = 0;
  for (std::size_t k = 0; k < chars; ++k) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[k])];
    if (v > 63) return 0;
    group |= std::uint32_t{v} << (18 - 6 * k);
  }
  for (std::size_t k = 0; k + 1 < chars; ++k)
    out[k] = static_cast<unsigned char>(group >> (16 - 8 * k));
  return chars - 1;
}

void encode_base64_groups(const unsigned char* bytes, std::size_t n, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + n / 3 * 4);
  for (std::size_t i = 0; i + 3 <= n; i += 3) {
    const std::uint32_t group =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[group >> shift & 63]);
  }
}

void little_endian_floats(unsigned char* bytes, std::size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k + 4 <= n; k += 4) {
      std::swap(bytes[k], bytes[k + 3]);
      std::swap(bytes[k + 1], bytes[k + 2]);
    }
  }
}

bool decode_base64_floats(std::string_view text, float* out) noexcept {
  std::string_view digits = without_padding(text);
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  const std::size_t whole = digits.size() / 4 * 4;
  if (decode_base64_groups(digits.data(), whole, bytes) != whole) return false;
  std::size_t at = whole / 4 * 3;
  const std::size_t rest = digits.size() - whole;
  if (rest != 0) {
    const std::size_t tail = decode_base64_tail(digits.data() + whole, rest, bytes + at);
    if (tail == 0) return false;
    at += tail;
  }
  little_endian_floats(bytes, at);
  return true;
}

}  // namespace zorvane
