// The streaming reader of embeddings answers against the DOM reader: the same bodies, whole or
// cut anywhere, give the same answer (floats bit for bit) or are refused alike, schema errors in
// the same words.
#include "zorvane/http.hpp"  // first: proves the header is self-contained

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/answer_difference.hpp"
#include "support/base64_text.hpp"

namespace zorvane {
namespace {

using Read = Result<CoreOpenAIEmbeddingsResponse, std::string>;
using test_support::difference;

// The reference reading that the stream is held to. The body is taken by value, so the caller's
// own bytes stay as they were.
Read dom_read(std::string body) { return read_json<CoreOpenAIEmbeddingsResponse>(body); }

// Feeds `body` cut before each offset of `cuts` (ascending), each piece in an allocation of
// its own size, as a DATA frame's bytes are: a read past a piece's end is one past the
// allocation, which the sanitizer build reports. A feed that refuses must be the last to
// accept anything, and finish must refuse too.
Read stream_read(std::string_view body, const std::vector<std::size_t>& cuts,
                 Base64Rows rows = Base64Rows::kAsText) {
  // By default base64 rows stay text, the form in which the DOM reader returns them, so the two
  // answers can be compared field by field.
  EmbeddingsAnswerStream stream{rows};
  bool refused = false;
  std::size_t at = 0;
  // Feeds the bytes from `at` up to `to`. Two equal cuts give a piece of 0 bytes, so an empty feed
  // is exercised too. A cut smaller than the one before it would make the unsigned size wrap,
  // hence the ascending order.
  auto feed = [&](std::size_t to) {
    const std::size_t size = to - at;
    auto piece = std::make_unique<char[]>(size);
    std::memcpy(piece.get(), body.data() + at, size);
    const bool accepted = stream.feed(std::string_view(piece.get(), size));
    if (refused && accepted) ADD_FAILURE() << "a feed after a refusal accepted bytes";
    refused = refused || !accepted;
    at = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  // The rest after the last cut; with no cuts this is the whole body in one feed.
  feed(body.size());
  // A body that merely stops early is refused only here, since every feed may have been a good
  // beginning. finish takes the stream as an rvalue, so nothing is fed after it.
  Read read = std::move(stream).finish();
  if (refused && read) ADD_FAILURE() << "finish accepted what a feed refused";
  return read;
}

// Cuts at 1 to size - 1: a body of 3 bytes gives {1, 2}, three pieces of one byte. Bodies of 0 or
// 1 bytes give no cuts.
std::vector<std::size_t> every_byte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

std::vector<std::size_t> random_cuts(std::size_t size, std::mt19937_64& rng) {
  std::vector<std::size_t> cuts;
  // Below two bytes there is no inner offset, and at size 1 the modulo below would divide by zero.
  if (size < 2) return cuts;
  const std::size_t count = 1 + rng() % 6;
  // One to six cuts, none at the very start or end of the body. Repeats are kept and become empty
  // pieces in stream_read.
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(1 + rng() % (size - 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// Nothing when the stream agrees with the DOM: the same answer, or both refuse, in the same
// words unless the DOM found the JSON itself invalid (its words there are simdjson's).
std::string disagreement(const Read& dom, const Read& stream) {
  if (dom && stream) {
    std::string field = difference(*dom, *stream);
    return field.empty() ? "" : "answers differ at " + field;
  }
  if (dom) return "the stream refused: " + stream.error();
  if (stream) return "the stream accepted; the DOM refused: " + dom.error();
  // Both have refused by now. The stream may report a schema error that it met before the JSON
  // broke: `{"object":5,` is an unfinished body to the DOM, but to the stream an integer where a
  // string belongs. So the words are compared only when the DOM found the JSON sound.
  if (dom.error().starts_with("invalid JSON: ")) return "";
  if (dom.error() != stream.error()) {
    return "errors differ:\n  DOM:    " + dom.error() + "\n  stream: " + stream.error();
  }
  return "";
}

// The body's bytes, printable.
std::string shown(std::string_view body) {
  std::string out;
  // Read as unsigned char, or a byte such as 0xc3 could be negative and would print as \xffffffc3.
  // Only the first 400 bytes are shown, which keeps a failure on a body of megabytes readable.
  for (unsigned char c : body.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return body.size() > 400 ? out + "..." : out;
}

std::string cuts_shown(const std::vector<std::size_t>& cuts) {
  std::string out = "cuts:";
  for (std::size_t cut : cuts) out += " " + std::to_string(cut);
  return out;
}

// The stream under each cutting agrees with the DOM; returns the DOM's reading.
Read expect_agreement(const std::string& body, std::mt19937_64& rng, bool byte_by_byte = true) {
  Read dom = dom_read(body);
  // The outer braces hold one empty list of cuts, the body in a single feed; it is not an empty
  // list of cuttings.
  std::vector<std::vector<std::size_t>> cuttings{{}};
  // This costs one allocation and one feed per byte, so callers with large bodies turn it off.
  if (byte_by_byte) cuttings.push_back(every_byte(body.size()));
  for (int i = 0; i < 3; ++i) cuttings.push_back(random_cuts(body.size(), rng));
  for (const auto& cuts : cuttings) {
    std::string why = disagreement(dom, stream_read(body, cuts));
    if (!why.empty()) {
      // As many cuts as bytes less one is taken to mean every_byte, whose offsets are not worth
      // printing. The loop then stops, so a body is reported once and not for each cutting that
      // fails.
      ADD_FAILURE() << why << "\n  body: " << shown(body) << "\n  "
                    << (cuts.size() + 1 == body.size() ? "cuts: every byte" : cuts_shown(cuts));
      break;
    }
  }
  return dom;
}

// A whole answer around the JSON text of its items. `extra` lands after the usage record inside
// the root object, so it must begin with its own comma.
std::string answer(const std::string& data, const std::string& extra = "") {
  return R"({"object":"list","data":[)" + data +
         R"(],"model":"m","usage":{"prompt_tokens":3,"total_tokens":4})" + extra + "}";
}

// Every argument is raw JSON text, which lets a case write an index such as -0, 1.5 or "1", or an
// embedding of the wrong type. As in answer, `extra` brings its own comma.
std::string item(const std::string& embedding, const std::string& index = "0",
                 const std::string& extra = "") {
  return R"({"object":"embedding","embedding":)" + embedding + R"(,"index":)" + index + extra + "}";
}

// `head` must end in a comma, or be empty, because the usage key follows it directly.
std::string with_usage(const std::string& head, const std::string& usage) {
  return "{" + head + R"("usage":)" + usage + "}";
}

TEST(AnswerStream, AgreesWithTheDomReaderOnEveryBodyOfTheTable) {
  struct Case {
    const char* why;
    std::string body;
    std::string outcome;  // empty: accepted; else a fragment of the DOM's description
  };
  // The root object is one level, so 1023 brackets inside it reach level 1024. An empty container
  // there is accepted, while a value inside it, or one more container, is refused.
  const std::string nested_1023(1023, '[');
  const std::string closed_1023(1023, ']');
  // The other three required root fields. Data is empty, so a case built on this can go wrong only
  // in its usage record.
  const std::string head = R"("object":"list","data":[],"model":"m",)";
  const std::string plain = answer(item("[1.25]"));
  // The start of a good answer, up to the first `marker` and `more` bytes further. With "1.25" and
  // 2 the body ends in `[1.`, in the middle of a number.
  auto upto = [&](std::string_view marker, std::size_t more) {
    return plain.substr(0, plain.find(marker) + more);
  };
  // Blank lines divide the table into accepted bodies, invalid JSON and schema errors. An integer
  // without point or exponent must fit 64 bits or the JSON itself is invalid, so
  // 18446744073709551616 as an index is a JSON error, while 1e300 is valid JSON of the wrong type.
  // Messages print the value read and not its spelling: an index of 1e0 is reported as 1.0, and
  // 1.2345678901234567e16 as 12345678901234568.0.
  const Case cases[] = {
      {"every field, both embedding kinds",
       answer(item("[1,2.5,-3]") + "," + item(R"("AAAA")", "1"),
              R"(,"total_time":0.25,"individual_request_times":[0.5,1,2e-3],)"
              R"("response_headers":[{"a":"1","b":"x"},{}])"),
       ""},
      {"keys in any order, whitespace of the four kinds",
       " \t\n\r{ \"usage\" :\n{\"total_tokens\":4294967295 ,\"prompt_tokens\":0}\r,\t\"model\":"
       "\"m\",\"data\":[ { \"index\" : 7 , \"embedding\" : [ 1 , -0.5 ] , \"object\" : \"e\" } ]"
       ",\"object\":\"list\" } \n",
       ""},
      {"escaped names are the names",
       R"({"obj\u0065ct":"list","d\u0061ta":[],"model":"m","usage":{"prompt_tokens":1,)"
       R"("total_tok\u0065ns":2}})",
       ""},
      {"unknown keys hold any valid JSON",
       answer(item("[1]", "0", R"(,"extra":{"a":[true,false,null,{"b":[]}],"":-1.5e3})"),
              R"(,"x":[[[]],{}],"y":"\u00e9\"","z":null)"),
       ""},
      {"empty data and empty embedding", answer(item("[]")), ""},
      {"-0 is the integer 0 (+0.0f in a row); -0.0 keeps its sign",
       answer(item("[-0,-0.0,-0e5,0e-5,-0.000]", "-0")), ""},
      {"below the smallest double is zero", answer(item("[1e-400,-1e-400,4.9e-324,1e-310]")), ""},
      {"exponents of every spelling",
       answer(item("[1E+2,1e-2,1e+0,0e99999999999999999999,1e-99999999999999999999,1E007]")), ""},
      {"integers at the ends of 64 bits",
       answer(item("[18446744073709551615,-9223372036854775808,9007199254740993]")), ""},
      {"digits beyond any double's precision",
       answer(item("[0.1000000000000000055511151231257827021181583404541015625000000001,"
                   "12345678901234567890123456789.0,3.14159265358979323846264338327950288]")),
       ""},
      // The double nearest each is below the float midpoint; 19 digits are past 2^53, so a
      // double made of them first is not, and may round the float the other way.
      {"19 digits beside a float's midpoint",
       answer(item("[0.4864062219858169555,4864062219858169552e-19,-0.4864062219858169558]")), ""},
      {"past the float range a row holds infinity",
       answer(item("[3.4028235677973366e38,-1e39,1.7976931348623157e308]")), ""},
      {"largest index and token counts",
       R"({"object":"list","data":[)" + item("[1]", "18446744073709551615") +
           R"(],"model":"m","usage":{"prompt_tokens":4294967295,"total_tokens":0}})",
       ""},
      {"a repeated header name keeps the last value",
       answer(item("[1]"), R"(,"response_headers":[{"a":"1","b":"2","a":"3"}])"), ""},
      {"escapes and UTF-8 in strings",
       R"({"object":"l\"\\\/\b\f\n\r\t","data":[)" +
           item(R"("A\u0000B\u00e9\u20ac\uD83D\uDE00)"
                "\x7f\xc3\xa9\xf4\x8f\xbf\xbf\"") +
           R"(],"model":"\u65e5\u672c)"
           "\xe6\x97\xa5\"" +
           R"(,"usage":{"prompt_tokens":1,"total_tokens":1}})",
       ""},
      {"an empty container 1024 levels deep",
       answer(item("[1]"), ",\"x\":" + nested_1023 + closed_1023), ""},

      {"empty body", "", "invalid JSON"},
      {"whitespace only", " \n\t\r", "invalid JSON"},
      {"byte order mark", "\xef\xbb\xbf" + answer(item("[1]")), "invalid JSON"},
      {"trailing garbage", answer(item("[1]")) + "x", "invalid JSON"},
      {"trailing NUL", answer(item("[1]")) + std::string(1, '\0'), "invalid JSON"},
      {"two values", answer(item("[1]")) + " {}", "invalid JSON"},
      {"truncated in a number", upto("1.25", 2), "invalid JSON"},
      {"truncated in a key", upto("data", 2), "invalid JSON"},
      {"truncated after a value", upto("],", 1), "invalid JSON"},
      {"truncated in a literal", answer(item("[1]"), R"(,"x":tr)"), "invalid JSON"},
      {"form feed is no whitespace", answer(item("[1]")) + "\f", "invalid JSON"},
      {"vertical tab is no whitespace", "\v" + answer(item("[1]")), "invalid JSON"},
      {"a double's overflow in a row", answer(item("[1e400]")), "invalid JSON"},
      {"negative overflow", answer(item("[-1.7976931348623159e308]")), "invalid JSON"},
      {"overflow in a skipped value", answer(item("[1]"), R"(,"x":[1e309])"), "invalid JSON"},
      {"integer beyond 64 bits in a row", answer(item("[18446744073709551616]")), "invalid JSON"},
      {"integer beyond 64 bits as index", answer(item("[1]", "18446744073709551616")),
       "invalid JSON"},
      {"integer below -2^63 in a row", answer(item("[-9223372036854775809]")), "invalid JSON"},
      {"integer below -2^63 skipped", answer(item("[1]"), R"(,"x":-9223372036854775809)"),
       "invalid JSON"},
      {"leading zero", answer(item("[01]")), "invalid JSON"},
      {"negative leading zero", answer(item("[-01.5]")), "invalid JSON"},
      {"no fraction digits", answer(item("[1.]")), "invalid JSON"},
      {"no integer digits", answer(item("[.5]")), "invalid JSON"},
      {"plus sign", answer(item("[+1]")), "invalid JSON"},
      {"no exponent digits", answer(item("[1e]")), "invalid JSON"},
      {"signed empty exponent", answer(item("[1e+]")), "invalid JSON"},
      {"minus alone", answer(item("[-]")), "invalid JSON"},
      {"letter after a number", answer(item("[1x]")), "invalid JSON"},
      {"two dots", answer(item("[1.5.3]")), "invalid JSON"},
      {"missing comma", answer(item("[1 2]")), "invalid JSON"},
      {"trailing comma in a list", answer(item("[1,]")), "invalid JSON"},
      {"trailing comma in a record", R"({"object":"list",})", "invalid JSON"},
      {"missing colon", R"({"object" "list"})", "invalid JSON"},
      {"single quotes", R"({'object':"list"})", "invalid JSON"},
      {"mismatched close", answer(item("[1}")), "invalid JSON"},
      {"overlong UTF-8", answer(item("\"\xc0\x80\"")), "invalid JSON"},
      {"overlong three-byte UTF-8", answer(item("\"\xe0\x9f\xbf\"")), "invalid JSON"},
      {"overlong four-byte UTF-8", answer(item("\"\xf0\x8f\xbf\xbf\"")), "invalid JSON"},
      {"UTF-8 of a surrogate", answer(item("\"\xed\xa0\x80\"")), "invalid JSON"},
      {"UTF-8 past U+10FFFF", answer(item("\"\xf4\x90\x80\x80\"")), "invalid JSON"},
      {"lone continuation byte", answer(item("\"a\x80\"")), "invalid JSON"},
      {"sequence cut by the quote", answer(item("\"\xe2\x82\"")), "invalid JSON"},
      {"invalid UTF-8 in a skipped key", answer(item("[1]"), ",\"\xff\":1"), "invalid JSON"},
      {"UTF-8 outside strings", answer(item("[1]")) + "\xc3\xa9", "invalid JSON"},
      {"raw control character", answer(item("\"a\x01\"")), "invalid JSON"},
      {"raw tab", answer(item("\"a\tb\"")), "invalid JSON"},
      {"raw NUL", answer(item(std::string("\"a\0b\"", 5))), "invalid JSON"},
      {"lone high surrogate", answer(item(R"("\uD800")")), "invalid JSON"},
      {"high surrogate then a letter", answer(item(R"("\uD800x")")), "invalid JSON"},
      {"two high surrogates", answer(item(R"("\uD800\uD800")")), "invalid JSON"},
      {"high surrogate then a BMP escape", answer(item(R"("\uD800\u0041")")), "invalid JSON"},
      {"lone low surrogate", answer(item(R"("\uDC00")")), "invalid JSON"},
      {"bad hex", answer(item(R"("\u12G4")")), "invalid JSON"},
      {"unknown escape", answer(item(R"("\x41")")), "invalid JSON"},
      {"broken literal", answer(item("[1]"), R"(,"x":truex)"), "invalid JSON"},
      {"short literal", answer(item("[1]"), R"(,"x":nul})"), "invalid JSON"},
      {"capital literal", answer(item("[1]"), R"(,"x":True)"), "invalid JSON"},
      {"a value 1024 levels deep", answer(item("[1]"), ",\"x\":" + nested_1023 + "1" + closed_1023),
       "invalid JSON"},
      {"a container 1025 levels deep",
       answer(item("[1]"), ",\"x\":" + nested_1023 + "[[]]" + closed_1023), "invalid JSON"},
      {"unclosed nesting", R"({"x":)" + std::string(100000, '['), "invalid JSON"},

      {"root is a list", "[" + answer(item("[1]")) + "]",
       "expected an object, found an array at $"},
      {"root is a string", R"("x")", "expected an object, found a string at $"},
      {"root is a number", " 5 ", "expected an object, found the integer 5 at $"},
      {"root number ends the body", "-2.5", "expected an object, found the number -2.5 at $"},
      {"root is a boolean", "true", "expected an object, found a boolean at $"},
      {"root is null", "null", "expected an object, found null at $"},
      {"missing object", R"({"data":[],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})",
       "missing field `object` at $"},
      {"missing usage", R"({"object":"list","data":[],"model":"m"})", "missing field `usage` at $"},
      {"missing usage total", with_usage(head, R"({"prompt_tokens":1})"),
       "missing field `total_tokens` at $.usage"},
      {"missing index", answer(R"({"object":"embedding","embedding":[1]})"),
       "missing field `index` at $.data[0]"},
      {"missing embedding in the second item",
       answer(item("[1]") + R"(,{"object":"embedding","index":1})"),
       "missing field `embedding` at $.data[1]"},
      {"data twice", R"({"data":[],"data":[],"object":"list"})", "duplicate field `data` at $"},
      {"a field twice, once escaped", answer(item("[1]", "0", R"(,"ind\u0065x":1)")),
       "duplicate field `index` at $.data[0]"},
      {"usage key twice", with_usage(head, R"({"prompt_tokens":1,"prompt_tokens":1})"),
       "duplicate field `prompt_tokens` at $.usage"},
      {"optional field twice", answer(item("[1]"), R"(,"total_time":1,"total_time":1)"),
       "duplicate field `total_time` at $"},
      {"null total_time", answer(item("[1]"), R"(,"total_time":null)"),
       "expected a number, found null at $.total_time"},
      {"string time", answer(item("[1]"), R"(,"individual_request_times":[1,2,"3"])"),
       "expected a number, found a string at $.individual_request_times[2]"},
      {"header value not a string",
       answer(item("[1]"), R"(,"response_headers":[{},{"a":"1","b":2}])"),
       "expected a string, found the integer 2 at $.response_headers[1].b"},
      {"header list holds a string", answer(item("[1]"), R"(,"response_headers":["a"])"),
       "expected an object, found a string at $.response_headers[0]"},
      {"null headers", answer(item("[1]"), R"(,"response_headers":null)"),
       "expected an array, found null at $.response_headers"},
      {"model is a list", R"({"object":"list","data":[],"model":["m"]})",
       "expected a string, found an array at $.model"},
      {"item object is a list", answer(item("[1]") + R"(,{"object":[]})"),
       "expected a string, found an array at $.data[1].object"},
      {"usage is null", R"({"object":"list","data":[],"model":"m","usage":null})",
       "expected an object, found null at $.usage"},
      {"data is a record", R"({"object":"list","data":{}})",
       "expected an array, found an object at $.data"},
      {"data item is a list", answer("[]"), "expected an object, found an array at $.data[0]"},
      {"tokens beyond 32 bits", with_usage(head, R"({"prompt_tokens":4294967296})"),
       "expected an integer in [0, 4294967295], found the integer 4294967296 at "
       "$.usage.prompt_tokens"},
      {"negative tokens", with_usage(head, R"({"total_tokens":-1})"),
       "expected an integer in [0, 4294967295], found the integer -1 at $.usage.total_tokens"},
      {"fractional tokens", with_usage(head, R"({"prompt_tokens":1.0})"),
       "found the number 1.0 at $.usage.prompt_tokens"},
      {"negative index", answer(item("[1]", "-1")),
       "expected an integer in [0, 18446744073709551615], found the integer -1 at "
       "$.data[0].index"},
      {"most negative index", answer(item("[1]", "-9223372036854775808")),
       "found the integer -9223372036854775808 at $.data[0].index"},
      {"fractional index", answer(item("[1]", "1.5")), "found the number 1.5 at"},
      {"integral float index", answer(item("[1]", "1.0")), "found the number 1.0 at"},
      {"exponent index", answer(item("[1]", "1e0")), "found the number 1.0 at"},
      {"-0.0 index", answer(item("[1]", "-0.0")), "found the number -0.0 at"},
      {"large float index", answer(item("[1]", "1.2345678901234567e16")),
       "found the number 12345678901234568.0 at"},
      {"tiny index", answer(item("[1]", "1e-7")), "found the number 1e-07 at"},
      {"huge index", answer(item("[1]", "1e300")), "found the number 1e+300 at"},
      {"string index", answer(item("[1]", R"("1")")), "found a string at $.data[0].index"},
      {"string in a row", answer(item(R"([1,"x"])")),
       "expected a number, found a string at $.data[0].embedding[1]"},
      {"null in a row", answer(item("[1,2,null]")), "found null at $.data[0].embedding[2]"},
      {"boolean in a row", answer(item("[false]")), "found a boolean at $.data[0].embedding[0]"},
      {"list in a row", answer(item("[[1]]")), "found an array at $.data[0].embedding[0]"},
      {"record in a row", answer(item(R"([0.5,{}])")), "found an object at $.data[0].embedding[1]"},
      {"embedding is a record", answer(item(R"({"a":1})")),
       "expected a string or an array of numbers, found an object at $.data[0].embedding"},
      {"embedding is a number", answer(item("1")),
       "expected a string or an array of numbers, found the integer 1 at $.data[0].embedding"},
      {"embedding is null", answer(item("null")), "found null at $.data[0].embedding"},
      {"the second item's row", answer(item("[1]") + "," + item("[1,2,true]", "1")),
       "found a boolean at $.data[1].embedding[2]"},
  };
  // The fixed seed gives each run the same random cuts, so a failure comes back on the next run.
  std::mt19937_64 rng{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The size limit leaves out cutting at every byte for the body of 100,000 open brackets; it is
    // still fed whole and at random cuts.
    Read dom = expect_agreement(c.body, rng, c.body.size() < 20000);
    if (c.outcome.empty()) {
      EXPECT_TRUE(dom) << dom.error();
    } else {
      // The error below may be read only from a refusal, so an accepted body ends the test here.
      // The fragment is looked for in the DOM's words alone; expect_agreement has already held the
      // stream to them.
      ASSERT_FALSE(dom);
      EXPECT_NE(dom.error().find(c.outcome), std::string::npos) << dom.error();
    }
  }
}

TEST(AnswerStream, ReadsTheValuesAsTheDomReaderDoes) {
  // The table proves agreement; this pins a few of the values agreed on.
  std::string body = answer(item("[-0,-0.0,1e-400,16777217,3.4028235677973366e38]", "-0") + "," +
                                item(R"("A\/B\u00e9")", "18446744073709551615"),
                            R"(,"total_time":7,"response_headers":[{"a":"1","a":"2"}])");
  Read read = stream_read(body, {});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->data.size(), 2u);
  EXPECT_EQ(read->data[0].index, 0u);
  const auto& row = std::get<FloatVector>(read->data[0].embedding);
  ASSERT_EQ(row.size(), 5u);
  // The spelling decides the sign: -0 is an integer and has no negative zero, while -0.0 is a
  // double and keeps its sign into the float.
  EXPECT_FALSE(std::signbit(row[0]));
  EXPECT_TRUE(std::signbit(row[1]) && row[1] == 0);
  // 1e-400 lies below the smallest double, and is read as zero rather than refused.
  EXPECT_EQ(row[2], 0.0f);
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218. The tie goes to the
  // even one, the lower.
  EXPECT_EQ(row[3], 16777216.0f);
  // The number is finite as a double but rounds past the largest float, so the row holds infinity.
  // Only a double's overflow is a refusal.
  EXPECT_EQ(row[4], std::numeric_limits<float>::infinity());
  EXPECT_EQ(read->data[1].embedding, CoreEmbeddingVariant{Base64Embedding{"A/B\xc3\xa9"}});
  EXPECT_EQ(read->data[1].index, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(read->total_time, 7.0);
  // Of two headers with the same name the later one stays, so the map has one entry.
  EXPECT_EQ(read->response_headers, (std::vector<HeaderMap>{{{"a", "2"}}}));
}

TEST(AnswerStream, RefusesAtTheFirstFeedThatCannotBeginAnAnswerAndKeepsRefusing) {
  const std::string body = answer(item("[1,2]"));
  {
    EmbeddingsAnswerStream stream;
    // Every beginning of a good answer must be accepted. A feed cannot refuse because something is
    // still missing; only finish can know that.
    for (char c : body) ASSERT_TRUE(stream.feed(std::string_view(&c, 1)));
    EXPECT_TRUE(std::move(stream).finish());
  }
  struct Case {
    std::string refused;  // the feed that refuses: the ones before accept
    std::string error;
  };
  // The last byte of each text is the first that rules out an answer. The 5 of the first case
  // might go on as 50, so it is judged only when the comma ends it; a repeated key is known at its
  // closing quote, and a string in a row at its opening one. Byte offsets count from 0 over the
  // whole body and not within a feed: the mismatched brace is byte 26 although it arrives in the
  // second feed.
  const Case cases[] = {
      {R"({"object":5,)", "expected a string, found the integer 5 at $.object"},
      {R"({"object":"list","object")", "duplicate field `object` at $"},
      {R"({"data":[{"index":1.5})",
       "expected an integer in [0, 18446744073709551615], found the number 1.5 at $.data[0].index"},
      {R"({"data":[{"embedding":[1,")",
       "expected a number, found a string at $.data[0].embedding[1]"},
      {R"({"data":[{"embedding":[1,2})", "invalid JSON: mismatched close at byte 26"},
      {"{\"x\":\"\xff", "invalid JSON: invalid UTF-8 at byte 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    EmbeddingsAnswerStream stream;
    // All but the last byte must pass, which shows that the refusal comes neither earlier nor
    // later than it should.
    ASSERT_TRUE(stream.feed(std::string_view(c.refused).substr(0, c.refused.size() - 1)));
    EXPECT_FALSE(stream.feed(std::string_view(c.refused).substr(c.refused.size() - 1)));
    EXPECT_FALSE(stream.feed(body));  // ignored, as any later feed
    Read read = std::move(stream).finish();
    ASSERT_FALSE(read);
    // The error is still that of the first refusal, although a good body was fed after it.
    EXPECT_EQ(read.error(), c.error);
  }
  // Moving hands over the reading: the stream moved from refuses both feed and finish, as after an
  // error, while the new one reads a whole answer.
  EmbeddingsAnswerStream moved;
  EmbeddingsAnswerStream into = std::move(moved);
  EXPECT_FALSE(moved.feed(body));
  EXPECT_FALSE(std::move(moved).finish());
  EXPECT_TRUE(into.feed(body));
  EXPECT_TRUE(std::move(into).finish());
}

// Every token kind cut at every byte: numbers of each shape, literals, escapes, \u escapes and
// surrogate pairs, UTF-8 of two to four bytes, whitespace.
TEST(AnswerStream, AnyCutGivesTheAnswerOfOneFeed) {
  const std::string body = answer(
      item("[ -0.044194173 , 0.0012345678,1E+2,-0,123456789012345678901.5,1e-400,7 ]", "3",
           R"(,"x":{"t":true,"f":false,"n":null,"s":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})") +
          "," + item("\"AB\\u0041\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\/\"", "4"),
      R"(,"total_time":1.5e-3,"individual_request_times":[1,2.5],"response_headers":)"
      R"([{"k\u00e9y":"v\u20ac","a":"b"}] )");
  // The DOM reads the body once, and each cutting is compared with that one result.
  const Read dom = dom_read(body);
  ASSERT_TRUE(dom) << dom.error();
  for (std::size_t i = 1; i < body.size(); ++i) {
    // The second cut starts at the first, which stands for a single cut, and then moves on by 7
    // bytes. So each single cut is tried, but only a seventh of the pairs, because trying them all
    // would take about seven times as many readings.
    for (std::size_t j = i; j < body.size(); j += 7) {
      std::vector<std::size_t> cuts{i};
      if (j > i) cuts.push_back(j);
      std::string why = disagreement(dom, stream_read(body, cuts));
      ASSERT_EQ(why, "") << cuts_shown(cuts);
    }
  }
  EXPECT_EQ(disagreement(dom, stream_read(body, every_byte(body.size()))), "");
}

TEST(AnswerStream, ReadsLongStringsFedInSmallPieces) {
  std::string text;
  // Grows by 32 characters at a time to exactly 4 MiB.
  for (std::size_t i = 0; text.size() < (4u << 20); ++i) text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+/";
  const std::string header(300000, 'h');
  // The header's value has an escape before its long plain run and a UTF-8 sequence after it,
  // while the name is one plain run. Both, like the embedding, stretch over many pieces.
  const std::string body =
      answer(item('"' + text + '"'),
             R"(,"response_headers":[{")" + header + R"(":"\u00e9)" + header + "\xc3\xa9\"}]");
  const Read dom = dom_read(body);
  ASSERT_TRUE(dom) << dom.error();
  // At 7 bytes a piece the embedding alone takes about 600,000 feeds. A reader that copied all the
  // text so far on each feed would need time growing with the square of the length.
  for (std::size_t piece : {7u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < body.size(); at += piece) cuts.push_back(at);
    EXPECT_EQ(disagreement(dom, stream_read(body, cuts)), "");
  }
}

using test_support::base64_of;

// Bytes, not floats, compared: rows may hold NaNs.
bool same_row(const CoreEmbeddingVariant& a, const CoreEmbeddingVariant& b) {
  // Text and floats never count as equal, even when the text would decode to those floats. Equal
  // indexes also make the two std::get calls below valid.
  if (a.index() != b.index()) return false;
  // Reads `b` by position, so this relies on the text being the first alternative of the variant.
  if (const auto* text = std::get_if<Base64Embedding>(&a)) return *text == std::get<0>(b);
  const FloatVector& x = std::get<FloatVector>(a);
  const FloatVector& y = std::get<FloatVector>(b);
  // The sizes are compared first because memcmp is told only one length. Empty rows are settled
  // without it, since the data pointer of an empty vector may be null, which memcmp does not
  // allow.
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
}

// Base64 rows decoded as they come, however cut: the floats of each row that is whole floats
// written plainly in the alphabet, bit for bit, and every other row the text the reader keeps
// when asked to (where the caller refuses it, naming the input, as before); a body that is not
// JSON refused in the same words.
TEST(AnswerStream, DecodesPlainBase64RowsAsTheyComeAndKeepsTheRestAsText) {
  std::mt19937 rng{11};
  // Random bits rather than random numbers, so any float pattern can turn up, NaNs and infinities
  // among them.
  auto row_of = [&](std::size_t floats) {
    std::vector<std::uint32_t> bits(floats);
    for (std::uint32_t& b : bits) b = static_cast<std::uint32_t>(rng());
    return base64_of(bits.data(), bits.size() * 4);
  };
  const std::string padded = row_of(16);  // 86 characters and "=="
  // The same 86 characters without their padding; both spellings must decode to the same 16
  // floats.
  const std::string bare = padded.substr(0, padded.find('='));
  // 160 bytes, written as 214 characters and "==". It is longer than the 16 floats of the usual
  // first row, so the second row also has to outgrow what the first one suggests.
  const std::string wide = row_of(40);
  struct Case {
    const char* why;
    std::string json;  // the row as the body has it
    bool floats;       // decoded as it came; else kept as text
  };
  const Case cases[] = {
      {"padded", '"' + padded + '"', true},
      {"unpadded", '"' + bare + '"', true},
      {"one float", "\"AACAPw==\"", true},
      {"empty", "\"\"", true},
      {"an escaped slash", '"' + bare.substr(0, 40) + "\\/" + bare.substr(41) + '"', false},
      {"an escaped letter", "\"AACA\\u0050w==\"", false},
      {"a byte outside the alphabet", '"' + bare.substr(0, 50) + "-" + bare.substr(51) + '"',
       false},
      {"UTF-8", '"' + bare.substr(0, 9) + "\xc3\xa9" + bare.substr(11) + '"', false},
      {"padding mid-row", "\"AAAA=AAA\"", false},
      {"three pads", "\"AAAAAA===\"", false},
      {"padding short of the group", "\"AAAAAA=\"", false},
      {"not whole floats", "\"AAAAAAA=\"", false},
      {"one character past a group", '"' + bare + "A\"", false},
      {"a byte", "\"AA==\"", false},
      {"a raw control character", '"' + bare.substr(0, 20) + "\n" + bare.substr(21) + '"', false},
      {"cut short", '"' + bare.substr(0, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A plain row always follows the row under test, so whatever the first one does to the
    // decoder, the second must still come out as floats.
    const std::string body = answer(item(c.json, "0") + "," + item('"' + wide + '"', "1"));
    // Read whole and with rows kept as text: this supplies the text that the expected floats are
    // decoded from, or the error that every cutting must repeat.
    const Read text = stream_read(body, {});
    auto check = [&](const std::vector<std::size_t>& cuts) {
      const Read read = stream_read(body, cuts, Base64Rows::kAsFloats);
      if (!text) {
        // An ASSERT inside the lambda leaves only this call of check; the loop over the cuts goes
        // on.
        ASSERT_FALSE(read) << cuts_shown(cuts);
        ASSERT_EQ(read.error(), text.error()) << cuts_shown(cuts);
        return;
      }
      ASSERT_TRUE(read) << read.error() << cuts_shown(cuts);
      ASSERT_EQ(read->data.size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) {
        CoreEmbeddingVariant want = text->data[i].embedding;
        // Refers into `want`, so decoding has to finish before the assignment below replaces the
        // text it reads from.
        const std::string& kept = std::get<Base64Embedding>(want).text;
        // The second row is always plain base64, and only the first depends on the case.
        if (i == 1 || c.floats) {
          FloatVector decoded(base64_float_count(kept).value_or(0));
          ASSERT_TRUE(decode_base64_floats(kept, decoded.data()));
          want = std::move(decoded);
        }
        ASSERT_TRUE(same_row(read->data[i].embedding, want)) << "row " << i << cuts_shown(cuts);
      }
    };
    // Whole, then each single cut, then every byte on its own, so a cut falls at each place within
    // a group of four characters and within the padding.
    check({});
    for (std::size_t i = 1; i < body.size(); ++i) check({i});
    check(every_byte(body.size()));
  }
}

// The DOM reads numbers of any length; the stream carries at most 1024 bytes of one, and so
// reads none longer, however the body is cut.
TEST(AnswerStream, RefusesNumbersLongerThan1024BytesHoweverCut) {
  // Two characters, 1021 zeros and a 5 make exactly 1024 bytes. The value, 5e-1022, is below the
  // smallest double and reads as zero, so only its length is in question.
  const std::string longest = "0." + std::string(1021, '0') + "5";
  ASSERT_EQ(longest.size(), 1024u);
  std::mt19937_64 rng{2};
  const Read read = expect_agreement(answer(item("[" + longest + "]")), rng);
  ASSERT_TRUE(read) << read.error();

  // One more digit makes 1025 bytes, which the DOM still reads, so here the two readers differ by
  // design and expect_agreement cannot be used.
  const std::string body = answer(item("[1," + longest + "1]"));
  ASSERT_TRUE(dom_read(body));
  // The number starts at byte 62. Fed whole it lies in one piece; with cuts at 60 and 600 it
  // begins in the second piece and ends in the third. The error names its first byte each time,
  // and not the byte where the limit was passed.
  for (const auto& cuts :
       {std::vector<std::size_t>{}, every_byte(body.size()), std::vector<std::size_t>{60, 600}}) {
    Read refused = stream_read(body, cuts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid JSON: number longer than 1024 bytes at byte " +
                                   std::to_string(body.find("0.0")));
  }
}

// A header name is the answer's to choose, and may be as long as the answer: a message names
// its head and tail, in the same words from both readers, whole UTF-8 sequences only.
TEST(AnswerStream, QuotesAtMostAFewHundredBytesOfALongHeaderName) {
  struct Case {
    const char* why;
    std::string name;
    std::size_t kept;  // bytes of the name the message shows
  };
  std::string accented;
  while (accented.size() < 300000) accented += "\xc3\xa9";
  // Up to 512 bytes a name is quoted whole; beyond that, 464 bytes of it remain. In the last case
  // the leading x puts each two-byte sequence at an odd offset, so both cuts would split one. A
  // byte is given up at each end, which leaves 462.
  const Case cases[] = {
      {"short", "x-request-id", 12},
      {"512 bytes, whole", std::string(512, 'h'), 512},
      {"300,000 bytes", std::string(300000, 'h'), 464},
      {"two-byte sequences, cut between them", "x" + accented + "y", 462},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string body =
        answer(item("[1]"), R"(,"response_headers":[{")" + c.name + R"(":2}])");
    const std::string prefix = "expected a string, found the integer 2 at $.response_headers[0].";
    // For the long names the second cut falls 14 bytes before the end of the name, so the tail to
    // be quoted is itself spread over two pieces.
    for (const auto& cuts :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{100, body.size() - 20}}) {
      const Read dom = dom_read(body);
      const Read stream = stream_read(body, cuts);
      ASSERT_FALSE(dom);
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error(), dom.error());
      const std::string& error = dom.error();
      ASSERT_TRUE(error.starts_with(prefix)) << error;
      const std::string quote = error.substr(prefix.size());
      // The limit covers the note too: 464 bytes of the name and 33 of " ... (299536 bytes left
      // out) ... " come to 497.
      EXPECT_LE(quote.size(), 512u);
      if (c.name.size() <= 512) {
        EXPECT_EQ(quote, c.name);
        continue;
      }
      // From here the quote is taken apart as head, note and tail, to check the pieces against the
      // name.
      const std::size_t note = quote.find(" ... (");
      ASSERT_NE(note, std::string::npos) << quote;
      const std::size_t after = quote.find(" bytes left out) ... ", note);
      ASSERT_NE(after, std::string::npos) << quote;
      const std::string head = quote.substr(0, note);
      const std::string tail = quote.substr(after + std::strlen(" bytes left out) ... "));
      // The 6 skips " ... (", which leaves just the digits of the count.
      const std::size_t left_out = std::stoul(quote.substr(note + 6, after - note - 6));
      EXPECT_EQ(head.size() + tail.size(), c.kept);
      // The count has to be exact: 464 bytes shown and 299,536 left out make 300,000.
      EXPECT_EQ(head.size() + left_out + tail.size(), c.name.size());
      EXPECT_TRUE(c.name.starts_with(head) && c.name.ends_with(tail));
      // A continuation byte has 10 as its top two bits: 0xa9 shifted by 6 is 2, while the lead
      // byte 0xc3 gives 3.
      auto continuation = [](char byte) { return (static_cast<unsigned char>(byte) >> 6) == 2; };
      // The first byte left out after the head must begin a sequence, or the head would end in
      // half of one. The next check asks the same of the tail's first byte.
      EXPECT_FALSE(continuation(c.name[head.size()]));
      EXPECT_FALSE(continuation(tail[0]));
    }
  }
}

// An exponent's leading zeros are digits too: the quick reading of short numbers must stop
// within the bytes its caller leaves it, and a number of them past 1024 bytes is too long
// whether or not it is cut.
TEST(AnswerStream, ReadsExponentsOfLeadingZerosWithinTheChunkAndTheNumberLimit) {
  const std::string zeros(80, '0');
  std::mt19937_64 rng{5};
  // Fed whole, the body ends in the zeros: nothing after them in the piece's allocation.
  const std::string cut_in_zeros = R"({"data":[{"embedding":[1e)" + zeros;
  // Two unfinished bodies and three complete ones. The zeros change no value: 1e0...05 is 100000
  // and -2.5E-0...03 is -0.0025. An exponent of zeros alone is 0, so that number is 1. The last
  // body has a number of 1024 bytes, the longest the stream reads.
  for (const std::string& body :
       {cut_in_zeros, cut_in_zeros + "1", answer(item("[1e" + zeros + "5,-2.5E-" + zeros + "3]")),
        answer(item("[1e" + zeros + "," + "1e+" + zeros + "]")),
        answer(item("[1e" + std::string(1022, '0') + ",2]"))}) {
    SCOPED_TRACE(shown(body));
    (void)expect_agreement(body, rng, body.size() < 2000);
  }
  // A number of 2002 bytes whose value is merely 1. The DOM accepts it, so the stream's refusal is
  // checked on its own.
  const std::string longer = answer(item("[1e" + std::string(2000, '0') + ",2]"));
  ASSERT_TRUE(dom_read(longer));
  // The number starts at byte 60. The cuts leave it in one piece, split it once, or put it at the
  // very start of a piece and split it twice.
  for (const auto& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{300},
                           std::vector<std::size_t>{60, 1000, 2000}}) {
    SCOPED_TRACE(cuts_shown(cuts));
    Read refused = stream_read(longer, cuts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid JSON: number longer than 1024 bytes at byte " +
                                   std::to_string(longer.find("1e")));
  }
}

// A full-size answer of float rows in the shapes servers write, in the sizes of real DATA
// frames: every number read straight from its chunk but the few cut at a chunk's end.
TEST(AnswerStream, MatchesTheDomOnALargeAnswerInFrameSizedChunks) {
  constexpr std::size_t kItems = 128;
  constexpr std::size_t kDims = 1000;
  std::mt19937_64 rng{3};
  std::uniform_real_distribution<double> unit{-1.0, 1.0};
  const char* formats[] = {"%.8g", "%.9f", "%.17g", "%.6e", "%.3E", "%.1f", "%.12g"};
  std::string data;
  char number[64];
  for (std::size_t i = 0; i < kItems; ++i) {
    std::string row;
    for (std::size_t j = 0; j < kDims; ++j) {
      // Every 97th value is made huge and every 89th tiny, so numbers with long integer parts,
      // large exponents and zeros turn up among the ordinary ones.
      const double scale = j % 97 == 0 ? 1e30 : j % 89 == 0 ? 1e-30 : 1.0;
      row.append(j == 0 ? "" : j % 13 == 0 ? ", " : ",");
      // snprintf returns the length the text needs, not what fitted, so a text longer than the
      // buffer would make append read beyond it. The longest here is "%.9f" of a value near 1e30:
      // a sign, 30 digits, the point and 9 more, 41 characters.
      row.append(number,
                 std::snprintf(number, sizeof number, formats[(i + j) % 7], unit(rng) * scale));
    }
    data += (i == 0 ? "" : ",") + item("[" + row + "]", std::to_string(i));
  }
  const std::string body = answer(data);
  const Read dom = dom_read(body);
  ASSERT_TRUE(dom) << dom.error();
  // The last size equals the body's, so the loop below makes no cuts and the body goes in whole.
  for (std::size_t piece :
       {std::size_t{16384}, std::size_t{65536}, std::size_t{1000}, body.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < body.size(); at += piece) cuts.push_back(at);
    const Read read = stream_read(body, cuts);
    // An ASSERT, because the line below reads the answer and needs it to be there.
    ASSERT_EQ(disagreement(dom, read), "");
    // Rows after the first are allocated once, at the first one's length.
    EXPECT_EQ(std::get<FloatVector>(read->data.back().embedding).capacity(), kDims);
  }
}

// Random values almost never come within a few units in the last place of a float's rounding
// midpoint, where a reading only close to the correctly rounded double would give the other
// float: numbers printed as near such midpoints as their digits allow must give the DOM's floats.
TEST(AnswerStream, NumbersNearAFloatRoundingMidpointGiveTheDomReadersFloats) {
  std::mt19937_64 rng{11};
  std::uniform_real_distribution<float> unit{0.001f, 1.0f};
  // "0." and 15 digits or 14 (the unit shape), and a short shape with digits before the point.
  const char* formats[] = {"%.15f", "%.14f", "%.13f"};
  std::string data;
  char number[64];
  for (int i = 0; i < 64; ++i) {
    std::string row;
    for (int j = 0; j < 1000; ++j) {
      const float f = unit(rng);
      // The sum of two neighbouring floats and its half both fit a double exactly, so this is the
      // true midpoint. Only printing it to a fixed number of digits moves it slightly to one side,
      // and that side decides which float is right.
      const double midpoint =
          (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 2.0f))) / 2;
      // The format repeats every 3 columns and the sign every 2, so within 6 columns each format
      // is seen with both signs.
      const double value = (j % 3 == 2 ? 10 : 1) * midpoint * (j % 2 ? -1 : 1);
      row.append(j == 0 ? "" : ",");
      row.append(number, std::snprintf(number, sizeof number, formats[j % 3], value));
    }
    data += (i == 0 ? "" : ",") + item("[" + row + "]", std::to_string(i));
  }
  const std::string body = answer(data);
  const Read dom = dom_read(body);
  ASSERT_TRUE(dom) << dom.error();
  // One feed is enough here, because what is tested is the arithmetic and not the cutting.
  ASSERT_EQ(disagreement(dom, stream_read(body, {})), "");
}

// Each row reserves the first row's length. A short row must not keep that room, or a long
// first row and many short ones would hold it many times over.
TEST(AnswerStream, ARowShorterThanTheFirstKeepsNoSpareRoom) {
  std::string long_row = "[0.5";
  for (int i = 1; i < 100000; ++i) long_row += ",0.5";
  std::string data = item(long_row + "]");
  // At 4 bytes a float, room for 100,000 floats is 400 kB. Kept by each of the 300 short rows it
  // would come to 120 MB for 900 numbers.
  for (int i = 0; i < 300; ++i) data += "," + item("[1,2,3]");
  const Read read = stream_read(answer(data), {});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->data.size(), 301u);
  // Starts after the long row, which may of course use all its room.
  for (std::size_t i = 1; i < read->data.size(); ++i) {
    const auto& row = std::get<FloatVector>(read->data[i].embedding);
    ASSERT_EQ(row.size(), 3u);
    // Growth to twice the length is allowed; the first row's 100,000 is not.
    ASSERT_LE(row.capacity(), 6u) << i;
  }
}

// Random answers of every shape a server might write, and single-byte mutations of them.
class AnswerWriter {
 public:
  // The seed fixes the whole sequence of answers, and the mutations drawn from it as well.
  explicit AnswerWriter(std::uint64_t seed) : rng_{seed} {}

  std::string answer() {
    out_.clear();
    // The numbers are the cases of the switch below: 0 to 3 are the required fields, 4 to 6 the
    // optional ones and 7 an unknown key, of which there may be two.
    std::vector<int> fields{0, 1, 2, 3};
    for (int optional = 4; optional < 7; ++optional) {
      if (chance(40)) fields.push_back(optional);
    }
    for (int unknown = chance(40) ? 1 + pick(2) : 0; unknown > 0; --unknown) fields.push_back(7);
    // An optional field that is not yet present is simply added by this; any other choice gives
    // the duplicate that both readers must refuse.
    if (chance(3)) fields.push_back(pick(7));  // a repeated field
    // Has to come before the shuffle, while the first four places still hold the required fields.
    // If the field taken out was also the one repeated above, one copy is left and the answer can
    // still be good.
    if (chance(3)) fields.erase(fields.begin() + pick(4));
    std::shuffle(fields.begin(), fields.end(), rng_);
    record(fields.size(), [&](std::size_t i) {
      switch (fields[i]) {
        // The comma operator runs left to right, so the key is written before its value.
        case 0: key("object"), string(); break;
        case 1: key(chance(5) ? "d\\u0061ta" : "data"), list(pick(5), [&] { item(); }); break;
        case 2: key("model"), string(); break;
        case 3: key("usage"), usage(); break;
        case 4: key("total_time"), number(); break;
        case 5: key("individual_request_times"), list(pick(4), [&] { number(); }); break;
        case 6: key("response_headers"), list(pick(3), [&] { headers(); }); break;
        default: unknown_key(), any(0); break;
      }
    });
    space();
    return out_;
  }

  // Lends the generator to mutated, so answers and mutations draw from one sequence.
  std::uint64_t operator()() { return rng_(); }

 private:
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  // A number from 0 to n - 1, so n must not be 0.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  void space() {
    // Half of the entries are empty, so about every second gap has no whitespace.
    static const char* kSpaces[] = {"", "", "", "", " ", "\n", "\t", "\r\n  "};
    out_ += kSpaces[pick(std::size(kSpaces))];
  }
  void key(std::string_view name) {
    space();
    out_ += '"';
    out_ += name;
    out_ += '"';
    space();
    out_ += ':';
    space();
  }
  // Writes the braces and commas, while `member` must write a key, the colon and a value for each
  // index.
  template <class Member>
  void record(std::size_t count, Member member) {
    out_ += '{';
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out_ += ',';
      member(i);
      space();
    }
    space();
    out_ += '}';
  }
  // Puts whitespace on both sides of a comma, and inside the brackets of an empty list too.
  template <class Element>
  void list(std::size_t count, Element element) {
    out_ += '[';
    for (std::size_t i = 0; i < count; ++i) {
      space();
      if (i != 0) {
        out_ += ',';
        space();
      }
      element();
    }
    space();
    out_ += ']';
  }

  void item() {
    std::vector<int> fields{0, 1, 2};
    if (chance(25)) fields.push_back(3);
    if (chance(2)) fields.push_back(pick(3));
    // As at the root, this comes before the shuffle, so the first three places are still the
    // required fields.
    if (chance(2)) fields.erase(fields.begin() + pick(3));
    std::shuffle(fields.begin(), fields.end(), rng_);
    record(fields.size(), [&](std::size_t i) {
      switch (fields[i]) {
        case 0: key("object"), string(); break;
        case 1:
          key(chance(3) ? "emb\\u0065dding" : "embedding");
          if (chance(20)) {
            string();
          } else {
            // Mostly short rows of 1 to 24 numbers, and otherwise 0 to 79, so empty rows and rows
            // longer or shorter than the first one both occur.
            list(chance(70) ? 1 + pick(24) : pick(80), [&] { number(); });
          }
          break;
        case 2: key("index"), index(); break;
        default: unknown_key(), any(0); break;
      }
    });
  }

  void usage() {
    // Now and then the record has total_tokens alone, which makes prompt_tokens a missing field.
    const bool both = !chance(3);
    record(both ? 2 : 1, [&](std::size_t i) {
      key(i == 0 && both ? "prompt_tokens" : "total_tokens");
      // The rare branch gives 4294967295, 4294967296 or 4294967297: the largest count that is
      // accepted and two just beyond it.
      const std::uint64_t tokens = chance(5) ? 4294967295u + pick(3) : rng_() % 100000;
      out_ += std::to_string(tokens);
    });
  }

  void headers() {
    const std::size_t count = pick(4);
    record(count, [&](std::size_t) {
      space();
      // With only four possible names, repeats within one record are common, and both readers must
      // keep the last value.
      out_ += chance(30) ? "\"a\"" : "\"h" + std::to_string(pick(3)) + "\\u00e9\"";
      out_ += ':';
      string();
    });
  }

  void index() {
    // Of 40 items about one has an index of 1.0 or 2e1, which is refused although the value is
    // whole. The two other special cases, -0 and the largest 64-bit integer, are accepted.
    switch (pick(40)) {
      case 0: out_ += "-0"; break;
      case 1: out_ += "18446744073709551615"; break;
      case 2: out_ += chance(50) ? "1.0" : "2e1"; break;
      default: out_ += std::to_string(pick(1000)); break;
    }
  }

  void string() {
    // Each piece is a complete escape, surrogate pair or UTF-8 sequence, so any of them joined in
    // any order make a valid string. Broken strings come from mutated.
    static const char* kPieces[] = {"embedding",
                                    "list",
                                    "AAAA",
                                    "+/=",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\b\\f",
                                    "\\n",
                                    "\\r\\t",
                                    "\\u00e9",
                                    "\\u0000",
                                    "\\u20AC",
                                    "\\uD83D\\uDE00",
                                    "\xc3\xa9",
                                    "\xe6\x97\xa5",
                                    "\xf0\x9f\x98\x80",
                                    " ",
                                    "\x7f",
                                    "x"};
    out_ += '"';
    for (std::size_t n = pick(6); n > 0; --n) out_ += kPieces[pick(std::size(kPieces))];
    out_ += '"';
  }

  void unknown_key() {
    // None of these spells a known field once its escapes are resolved. The last comes closest: it
    // reads as `object_`, one character longer than a real name.
    static const char* kKeys[] = {"extra", "x\\u0041", "", "\\u00e9t\\u00e9", "obj\\u0065ct_"};
    key(kKeys[pick(std::size(kKeys))]);
  }

  // Any value, as unknown keys may hold.
  void any(int depth) {
    // Below the third level only the five scalars can be picked, which ends the recursion.
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0: number(); break;
      case 1: string(); break;
      case 2: out_ += "true"; break;
      case 3: out_ += "false"; break;
      case 4: out_ += "null"; break;
      case 5: list(pick(4), [&] { any(depth + 1); }); break;
      default:
        record(pick(3), [&](std::size_t) {
          unknown_key();
          any(depth + 1);
        });
        break;
    }
  }

  void number() {
    char text[64];
    // Appends as many characters as snprintf reports, so each format used with it has to fit the
    // 64 bytes of `text`.
    auto print = [&](const char* format, auto... args) {
      out_.append(text, std::snprintf(text, sizeof text, format, args...));
    };
    const double unit = std::uniform_real_distribution<double>{-1.0, 1.0}(rng_);
    switch (pick(14)) {
      case 0: out_ += std::to_string(static_cast<int>(pick(2001)) - 1000); break;
      case 1: {
        static const char* kZeros[] = {"0", "-0", "0.0", "-0.0", "-0e0", "0e-5", "0.000E+10"};
        out_ += kZeros[pick(std::size(kZeros))];
        break;
      }
      case 2: print("%.8g", unit); break;
      case 3: print("%.9f", unit); break;
      case 4:
        // The exponent runs from -330 to 299 and the number before it stays within 10, so nothing
        // overflows a double, while the smallest values sink to zero.
        print("%.*fe%d", static_cast<int>(pick(18)), unit * 10, static_cast<int>(pick(630)) - 330);
        break;
      case 5: {
        // Random bits reach every exponent a double has, which scaled decimals would not. NaN and
        // infinity have no spelling in JSON, so `unit` takes their place.
        const double any = std::bit_cast<double>(rng_());
        print("%.17g", std::isfinite(any) ? any : unit);
        break;
      }
      case 6: {
        // A digit string of up to 30 digits, with a point and an exponent sometimes.
        std::string digits = std::to_string(1 + pick(9));
        for (std::size_t n = pick(30); n > 0; --n) digits += static_cast<char>('0' + pick(10));
        // The point goes somewhere after the first digit, possibly at the very end, where the next
        // line adds a zero: "12" may become "12." and then "12.0".
        if (chance(60)) digits.insert(1 + pick(digits.size()), ".");
        if (digits.back() == '.') digits += '0';
        if (chance(50)) {
          digits += chance(50) ? 'e' : 'E';
          const bool negative = chance(40);
          digits += negative ? "-" : chance(50) ? "+" : "";
          // At most 30 digits with an exponent up to 269 stay below a double's limit, and negative
          // exponents reach far enough to give zero. With neither point nor exponent, more than 20
          // digits are an integer beyond 64 bits, and the whole body is then invalid JSON.
          digits += std::to_string(pick(negative ? 340 : 270));
        }
        out_ += (chance(50) ? "-" : "") + digits;
        break;
      }
      case 7: {
        // Values on either side of a limit: 3.4028235e38 is still the largest float and
        // 3.4028236e38 already infinity, while 9007199254740993 is 2^53 + 1, which no double
        // holds.
        static const char* kEdges[] = {"3.4028235e38",
                                       "3.4028236e38",
                                       "3.4028235677973366e38",
                                       "-1e39",
                                       "1.7976931348623157e308",
                                       "2.2250738585072014e-308",
                                       "4.9e-324",
                                       "2.4703282292062328e-324",
                                       "1e-400",
                                       "9007199254740993",
                                       "18446744073709551615",
                                       "-9223372036854775808",
                                       "0.1e1",
                                       "1E007",
                                       "123456789012345678.5",
                                       "1e22",
                                       "1e23",
                                       "9007199254740992e-22"};
        out_ += kEdges[pick(std::size(kEdges))];
        break;
      }
      case 8: {
        static const char* kRare[] = {"1e400", "-1e309", "18446744073709551616",
                                      "01",    "1.",     "-9223372036854775809"};
        // One of these makes the whole body invalid, and a body has many numbers, so they are kept
        // rare enough for most answers to get through.
        out_ += chance(2) ? kRare[pick(std::size(kRare))] : "1";
        break;
      }
      // The remaining five picks of fourteen: 1 to 17 significant digits, at sizes up to 1e11.
      default: print("%.*g", static_cast<int>(1 + pick(17)), unit * std::pow(10.0, pick(12)));
    }
  }

  std::mt19937_64 rng_;
  // Every helper appends to this one buffer, so the order of the calls is the order of the text.
  // answer clears it first and returns a copy.
  std::string out_;
};

std::string mutated(std::string body, AnswerWriter& rng) {
  // The punctuation, digits and letters JSON gives a meaning to, and control bytes, lead bytes and
  // continuation bytes of UTF-8, so that one byte is likely to change how the body is read.
  static constexpr char kAlphabet[] =
      "{}[],:\"\\ 0123456789-+.eEtfnrul/a\x00\x01\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff";
  // The length comes from the array because the alphabet contains a NUL, at which a plain C string
  // would end. The 1 taken off is the closing NUL.
  static constexpr std::string_view kBytes{kAlphabet, sizeof kAlphabet - 1};
  // The offset may be the end of the body. An insertion there appends a byte, while erasing and
  // replacing leave the body as it was.
  const std::size_t at = rng() % (body.size() + 1);
  const char byte = kBytes[rng() % kBytes.size()];
  switch (rng() % 3) {
    case 0:
      if (at < body.size()) body.erase(at, 1);
      break;
    case 1: body.insert(at, 1, byte); break;
    default:
      if (at < body.size()) body[at] = byte;
      break;
  }
  return body;
}

TEST(AnswerStream, AgreesWithTheDomOnRandomAnswersAndTheirMutations) {
  AnswerWriter writer{20240601};
  // Cuts have a generator of their own, so changing how many are drawn does not change the answers
  // written.
  std::mt19937_64 rng{4};
  std::size_t accepted = 0;
  std::size_t schema_refusals = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::string body = writer.answer();
    std::vector<std::string> bodies{body};
    // Each mutation starts from the unharmed body, so the four differ from it by at most one byte
    // and do not add up.
    for (int i = 0; i < 4; ++i) bodies.push_back(mutated(body, writer));
    for (const std::string& variant : bodies) {
      SCOPED_TRACE(round);
      // Cutting at every byte is done in one round of three only, to bound the cost of 5,000
      // bodies.
      Read dom = expect_agreement(variant, rng, round % 3 == 0);
      if (dom) ++accepted;
      // Counts bodies that are valid JSON of the wrong shape, the ones where the stream's words
      // are compared with the DOM's.
      if (!dom && !dom.error().starts_with("invalid JSON")) ++schema_refusals;
    }
    // One round with a disagreement is enough to look into, and a later one would mostly repeat
    // it. The counts below may then fall short as well.
    if (HasFailure()) break;
  }
  // The generator must keep producing both kinds for the comparison to mean anything.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(schema_refusals, 500u);
}

}  // namespace
}  // namespace zorvane
