// Settings validation (exact messages, rule order per entry point), duration conversion, and
// the batching rules with their boundary cases.
#include "zorvane/split_policy.hpp"  // first: proves the header is self-contained

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

using std::chrono::nanoseconds;

// NaN fails every ordered comparison, so a range check written as "reject if below or above" would
// let it through. The tables use it to pin that it is rejected.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The range messages begin with the unit "s" because each case puts the formatted number directly
// in front, as in "Timeout 0.999" + kTimeoutRange.
const std::string kTimeoutRange = "s is outside the allowed range [1.000s, 3600.000s].";
const std::string kHedgeRange = "s is outside the allowed range [0.200s, 3600.000s].";
const std::string kChars = "max_chars_per_request must be between 50 and 256000 characters.";
// The cases compare whole strings, so punctuation counts too: this message and kBatch end without
// a full stop, while the others have one.
const std::string kConcurrency =
    "max_concurrent_requests must be greater than 0 and less than or equal to 1024";
const std::string kBatch = "batch_size must be greater than 0 and less than or equal to 1024";
const std::string kNice =
    "max_concurrent_requests must be less than 512 when batch_size is less than 16. Please be "
    "nice to the server side.";

// Both arguments are text already formatted to three decimals, so the expected rounding stays
// visible in the case. margin("0.800", "1.000") covers a 0.8 s hedge under a 1 s timeout, where
// the limit is 1.0 - 0.2 = 0.8 and equality is rejected.
std::string margin(const std::string& hedge, const std::string& timeout) {
  return "Hedge delay " + hedge + "s must be less than timeout minus minimum hedge delay (" +
         timeout + "s -0.200s).";
}

// The defaults form an accepted configuration, so a case names only the fields it is about.
// Designated initializers must follow the declaration order, which fixes the order of the members.
// The default timeout is the largest allowed one, so a hedge case that leaves it out is measured
// against 3600 - 0.2 = 3599.8 s.
struct Settings {
  std::size_t concurrency = 32;
  std::size_t batch = 128;
  std::optional<double> hedge;
  std::optional<std::size_t> chars;
  double timeout = 3600.0;
};

// "" when accepted, otherwise the InvalidParameter message.
std::string make_outcome(const Settings& s) {
  // The URL is a constant because no case varies it. The error kind is checked here with EXPECT
  // rather than ASSERT, so a wrong kind is reported and the message is still returned for
  // comparison.
  auto config = RequestProcessingConfig::make(s.concurrency, s.batch, "http://h", s.hedge, s.chars,
                                              s.timeout);
  if (config) return "";
  EXPECT_EQ(config.error().kind(), ErrorKind::InvalidParameter);
  return config.error().message();
}

// Counterpart of make_outcome for the narrower entry point. It never sees the hedge delay or the
// character budget, so a case that sets those tells nothing here.
std::string request_parameters_outcome(const Settings& s) {
  auto checked = validate_request_parameters(s.concurrency, s.batch, s.timeout);
  if (checked) return "";
  EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidParameter);
  return checked.error().message();
}

// The rows up to "1024 with batch 1" break at most one rule each. The rows after it break several
// at once and pin which is reported first: timeout, hedge delay, character budget, concurrency,
// batch size, then the combination of the last two.
TEST(RequestProcessingConfig, AppliesEachRuleWithItsExactMessage) {
  struct Case {
    const char* why;
    Settings settings;
    std::string message;  // empty: accepted
  };
  // Boundaries come in pairs around each limit. With a 30 s timeout the hedge must stay below
  // 29.8, so 29.9 fails the margin although it is inside its own range. A hedge of 3600.0 likewise
  // passes the range and fails the margin. For the combination rule, batch 15 accepts 512 and
  // rejects 513, while batch 16 lifts the restriction and accepts 1024.
  const Case cases[] = {
      {"defaults", {}, ""},
      {"smallest timeout", {.timeout = 1.0}, ""},
      {"largest timeout", {.timeout = 3600.0}, ""},
      {"timeout just below", {.timeout = 0.999}, "Timeout 0.999" + kTimeoutRange},
      {"timeout just above", {.timeout = 3600.001}, "Timeout 3600.001" + kTimeoutRange},
      {"0.5 prints three decimals", {.timeout = 0.5}, "Timeout 0.500" + kTimeoutRange},
      {"NaN timeout prints NaN", {.timeout = kNaN}, "Timeout NaN" + kTimeoutRange},
      {"negative NaN also prints NaN", {.timeout = -kNaN}, "Timeout NaN" + kTimeoutRange},
      {"infinite timeout", {.timeout = kInf}, "Timeout inf" + kTimeoutRange},
      {"negative infinite timeout", {.timeout = -kInf}, "Timeout -inf" + kTimeoutRange},
      {"huge timeout prints in full",
       {.timeout = 1e20},
       "Timeout 100000000000000000000.000" + kTimeoutRange},

      {"smallest hedge delay", {.hedge = 0.2, .timeout = 1.0}, ""},
      {"hedge just inside the margin", {.hedge = 0.7999, .timeout = 1.0}, ""},
      {"hedge equal to the margin", {.hedge = 0.8, .timeout = 1.0}, margin("0.800", "1.000")},
      {"hedge below the minimum",
       {.hedge = 0.19, .timeout = 1.0},
       "Hedge delay 0.190" + kHedgeRange},
      {"NaN hedge", {.hedge = kNaN, .timeout = 30.0}, "Hedge delay NaN" + kHedgeRange},
      {"hedge above the maximum", {.hedge = 3600.5}, "Hedge delay 3600.500" + kHedgeRange},
      {"hedge at the maximum fails the margin", {.hedge = 3600.0}, margin("3600.000", "3600.000")},
      {"hedge just below 3599.8", {.hedge = 3599.7999}, ""},
      {"30 s timeout margin", {.hedge = 29.9, .timeout = 30.0}, margin("29.900", "30.000")},
      {"absent hedge skips rule 2 at the smallest timeout", {.timeout = 1.0}, ""},

      {"smallest budget", {.chars = 50}, ""},
      {"largest budget", {.chars = 256000}, ""},
      {"budget too small", {.chars = 49}, kChars},
      {"budget too large", {.chars = 256001}, kChars},
      {"zero budget", {.chars = 0}, kChars},

      {"no concurrency", {.concurrency = 0}, kConcurrency},
      {"too much concurrency", {.concurrency = 1025}, kConcurrency},
      {"largest concurrency", {.concurrency = 1024}, ""},
      {"no batch", {.batch = 0}, kBatch},
      {"too large a batch", {.batch = 1025}, kBatch},
      {"largest batch", {.batch = 1024}, ""},
      {"smallest batch and concurrency", {.concurrency = 1, .batch = 1}, ""},
      {"512 passes with small batches", {.concurrency = 512, .batch = 15}, ""},
      {"513 with small batches", {.concurrency = 513, .batch = 15}, kNice},
      {"1024 with batch 16", {.concurrency = 1024, .batch = 16}, ""},
      {"1024 with batch 1", {.concurrency = 1024, .batch = 1}, kNice},

      {"timeout before everything",
       {.concurrency = 0, .batch = 0, .hedge = kNaN, .chars = 1, .timeout = 0.5},
       "Timeout 0.500" + kTimeoutRange},
      {"hedge before budget and concurrency",
       {.concurrency = 0, .hedge = 0.1, .chars = 1},
       "Hedge delay 0.100" + kHedgeRange},
      {"budget before concurrency", {.concurrency = 0, .chars = 1}, kChars},
      {"concurrency before batch", {.concurrency = 0, .batch = 0}, kConcurrency},
      {"batch before the combination", {.concurrency = 600, .batch = 0}, kBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(make_outcome(c.settings), c.message);
  }
}

// The values are all different and none is a default, so two swapped arguments or a fallback to a
// default would show. This matters most for the two leading sizes, which have the same type and
// could be exchanged without a compile error.
TEST(RequestProcessingConfig, StoresEveryValueUnchanged) {
  auto config = RequestProcessingConfig::make(7, 9, "https://example.test/base/", 0.25,
                                              std::size_t{123}, 2.5);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->max_concurrent_requests(), 7u);
  EXPECT_EQ(config->batch_size(), 9u);
  EXPECT_EQ(config->base_url(), "https://example.test/base/");
  // Exact comparison of doubles works because 0.25 and 2.5 have exact binary forms. An empty
  // optional never equals a value, so this also proves the delay is present.
  EXPECT_EQ(config->hedge_delay(), 0.25);
  EXPECT_EQ(config->max_chars_per_request(), std::size_t{123});
  EXPECT_EQ(config->timeout_s(), 2.5);
  EXPECT_EQ(config->timeout_duration(), nanoseconds{2'500'000'000});

  // Absent options must stay absent instead of being filled with a default, because
  // create_batches_with_config picks its strategy by whether a budget is set.
  auto bare = RequestProcessingConfig::make(1, 1, "", std::nullopt, std::nullopt, 1.0);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->hedge_delay());
  EXPECT_FALSE(bare->max_chars_per_request());
}

// The two entry points share their rules but not the order. With batch 0 and timeout 0.5, make
// reports the timeout while validate_request_parameters reports the batch size. Each row therefore
// carries one expected message per entry point.
TEST(ValidateRequestParameters, ChecksConcurrencyBeforeTimeout) {
  struct Case {
    const char* why;
    Settings settings;
    std::string from_make;
    std::string from_validate;
  };
  const Case cases[] = {
      {"bad timeout and batch",
       {.batch = 0, .timeout = 0.5},
       "Timeout 0.500" + kTimeoutRange,
       kBatch},
      {"bad timeout and combination",
       {.concurrency = 513, .batch = 15, .timeout = kNaN},
       "Timeout NaN" + kTimeoutRange,
       kNice},
      {"only the timeout",
       {.timeout = 4000.0},
       "Timeout 4000.000" + kTimeoutRange,
       "Timeout 4000.000" + kTimeoutRange},
      {"batch POST's fixed batch allows 1024", {.concurrency = 1024, .batch = 128}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(make_outcome(c.settings), c.from_make);
    EXPECT_EQ(request_parameters_outcome(c.settings), c.from_validate);
  }

  // On success the result is a pair: the concurrency unchanged, then the timeout already
  // converted, here 1.5 s to 1'500'000'000 ns.
  auto checked = validate_request_parameters(1024, 128, 1.5);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->first, 1024u);
  EXPECT_EQ(checked->second, nanoseconds{1'500'000'000});
}

// Each part can be called alone: one takes no timeout and the other no sizes. The concurrency part
// hands back the concurrency, not the batch size, which is why 40 and 2 differ.
TEST(ValidateRequestParameters, PartsApplyOnlyTheirOwnRules) {
  auto concurrency = validate_concurrency_parameters(513, 15);
  ASSERT_FALSE(concurrency);
  EXPECT_EQ(concurrency.error().message(), kNice);
  auto passed = validate_concurrency_parameters(40, 2);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 40u);

  auto timeout = validate_and_get_timeout_duration(0.999);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().kind(), ErrorKind::InvalidParameter);
  EXPECT_EQ(timeout.error().message(), "Timeout 0.999" + kTimeoutRange);
  // The upper limit is inclusive. The comparison with hours{1} is exact, since chrono converts
  // both sides to a common unit.
  auto longest = validate_and_get_timeout_duration(3600.0);
  ASSERT_TRUE(longest);
  EXPECT_EQ(*longest, std::chrono::hours{1});
}

TEST(Durations, SecondsRoundToTheNearestNanosecond) {
  struct Case {
    double seconds;
    std::int64_t nanos;
  };
  // 0.4e-9 giving 0 and 0.6e-9 giving 1 rule out both plain truncation and rounding up. The last
  // row adds 2^-30 s, about 0.93 ns, to a whole second, so the fraction must survive next to a
  // larger part.
  const Case cases[] = {
      {0.0, 0},
      {1.0, 1'000'000'000},
      {3600.0, 3'600'000'000'000},
      {0.1, 100'000'000},  // 0.1 is a hair above 1e-1: still 100 ms, not one nanosecond off
      {1.1, 1'100'000'000},
      {0.2, 200'000'000},
      {3599.8, 3'599'800'000'000},
      {1e-9, 1},
      {0.4e-9, 0},
      {0.6e-9, 1},
      {1.0 + std::ldexp(1.0, -30), 1'000'000'001},  // 1 s + 0.93 ns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(seconds_to_duration(c.seconds).count(), c.nanos);
  }
}

// Ties need inputs that are exact halves in binary, which decimal literals such as 0.5e-9 are not.
// Dividing by 1024 is exact in a double, so the tie really reaches the conversion.
TEST(Durations, ExactHalvesRoundToEven) {
  // 1e9 = 2^9 * 1953125, so (2j + 1) / 1024 s is exactly (2j + 1) * 1953125 / 2 ns: a half.
  for (std::int64_t odd : {1, 3, 5, 7, 1001, 2047}) {
    // The product of two odd numbers is odd, so integer division drops exactly one half. For 1 it
    // gives 976562 (from 976562.5), for 3 it gives 2929687 (from 2929687.5).
    std::int64_t below = (odd * 1953125) / 2;
    // Picks the even neighbour: 976562 stays, 2929687 becomes 2929688. The list of odd values
    // covers both directions.
    std::int64_t even = below % 2 == 0 ? below : below + 1;
    SCOPED_TRACE(odd);
    EXPECT_EQ(seconds_to_duration(static_cast<double>(odd) / 1024.0).count(), even);
    // 3599 s is an even number of nanoseconds, so the same neighbour must win. The sum is still
    // exact in a double, so the tie survives near the top of the timeout range.
    EXPECT_EQ(seconds_to_duration(3599.0 + static_cast<double>(odd) / 1024.0).count(),
              3'599'000'000'000 + even);
  }
}

// The expected values are spelled as whole seconds plus nanos / 1e9 because the comparison is
// exact: dividing the full count in one step may round differently in the last bit.
// 123'456'789'012 ns splits into 123 s and 456'789'012 ns.
TEST(Durations, BackToSecondsAsWholeSecondsPlusNanos) {
  EXPECT_EQ(duration_to_seconds(nanoseconds{0}), 0.0);
  EXPECT_EQ(duration_to_seconds(nanoseconds{1'500'000'000}), 1.5);
  EXPECT_EQ(duration_to_seconds(nanoseconds{3'599'800'000'000}), 3599.0 + 800'000'000 / 1e9);
  EXPECT_EQ(duration_to_seconds(nanoseconds{123'456'789'012}), 123.0 + 456'789'012 / 1e9);
  EXPECT_EQ(duration_to_seconds(nanoseconds{1}), 1e-9);
}

// Every text gets its own letter, so texts of equal length remain distinguishable and flatten can
// expose a swap. {30, 30} gives 30 times 'a' and 30 times 'b'. More than 26 lengths would run past
// 'z'.
std::vector<std::string> texts_of_lengths(std::initializer_list<std::size_t> lengths) {
  std::vector<std::string> texts;
  char fill = 'a';
  for (std::size_t length : lengths) texts.emplace_back(length, fill++);
  return texts;
}

// Needed for characters of several bytes, since the std::string fill constructor repeats a single
// char. repeat("é", 50) is 100 bytes but 50 characters.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Shows where the cuts fall but not which texts landed where, so the tests pair it with flatten.
std::vector<std::size_t> batch_sizes(const std::vector<Batch>& batches) {
  std::vector<std::size_t> sizes;
  for (const Batch& batch : batches) sizes.push_back(batch.size());
  return sizes;
}

// Undoes the batching. Equality with the input proves that nothing was lost, duplicated, altered
// or reordered, whatever the batch sizes are.
std::vector<std::string> flatten(const std::vector<Batch>& batches) {
  std::vector<std::string> texts;
  for (const Batch& batch : batches) texts.insert(texts.end(), batch.begin(), batch.end());
  return texts;
}

TEST(CountChars, CountsUnicodeScalarValues) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("é"), 1u);                  // 2 bytes
  EXPECT_EQ(count_chars("日本"), 2u);               // 3 bytes each
  // The '!' also ends the last hex escape: a hex digit in its place would be read as part of that
  // escape.
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80!"), 2u);  // U+1F600 is 2 UTF-16 units, 1 char
  // The explicit length keeps the embedded NUL, where construction from the bare literal would
  // stop after "a".
  EXPECT_EQ(count_chars(std::string("a\0b", 3)), 3u);
}

TEST(Split, ClosesABatchOnlyWhenTheNextTextWouldOverflowIt) {
  struct Case {
    const char* why;
    std::vector<std::string> texts;
    // The first number is the character budget, the second the largest number of texts per batch.
    SplitPolicy policy;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::string> empties_then_fifty = {"", "", std::string(50, 'x')};
  // A batch closes when its total plus the next text exceeds the budget, and a text over the
  // budget still gets a batch of its own. For {40, 20, 30, 20} with 50: 40 + 20 is too much, so 40
  // closes alone; 20 + 30 is exactly 50 and fits; the last 20 starts a third batch. A batch of
  // empty texts has total 0 but still counts as occupied, so 51 characters after one leave it
  // behind as a batch.
  const Case cases[] = {
      {"no texts", {}, {50, 128}, {}},
      {"60 chars > 50 splits", texts_of_lengths({30, 30}), {50, 128}, {1, 1}},
      {"exactly 50 fits", texts_of_lengths({25, 25}), {50, 128}, {2}},
      {"a long text stands alone", texts_of_lengths({10, 60, 10}), {50, 128}, {1, 1, 1}},
      {"two long texts", texts_of_lengths({60, 60}), {50, 128}, {1, 1}},
      {"a long text first", texts_of_lengths({60, 10, 10}), {50, 128}, {1, 2}},
      {"a long text last", texts_of_lengths({10, 10, 60}), {50, 128}, {2, 1}},
      {"count limit under a large budget", texts_of_lengths({5, 5, 5}), {1000, 2}, {2, 1}},
      {"count limit of one", texts_of_lengths({1, 1, 1}), {1000, 1}, {1, 1, 1}},
      {"50 chars join a batch of empty texts", empties_then_fifty, {50, 128}, {3}},
      {"51 chars after empties stand alone", {"", std::string(51, 'x')}, {50, 128}, {1, 1}},
      {"'é' counts once, not twice", {repeat("é", 50)}, {50, 128}, {1}},
      {"'é' texts share a batch by chars", {repeat("é", 25), repeat("é", 25)}, {50, 128}, {2}},
      {"bytes would split, chars do not", {repeat("é", 20), std::string(30, 'a')}, {50, 128}, {2}},
      {"running total resets after a close",
       texts_of_lengths({40, 20, 30, 20}),
       {50, 128},
       {1, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto batches = split(c.texts, c.policy);
    EXPECT_EQ(batch_sizes(batches), c.sizes);
    EXPECT_EQ(flatten(batches), c.texts);  // every text once, unchanged, in order
  }
}

TEST(Split, KeepsEveryBatchWithinBothLimits) {
  std::vector<std::string> texts;
  // Lengths run through 0 to 89 in a scattered order, empty texts included. They start 0, 37, 74,
  // so the first batch closes at 37 characters, because adding 74 would make 111.
  for (std::size_t i = 0; i < 500; ++i) texts.push_back(std::string((i * 37) % 90, 'a' + i % 26));
  const SplitPolicy policy{100, 7};
  auto batches = split(texts, policy);
  EXPECT_EQ(flatten(batches), texts);
  for (const Batch& batch : batches) {
    ASSERT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), policy.batch_size);
    std::size_t chars = 0;
    for (const std::string& text : batch) chars += count_chars(text);
    // The budget binds only batches of two or more texts, because a single text is never cut and
    // may exceed it alone.
    if (batch.size() > 1) EXPECT_LE(chars, policy.max_chars_per_request);
  }
}

TEST(CreateBatchesWithConfig, CutsByCountUnlessABudgetIsSet) {
  // The result is dereferenced at once, so rows must pass settings that make accepts. The budget
  // of 50 used below is the smallest allowed.
  auto config = [](std::size_t batch, std::optional<std::size_t> chars) {
    return *RequestProcessingConfig::make(32, batch, "http://h", std::nullopt, chars, 60.0);
  };
  std::vector<std::string> many(128, "text");
  struct Case {
    const char* why;
    std::vector<std::string> texts;
    RequestProcessingConfig config;
    std::vector<std::size_t> sizes;
  };
  // Without a budget only the number of texts matters: three texts of 60 stay together under a
  // batch size of 128. With a budget of 50, {30, 30, 10} splits after the first text, since 60 is
  // too much and 30 + 10 = 40 fits. The 128 by 128 row checks that an exactly full batch leaves no
  // empty one behind.
  const Case cases[] = {
      {"five by two", texts_of_lengths({1, 2, 3, 4, 5}), config(2, {}), {2, 2, 1}},
      {"128 by 128", many, config(128, {}), {128}},
      {"three by two", texts_of_lengths({1, 1, 1}), config(2, {}), {2, 1}},
      {"count path ignores lengths", texts_of_lengths({60, 60, 60}), config(128, {}), {3}},
      {"no texts by count", {}, config(2, {}), {}},
      {"no texts by chars", {}, config(2, 50), {}},
      {"budget set", texts_of_lengths({30, 30, 10}), config(128, 50), {1, 2}},
      {"budget and count", texts_of_lengths({5, 5, 5}), config(2, 1000), {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto batches = create_batches_with_config(c.texts, c.config);
    EXPECT_EQ(batch_sizes(batches), c.sizes);
    EXPECT_EQ(flatten(batches), c.texts);
  }
}

}  // namespace
}  // namespace zorvane
