// Reads an embeddings answer as it arrives, with the rules and messages of the DOM reader in
// read_answers.cpp: a push tokenizer over an explicit stack, whose state survives any cut between
// chunks. Of the body it keeps only a number cut at a chunk's end; strings go straight into the
// answer being built, and each item joins it as soon as it closes.
#include "zorvane/http.hpp"

#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "base64.hpp"
#include "json_numbers.hpp"
#include "quotes.hpp"

namespace zorvane {
namespace {

using namespace json_numbers;

// simdjson's default: a container at depth 1024 may be empty, never hold a value.
constexpr std::size_t kMaxDepth = 1024;
// Keys of the records longer than this are no field of ours, and are not kept.
constexpr std::size_t kLongestName = 32;
constexpr std::uint8_t kUnknownField = 0xff;

constexpr std::array<std::string_view, 7> kResponseNames{
    "object",          "data", "model", "usage", "total_time", "individual_request_times",
    "response_headers"};
constexpr std::array<std::string_view, 3> kItemNames{"object", "embedding", "index"};
constexpr std::array<std::string_view, 2> kUsageNames{"prompt_tokens", "total_tokens"};

constexpr std::array<bool, 256> make_class(std::string_view members) {
  std::array<bool, 256> table{};
  for (char c : members) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kSpace = make_class(" \t\n\r");
constexpr std::array<bool, 256> kNumberByte = make_class("0123456789+-.eE");
// Floats of room beyond the last base64 row's length given to the next.
constexpr std::size_t kBase64Slack = 16;
constexpr std::array<bool, 256> kBase64Char =
    make_class("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

// Bytes a string holds as they are: no quote, backslash, control character or UTF-8 byte.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}
constexpr std::array<bool, 256> kPlain = make_plain();

inline const char* skip_space(const char* p, const char* end) {
  while (p != end && kSpace[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The end of the plain bytes from p, sixteen (or eight) at a time while the chunk holds them:
// a base64 row is a string of 5.5 KB. A word with a byte that ends the run is always flagged
// (borrows may flag others after it, harmlessly): its bytes are then looked at one by one.
inline const char* plain_run(const char* p, const char* end) {
#if defined(__SSE2__)
  // Signed, every byte from 0x80 up is below the space too.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stops); mask != 0)
      return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t quote = v ^ (kOnes * '"');
    const std::uint64_t backslash = v ^ (kOnes * '\\');
    const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((v - kOnes * 0x20) & ~v) | v;
    if (stops & kHigh) break;
    p += 8;
  }
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The number from `start` to its comma, after a space or not: ", " is as common as ",". The
// caller leaves kSlack bytes after the comma.
inline bool read_listed(const char* start, const char* comma, float& out) {
  const char* read = start + (*start == ' ');
  if (read_unit_fraction(read, comma, out)) return true;
  double number;
  if (!read_short_number(read, number) || read != comma) return false;
  out = static_cast<float>(number);
  return true;
}

// The bytes of an embedding's numbers read before their floats go to the row: kept in a local
// array till then, not the row's end pointer stored and loaded again for each.
constexpr std::ptrdiff_t kSpan = 1024;

// Whole spans of numbers each ended by its comma, from p while kSpan and kSlack bytes are
// left; where it stops is a number's start: one ended otherwise, one of another shape (for
// the caller's other readings), or the first after the last comma.
const char* read_spans(const char* p, const char* end, FloatVector& row) {
  float values[kSpan];
  while (end - p >= kSpan + kSlack) {
    const char* start = p;
    std::size_t read = 0;
    bool odd = false;
    for (std::ptrdiff_t block = 0; block < kSpan && !odd; block += 64) {
      for (std::uint64_t commas = comma_mask(p + block); commas != 0; commas &= commas - 1) {
        const char* const comma = p + block + std::countr_zero(commas);
        if (!read_listed(start, comma, values[read])) {
          odd = true;
          break;
        }
        ++read;
        start = comma + 1;
      }
    }
    row.insert(row.end(), values, values + read);
    p = start;
    if (odd || read == 0) break;
  }
  return p;
}

// The DOM reader's words for a value found where another was expected.
std::string describe(const Number& n) {
  if (n.kind == Number::Kind::kInteger) {
    return std::string("the integer ") + (n.negative && n.magnitude != 0 ? "-" : "") +
           std::to_string(n.magnitude);
  }
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, n.value).ptr;
  std::string number(text, end);
  if (number.find_first_of(".e") == std::string::npos) number += ".0";
  return "the number " + number;
}

// The records and lists of the answer; a value anywhere else is skipped.
enum class Frame : std::uint8_t {
  kResponse,
  kData,
  kItem,
  kEmbedding,
  kUsage,
  kTimes,
  kHeaderList,
  kHeaderMap,
};

// Where the value being read goes.
enum class Slot : std::uint8_t {
  kRoot,
  kSkip,
  kText,
  kData,
  kUsage,
  kTotalTime,
  kTimes,
  kHeaderList,
  kItem,
  kEmbedding,
  kIndex,
  kTokens,
  kTime,
  kHeaderMap,
  kFloat,
};

std::string expected(Slot slot) {
  switch (slot) {
    case Slot::kData:
    case Slot::kTimes:
    case Slot::kHeaderList: return "an array";
    case Slot::kText: return "a string";
    case Slot::kEmbedding: return "a string or an array of numbers";
    case Slot::kTotalTime:
    case Slot::kTime:
    case Slot::kFloat: return "a number";
    case Slot::kIndex:
      return "an integer in [0, " + std::to_string(std::numeric_limits<std::size_t>::max()) + "]";
    case Slot::kTokens: return "an integer in [0, 4294967295]";
    default: return "an object";
  }
}

enum class Mode : std::uint8_t {
  kValue,       // a value must come: the root, after ':', after ',' in a list
  kFirstValue,  // after '[': a value or ']'
  kFirstKey,    // after '{': a key or '}'
  kKey,         // after ',' in a record
  kColon,
  kNext,  // after a value in a container: ',' or its close
  kEnd,   // after the root: whitespace only
  kString,
  kNumber,  // a number cut at a chunk's end, in `carry`
  kLiteral,
  kBase64,  // a base64 row decoded as it comes
};

}  // namespace

// Held by pointer, so that a move of the stream keeps `floats` and `text`, which point into it.
struct EmbeddingsAnswerStream::State {
  CoreOpenAIEmbeddingsResponse out;
  CoreOpenAIEmbeddingData item;
  FloatVector* floats = nullptr;  // the open embedding list, in `item`
  std::size_t row_length = 0;     // of the first list: each later one reserves it
  bool have_row_length = false;
  std::size_t base64_length = 0;  // of the last base64 row: the next one reserves it

  // A base64 row read into `floats` (as bytes) while its characters are all of the alphabet:
  // its whole groups decoded straight from the chunk, the characters of a group cut at a
  // chunk's end kept in `group`, then its padding. Anything else (an escape, a character outside
  // the alphabet, a length not whole floats) makes it text as it was received, which place()
  // refuses or reads as before.
  bool decode_base64 = false;
  std::size_t base64_bytes = 0;   // decoded into `floats`
  std::size_t base64_floats = 0;  // of the last row decoded: the next one's room
  std::array<char, 4> group{};
  std::uint8_t grouped = 0;
  std::uint8_t pads = 0;

  struct Level {
    Frame frame;
    std::uint8_t field = kUnknownField;  // of a record: the name whose value is read
    std::uint32_t seen = 0;              // of a record: a bit per name
    std::size_t index = 0;               // of a list, but embeddings: the element being read
  };
  std::array<Level, 4> levels;  // Response, a list or Usage, an item or headers, an embedding
  std::size_t depth = 0;
  std::bitset<kMaxDepth> skipped_is_record;  // inside a skipped value, one bit per level
  std::size_t skipped = 0;

  Mode mode = Mode::kValue;
  bool failed = false;
  std::string error;

  bool in_key = false;
  std::string key;
  std::string* text = nullptr;  // where the string's content goes; none when it is skipped
  std::size_t text_limit = 0;
  bool text_clipped = false;
  // 0: none; 1: after '\'; 2-5: the digits of \u; 6, 7: the "\u" of a low surrogate's
  // escape after a high one; 8-11: its digits.
  std::uint8_t escape = 0;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::uint8_t utf8_left = 0;  // continuation bytes still due, the next one in [lo, hi]
  std::uint8_t utf8_lo = 0;
  std::uint8_t utf8_hi = 0;

  std::string carry;
  std::uint64_t carry_at = 0;
  std::string_view literal;  // what is left of true, false or null

  const char* chunk = nullptr;
  std::uint64_t consumed = 0;  // bytes of the feeds before this one

  bool feed(std::string_view bytes);
  Result<CoreOpenAIEmbeddingsResponse, std::string> finish();

  std::size_t levels_open() const { return depth + skipped; }
  const Level& top() const { return levels[depth - 1]; }
  Level& top() { return levels[depth - 1]; }
  bool in_embedding() const {
    return skipped == 0 && depth != 0 && top().frame == Frame::kEmbedding;
  }
  bool top_is_record() const;
  Slot slot() const;
  std::string path(bool member_of_top) const;

  const char* fail_json(std::uint64_t at, std::string_view what);
  const char* fail_json(const char* p, std::string_view what) {
    return fail_json(consumed + static_cast<std::uint64_t>(p - chunk), what);
  }
  const char* fail_here(std::string reason) { return fail_at(std::move(reason), true); }
  const char* fail_at(std::string reason, bool member_of_top);
  const char* fail_expected(Slot slot, std::string_view found) {
    return fail_here("expected " + expected(slot) + ", found " + std::string(found));
  }

  const char* value(const char* p, const char* end);
  const char* open(const char* p, Frame frame, Mode next);
  const char* close(const char* p);
  void value_done() { mode = depth + skipped == 0 ? Mode::kEnd : Mode::kNext; }
  const char* numbers(const char* p, const char* end);
  const char* number_done(const char* p, std::uint64_t at, const Number& n);
  const char* number_more(const char* p, const char* end);
  const char* literal_more(const char* p, const char* end);
  unsigned char* base64_room(std::size_t more);
  const char* base64_more(const char* p, const char* end);
  const char* base64_done(const char* p);
  const char* base64_as_text(const char* p);

  void begin_string(std::string* into, std::size_t limit, bool is_key);
  const char* string_bytes(const char* p, const char* end);
  const char* escape_byte(const char* p);
  const char* string_done(const char* p);
  void put(const char* bytes, std::size_t n) {
    if (text == nullptr) return;
    if (n > text_limit - text->size()) {
      text_clipped = true;
      return;
    }
    text->append(bytes, n);
  }
  void put_code_point(std::uint32_t c);
};

bool EmbeddingsAnswerStream::State::top_is_record() const {
  if (skipped != 0) return skipped_is_record[skipped - 1];
  const Frame frame = top().frame;
  return frame == Frame::kResponse || frame == Frame::kItem || frame == Frame::kUsage ||
         frame == Frame::kHeaderMap;
}

Slot EmbeddingsAnswerStream::State::slot() const {
  if (skipped != 0) return Slot::kSkip;
  if (depth == 0) return Slot::kRoot;
  const Level& level = top();
  switch (level.frame) {
    case Frame::kResponse: {
      static constexpr Slot kSlots[] = {Slot::kText,      Slot::kData,      Slot::kText,
                                        Slot::kUsage,     Slot::kTotalTime, Slot::kTimes,
                                        Slot::kHeaderList};
      return level.field < std::size(kSlots) ? kSlots[level.field] : Slot::kSkip;
    }
    case Frame::kData: return Slot::kItem;
    case Frame::kItem: {
      static constexpr Slot kSlots[] = {Slot::kText, Slot::kEmbedding, Slot::kIndex};
      return level.field < std::size(kSlots) ? kSlots[level.field] : Slot::kSkip;
    }
    case Frame::kEmbedding: return Slot::kFloat;
    case Frame::kUsage: return level.field < 2 ? Slot::kTokens : Slot::kSkip;
    case Frame::kTimes: return Slot::kTime;
    case Frame::kHeaderList: return Slot::kHeaderMap;
    case Frame::kHeaderMap: return Slot::kText;
  }
  return Slot::kSkip;
}

std::string EmbeddingsAnswerStream::State::path(bool member_of_top) const {
  std::string where = "$";
  const std::size_t levels_named = member_of_top ? depth : depth - 1;
  for (std::size_t i = 0; i < levels_named; ++i) {
    const Level& level = levels[i];
    switch (level.frame) {
      case Frame::kResponse: where += "." + std::string(kResponseNames[level.field]); break;
      case Frame::kItem: where += "." + std::string(kItemNames[level.field]); break;
      case Frame::kUsage: where += "." + std::string(kUsageNames[level.field]); break;
      case Frame::kHeaderMap: where += "." + quotes::clip_quote(key); break;
      case Frame::kEmbedding: where += "[" + std::to_string(floats->size()) + "]"; break;
      default: where += "[" + std::to_string(level.index) + "]"; break;
    }
  }
  return where;
}

const char* EmbeddingsAnswerStream::State::fail_json(std::uint64_t at, std::string_view what) {
  failed = true;
  error = "invalid JSON: " + std::string(what) + " at byte " + std::to_string(at);
  return nullptr;
}

const char* EmbeddingsAnswerStream::State::fail_at(std::string reason, bool member_of_top) {
  failed = true;
  error = std::move(reason) + " at " + path(member_of_top);
  return nullptr;
}

const char* EmbeddingsAnswerStream::State::open(const char* p, Frame frame, Mode next) {
  levels[depth++] = Level{frame};
  mode = next;
  return p + 1;
}

// The value starting at p, a byte other than whitespace, for the slot the stack gives it.
const char* EmbeddingsAnswerStream::State::value(const char* p, const char* end) {
  const Slot to = slot();
  switch (*p) {
    case '{':
      switch (to) {
        case Slot::kSkip:
          skipped_is_record[skipped++] = true;
          mode = Mode::kFirstKey;
          return p + 1;
        case Slot::kRoot: return open(p, Frame::kResponse, Mode::kFirstKey);
        case Slot::kUsage: return open(p, Frame::kUsage, Mode::kFirstKey);
        case Slot::kItem:
          item = CoreOpenAIEmbeddingData{};
          return open(p, Frame::kItem, Mode::kFirstKey);
        case Slot::kHeaderMap:
          out.response_headers.emplace_back();
          return open(p, Frame::kHeaderMap, Mode::kFirstKey);
        default: return fail_expected(to, "an object");
      }
    case '[':
      switch (to) {
        case Slot::kSkip:
          skipped_is_record[skipped++] = false;
          mode = Mode::kFirstValue;
          return p + 1;
        case Slot::kData: return open(p, Frame::kData, Mode::kFirstValue);
        case Slot::kTimes: return open(p, Frame::kTimes, Mode::kFirstValue);
        case Slot::kHeaderList: return open(p, Frame::kHeaderList, Mode::kFirstValue);
        case Slot::kEmbedding:
          floats = &item.embedding.emplace<FloatVector>();
          if (have_row_length) floats->reserve(row_length);
          return open(p, Frame::kEmbedding, Mode::kFirstValue);
        default: return fail_expected(to, "an array");
      }
    case '"':
      switch (to) {
        case Slot::kSkip: begin_string(nullptr, 0, false); break;
        case Slot::kText: {
          std::string* into = nullptr;
          const Level& level = top();
          if (level.frame == Frame::kItem) {
            into = &item.object;
          } else if (level.frame == Frame::kHeaderMap) {
            into = &out.response_headers.back()[key];
            into->clear();  // a repeated name keeps the last value
          } else {
            into = level.field == 0 ? &out.object : &out.model;
          }
          begin_string(into, std::numeric_limits<std::size_t>::max(), false);
          break;
        }
        case Slot::kEmbedding: {
          if (decode_base64) {
            floats = &item.embedding.emplace<FloatVector>();
            // A row as long as the last needs no more room: its last group, cut short, stops
            // the wide decoding with room left.
            floats->resize(base64_floats + kBase64Slack);
            base64_bytes = 0;
            grouped = 0;
            pads = 0;
            mode = Mode::kBase64;
            break;
          }
          // Grown a chunk's run at a time, a row of 5.5 KB would be copied a dozen times over.
          std::string& text = item.embedding.emplace<Base64Embedding>().text;
          text.reserve(base64_length);
          begin_string(&text, std::numeric_limits<std::size_t>::max(), false);
          break;
        }
        default: return fail_expected(to, "a string");
      }
      return p + 1;
    case 't':
    case 'f':
    case 'n':
      if (to != Slot::kSkip) return fail_expected(to, *p == 'n' ? "null" : "a boolean");
      literal = *p == 't' ? "rue" : *p == 'f' ? "alse" : "ull";
      mode = Mode::kLiteral;
      return p + 1;
    default: {
      if (*p != '-' && digit(*p) > 9) return fail_json(p, "unexpected byte");
      const char* run = p;
      while (run != end && kNumberByte[static_cast<unsigned char>(*run)]) ++run;
      const std::uint64_t at = consumed + static_cast<std::uint64_t>(p - chunk);
      if (run == end) {
        if (static_cast<std::size_t>(run - p) > kMaxNumber) {
          return fail_json(at, "number longer than 1024 bytes");
        }
        carry.assign(p, run);
        carry_at = at;
        mode = Mode::kNumber;
        return run;
      }
      return number_done(run, at, read_number(p, run));
    }
  }
}

const char* EmbeddingsAnswerStream::State::number_done(const char* p, std::uint64_t at,
                                                       const Number& n) {
  switch (n.kind) {
    case Number::Kind::kMalformed: return fail_json(at, "malformed number");
    case Number::Kind::kTooLong: return fail_json(at, "number longer than 1024 bytes");
    case Number::Kind::kOutOfRange: return fail_json(at, "number out of range");
    default: break;
  }
  const Slot to = slot();
  switch (to) {
    case Slot::kSkip: break;
    case Slot::kFloat: floats->push_back(static_cast<float>(n.value)); break;
    case Slot::kTotalTime: out.total_time = n.value; break;
    case Slot::kTime: out.individual_request_times.push_back(n.value); break;
    case Slot::kIndex:
    case Slot::kTokens: {
      const std::uint64_t max = to == Slot::kIndex ? std::numeric_limits<std::size_t>::max()
                                                   : std::numeric_limits<std::uint32_t>::max();
      // Integers only: 1.0 is a fractional number on the wire. -0 is the integer 0.
      if (n.kind != Number::Kind::kInteger || (n.negative && n.magnitude != 0) ||
          n.magnitude > max) {
        return fail_expected(to, describe(n));
      }
      if (to == Slot::kIndex) {
        item.index = static_cast<std::size_t>(n.magnitude);
      } else {
        auto& tokens = top().field == 0 ? out.usage.prompt_tokens : out.usage.total_tokens;
        tokens = static_cast<std::uint32_t>(n.magnitude);
      }
      break;
    }
    default: return fail_expected(to, describe(n));
  }
  value_done();
  return p;
}

const char* EmbeddingsAnswerStream::State::number_more(const char* p, const char* end) {
  const char* run = p;
  while (run != end && kNumberByte[static_cast<unsigned char>(*run)]) ++run;
  if (static_cast<std::size_t>(run - p) > kMaxNumber - carry.size()) {
    return fail_json(carry_at, "number longer than 1024 bytes");
  }
  carry.append(p, run);
  if (run == end) return run;
  const Number n = read_number(carry.data(), carry.data() + carry.size());
  carry.clear();
  return number_done(run, carry_at, n);
}

const char* EmbeddingsAnswerStream::State::literal_more(const char* p, const char* end) {
  while (p != end && !literal.empty()) {
    if (*p != literal.front()) return fail_json(p, "malformed literal");
    literal.remove_prefix(1);
    ++p;
  }
  if (literal.empty()) value_done();
  return p;
}

const char* EmbeddingsAnswerStream::State::close(const char* p) {
  const bool record = *p == '}';
  if (record != top_is_record()) return fail_json(p, "mismatched close");
  if (skipped != 0) {
    --skipped;
    value_done();
    return p + 1;
  }
  const Level& level = top();
  if (record) {
    std::uint32_t required = 0;
    const std::string_view* names = nullptr;
    switch (level.frame) {
      case Frame::kResponse: required = 0b1111, names = kResponseNames.data(); break;
      case Frame::kItem: required = 0b111, names = kItemNames.data(); break;
      case Frame::kUsage: required = 0b11, names = kUsageNames.data(); break;
      default: break;
    }
    if (std::uint32_t missing = required & ~level.seen) {
      std::size_t i = 0;
      while (!(missing & (std::uint32_t{1} << i))) ++i;
      return fail_at("missing field `" + std::string(names[i]) + "`", false);
    }
    if (level.frame == Frame::kItem) {
      if (auto* base64 = std::get_if<Base64Embedding>(&item.embedding)) {
        base64_length = base64->text.size();
        // As for a list: a row much shorter than the one before gives the room back.
        if (base64->text.capacity() - base64_length > base64_length) base64->text.shrink_to_fit();
      }
      out.data.push_back(std::move(item));
    }
  } else if (level.frame == Frame::kEmbedding) {
    if (!have_row_length) {
      row_length = floats->size();
      have_row_length = true;
    }
    // A row much shorter than the first gives the room back: else a long first row and many
    // short ones would hold the long one's room each.
    if (floats->capacity() - floats->size() > floats->size()) floats->shrink_to_fit();
  }
  --depth;
  value_done();
  return p + 1;
}

// An embedding's numbers, the answer's bulk: read straight from the chunk while it holds the
// whole number, handing anything else (a cut number, an odd one, a wrong value) to value().
const char* EmbeddingsAnswerStream::State::numbers(const char* p, const char* end) {
  FloatVector& row = *floats;
  Mode at = mode;
  while (p != end) {
    // Up to the commas of 64 bytes at a time: where each number starts comes from the commas,
    // not from reading the one before, so the reads overlap. A number that does not end at its
    // comma (a space, the close, anything odd) goes to the one-at-a-time reading below.
    if (at == Mode::kValue) p = read_spans(p, end, row);
    while (at == Mode::kValue && end - p >= 64 + kSlack) {
      const char* start = p;
      bool odd = false;
      for (std::uint64_t commas = comma_mask(p); commas != 0; commas &= commas - 1) {
        const char* const comma = p + std::countr_zero(commas);
        float value;
        if (!read_listed(start, comma, value)) {
          odd = true;
          break;
        }
        row.push_back(value);
        start = comma + 1;
      }
      const bool moved = start != p;
      p = start;
      if (odd || !moved) break;
    }
    if (at == Mode::kNext) {
      if (*p == ',') {
        at = Mode::kValue;
        ++p;
        continue;
      }
      if (kSpace[static_cast<unsigned char>(*p)]) {
        ++p;
        continue;
      }
      mode = Mode::kNext;
      if (*p == ']' || *p == '}') return close(p);
      return fail_json(p, "expected ',' or ']'");
    }
    double number;
    if (end - p >= kSlack && (read_unit_number(p, number) || read_short_number(p, number))) {
      row.push_back(static_cast<float>(number));
      at = Mode::kNext;
      continue;
    }
    if (kSpace[static_cast<unsigned char>(*p)]) {
      ++p;
      continue;
    }
    if (at == Mode::kFirstValue && *p == ']') return close(p);
    mode = Mode::kValue;
    return value(p, end);
  }
  mode = at;
  return p;
}

// Room for `more` bytes after those decoded: the row's floats grown by half again at least.
unsigned char* EmbeddingsAnswerStream::State::base64_room(std::size_t more) {
  const std::size_t need = (base64_bytes + more + sizeof(float) - 1) / sizeof(float);
  if (need > floats->size()) floats->resize(std::max(need, floats->size() + floats->size() / 2));
  return reinterpret_cast<unsigned char*>(floats->data()) + base64_bytes;
}

const char* EmbeddingsAnswerStream::State::base64_more(const char* p, const char* end) {
  while (p != end) {
    if (pads == 0) {
      while (grouped != 0 && grouped < 4 && p != end && kBase64Char[static_cast<unsigned char>(*p)])
        group[grouped++] = *p++;
      if (grouped == 4) {
        decode_base64_groups(group.data(), 4, base64_room(3));
        base64_bytes += 3;
        grouped = 0;
      }
      if (grouped == 0) {
        // Into the room the row has, which the last row's length sized: the chunk may hold many
        // rows after this one.
        const std::size_t left = static_cast<std::size_t>(end - p) / 4 * 4;
        std::size_t room = (floats->size() * sizeof(float) - base64_bytes) / 3 * 4;
        if (room < 4 && left >= 4) {
          floats->resize(std::max(floats->size() + floats->size() / 2, floats->size() + 64));
          room = (floats->size() * sizeof(float) - base64_bytes) / 3 * 4;
        }
        const std::size_t whole = std::min(left, room);
        auto* row = reinterpret_cast<unsigned char*>(floats->data()) + base64_bytes;
        const std::size_t done = decode_base64_groups(p, whole, row);
        base64_bytes += done / 4 * 3;
        p += done;
        if (done == whole && whole < left) continue;  // out of room
        // What is left: a group cut at the chunk's end, or one with a byte outside the alphabet.
        while (grouped < 3 && p != end && kBase64Char[static_cast<unsigned char>(*p)])
          group[grouped++] = *p++;
      }
      if (p == end) break;
    }
    if (*p == '"') return base64_done(p + 1);
    if (*p != '=' || pads == 2) return base64_as_text(p);
    ++pads;
    ++p;
  }
  return p;
}

// The row's end: whole floats and a padding that completes the last group, else it is text.
const char* EmbeddingsAnswerStream::State::base64_done(const char* p) {
  const std::size_t chars = base64_bytes / 3 * 4 + grouped;
  const std::size_t bytes = base64_bytes + (grouped == 0 ? 0 : grouped - 1u);
  if (grouped == 1 || (pads != 0 && (chars + pads) % 4 != 0) || bytes % sizeof(float) != 0)
    return base64_as_text(p - 1);
  if (grouped != 0) decode_base64_tail(group.data(), grouped, base64_room(2));
  auto* row = reinterpret_cast<unsigned char*>(floats->data());
  little_endian_floats(row, bytes);
  floats->resize(bytes / sizeof(float));
  base64_floats = floats->size();
  if (floats->capacity() - floats->size() > floats->size()) floats->shrink_to_fit();
  floats = nullptr;
  value_done();
  return p;
}

// The row so far as the characters received (every one of the alphabet, and its padding), read
// on from p as any string is.
const char* EmbeddingsAnswerStream::State::base64_as_text(const char* p) {
  std::string text;
  encode_base64_groups(reinterpret_cast<const unsigned char*>(floats->data()), base64_bytes, text);
  text.append(group.data(), grouped);
  text.append(pads, '=');
  floats = nullptr;
  std::string& into =
      item.embedding.emplace<Base64Embedding>(Base64Embedding{std::move(text)}).text;
  begin_string(&into, std::numeric_limits<std::size_t>::max(), false);
  return p;
}

void EmbeddingsAnswerStream::State::begin_string(std::string* into, std::size_t limit,
                                                 bool is_key) {
  text = into;
  text_limit = limit;
  text_clipped = false;
  in_key = is_key;
  mode = Mode::kString;
}

void EmbeddingsAnswerStream::State::put_code_point(std::uint32_t c) {
  char bytes[4];
  std::size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | c >> 6);
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | c >> 12);
    bytes[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | c >> 18);
    bytes[n++] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  put(bytes, n);
}

const char* EmbeddingsAnswerStream::State::string_bytes(const char* p, const char* end) {
  while (p != end) {
    if (escape != 0) {
      p = escape_byte(p);
      if (p == nullptr) return nullptr;
      continue;
    }
    if (utf8_left != 0) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < utf8_lo || c > utf8_hi) return fail_json(p, "invalid UTF-8");
      put(p, 1);
      utf8_lo = 0x80;
      utf8_hi = 0xBF;
      --utf8_left;
      ++p;
      continue;
    }
    const char* run = p;
    p = plain_run(p, end);
    put(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return string_done(p + 1);
    if (c == '\\') {
      escape = 1;
      ++p;
      continue;
    }
    if (c < 0x20) return fail_json(p, "unescaped control character in a string");
    // A lead byte: how many continuation bytes follow, and the range of the first one, which
    // keeps out overlong forms, surrogates and code points past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_left = 1, utf8_lo = 0x80, utf8_hi = 0xBF;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left = 2;
      utf8_lo = c == 0xE0 ? 0xA0 : 0x80;
      utf8_hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left = 3;
      utf8_lo = c == 0xF0 ? 0x90 : 0x80;
      utf8_hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return fail_json(p, "invalid UTF-8");
    }
    put(p, 1);
    ++p;
  }
  return p;
}

// One byte of an escape. \u escapes are UTF-16: a high surrogate must be followed at once by
// an escaped low one, and a low one alone is refused, as simdjson does.
const char* EmbeddingsAnswerStream::State::escape_byte(const char* p) {
  const char c = *p;
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') return (h | 0x20) - 'a' + 10;
    return -1;
  };
  switch (escape) {
    case 1: {
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      if (c == 'u') {
        escape = 2;
        high = 0;
        return p + 1;
      }
      const std::size_t i = kFrom.find(c);
      if (i == std::string_view::npos) return fail_json(p, "invalid escape");
      put(&kTo[i], 1);
      escape = 0;
      return p + 1;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
      const int h = hex(c);
      if (h < 0) return fail_json(p, "invalid \\u escape");
      high = high << 4 | static_cast<std::uint32_t>(h);
      if (++escape < 6) return p + 1;
      if (high >= 0xDC00 && high <= 0xDFFF) return fail_json(p, "unpaired surrogate");
      if (high < 0xD800 || high > 0xDBFF) {
        put_code_point(high);
        escape = 0;
      }
      return p + 1;
    }
    case 6:
    case 7:
      if (c != (escape == 6 ? '\\' : 'u')) return fail_json(p, "unpaired surrogate");
      ++escape;
      low = 0;
      return p + 1;
    default: {
      const int h = hex(c);
      if (h < 0) return fail_json(p, "invalid \\u escape");
      low = low << 4 | static_cast<std::uint32_t>(h);
      if (++escape < 12) return p + 1;
      if (low < 0xDC00 || low > 0xDFFF) return fail_json(p, "unpaired surrogate");
      put_code_point(0x10000 + ((high - 0xD800) << 10 | (low - 0xDC00)));
      escape = 0;
      return p + 1;
    }
  }
}

const char* EmbeddingsAnswerStream::State::string_done(const char* p) {
  if (!in_key) {
    value_done();
    return p;
  }
  mode = Mode::kColon;
  if (skipped != 0) return p;
  Level& level = top();
  const std::string_view* names = nullptr;
  std::size_t count = 0;
  switch (level.frame) {
    case Frame::kResponse: names = kResponseNames.data(), count = kResponseNames.size(); break;
    case Frame::kItem: names = kItemNames.data(), count = kItemNames.size(); break;
    case Frame::kUsage: names = kUsageNames.data(), count = kUsageNames.size(); break;
    default: return p;  // a header name, kept whole in `key`
  }
  level.field = kUnknownField;
  if (text_clipped) return p;
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] != key) continue;
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (level.seen & bit) return fail_at("duplicate field `" + std::string(names[i]) + "`", false);
    level.seen |= bit;
    level.field = static_cast<std::uint8_t>(i);
    break;
  }
  return p;
}

bool EmbeddingsAnswerStream::State::feed(std::string_view bytes) {
  if (failed) return false;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  chunk = p;
  while (p != end && p != nullptr) {
    switch (mode) {
      case Mode::kValue:
      case Mode::kFirstValue:
      case Mode::kNext:
        if (in_embedding()) {
          p = numbers(p, end);
          continue;
        }
        break;
      case Mode::kString: p = string_bytes(p, end); continue;
      case Mode::kNumber: p = number_more(p, end); continue;
      case Mode::kLiteral: p = literal_more(p, end); continue;
      case Mode::kBase64: p = base64_more(p, end); continue;
      default: break;
    }
    p = skip_space(p, end);
    if (p == end) break;
    switch (mode) {
      case Mode::kValue: p = value(p, end); break;
      case Mode::kFirstValue:
        if (*p == ']') {
          p = close(p);
        } else if (levels_open() >= kMaxDepth) {
          p = fail_json(p, "nesting deeper than 1024");
        } else {
          p = value(p, end);
        }
        break;
      case Mode::kFirstKey:
        if (*p == '}') {
          p = close(p);
          break;
        }
        if (levels_open() >= kMaxDepth) {
          p = fail_json(p, "nesting deeper than 1024");
          break;
        }
        [[fallthrough]];
      case Mode::kKey:
        if (*p != '"') {
          p = fail_json(p, "expected a key");
          break;
        }
        key.clear();
        if (skipped != 0) {
          begin_string(nullptr, 0, true);
        } else {
          const bool header = top().frame == Frame::kHeaderMap;
          begin_string(&key, header ? std::numeric_limits<std::size_t>::max() : kLongestName, true);
        }
        ++p;
        break;
      case Mode::kColon:
        if (*p != ':') {
          p = fail_json(p, "expected ':'");
          break;
        }
        mode = Mode::kValue;
        ++p;
        break;
      case Mode::kNext:
        if (*p == ',') {
          if (top_is_record()) {
            mode = Mode::kKey;
          } else {
            if (skipped == 0) ++top().index;
            mode = Mode::kValue;
          }
          ++p;
        } else if (*p == ']' || *p == '}') {
          p = close(p);
        } else {
          p = fail_json(p, "expected ',' or a close");
        }
        break;
      case Mode::kEnd: p = fail_json(p, "bytes after the answer"); break;
      default: break;
    }
  }
  consumed += bytes.size();
  return !failed;
}

Result<CoreOpenAIEmbeddingsResponse, std::string> EmbeddingsAnswerStream::State::finish() {
  if (!failed && mode == Mode::kNumber) {
    // The body's end ends the number, which only a root value can be whole at.
    const Number n = read_number(carry.data(), carry.data() + carry.size());
    carry.clear();
    chunk = nullptr;
    number_done(nullptr, carry_at, n);
  }
  if (failed) return std::move(error);
  if (mode == Mode::kEnd) return std::move(out);
  if (mode == Mode::kValue && depth == 0) return std::string("invalid JSON: empty body");
  return "invalid JSON: the body ends at byte " + std::to_string(consumed) + ", inside the answer";
}

EmbeddingsAnswerStream::EmbeddingsAnswerStream(Base64Rows rows)
    : state_{std::make_unique<State>()} {
  state_->decode_base64 = rows == Base64Rows::kAsFloats;
}
EmbeddingsAnswerStream::~EmbeddingsAnswerStream() = default;
EmbeddingsAnswerStream::EmbeddingsAnswerStream(EmbeddingsAnswerStream&&) noexcept = default;
EmbeddingsAnswerStream& EmbeddingsAnswerStream::operator=(EmbeddingsAnswerStream&&) noexcept =
    default;

bool EmbeddingsAnswerStream::feed(std::string_view bytes) {
  return state_ != nullptr && state_->feed(bytes);
}

Result<CoreOpenAIEmbeddingsResponse, std::string> EmbeddingsAnswerStream::finish() && {
  if (state_ == nullptr) return std::string("the answer stream was moved from or finished");
  std::unique_ptr<State> state = std::move(state_);
  return state->finish();
}

}  // namespace zorvane
