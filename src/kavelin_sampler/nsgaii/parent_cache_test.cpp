/*
 * Checks the parent-cache text forms against fixed strings: compact array output and attribute
 * names, arrays accepted with JSON whitespace, the exact message and position for each refused
 * input, a write-then-read round trip, and the accept/refuse table of parse_generation.
 */
#include "kavelin_sampler/nsgaii/parent_cache.hpp"

#include <gtest/gtest.h>

namespace kavelin_sampler::nsgaii {
namespace {

using Ids = std::vector<std::uint32_t>;

TEST(ParentCacheText, WritesCompactArrays) {
  EXPECT_EQ(format_u32_array(Ids{}), "[]");
  EXPECT_EQ(format_u32_array(Ids{12, 7, 30}), "[12,7,30]");
  EXPECT_EQ(format_u32_array(Ids{0, 4294967295u}), "[0,4294967295]");
  EXPECT_EQ(parent_cache_attr_name(3), "NSGAIISampler:parent:3");
  EXPECT_EQ(parent_cache_attr_name(4294967295u), "NSGAIISampler:parent:4294967295");
  EXPECT_EQ(format_generation(0), "0");
  EXPECT_EQ(format_generation(7), "7");
}

// Accepted input is checked against its expected ids. A refusal ends the test at the ASSERT,
// printing the input and the error text, before *got is read.
TEST(ParentCacheText, ReadsArraysWithJsonWhitespace) {
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[12,7,30]", {12, 7, 30}},
      {" \t\r\n[ 12 ,\n7\t, 30 ]\n", {12, 7, 30}},
      {"[0]", {0}},
      {"[4294967295]", {4294967295u}},
  };
  for (const auto& c : cases) {
    auto got = parse_u32_array(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.ids) << c.text;
  }
}

// Columns count from 1 at the cursor where reading stopped. For "[1,2" that is column 5, one past
// the last character.
TEST(ParentCacheText, RefusesEverythingElseWithAPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of input, expected '[' at line 1 column 1"},
      {"1,2", "expected '[' at line 1 column 1"},
      {"{\"a\":1}", "expected '[' at line 1 column 1"},
      {"[1,2", "unexpected end of input inside the array at line 1 column 5"},
      {"[", "unexpected end of input inside the array at line 1 column 2"},
      {"[1,", "unexpected end of input inside the array at line 1 column 4"},
      {"[-1]", "negative number where an unsigned integer was expected at line 1 column 2"},
      {"[1.5]",
       "fractional or exponent number where an unsigned integer was expected at line 1 column 3"},
      {"[1e3]",
       "fractional or exponent number where an unsigned integer was expected at line 1 column 3"},
      {"[4294967296]", "number out of the unsigned 32-bit range at line 1 column 2"},
      {"[\n 99999999999999999999999]",
       "number out of the unsigned 32-bit range at line 2 column 2"},
      {"[01]", "leading zero in a number at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {"[\"1\"]", "expected an unsigned integer at line 1 column 2"},
      {"[null]", "expected an unsigned integer at line 1 column 2"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[+1]", "expected an unsigned integer at line 1 column 2"},
  };
  // ASSERT_FALSE ends the test at the first input that is wrongly accepted, before error() would
  // be read on a value.
  for (const auto& c : cases) {
    auto got = parse_u32_array(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

// The list holds 0 and 4294967295 out of order, so the round trip covers both ends of the range
// and shows that order is kept.
TEST(ParentCacheText, RoundTrips) {
  const Ids ids = {5, 0, 4294967295u, 17};
  EXPECT_EQ(parse_u32_array(format_u32_array(ids)).value(), ids);
}

TEST(GenerationText, FollowsTheReadRule) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // Leading zeros and a single '+' are accepted here, unlike inside arrays. Whitespace, '-',
  // fractions and exponents are refused.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+1", 1},
      {"01", 1},
      {"05", 5},
      {"4294967295", 4294967295u},
      {"000000000000000000042", 42},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1e2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_generation(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace kavelin_sampler::nsgaii
