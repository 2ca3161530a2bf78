// JSON numbers read as simdjson reads them, for the embeddings answer stream: exactly, from any
// bytes, and fast for the shapes embedding values take (read_unit_fraction between two commas,
// read_unit_number, read_short_number, which may read kSlack bytes past the number's start).
// Private to core/src/http.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvane::json_numbers {

// The longest number we carry across chunks, and so the longest we read anywhere: a body must
// not be read differently for being cut differently.
constexpr std::size_t kMaxNumber = 1024;
// Bytes that must follow a number's first byte in the chunk for the unchecked reading of short
// numbers: the longest it reads, and the byte after.
constexpr std::ptrdiff_t kSlack = 64;

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline unsigned digit(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }

struct Number {
  enum class Kind : std::uint8_t { kMalformed, kTooLong, kOutOfRange, kInteger, kFloat };
  Kind kind = Kind::kMalformed;
  bool negative = false;
  std::uint64_t magnitude = 0;  // of an integer
  double value = 0;             // as the DOM reads either kind as a double: -0 is 0
};

// Exactly one JSON number in [begin, end), read as simdjson does: integers in [-2^63, 2^64) and
// finite doubles correctly rounded; anything else refused.
inline Number read_number(const char* begin, const char* end) {
  Number n;
  if (static_cast<std::size_t>(end - begin) > kMaxNumber) {
    n.kind = Number::Kind::kTooLong;
    return n;
  }
  const char* p = begin;
  n.negative = p != end && *p == '-';
  p += n.negative;
  const char* const int_begin = p;
  if (p == end || digit(*p) > 9) return n;
  if (*p++ != '0') {
    while (p != end && digit(*p) <= 9) ++p;
  }
  const char* const int_end = p;
  const char* frac_begin = p;
  const char* frac_end = p;
  bool fractional = false;
  if (p != end && *p == '.') {
    fractional = true;
    frac_begin = ++p;
    while (p != end && digit(*p) <= 9) ++p;
    if (p == frac_begin) return n;
    frac_end = p;
  }
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    fractional = true;
    ++p;
    const bool negative_exponent = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    const char* const exponent_begin = p;
    // Saturates far beyond any double; the digits are at most kMaxNumber, so sums stay exact.
    for (; p != end && digit(*p) <= 9; ++p) {
      if (exponent < 100'000'000) exponent = exponent * 10 + digit(*p);
    }
    if (p == exponent_begin) return n;
    if (negative_exponent) exponent = -exponent;
  }
  if (p != end) return n;

  if (!fractional) {
    std::uint64_t magnitude = 0;
    if (int_end - int_begin > 20 ||
        std::from_chars(int_begin, int_end, magnitude).ec != std::errc{} ||
        (n.negative && magnitude > std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::kOutOfRange;
      return n;
    }
    n.kind = Number::Kind::kInteger;
    n.magnitude = magnitude;
    n.value = static_cast<double>(magnitude);
    if (n.negative && magnitude != 0) n.value = -n.value;
    return n;
  }

  std::uint64_t significand = 0;
  std::size_t significant = 0;
  std::int64_t leading = 0;  // the first nonzero digit is at 10^(leading - 1) before the exponent
  auto take = [&](char c) {
    if (significant == 0 && c == '0') return;
    if (++significant <= 19) significand = significand * 10 + digit(c);
  };
  for (const char* q = int_begin; q != int_end; ++q) take(*q);
  leading = significant != 0 ? int_end - int_begin : 0;
  for (const char* q = frac_begin; q != frac_end; ++q) {
    if (significant == 0 && *q == '0') --leading;
    take(*q);
  }
  n.kind = Number::Kind::kFloat;
  if (significant == 0) {
    n.value = n.negative ? -0.0 : 0.0;
    return n;
  }
  const std::int64_t power = exponent - (frac_end - frac_begin);
  if (significant <= 19 && significand <= std::uint64_t{1} << 53 && power >= -22 && power <= 22) {
    // Both operands exact: one rounding, the correct one.
    const double exact = static_cast<double>(significand);
    n.value = power < 0 ? exact / kPowersOfTen[-power] : exact * kPowersOfTen[power];
    if (n.negative) n.value = -n.value;
    return n;
  }
  double value = 0;
  const auto [end_read, error] = std::from_chars(begin, end, value);
  if (error == std::errc::result_out_of_range) {
    // Too large or too small for a double: simdjson refuses the first and reads the second as 0.
    if (leading + exponent > 0) {
      n.kind = Number::Kind::kOutOfRange;
      return n;
    }
    value = n.negative ? -0.0 : 0.0;
  } else if (error != std::errc{} || end_read != end || std::isinf(value)) {
    n.kind = Number::Kind::kOutOfRange;
    return n;
  }
  n.value = value;
  return n;
}

constexpr std::uint64_t kDecimal[] = {1,      10,      100,      1000,     10000,
                                      100000, 1000000, 10000000, 100000000};

// Eight bytes from p, the first one lowest where that matters (read_unit_number and
// read_short_number run on little-endian machines only).

inline std::uint64_t load8(const char* p) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, 8);
  return bytes;
}

// How many of eight bytes (the first one lowest, little-endian) are digits before one that is
// not. Carries and borrows only run upward, from digits, so the lowest flag is exact.
inline unsigned leading_digits(std::uint64_t bytes) {
  const std::uint64_t not_digit =
      ((bytes + 0x4646464646464646) | (bytes - 0x3030303030303030)) & 0x8080808080808080;
  return static_cast<unsigned>(std::countr_zero(not_digit)) / 8;
}

// The value of digits in the top bytes of eight (the last characters), each less '0', with
// zero bytes below them: summed in pairs, fours, eights.
inline std::uint64_t top_digits_value(std::uint64_t v) {
  v = v * 10 + (v >> 8);
  constexpr std::uint64_t kPairs = 0x000000FF000000FF;
  return ((v & kPairs) * (100 + (1000000ull << 32)) +
          ((v >> 16) & kPairs) * (1 + (10000ull << 32))) >>
         32;
}

// The value of the first n (0 to 8) digits of eight bytes: shifted up to make them the last
// of eight (in two steps, as a shift by 64 is undefined).
inline std::uint64_t digits_value(std::uint64_t bytes, unsigned n) {
  return top_digits_value((bytes - 0x3030303030303030) << (32 - 4 * n) << (32 - 4 * n));
}

// The sign as a bit, not a branch: it is as random as the data.
inline double with_sign(double magnitude, bool negative) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) |
                               static_cast<std::uint64_t>(negative) << 63);
}

// The shape of nearly every value of a unit vector, "-0." and 8 to 15 digits, read with both
// words loaded at fixed offsets: elsewhere, where one word's digits end decides where the next
// load starts, a chain of dependent loads that is most of the time a number takes. The caller
// leaves kSlack bytes after `at`; false sends the number to read_short_number.
inline bool read_unit_number(const char*& at, double& out) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const bool negative = *at == '-';
  const char* const p = at + negative;
  if (p[0] != '0' || p[1] != '.') return false;
  const std::uint64_t first = load8(p + 2);
  const std::uint64_t second = load8(p + 10);
  const unsigned more = leading_digits(second);
  if (leading_digits(first) != 8 || more == 8 || (p[10 + more] | 0x20) == 'e') return false;
  const std::uint64_t significand =
      digits_value(first, 8) * kDecimal[more] + digits_value(second, more);
  const double value =
      static_cast<double>(static_cast<std::int64_t>(significand)) / kPowersOfTen[8 + more];
  out = with_sign(value, negative);
  at = p + 10 + more;
  return true;
}

constexpr double kInversePowersOfTen[] = {1e0,  1e-1, 1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                          1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15};

// The last n bytes of eight kept, the others cleared.
constexpr std::uint64_t kLastBytes[] = {0,
                                        0xFF00000000000000,
                                        0xFFFF000000000000,
                                        0xFFFFFF0000000000,
                                        0xFFFFFFFF00000000,
                                        0xFFFFFFFFFF000000,
                                        0xFFFFFFFFFFFF0000,
                                        0xFFFFFFFFFFFFFF00};

inline bool all_digits(std::uint64_t bytes) {
  return (((bytes + 0x4646464646464646) | (bytes - 0x3030303030303030)) & 0x8080808080808080) == 0;
}

constexpr std::uint64_t kDecimal64[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000};

// The float the DOM reader gives for a number of at most 15 significant digits, whose exact
// value `exact` gives as a quotient of two exact doubles: the correctly rounded double, rounded
// to float. `approx`, within four units in the last place of that double, gives the same float
// but within that of a point halfway between two floats, where the division decides: about once
// in ten million random values.
template <class Exact>
inline float unit_float(double approx, Exact exact) {
  constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;
  constexpr std::uint64_t kHalfway = std::uint64_t{1} << 28;
  constexpr std::uint64_t kNear = 16;
  if ((std::bit_cast<std::uint64_t>(approx) & kBelowFloat) - (kHalfway - kNear) <= 2 * kNear)
      [[unlikely]] {
    approx = exact();
  }
  return static_cast<float>(approx);
}

inline float with_sign(float magnitude, bool negative) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) |
                              static_cast<std::uint32_t>(negative) << 31);
}

#if defined(__SSE2__)
// Of sixteen bytes, the first n kept.
struct FirstBytes {
  alignas(16) std::uint8_t masks[16][16];
};
constexpr FirstBytes make_first_bytes() {
  FirstBytes table{};
  for (int n = 0; n < 16; ++n) {
    for (int i = 0; i < n; ++i) table.masks[n][i] = 0xFF;
  }
  return table;
}
inline constexpr FirstBytes kFirstBytes = make_first_bytes();

// The scales of a unit fraction's two 8-digit halves, positive and negative.
struct SignedHalfScales {
  alignas(16) double scales[2][2];
};
inline constexpr SignedHalfScales kSignedHalfScales = {{{1e-8, 1e-16}, {-1e-8, -1e-16}}};
#endif

// The unit shape again, "-0." and 8 to 15 digits, when the caller knows where the number ends
// (at its comma), straight to the DOM reader's float: the first eight digits and the last eight,
// overlapping, both loaded from the number's own bytes. Where there is no SSE2; false leaves the
// number to the other readers.
inline bool read_unit_fraction_in_words(const char* p, const char* end, float& out) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const bool negative = *p == '-';
  p += negative;
  const std::ptrdiff_t digits = end - p - 2;
  if (digits < 8 || digits > 15 || p[0] != '0' || p[1] != '.') return false;
  const std::uint64_t first = load8(p + 2);
  const std::uint64_t last = load8(end - 8);
  if (!all_digits(first) || !all_digits(last)) return false;
  const auto more = static_cast<unsigned>(digits - 8);
  const std::uint64_t significand =
      digits_value(first, 8) * kDecimal[more] +
      top_digits_value((last - 0x3030303030303030) & kLastBytes[more]);
  const double approx =
      static_cast<double>(static_cast<std::int64_t>(significand)) * kInversePowersOfTen[8 + more];
  out = with_sign(
      unit_float(approx, [&] { return static_cast<double>(significand) / kPowersOfTen[8 + more]; }),
      negative);
  return true;
}

// The unit shape again, "-0." and 1 to 15 digits, when the caller knows where the number ends
// (at its comma), straight to the DOM reader's float. The digits are read as sixteen at once,
// those past `end` cleared: that reads 16 bytes from the number's '.', which the caller leaves
// in the chunk. False leaves the number to the other readers.
inline bool read_unit_fraction(const char* p, const char* end, float& out) {
#if defined(__SSE2__)
  const bool negative = *p == '-';
  p += negative;
  const std::ptrdiff_t digits = end - p - 2;
  std::uint16_t head;
  std::memcpy(&head, p, 2);
  if (digits < 1 || digits > 15 || head != ('0' | '.' << 8)) return false;
  const __m128i values =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), _mm_set1_epi8('0'));
  const __m128i kept = _mm_and_si128(
      values, _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstBytes.masks[digits])));
  // The cleared bytes pass as the digit 0.
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(kept, _mm_set1_epi8(9)), kept)) != 0xFFFF) {
    return false;
  }
  // Each 16-bit lane holds two digits, the first in its low byte: pairs, then fours and eights
  // by multiply-adds of neighbouring lanes, the first of each the more significant.
  const __m128i pairs =
      _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(kept, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                    _mm_srli_epi16(kept, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(100 | 1 << 16));
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(10000 | 1 << 16));
  // The digits as sixteen, the cleared ones zeros, are significand * 10^(16 - digits): its two
  // halves as doubles, each scaled (and signed: the sign of a product is exact), then summed.
  const __m128d halves =
      _mm_mul_pd(_mm_cvtepi32_pd(eights),
                 _mm_load_pd(kSignedHalfScales.scales[static_cast<unsigned char>(negative)]));
  const double approx = _mm_cvtsd_f64(_mm_add_sd(halves, _mm_unpackhi_pd(halves, halves)));
  out = unit_float(approx, [&] {
    const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
    const std::uint64_t scaled = (both & 0xFFFFFFFF) * 100000000 + (both >> 32);
    const std::uint64_t significand = scaled / kDecimal64[16 - digits];
    return with_sign(static_cast<double>(significand) / kPowersOfTen[digits], negative);
  });
  return true;
#else
  return read_unit_fraction_in_words(p, end, out);
#endif
}

// The number at `at` when it has a short shape, read eight digits at a time without bounds
// checks: the caller leaves kSlack bytes after `at`. False sends the number to read_number,
// which gives the same value for the same bytes.
inline bool read_short_number(const char*& at, double& out) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const char* p = at;
  const bool negative = *p == '-';
  p += negative;
  std::uint64_t bytes = load8(p);
  unsigned n = leading_digits(bytes);
  if (n == 0 || n == 8 || (*p == '0' && n > 1)) return false;
  std::uint64_t significand = digits_value(bytes, n);
  unsigned count = n;
  p += n;
  bool integer = true;
  int power = 0;
  if (*p == '.') {
    integer = false;
    const char* const fraction = ++p;
    do {
      bytes = load8(p);
      n = leading_digits(bytes);
      if (n == 0) break;
      // 19 digits never overflow 64 bits.
      if ((count += n) > 19) return false;
      significand = significand * kDecimal[n] + digits_value(bytes, n);
      p += n;
    } while (n == 8);
    if (p == fraction) return false;
    power = static_cast<int>(fraction - p);
  }
  if ((*p | 0x20) == 'e') {
    integer = false;
    ++p;
    const bool negative_exponent = *p == '-';
    p += *p == '-' || *p == '+';
    // Three digits at most, leading zeros counted: more could run past the caller's slack.
    bytes = load8(p);
    n = leading_digits(bytes);
    if (n == 0 || n > 3) return false;
    const int exponent = static_cast<int>(digits_value(bytes, n));
    p += n;
    power += negative_exponent ? -exponent : exponent;
  }
  double value = 0;
  bool sign = negative;
  if (integer) {
    if (negative && significand > std::uint64_t{1} << 63) return false;  // below -2^63
    value = static_cast<double>(significand);
    sign = negative && significand != 0;  // -0 is the integer 0
  } else if (significand != 0) {
    if (significand > std::uint64_t{1} << 53 || power < -22 || power > 22) return false;
    // Below 2^53: the signed conversion is exact, and one instruction.
    value = static_cast<double>(static_cast<std::int64_t>(significand));
    value = power < 0 ? value / kPowersOfTen[-power] : value * kPowersOfTen[power];
  }
  out = with_sign(value, sign);
  at = p;
  return true;
}

// One bit per comma among the 64 bytes at p, the first byte lowest.
inline std::uint64_t comma_mask(const char* p) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    mask |= static_cast<std::uint64_t>(
                static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma))))
            << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    // Exact per byte: no carry leaves a byte, so each high bit says only whether its byte is ','.
    const std::uint64_t other = load8(p + 8 * i) ^ 0x2C2C2C2C2C2C2C2C;
    const std::uint64_t commas =
        ~(((other & 0x7F7F7F7F7F7F7F7F) + 0x7F7F7F7F7F7F7F7F) | other) & 0x8080808080808080;
    mask |= ((commas >> 7) * 0x0102040810204080 >> 56) << (8 * i);
  }
  return mask;
#endif
}

}  // namespace zorvane::json_numbers
