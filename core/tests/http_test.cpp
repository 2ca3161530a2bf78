// Wire records: exact request bodies, strict reading of answers (tables of bodies accepted and
// refused), the generic JSON value, whether an answer fits its batch, and how per-batch answers
// combine.
#include "zorvane/http.hpp"  // first: proves the header is self-contained

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base64_text.hpp"

namespace zorvane {
namespace {

// These are compile-time checks that the three per-batch answer types meet the concept combine()
// works with. An edit to one of them that breaks the concept stops the build here, with the type
// named.
static_assert(Combinable<CoreOpenAIEmbeddingsResponse>);
static_assert(Combinable<RerankAnswer>);
static_assert(Combinable<ClassifyAnswer>);

// The bodies are compared as whole strings, so key order, spacing and the choice of which keys
// appear are all fixed here. An option without a value leaves its key out, while one that is set
// is written even when it is zero or empty: dimensions 0u gives "dimensions":0 and user "" gives
// "user":"".
TEST(WriteJson, WritesCompactBodiesInDeclarationOrder) {
  CoreOpenAIEmbeddingsRequest full{{"x"}, "m", "base64", 0u, ""};
  CoreOpenAIEmbeddingsRequest only_user{{}, "m", std::nullopt, std::nullopt, "u"};
  // These aggregates are filled by position, so reordering the record's fields would change what
  // this line means without a compile error: raw_scores and return_text are neighbouring bools,
  // and swapping them would still build. The flags differ here (true, false, then true) so that
  // swapped keys show up in the expected text.
  CoreRerankRequest rerank{"q?", true, false, {"a", "b"}, true, "Left"};
  // Each text becomes its own one-element array in the body: {"a", "b"} is written as
  // [["a"],["b"]], not as ["a","b"]. A single text keeps the same nesting, [["x"]].
  CoreClassifyRequest classify{{"a", "b"}, false, false, "Right"};
  CoreClassifyRequest one{{"x"}, false, false, "Right"};
  struct Case {
    const char* why;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"embeddings, no options",
       write_json(CoreOpenAIEmbeddingsRequest{{"a", "b"}, "m", {}, {}, {}}),
       R"({"input":["a","b"],"model":"m"})"},
      {"embeddings, every option, empty and zero included", write_json(full),
       R"({"input":["x"],"model":"m","encoding_format":"base64","dimensions":0,"user":""})"},
      {"embeddings, no model",
       write_json(CoreOpenAIEmbeddingsRequest{{"a"}, std::nullopt, "float", {}, {}}),
       R"({"input":["a"],"encoding_format":"float"})"},
      {"embeddings, largest dimensions",
       write_json(CoreOpenAIEmbeddingsRequest{{"x"}, "m", {}, 4294967295u, {}}),
       R"({"input":["x"],"model":"m","dimensions":4294967295})"},
      {"embeddings, one option and no input", write_json(only_user),
       R"({"input":[],"model":"m","user":"u"})"},
      {"rerank keeps all six keys in order", write_json(rerank),
       R"({"query":"q?","raw_scores":true,"return_text":false,"texts":["a","b"],"truncate":true,)"
       R"("truncation_direction":"Left"})"},
      {"rerank with defaults", write_json(CoreRerankRequest{"", false, false, {}, false, "Right"}),
       R"({"query":"","raw_scores":false,"return_text":false,"texts":[],"truncate":false,)"
       R"("truncation_direction":"Right"})"},
      {"classify, two texts", write_json(classify),
       R"({"inputs":[["a"],["b"]],"raw_scores":false,"truncate":false,)"
       R"("truncation_direction":"Right"})"},
      {"classify, one text", write_json(one),
       R"({"inputs":[["x"]],"raw_scores":false,"truncate":false,"truncation_direction":"Right"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.body, c.expected);
  }
}

// Each text is written in four places: as an array element and as the model in one record, and as
// the first and last string of another. An escape that goes wrong in only one kind of position, or
// that disturbs the text after it, still shows.
TEST(WriteJson, EscapesOnlyWhatJsonRequiresAndKeepsUtf8Bytes) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"é日本\xF0\x9F\x98\x80", "\"é日本\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 is legal raw in JSON
      {"a\"\"b\n", R"("a\"\"b\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_json(CoreOpenAIEmbeddingsRequest{{c.text}, c.text, {}, {}, {}}),
              "{\"input\":[" + c.written + "],\"model\":" + c.written + "}");
    EXPECT_EQ(write_json(CoreRerankRequest{c.text, false, false, {}, false, c.text}),
              "{\"query\":" + c.written +
                  ",\"raw_scores\":false,\"return_text\":false,\"texts\":[],\"truncate\":false,"
                  "\"truncation_direction\":" +
                  c.written + "}");
  }
}

// nlohmann's writer escapes valid UTF-8 exactly as JSON requires, so it can judge ours on texts
// with something to escape at every offset of the word-at-a-time scan.
TEST(WriteJson, EscapesLikeAReferenceWriterAtEveryOffset) {
  // There is one piece for each way a byte can be handled: quote, backslash, short escape, NUL,
  // another control character, 0x7F, UTF-8 sequences of two, three and four bytes, and two plain
  // characters. The NUL is built with a count because the literal "\0" would convert to an empty
  // string.
  const std::string pieces[] = {"a",    "\"",   "\\", "\n", std::string(1, '\0'),
                                "\x1f", "\x7f", "é",  "日", "\xF0\x9F\x98\x80",
                                " ",    "/"};
  // The seed is fixed and the standard defines this engine's output, so the same 2000 texts come
  // up in each run and a failing one can be reproduced.
  std::mt19937 next{12345};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // The length counts pieces, not bytes: 0 to 69 of them, each one to four bytes long. Zero is
    // wanted, since it makes the writer scan an empty string.
    std::size_t length = next() % 70;
    for (std::size_t i = 0; i < length; ++i) {
      // Mostly plain letters, so that clean sixteen-byte blocks, escapes and tails mix.
      text +=
          next() % 4 != 0 ? std::string(1, 'a' + next() % 26) : pieces[next() % std::size(pieces)];
    }
    SCOPED_TRACE(text);
    CoreRerankRequest request{text, false, false, {text}, false, ""};
    // The reference writer's output includes the surrounding quotes, so it can be pasted into the
    // expected body as it is. ASSERT ends the test at the first difference, and the trace then
    // shows the text that caused it.
    const std::string quoted = JsonValue(text).dump();
    ASSERT_EQ(write_json(request),
              "{\"query\":" + quoted + ",\"raw_scores\":false,\"return_text\":false,\"texts\":[" +
                  quoted + "],\"truncate\":false,\"truncation_direction\":\"\"}");
  }
}

// The nested braces become an object because each inner pair starts with a string; {1.5, "é",
// nullptr, true} does not fit that pattern and becomes an array. The last input literal is split
// after \xFF because a hex escape takes in all the hex digits that follow, and b is one.
TEST(WriteJson, GenericValuesAreCompactWithSortedKeys) {
  JsonValue value = {{"z", 1}, {"a", {1.5, "é", nullptr, true}}, {"m", JsonValue::object()}};
  EXPECT_EQ(write_json(value), R"({"a":[1.5,"é",null,true],"m":{},"z":1})");
  // The largest 64-bit unsigned integer has to come out digit for digit. Passing it through a
  // double would round it up to 18446744073709551616.
  EXPECT_EQ(write_json(JsonValue(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(write_json(JsonValue(-5)), "-5");
  // Invalid UTF-8 is replaced rather than thrown.
  EXPECT_EQ(write_json(JsonValue("a\xFF"
                                 "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// A valid embeddings answer with `usage` and `data` items built from the parameters.
std::string embeddings_body(const std::string& data_item, const std::string& extra = "") {
  // Both arguments are pasted in as raw JSON. data_item may hold several items joined by commas or
  // something of the wrong type, such as "[]". extra follows the closing brace of usage, so it
  // must bring its own leading comma.
  return R"({"object":"list","data":[)" + data_item +
         R"(],"model":"m","usage":{"prompt_tokens":3,"total_tokens":4})" + extra + "}";
}

// The embedding and index are JSON text rather than C++ values, which lets a case send what a
// typed helper could not express: "1.0", "-1" or a quoted "\"1\"" as the index.
std::string item(const std::string& embedding, const std::string& index = "0") {
  return R"({"object":"embedding","embedding":)" + embedding + R"(,"index":)" + index + "}";
}

// The body is taken by value because read_json works on the caller's own string and may enlarge
// its buffer, as PadsTheBodyWithoutChangingIt shows. The copy lets tests pass temporaries and the
// const strings of their tables.
Result<CoreOpenAIEmbeddingsResponse, std::string> read_embeddings(std::string body) {
  return read_json<CoreOpenAIEmbeddingsResponse>(body);
}

// Text buffers go round between the thread that fills them and the threads that drop them.
// However they are reused, each set of texts reads back as written, across growth too.
TEST(PackedTexts, TextsReadBackAsWrittenWhileBuffersGoRoundBetweenThreads) {
  // Text i of a round has a length and a letter worked out from the two numbers alone, so nothing
  // need be stored to check it later. Round 2, text 3 gives 1 + (62 + 21) % 900 = 84 letters 'f'.
  // The check lambda repeats both formulas, so they must change together.
  auto fill = [](std::size_t round, std::size_t count, std::size_t guess) {
    auto texts = std::make_shared<PackedTexts>();
    // The guess only sizes the first buffer. Round 0 guesses 16 bytes and then writes 75,600, so
    // its buffer must grow while earlier texts are already in it, and those have to survive the
    // move.
    texts->reserve_more(guess);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string text(1 + (round * 31 + i * 7) % 900,
                             static_cast<char>('a' + (round + i) % 26));
      // The order of these three steps matters. Room is made first, since growth can replace the
      // buffer, which is why bytes.get() is asked for again on each pass. The copy then goes to
      // used(), and only after that is the new end pushed; pushing it earlier would move used()
      // past the place the text belongs.
      texts->reserve_more(text.size());
      std::memcpy(texts->bytes.get() + texts->used(), text.data(), text.size());
      texts->ends.push_back(texts->used() + text.size());
    }
    return texts;
  };
  auto check = [](const PackedTexts& texts, std::size_t round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string expected(1 + (round * 31 + i * 7) % 900,
                                 static_cast<char>('a' + (round + i) % 26));
      if (texts[i] != expected) return false;
    }
    return true;
  };
  // Guesses below, inside and above the sizes worth keeping; small guesses grow many times.
  const std::size_t guesses[] = {16, 64 * 1024, 300 * 1024, 1024 * 1024, 3 * 1024 * 1024};
  // Several dropper threads may set this at the same time, so it is atomic. It is read only after
  // all of them have been joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> droppers;
  for (std::size_t round = 0; round < 60; ++round) {
    // The number of texts rises from 200 in round 0 to 967 in round 59 while the five guesses
    // repeat, so each guess is paired with twelve different amounts of text.
    auto texts = fill(round, 200 + round * 13, guesses[round % 5]);
    ASSERT_TRUE(check(*texts, round)) << round;
    // Another thread reads them again, then drops them, while this one fills the next.
    droppers.emplace_back([texts = std::move(texts), round, &check, &failed]() mutable {
      if (!check(*texts, round)) failed = true;
      texts.reset();
    });
  }
  // The threads hold references to check and failed, which live on this stack frame, so all of
  // them must finish before the test returns.
  for (auto& t : droppers) t.join();
  EXPECT_FALSE(failed);
}

// The keys come in another order than in the helper's bodies, with white space around the root
// value, so the reader cannot rely on position. The three optional fields are absent and must take
// their defaults: -1.0 for the total time and empty lists for the other two.
TEST(ReadEmbeddings, ReadsTheRecordAndItsDefaults) {
  auto read = read_embeddings(
      R"( {"usage":{"total_tokens":4294967295,"prompt_tokens":0},"model":"m1","data":[)"
      R"({"index":7,"embedding":"AAAA","object":"embedding"},)"
      R"({"object":"e","embedding":[1,2.5,-0.0,1e-50,1e300,-3],"index":18446744073709551615}],)"
      R"("object":"list"} )"
      "\n");
  ASSERT_TRUE(read) << read.error();
  const CoreOpenAIEmbeddingsResponse& r = *read;
  EXPECT_EQ(r.object, "list");
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.usage.prompt_tokens, 0u);
  EXPECT_EQ(r.usage.total_tokens, 4294967295u);
  EXPECT_EQ(r.total_time, -1.0);
  EXPECT_TRUE(r.individual_request_times.empty());
  EXPECT_TRUE(r.response_headers.empty());
  ASSERT_EQ(r.data.size(), 2u);
  EXPECT_EQ(r.data[0].object, "embedding");
  EXPECT_EQ(r.data[0].index, 7u);
  // A string embedding is kept as its text and is not decoded while reading; an array becomes
  // floats at once. Which of the two the variant holds therefore depends on the JSON type alone.
  EXPECT_EQ(r.data[0].embedding, CoreEmbeddingVariant{Base64Embedding{"AAAA"}});
  EXPECT_EQ(r.data[1].object, "e");
  EXPECT_EQ(r.data[1].index, std::numeric_limits<std::size_t>::max());
  const float inf = std::numeric_limits<float>::infinity();
  // Numbers outside the float range are narrowed, not refused: 1e-50 becomes 0 and 1e300 becomes
  // infinity. The -0.0 is compared with ==, for which both zeros are equal.
  EXPECT_EQ(r.data[1].embedding, (CoreEmbeddingVariant{FloatVector{1, 2.5, 0, 0, inf, -3}}));
}

// Integers are accepted where a double is wanted (2 reads as 2.0), and the unknown key "extra" is
// passed over with everything nested in it. An empty header object still yields an entry, so the
// list keeps one map per object sent.
TEST(ReadEmbeddings, ReadsTheOptionalFieldsWhenPresent) {
  auto read = read_embeddings(embeddings_body(
      item("[]"),
      R"(,"total_time":2,"individual_request_times":[0.5,1],)"
      R"("response_headers":[{"a":"1","b":"x"},{}],"extra":{"nested":[1,{"k":null}]})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->total_time, 2.0);
  EXPECT_EQ(read->individual_request_times, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(read->response_headers, (std::vector<HeaderMap>{{{"a", "1"}, {"b", "x"}}, {}}));
  // An empty array has no element to show its type, yet it must read as an empty float vector and
  // not as empty base64 text.
  EXPECT_EQ(read->data.at(0).embedding, CoreEmbeddingVariant{FloatVector{}});
}

TEST(ReadEmbeddings, NarrowsEachNumberToTheNearestFloat) {
  // 16777217 lies halfway between two floats and goes to the even one. Past the largest float,
  // values round to it until exactly half an ulp beyond, which ties to even: infinity.
  auto read = read_embeddings(
      embeddings_body(item("[0.1,16777217,16777219,3.4028235e38,3.4028235677973366e38,-1e39]")));
  ASSERT_TRUE(read) << read.error();
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  // Above 16777216 floats are 2 apart, so 16777219 lies midway between 16777218 and 16777220 and
  // goes to the latter, whose significand is even. Together with 16777217, which goes down, this
  // tells ties-to-even apart from always rounding up or always down.
  EXPECT_EQ(read->data.at(0).embedding,
            (CoreEmbeddingVariant{FloatVector{0.1f, 16777216.0f, 16777220.0f, max, inf, -inf}}));
}

// Each body has one thing wrong, and the reason is matched as a fragment so that the rest of the
// message may vary. Syntax is judged over the whole body: a malformed value is refused even under
// a key the reader would skip, and so is anything but white space after the root value.
TEST(ReadEmbeddings, RefusesEveryBodyOutsideTheRules) {
  struct Case {
    const char* why;
    std::string body;
    std::string reason;  // a fragment of the description
  };
  // This is a valid usage member without a comma, for bodies that leave out or spoil a different
  // field. With it in place the field under test is the only fault, so the message must name that
  // one.
  const std::string usage = R"("usage":{"prompt_tokens":1,"total_tokens":1})";
  // Integer fields go by how the number is written, not by its value: 1.0 and 1e2 are refused
  // although both are whole. Range errors come from two places. 4294967296 tokens parse as an
  // integer and then fail the 32-bit limit, while an index of 18446744073709551616 does not fit 64
  // bits and is already reported as invalid JSON.
  const Case cases[] = {
      {"empty body", "", "invalid JSON"},
      {"not JSON", "nope", "invalid JSON"},
      {"truncated", embeddings_body(item("[1]")).substr(0, 40), "invalid JSON"},
      {"two values", embeddings_body(item("[1]")) + " {}", "invalid JSON"},
      {"trailing garbage", embeddings_body(item("[1]")) + "x", "invalid JSON"},
      {"trailing brace", embeddings_body(item("[1]")) + "}", "invalid JSON"},
      {"invalid UTF-8", embeddings_body(item("\"\xFF\"")), "invalid JSON"},
      {"malformed value under a skipped key", embeddings_body(item("[1]"), R"(,"x":[1,,2])"),
       "invalid JSON"},
      {"root is an array", "[" + embeddings_body(item("[1]")) + "]", "expected an object"},
      {"missing usage", R"({"object":"list","data":[],"model":"m"})", "missing field `usage`"},
      {"missing object", R"({"data":[],"model":"m",)" + usage + "}", "missing field `object`"},
      {"missing model", R"({"object":"list","data":[],)" + usage + "}", "missing field `model`"},
      {"missing data", R"({"object":"list","model":"m",)" + usage + "}", "missing field `data`"},
      {"data twice", R"({"object":"list","data":[],"data":[],"model":"m",)" + usage + "}",
       "duplicate field `data`"},
      {"default field twice", embeddings_body(item("[1]"), R"(,"total_time":1,"total_time":1)"),
       "duplicate field `total_time`"},
      {"null total_time", embeddings_body(item("[1]"), R"(,"total_time":null)"), "found null"},
      {"null times", embeddings_body(item("[1]"), R"(,"individual_request_times":null)"),
       "found null"},
      {"null headers", embeddings_body(item("[1]"), R"(,"response_headers":null)"), "found null"},
      {"null model", R"({"object":"list","data":[],"model":null,)" + usage + "}", "found null"},
      {"null usage", R"({"object":"list","data":[],"model":"m","usage":null})", "found null"},
      {"string time", embeddings_body(item("[1]"), R"(,"individual_request_times":["1"])"),
       "expected a number"},
      {"header value not a string",
       embeddings_body(item("[1]"), R"(,"response_headers":[{"a":1}])"), "expected a string"},
      {"header list holds a string", embeddings_body(item("[1]"), R"(,"response_headers":["a"])"),
       "expected an object"},
      {"usage missing total",
       R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":1}})",
       "missing field `total_tokens`"},
      {"usage key twice",
       R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":1,"prompt_tokens":1,"total_tokens":1}})",
       "duplicate field `prompt_tokens`"},
      {"tokens beyond 32 bits",
       R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":4294967296,"total_tokens":1}})",
       "expected an integer in [0, 4294967295], found the integer 4294967296"},
      {"negative tokens",
       R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":-1,"total_tokens":1}})",
       "found the integer -1"},
      {"fractional tokens",
       R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":1.0,"total_tokens":1}})",
       "found the number 1.0"},
      {"item without index", embeddings_body(R"({"object":"embedding","embedding":[1]})"),
       "missing field `index`"},
      {"item without embedding", embeddings_body(R"({"object":"embedding","index":0})"),
       "missing field `embedding`"},
      {"item without object", embeddings_body(R"({"embedding":[1],"index":0})"),
       "missing field `object`"},
      {"embedding twice",
       embeddings_body(R"({"object":"e","embedding":[1],"embedding":"A","index":0})"),
       "duplicate field `embedding`"},
      {"negative index", embeddings_body(item("[1]", "-1")), "found the integer -1"},
      {"fractional index", embeddings_body(item("[1]", "1.5")), "found the number 1.5"},
      {"integral float index", embeddings_body(item("[1]", "1.0")), "found the number 1.0"},
      {"exponent index", embeddings_body(item("[1]", "1e2")), "found the number 100.0"},
      {"index beyond 64 bits", embeddings_body(item("[1]", "18446744073709551616")),
       "invalid JSON"},
      {"string index", embeddings_body(item("[1]", "\"1\"")), "found a string"},
      {"embedding mixes a string", embeddings_body(item(R"([1,"x"])")),
       "expected a number, found a string at $.data[0].embedding[1]"},
      {"embedding holds null", embeddings_body(item("[1,null]")), "found null"},
      {"embedding nested array", embeddings_body(item("[[1]]")), "found an array"},
      {"embedding object", embeddings_body(item(R"({"a":1})")),
       "expected a string or an array of numbers, found an object"},
      {"embedding number", embeddings_body(item("1")), "found the integer 1"},
      {"embedding null", embeddings_body(item("null")), "found null"},
      {"data is an object", R"({"object":"list","data":{},"model":"m",)" + usage + "}",
       "expected an array"},
      {"data item is a list", embeddings_body("[]"), "expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = read_embeddings(c.body);
    // ASSERT rather than EXPECT, because the next line asks for the error, which a successful
    // result does not have.
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
}

// The first item is valid and the second is not, so the path must count items from zero and give
// data[1]. A missing field has no place of its own; the message gives the object that lacks it,
// here the root, written $.
TEST(ReadEmbeddings, NamesWhereTheBodyWentWrong) {
  auto read = read_embeddings(embeddings_body(item("[1]") + "," + item("[1]", "-2")));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "expected an integer in [0, 18446744073709551615], found the integer -2 at "
            "$.data[1].index");
  read = read_embeddings(R"({"object":"list","data":[],"model":"m"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `usage` at $");
}

TEST(ReadEmbeddings, PadsTheBodyWithoutChangingIt) {
  std::string body = embeddings_body(item("[1,2]"));
  // Spare capacity is given back first, so that the 64 bytes found at the end come from read_json
  // and not from the way the string was built up.
  body.shrink_to_fit();
  const std::string original = body;
  auto read = read_json<CoreOpenAIEmbeddingsResponse>(body);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(body, original);
  EXPECT_GE(body.capacity() - body.size(), 64u);
}

TEST(ReadEmbeddings, ReadsBodiesTooLargeForTheCachedParser) {
  // 20 << 20 is 20,971,520 characters. The comparison below covers the whole string, so a body cut
  // off at some buffer size would fail as surely as one that is refused.
  const std::string text(20 << 20, 'A');
  std::string body = embeddings_body(item('"' + text + '"'));
  auto read = read_json<CoreOpenAIEmbeddingsResponse>(body);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->data.at(0).embedding, CoreEmbeddingVariant{Base64Embedding{text}});
  // The small parser still works afterwards.
  std::string small = embeddings_body(item("\"B\""));
  auto again = read_json<CoreOpenAIEmbeddingsResponse>(small);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->data.at(0).embedding, CoreEmbeddingVariant{Base64Embedding{"B"}});
}

TEST(ReadEmbeddings, DecodesALargeFloatAnswer) {
  constexpr std::size_t kItems = 128;
  constexpr std::size_t kDims = 1024;
  // Any element can be recomputed from its two indices, so the expected matrix need not be stored.
  // The argument i * kDims + j differs for each element, which makes a swapped row or column
  // visible.
  auto value_at = [](std::size_t i, std::size_t j) {
    return static_cast<float>(std::sin(static_cast<double>(i * kDims + j))) * 0.125f;
  };
  std::string body = R"({"object":"list","data":[)";
  char number[32];
  for (std::size_t i = 0; i < kItems; ++i) {
    if (i != 0) body += ',';
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (std::size_t j = 0; j < kDims; ++j) {
      if (j != 0) body += ',';
      // Nine significant digits are enough to bring back any float exactly, which is what allows
      // the plain equality check at the end. snprintf returns the length without the closing NUL,
      // and that is the count append needs.
      body.append(number, std::snprintf(number, sizeof number, "%.9g", value_at(i, j)));
    }
    body += "]}";
  }
  body += R"(],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})";
  // A guard on the test itself: if a later edit shrinks the matrix or the digits, this fails
  // instead of leaving a test of a small answer under this name.
  EXPECT_GT(body.size(), 1'000'000u);

  auto read = read_json<CoreOpenAIEmbeddingsResponse>(body);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->data.size(), kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(read->data[i].index, i);
    // get_if gives null when the variant holds base64 text, and the assertion after it stops the
    // test before that pointer is used.
    const auto* floats = std::get_if<FloatVector>(&read->data[i].embedding);
    ASSERT_NE(floats, nullptr);
    ASSERT_EQ(floats->size(), kDims);
    for (std::size_t j = 0; j < kDims; ++j)
      ASSERT_EQ((*floats)[j], value_at(i, j)) << i << "," << j;
  }
}

// Results stay in the order sent, 2, 0, 1, and are sorted neither by index nor by score. A text
// that is null and a text that is absent both read as no text, and an integer score such as -1 is
// accepted as a double.
TEST(ReadRerank, ReadsResultsInTheServersOrder) {
  std::string body = R"([{"index":2,"score":0.5,"text":"b"},{"score":-1,"index":0},)"
                     R"({"index":1,"score":3,"text":null,"extra":{"nested":[{}]}}])";
  auto read = read_json<RerankAnswer>(body);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);  // read alone: whether it fits its batch is check_answer's
  EXPECT_EQ((*read)[0].index, 2u);
  EXPECT_EQ((*read)[0].score, 0.5);
  EXPECT_EQ((*read)[0].text, "b");
  EXPECT_EQ((*read)[1].index, 0u);
  EXPECT_EQ((*read)[1].score, -1.0);
  EXPECT_EQ((*read)[1].text, std::nullopt);
  EXPECT_EQ((*read)[2].text, std::nullopt);

  // An empty list is a valid answer here, white space inside the brackets included.
  std::string empty = " [ ] ";
  auto none = read_json<RerankAnswer>(empty);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(ReadRerank, RefusesEveryBodyOutsideTheRules) {
  struct Case {
    const char* why;
    std::string body;
    std::string reason;
  };
  // In the case of text sent twice, the first one is null and so leaves the field without a value.
  // The reader must therefore remember which keys it has met; testing whether the field is already
  // filled would miss this duplicate.
  const Case cases[] = {
      {"root object", R"({"index":0,"score":1})", "expected an array"},
      {"item not an object", "[1]", "expected an object"},
      {"missing score", R"([{"index":0}])", "missing field `score`"},
      {"missing index", R"([{"score":1}])", "missing field `index`"},
      {"index twice", R"([{"index":0,"index":1,"score":1}])", "duplicate field `index`"},
      {"text twice, once null", R"([{"index":0,"score":1,"text":null,"text":"a"}])",
       "duplicate field `text`"},
      {"null score", R"([{"index":0,"score":null}])", "found null"},
      {"string score", R"([{"index":0,"score":"1"}])", "expected a number"},
      {"numeric text", R"([{"index":0,"score":1,"text":5}])", "expected a string"},
      {"negative index", R"([{"index":-3,"score":1}])", "found the integer -3"},
      {"fractional index", R"([{"index":0.5,"score":1}])", "found the number 0.5"},
      {"null index", R"([{"index":null,"score":1}])", "found null"},
      {"trailing text", R"([{"index":0,"score":1}] [])", "invalid JSON"},
      {"trailing bracket", R"([{"index":0,"score":1}]])", "invalid JSON"},
      {"unterminated", R"([{"index":0,"score":1})", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The table is const and read_json needs a string it may enlarge, so each case reads its own
    // copy.
    std::string body = c.body;
    auto read = read_json<RerankAnswer>(body);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
}

// Classification entries carry no index, so the position in the outer list is the only link to the
// text. The empty second entry must stay: dropping it would move the label "é" from the third text
// to the second.
TEST(ReadClassify, ReadsOneEntryPerTextEmptyEntriesIncluded) {
  std::string body =
      R"([[{"label":"pos","score":0.9},{"score":0,"label":"neg","x":[]}],[],[{"label":"é","score":1}]])";
  auto read = read_json<ClassifyAnswer>(body);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  ASSERT_EQ((*read)[0].size(), 2u);
  EXPECT_EQ((*read)[0][0].label, "pos");
  EXPECT_EQ((*read)[0][0].score, 0.9);
  EXPECT_EQ((*read)[0][1].label, "neg");
  EXPECT_EQ((*read)[0][1].score, 0.0);
  EXPECT_TRUE((*read)[1].empty());
  EXPECT_EQ((*read)[2].at(0).label, "é");
}

TEST(ReadClassify, RefusesEveryBodyOutsideTheRules) {
  struct Case {
    const char* why;
    std::string body;
    std::string reason;
  };
  // The flat list is refused even though its items are well formed, because each text must have a
  // list of its own. The path $[0] shows that the outer array was accepted and its first element
  // was not.
  const Case cases[] = {
      {"flat list", R"([{"label":"a","score":1}])", "expected an array, found an object at $[0]"},
      {"missing label", R"([[{"score":1}]])", "missing field `label`"},
      {"missing score", R"([[{"label":"a"}]])", "missing field `score`"},
      {"label twice", R"([[{"label":"a","label":"b","score":1}]])", "duplicate field `label`"},
      {"null label", R"([[{"label":null,"score":1}]])", "found null"},
      {"numeric label", R"([[{"label":1,"score":1}]])", "expected a string"},
      {"trailing garbage", R"([[]]garbage)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string body = c.body;
    auto read = read_json<ClassifyAnswer>(body);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
}

// nlohmann's own parser makes each non-negative integer unsigned, so these expectations differ
// from what JsonValue::parse would give. Up to 9223372036854775807 a value is signed, from there
// to 18446744073709551615 it is unsigned, and one more makes it a float. A number written 1.0 is a
// float as well, whatever its value.
TEST(ReadJsonValue, KeepsIntegersSignedWhereTheyFit) {
  std::string body = R"({"small":5,"neg":-5,"max":9223372036854775807,"big":9223372036854775808,)"
                     R"("top":18446744073709551615,"over":18446744073709551616,"frac":1.0,)"
                     R"("deep":[[{"n":7}]],"b":[true,null,"s"]})";
  auto read = read_json<JsonValue>(body);
  ASSERT_TRUE(read) << read.error();
  const JsonValue& v = *read;
  // is_number_integer() is true for unsigned values too, so the second test is the one that shows
  // the number is signed.
  EXPECT_TRUE(v["small"].is_number_integer() && !v["small"].is_number_unsigned());
  EXPECT_EQ(v["small"].get<std::int64_t>(), 5);
  EXPECT_EQ(v["neg"].get<std::int64_t>(), -5);
  EXPECT_FALSE(v["max"].is_number_unsigned());
  EXPECT_EQ(v["max"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 9223372036854775808u);
  EXPECT_TRUE(v["top"].is_number_unsigned());
  EXPECT_TRUE(v["over"].is_number_float());
  EXPECT_TRUE(v["frac"].is_number_float());
  EXPECT_FALSE(v["deep"][0][0]["n"].is_number_unsigned());
  EXPECT_EQ(v["b"], JsonValue::parse(R"([true,null,"s"])"));

  for (std::string scalar : {"7", " \"x\" ", "null"}) {
    SCOPED_TRACE(scalar);
    EXPECT_TRUE(read_json<JsonValue>(scalar));
  }
  // Here the integer is the root itself, with no array or object around it. A conversion applied
  // only to the members of containers would miss it.
  std::string root = "42";
  EXPECT_FALSE(read_json<JsonValue>(root)->is_number_unsigned());
}

TEST(ReadJsonValue, ReadsNestingUpToTheLimitAndRefusesDeeper) {
  auto nested = [](int depth, char open, const char* inner, char close) {
    return std::string(depth, open) + inner + std::string(depth, close);
  };
  // The limit is exact: 1024 levels are read and 1025 are refused. The loop below goes down all
  // 1024 arrays to the number inside, which shows that no level was lost and that the integer is
  // still signed at the bottom.
  std::string deepest = nested(1024, '[', "1", ']');
  auto read = read_json<JsonValue>(deepest);
  ASSERT_TRUE(read) << read.error();
  const JsonValue* inner = &*read;
  for (int i = 0; i < 1024; ++i) inner = &inner->at(0);
  EXPECT_TRUE(inner->is_number_integer() && !inner->is_number_unsigned());

  // Objects count towards the same limit as arrays, so 1025 of them must give the same message.
  std::string objects;
  for (int i = 0; i < 1025; ++i) objects += "{\"a\":";
  objects += "1" + std::string(1025, '}');
  // Unclosed, as a hostile answer may be: refused at the first level too many.
  for (std::string body : {nested(1025, '[', "1", ']'), objects, std::string(100000, '[')}) {
    auto refused = read_json<JsonValue>(body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid JSON: The JSON document was too deep");
  }
}

TEST(ReadJsonValue, RefusesAnythingButOneValue) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::string reason;
  };
  // The s suffix keeps the NUL bytes; without it the text would end at the first one and the case
  // would test something else. Positions count from zero: {"a":1} takes bytes 0 to 6, so the NUL
  // after it is at byte 7. In the last case the stray x comes before the NUL, and the earlier
  // fault is the one reported.
  const Case cases[] = {
      {"", "parse error"},
      {"{} {}", "parse error"},
      {"[1]x", "parse error"},
      {"1 2", "parse error"},
      {"{\"a\":}", "parse error"},
      {"\"\xFF\"", "parse error"},
      {"[1,]", "parse error"},
      // A NUL is no whitespace: the value must not end at one.
      {"{\"a\":1}\0garbage"s, "invalid JSON: a NUL byte at byte 7"},
      {"{\"a\":1}\0"s, "invalid JSON: a NUL byte at byte 7"},
      {"[1] \0]"s, "invalid JSON: a NUL byte at byte 4"},
      {"7\0"s, "invalid JSON: a NUL byte at byte 1"},
      {"\0{}"s, "invalid JSON: a NUL byte at byte 0"},
      {"{\"a\":\0}"s, "invalid JSON: a NUL byte at byte 5"},
      {"[\"a\0\"]"s, "invalid JSON: a NUL byte at byte 3"},
      {"[1x]\0"s, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    auto read = read_json<JsonValue>(body);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
}

// nlohmann quotes the token it stopped in, which the answer makes as long as it likes: the
// message keeps its start and its end.
TEST(ReadJsonValue, QuotesAtMostAFewHundredBytesOfTheAnswer) {
  // The parser's message quotes the token it was reading, so these bodies would give messages of
  // some 300,000 bytes or more. The checks below want at most 512: the exception's name at the
  // start, a note of how many bytes were left out, and the last characters of the token.
  const std::string digits(400000, '7');
  const std::string letters(300000, 'a');
  struct Case {
    const char* why;
    std::string body;
    std::string ends_with;
  };
  const Case cases[] = {
      {"a number past the double range", "[1" + digits + "]", "7777'"},
      {"a control character after a long string", "[\"" + letters + "\x01\"]", "aaaa<U+0001>'"},
      {"a long string never closed", "[\"" + letters, "aaaa'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string body = c.body;
    auto read = read_json<JsonValue>(body);
    ASSERT_FALSE(read);
    const std::string& error = read.error();
    EXPECT_LE(error.size(), 512u);
    EXPECT_TRUE(error.starts_with("[json.exception.")) << error;
    EXPECT_NE(error.find(" bytes left out) ... "), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(c.ends_with)) << error;
  }
}

// The object name and the total time are values that combine() must not pass on. It has to answer
// "list" and -1.0, so a combine() that simply kept the first part's fields would fail. Each
// embedding's text is its own index in digits, which shows if an item is ever paired with the
// wrong index.
CoreOpenAIEmbeddingsResponse embeddings_part(std::string model, std::uint32_t prompt,
                                             std::uint32_t total, std::vector<std::size_t> indices,
                                             std::vector<double> times = {},
                                             std::vector<HeaderMap> headers = {}) {
  CoreOpenAIEmbeddingsResponse part;
  part.object = "not-list";
  part.model = std::move(model);
  part.usage = {prompt, total};
  part.total_time = 9.0;
  for (std::size_t index : indices) {
    part.data.push_back({"embedding", Base64Embedding{std::to_string(index)}, index});
  }
  part.individual_request_times = std::move(times);
  part.response_headers = std::move(headers);
  return part;
}

// Gives the indices in the order the items stand, unsorted, so that comparing the result with a
// list also checks the order.
std::vector<std::size_t> indices_of(const CoreOpenAIEmbeddingsResponse& response) {
  std::vector<std::size_t> indices;
  for (const auto& item : response.data) indices.push_back(item.index);
  return indices;
}

// Score and text are the same for all results, since only the indices and their number matter to
// the batch check.
RerankAnswer rerank_of(std::vector<std::size_t> indices) {
  RerankAnswer answer;
  for (std::size_t index : indices) answer.push_back({index, 1.0, std::nullopt});
  return answer;
}

// The parentheses choose the constructor that takes a count and a value, giving that many equal
// one-label lists. There is no index to set, so the number of lists is all a test can vary.
ClassifyAnswer classify_of(std::size_t lists) {
  return ClassifyAnswer(lists, std::vector<CoreClassificationResult>{{"pos", 1.0}});
}

CoreOpenAIEmbeddingsResponse embeddings_of(std::vector<std::size_t> indices) {
  return embeddings_part("m", 1, 1, std::move(indices));
}

using test_support::base64_of;
// A character's position in this string is its six-bit value, so find() serves both as the
// decoder's reference and, through npos, as the test for a character that must be refused.
constexpr std::string_view kAlphabet = test_support::kBase64Alphabet;

// Every byte pattern a float can have, in every padding a server may write.
TEST(Base64Floats, DecodesLittleEndianFloatsAndRefusesWhatIsNotWholeFloats) {
  const float values[] = {0.0f,
                          -0.0f,
                          1.5f,
                          -3.25e-38f,
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          0.1f};
  // Counts 0 to 7 pass through all three paddings. One float is 4 bytes, or six characters and
  // "=="; two are 8 bytes, or eleven characters and "="; three are 12 bytes, or sixteen characters
  // with no padding. In that last case the padded and the bare text are the same.
  for (std::size_t count = 0; count <= std::size(values); ++count) {
    const std::string padded = base64_of(values, count * 4);
    std::string bare = padded;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    for (const std::string& text : {padded, bare}) {
      ASSERT_EQ(base64_float_count(text), count) << text;
      // The extra element holds a marker after the row. At count 0 it is the only element, so even
      // an empty text is checked for stray writes.
      std::vector<float> decoded(count + 1, 42.0f);
      ASSERT_TRUE(decode_base64_floats(text, decoded.data())) << text;
      // The bytes are compared because float equality would be wrong both ways here: a NaN is not
      // equal to itself, and -0.0 equals 0.0.
      EXPECT_EQ(std::memcmp(decoded.data(), values, count * 4), 0) << text;
      EXPECT_EQ(decoded[count], 42.0f) << "nothing written past the row: " << text;
    }
  }
  // Without padding, one, two and three floats take 6, 11 and 16 characters. The lengths here fall
  // between those: AA== is a single byte, and seven characters with one "=" are five bytes.
  for (const char* text : {"A", "AAAAA", "AAAAAAAAAA", "AAAAAAA=", "AA==", "AAAAAAA", "AAAAAAA==="})
    EXPECT_EQ(base64_float_count(text), std::nullopt) << text;
  // The count is asked for first because the decoder is given only a pointer, with no size. The &&
  // keeps it from running on a text that is not a whole number of floats, and a text counts as
  // refused when either call turns it down.
  float out[2];
  for (const char* text : {"AAA*", "AAAA-AA=", "AAAA\nAA=", "=AAA"})
    EXPECT_FALSE(base64_float_count(text) && decode_base64_floats(text, out)) << text;
}

// Rows long enough for the wide path, of every length it may leave to the table: each row the
// bytes sent and nothing written past it; any character outside the alphabet refused wherever
// it is, and any inside it read where it is.
TEST(Base64Floats, LongRowsDecodeExactlyAndABadCharacterAnywhereIsRefused) {
  std::mt19937 rng{7};
  // The last three counts take a long row through each padding: 1023 floats need none, 1024 end in
  // "==" and 1025 in "=".
  for (std::size_t count : {8u, 9u, 10u, 11u, 12u, 13u, 17u, 24u, 25u, 1023u, 1024u, 1025u}) {
    std::vector<std::uint32_t> bits(count);
    // The bits are random rather than random floats, so any pattern may come up, NaNs included.
    // That is why the row is compared as bytes below.
    for (std::uint32_t& b : bits) b = static_cast<std::uint32_t>(rng());
    const auto* bytes = reinterpret_cast<const unsigned char*>(bits.data());
    const std::string padded = base64_of(bytes, count * 4);
    std::string bare = padded;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    for (const std::string& text : {padded, bare}) {
      ASSERT_EQ(base64_float_count(text), count) << text.size();
      // Sixteen floats are 64 bytes of markers after the row, enough to catch a wide store that
      // runs past the end by up to that much.
      std::vector<float> row(count + 16, 42.0f);
      ASSERT_TRUE(decode_base64_floats(text, row.data())) << count;
      EXPECT_EQ(std::memcmp(row.data(), bits.data(), count * 4), 0) << count;
      for (std::size_t k = count; k < row.size(); ++k)
        ASSERT_EQ(row[k], 42.0f) << "written past the row of " << count << " at " << k;
    }
  }

  std::vector<std::uint32_t> bits(1024);
  for (std::uint32_t& b : bits) b = static_cast<std::uint32_t>(rng());
  const std::string text = base64_of(bits.data(), 4096);
  // 4096 bytes are 32,768 bits, which need 5462 characters followed by "==". This is therefore
  // 5462, the number of characters that carry data; the padding itself is not altered by the loop.
  const std::size_t digits = text.find('=');
  std::vector<float> row(1024);
  // The first 80 positions and those close to the end are each tried, as a row's start and tail
  // may be handled differently from its middle. In between the step is 29, which is odd, so the
  // samples fall on each offset within a block of 16 or 32 characters in turn.
  for (std::size_t at = 0; at < digits; at += at < 80 || at + 80 > digits ? 1 : 29) {
    // A fresh copy for each position puts the previous character back, so the text never differs
    // from the valid one in more than one place.
    std::string changed = text;
    for (int c = 0; c < 256; ++c) {
      changed[at] = static_cast<char>(c);
      // All 256 byte values are tried, so "=", NUL, white space and bytes above 127 must each be
      // refused, while the 64 characters of the alphabet must each be accepted.
      const std::size_t value = kAlphabet.find(static_cast<char>(c));
      ASSERT_EQ(decode_base64_floats(changed, row.data()), value != std::string_view::npos)
          << "byte " << c << " at " << at;
      if (value == std::string_view::npos) continue;
      // The character's six bits land in the bytes at at * 6 / 8 (and the next); the last
      // character's lowest ones are past the row, and unread.
      const std::size_t bit = at * 6;
      // The expected row is the original one with only this character's six bits replaced. For at
      // = 5 the first bit is 30, so two bits fall in byte 3 and four in byte 4.
      std::vector<unsigned char> want(4096);
      std::memcpy(want.data(), bits.data(), 4096);
      // The bound matters at the last character, at = 5461: its bits start at 32,766, so two of
      // them belong to byte 4095 and the other four would fall in byte 4096, outside the row.
      for (std::size_t k = 0; k < 6 && (bit + k) / 8 < want.size(); ++k) {
        const std::size_t b = bit + k;
        // Base64 fills each byte from its highest bit down, so bit 0 of the stream is mask 0x80.
        // The value is read in the same order, from 5 - k = 5 down to 0.
        const auto mask = static_cast<unsigned char>(0x80 >> (b % 8));
        if (value >> (5 - k) & 1)
          want[b / 8] |= mask;
        else
          want[b / 8] &= static_cast<unsigned char>(~mask);
      }
      ASSERT_EQ(std::memcmp(row.data(), want.data(), 4096), 0) << "byte " << c << " at " << at;
    }
  }
}

// The three kinds follow different rules. Embeddings and classifications must match the number of
// texts exactly, whereas a rerank answer may hold fewer results than texts, or none at all.
TEST(CheckAnswer, AcceptsAnswersThatFitTheirBatchInAnyOrder) {
  struct Case {
    const char* why;
    Result<Unit, std::string> fits;
  };
  CoreOpenAIEmbeddingsResponse floats = embeddings_of({1, 0});
  // Only the first of the two items becomes floats, so this answer mixes both forms and shows that
  // the check does not look at how an embedding is stored.
  floats.data[0].embedding = FloatVector{0.5f};
  const Case cases[] = {
      {"embeddings in order", check_answer(embeddings_of({0, 1, 2, 3}), 4)},
      {"embeddings in the server's own order", check_answer(embeddings_of({3, 1, 0, 2}), 4)},
      {"float and base64 items alike", check_answer(floats, 2)},
      {"no embedding for no text", check_answer(embeddings_of({}), 0)},
      {"a result per text", check_answer(rerank_of({2, 0, 1}), 3)},
      {"fewer results than texts", check_answer(rerank_of({2}), 3)},
      {"no result at all", check_answer(rerank_of({}), 3)},
      {"a list per text", check_answer(classify_of(3), 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(c.fits) << c.fits.error();
  }
}

TEST(CheckAnswer, RefusesAnswersThatDoNotFitTheirBatchAndSaysHow) {
  struct Case {
    const char* why;
    Result<Unit, std::string> fits;
    std::string message;
  };
  // Adding 1 to this index wraps round to 0, so a bound check written as index + 1 <= count would
  // let it through. It also has to be printed in full.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  // The messages are compared whole, singular and plural included: "1 embedding" but "0
  // embeddings", and "1 text" but "0 texts". When several indices are wrong, the first one in the
  // answer is named: {500, 502} reports 500.
  const Case cases[] = {
      {"too few embeddings", check_answer(embeddings_of({0, 1, 2}), 4),
       "The server answered 3 embeddings for a batch of 4 texts"},
      {"too many embeddings", check_answer(embeddings_of({0, 1, 2, 3, 4, 5}), 2),
       "The server answered 6 embeddings for a batch of 2 texts"},
      {"none for one text", check_answer(embeddings_of({}), 1),
       "The server answered 0 embeddings for a batch of 1 text"},
      {"one for two texts", check_answer(embeddings_of({0}), 2),
       "The server answered 1 embedding for a batch of 2 texts"},
      {"the count is checked before the indices", check_answer(embeddings_of({9, 9, 9}), 2),
       "The server answered 3 embeddings for a batch of 2 texts"},
      {"an embedding index past the batch", check_answer(embeddings_of({0, 1, 2, 7}), 4),
       "The server answered an embedding with index 7 for a batch of 4 texts"},
      {"indices numbered from the call's start, not the batch's",
       check_answer(embeddings_of({4, 5, 6, 7}), 4),
       "The server answered an embedding with index 4 for a batch of 4 texts"},
      {"the largest index", check_answer(embeddings_of({0, huge}), 2),
       "The server answered an embedding with index 18446744073709551615 for a batch of 2 texts"},
      {"an embedding index twice", check_answer(embeddings_of({0, 2, 1, 2}), 4),
       "The server answered more than one embedding with index 2 for a batch of 4 texts"},
      {"rerank indices past the batch", check_answer(rerank_of({500, 502}), 3),
       "The server answered a rerank result with index 500 for a batch of 3 texts"},
      {"a rerank index twice", check_answer(rerank_of({1, 0, 1}), 3),
       "The server answered more than one rerank result with index 1 for a batch of 3 texts"},
      {"a rerank index twice among fewer results", check_answer(rerank_of({0, 0}), 3),
       "The server answered more than one rerank result with index 0 for a batch of 3 texts"},
      {"too few lists of labels", check_answer(classify_of(3), 4),
       "The server answered 3 classifications for a batch of 4 texts"},
      {"too many lists of labels", check_answer(classify_of(3), 2),
       "The server answered 3 classifications for a batch of 2 texts"},
      {"one list for no text", check_answer(classify_of(1), 0),
       "The server answered 1 classification for a batch of 0 texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(c.fits);
    EXPECT_EQ(c.fits.error(), c.message);
  }
}

// With no parts there is no first model to take, so the model is empty. The hint of 10 may reserve
// space but must not create items.
TEST(CombineEmbeddings, AnEmptyListGivesTheFixedEmptyResponse) {
  CoreOpenAIEmbeddingsResponse all = combine(std::vector<CoreOpenAIEmbeddingsResponse>{}, 10);
  EXPECT_EQ(all.object, "list");
  EXPECT_TRUE(all.data.empty());
  EXPECT_EQ(all.model, "");
  EXPECT_EQ(all.usage.prompt_tokens, 0u);
  EXPECT_EQ(all.usage.total_tokens, 0u);
  EXPECT_EQ(all.total_time, -1.0);
  EXPECT_TRUE(all.individual_request_times.empty());
  EXPECT_TRUE(all.response_headers.empty());
}

TEST(CombineEmbeddings, AppendsInBatchOrderAndSaturatesTokenSums) {
  std::vector<CoreOpenAIEmbeddingsResponse> parts;
  // The prompt tokens add up to 4294968000, which is 705 more than 32 bits can hold, so the sum
  // stops at 4294967295; wrapping would give 704. The total tokens, 5 + 7, stay at 12, so each sum
  // is capped on its own.
  parts.push_back(embeddings_part("m1", 4294967000u, 5, {0, 1}, {0.5}, {{{"a", "1"}}}));
  parts.push_back(embeddings_part("m2", 1000, 7, {4, 2, 3}, {0.25, 0.75}, {{{"b", "2"}}, {}}));
  CoreOpenAIEmbeddingsResponse all = combine(std::move(parts), 0);  // hint too small: harmless
  EXPECT_EQ(all.object, "list");
  EXPECT_EQ(all.model, "m1");
  EXPECT_EQ(all.usage.prompt_tokens, 4294967295u);
  EXPECT_EQ(all.usage.total_tokens, 12u);
  EXPECT_EQ(all.total_time, -1.0);
  // The second part's indices 4, 2, 3 keep that order. Putting items into the order of their
  // indices is not done by combine().
  EXPECT_EQ(indices_of(all), (std::vector<std::size_t>{0, 1, 4, 2, 3}));  // not sorted
  EXPECT_EQ(all.data[2].embedding, CoreEmbeddingVariant{Base64Embedding{"4"}});
  EXPECT_EQ(all.individual_request_times, (std::vector<double>{0.5, 0.25, 0.75}));
  EXPECT_EQ(all.response_headers, (std::vector<HeaderMap>{{{"a", "1"}}, {{"b", "2"}}, {}}));

  std::vector<CoreOpenAIEmbeddingsResponse> maxed;
  // These are the two ends of the overflow: the largest possible sum, and one that passes the
  // limit by exactly 1 and would wrap to 0.
  maxed.push_back(embeddings_part("m", 4294967295u, 4294967295u, {}));
  maxed.push_back(embeddings_part("m", 4294967295u, 1, {}));
  CoreOpenAIEmbeddingsResponse capped = combine(std::move(maxed), 0);
  EXPECT_EQ(capped.usage.prompt_tokens, 4294967295u);
  EXPECT_EQ(capped.usage.total_tokens, 4294967295u);
}

// The parts are joined end to end, sorted neither by score nor by index. The result of 0.9 stays
// fourth, after the whole first part and the 0.1 that came before it.
TEST(CombineRerankAndClassify, ConcatenateInListOrder) {
  std::vector<RerankAnswer> rerank_parts{
      {{0, 0.5, "a"}, {1, 0.25, std::nullopt}},
      {{4, 0.1, std::nullopt}, {2, 0.9, "c"}, {3, 0.0, "d"}},
  };
  RerankAnswer results = combine(std::move(rerank_parts), 5);
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::size_t> indices;
  for (const auto& r : results) indices.push_back(r.index);
  EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 4, 2, 3}));
  EXPECT_EQ(results[3].text, "c");
  EXPECT_EQ(results[1].score, 0.25);

  // The inner braces are easy to misread: the first part holds two entries, the second of them
  // without labels, and the second part holds none. An empty entry takes a place in the result and
  // an empty part does not, which makes three entries in all.
  std::vector<ClassifyAnswer> classify_parts{
      {{{"pos", 0.9}}, {}},
      {},
      {{{"neg", 0.1}, {"pos", 0.2}}},
  };
  ClassifyAnswer entries = combine(std::move(classify_parts), 3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at(0).label, "pos");
  EXPECT_TRUE(entries[1].empty());
  ASSERT_EQ(entries[2].size(), 2u);
  EXPECT_EQ(entries[2][1].label, "pos");

  EXPECT_TRUE(combine(std::vector<RerankAnswer>{}, 0).empty());
}

// Timings and headers may be left out, and then read -1.0 and empty. A total time of 0.0 that is
// passed in must stay 0.0, since -1.0 is the value that means none was given.
TEST(AssembledResponses, MakeFillsTheFixedFields) {
  CoreRerankResponse bare = CoreRerankResponse::make({{3, 1.0, "t"}});
  EXPECT_EQ(bare.object, "list");
  ASSERT_EQ(bare.data.size(), 1u);
  EXPECT_EQ(bare.data[0].index, 3u);
  EXPECT_EQ(bare.total_time, -1.0);
  EXPECT_TRUE(bare.individual_request_times.empty());
  EXPECT_TRUE(bare.response_headers.empty());

  CoreRerankResponse timed = CoreRerankResponse::make({}, 2.5, std::vector<double>{1.0, 1.5});
  EXPECT_EQ(timed.total_time, 2.5);
  EXPECT_EQ(timed.individual_request_times, (std::vector<double>{1.0, 1.5}));
  EXPECT_TRUE(timed.response_headers.empty());

  CoreClassificationResponse classified = CoreClassificationResponse::make({{{"a", 1.0}}}, 0.0);
  EXPECT_EQ(classified.object, "list");
  EXPECT_EQ(classified.data.at(0).at(0).label, "a");
  EXPECT_EQ(classified.total_time, 0.0);
  EXPECT_TRUE(classified.individual_request_times.empty());
  EXPECT_TRUE(classified.response_headers.empty());
}

}  // namespace
}  // namespace zorvane
