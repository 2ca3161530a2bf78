#include "http/json_numbers.hpp"  // first: proves the header is self-contained

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace zorvane::json_numbers;

// The DOM reader's float: the correctly rounded double (glibc's strtod is), rounded to float.
float dom_float(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

// Each reading of `text` ended by a comma, with digits after it that must not be read.
struct Readings {
  std::optional<float> in_one_load;
  std::optional<float> in_words;
};

Readings read(const std::string& text) {
  std::string bytes = text + ",9999999999999999999999999999999";
  const char* comma = bytes.data() + text.size();
  Readings r;
  float value = 0;
  if (read_unit_fraction(bytes.data(), comma, value)) r.in_one_load = value;
  if (read_unit_fraction_in_words(bytes.data(), comma, value)) r.in_words = value;
  return r;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(UnitFraction, ReadsItsShapesAsTheDomReaderAndLeavesTheRest) {
  struct Case {
    const char* text;
    bool one_load;  // read by read_unit_fraction (SSE2: 1 to 15 digits)
    bool words;     // read by read_unit_fraction_in_words (8 to 15 digits)
  };
  const Case cases[] = {
      {"0.12345678", true, true},
      {"-0.012345678", true, true},
      {"-0.00012345678901", true, true},
      {"0.000000000000001", true, true},
      {"0.999999999999999", true, true},
      {"-0.00000000", true, true},
      {"0.5", true, false},
      {"-0.1234567", true, false},
      {"0.1234567890123456", false, false},
      {"0.1234567e5", false, false},
      {"0.12345678E-1", false, false},
      {"1.2345678", false, false},
      {"00.12345678", false, false},
      {"--0.12345678", false, false},
      {"0.1234 5678", false, false},
      {"0.12345678]", false, false},
      {"0.", false, false},
      {"0", false, false},
      {"-", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Readings r = read(c.text);
#if defined(__SSE2__)
    ASSERT_EQ(r.in_one_load.has_value(), c.one_load);
#endif
    ASSERT_EQ(r.in_words.has_value(), c.words);
    for (const std::optional<float>& value : {r.in_one_load, r.in_words}) {
      if (value) EXPECT_TRUE(same_bits(*value, dom_float(c.text))) << *value;
    }
  }
}

// Random values almost never come within a few units in the last place of a float's rounding
// midpoint, where a reading only close to the correctly rounded double gives the other float:
// numbers printed as near such midpoints as their digits allow, and servers' 8 digits.
TEST(UnitFraction, GivesTheDomReadersFloatNearRoundingMidpointsAndOnServersValues) {
  std::mt19937_64 rng{5};
  std::uniform_real_distribution<float> unit{1e-6f, 1.0f};
  std::normal_distribution<double> server{0.0, 0.03125};
  char text[64];
  int disagreements = 0;
  for (int i = 0; i < 300000 && disagreements < 5; ++i) {
    const float f = unit(rng);
    const double midpoint =
        (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 2.0f))) / 2;
    if (i % 4 == 3) {
      std::snprintf(text, sizeof text, "%.8g", server(rng));
    } else {
      std::snprintf(text, sizeof text, "%.*f", 8 + i % 8, i % 2 ? -midpoint : midpoint);
    }
    const Readings r = read(text);
    for (const std::optional<float>& value : {r.in_one_load, r.in_words}) {
      if (value && !same_bits(*value, dom_float(text))) {
        ADD_FAILURE() << text << " read as " << *value << ", the DOM reader's " << dom_float(text);
        ++disagreements;
      }
    }
  }
}

}  // namespace
