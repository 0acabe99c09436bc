/*
 * Checks the text helpers against tables of expected results: both float forms, the float and
 * integer readers, and the quoted debug form of texts. Each table test runs every row under a
 * trace, so a failing row names itself. The round-trip test draws random bit patterns and requires
 * both float forms to read back to the very same bits, which ties the formatters to the float
 * reader. The tests share only the two special values below.
 */
#include "kavelin_core/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kavelin_core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// plain is null for values whose plain text is too long to write in the table; those rows compare
// only the debug form, and the plain form is checked by its shape after the loop.
struct FormatCase {
  double value;
  const char* plain;
  const char* debug;
};

TEST(TextTest, FloatFormsTable) {
  const FormatCase cases[] = {
      {1.0, "1", "1.0"},
      {-1.0, "-1", "-1.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {0.5, "0.5", "0.5"},
      {2.0, "2", "2.0"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {1e-5, "0.00001", "1e-5"},
      {1e-4, "0.0001", "0.0001"},
      {-1e-7, "-0.0000001", "-1e-7"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {2.5e20, "250000000000000000000", "2.5e20"},
      {1e21, "1000000000000000000000", "1e21"},
      {123456.789, "123456.789", "123456.789"},
      {5e-324, nullptr, "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {kNaN, "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.plain) {
      EXPECT_EQ(format_f64_plain(c.value), c.plain);
    }
    EXPECT_EQ(format_f64_debug(c.value), c.debug);
  }
  // No exponent ever in the plain form, also at the extremes.
  const std::string tiny = format_f64_plain(5e-324);
  // 5e-324 in plain form is "0." and 323 zeros before the single digit 5, which gives a length of
  // 2 + 323 + 1 = 326.
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(tiny.back(), '5');
  // The largest finite double is an integer of 309 digits, written out in full with no fraction.
  EXPECT_EQ(format_f64_plain(1.7976931348623157e308).size(), 309u);
}

TEST(TextTest, BothFormsRoundTrip) {
  // The fixed seed makes every run draw the same 20000 bit patterns.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = gen();
    const double value = std::bit_cast<double>(bits);
    // Non-finite values are skipped: every NaN pattern prints as "NaN", so a bit-exact comparison
    // could not hold for them.
    if (!std::isfinite(value)) continue;
    for (const std::string& text : {format_f64_plain(value), format_f64_debug(value)}) {
      auto back = parse_f64(text);
      ASSERT_TRUE(back.has_value()) << text;
      // The bits are compared, not the values, so the sign of zero and the exact last digit both
      // count.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), bits) << text;
    }
  }
}

struct ParseCase {
  const char* text;
  double expected;  // NaN means: expect NaN
};

TEST(TextTest, ParseFloatAccepts) {
  const ParseCase cases[] = {
      {"0", 0.0},         {"1", 1.0},          {"+7", 7.0},         {"-2.5", -2.5},
      {"1.", 1.0},        {".5", 0.5},         {"-.5", -0.5},       {"1e3", 1000.0},
      {"1E+3", 1000.0},   {"2.5e-3", 0.0025},  {"00012", 12.0},     {"inf", kInf},
      {"-Infinity", -kInf}, {"+INF", kInf},    {"nan", kNaN},       {"NaN", kNaN},
      {"-nAn", kNaN},     {"1e400", kInf},     {"-1e400", -kInf},   {"1e-400", 0.0},
      {"5e-324", 5e-324}, {"1e-310", 1e-310},  {"0e999999999999", 0.0},
      {"0.000000000000000000000000000001e330", 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_f64(c.text);
    ASSERT_TRUE(value.has_value());
    // NaN never compares equal to itself, so those rows are checked with isnan instead.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(*value));
    } else {
      EXPECT_EQ(*value, c.expected);
    }
  }
  // A long integral mantissa that overflows is infinity, not zero.
  EXPECT_EQ(parse_f64(std::string(400, '9')).value(), kInf);
  // 400 zeros and then a 1 after the point is 1e-401, below the smallest subnormal, so it reads as
  // zero.
  EXPECT_EQ(parse_f64("0." + std::string(400, '0') + "1").value(), 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a negative zero is checked on its own.
  EXPECT_TRUE(std::signbit(parse_f64("-0").value()));
  EXPECT_TRUE(std::signbit(parse_f64("-1e-400").value()));
}

TEST(TextTest, ParseFloatRefuses) {
  // Only the empty text gets its own message; every other refusal below shares one text.
  EXPECT_EQ(parse_f64("").error(), "cannot parse float from empty string");
  // These rows cover lone signs and points, partial exponents, blanks at either end, hex,
  // suffixes, NaN payloads and doubled signs.
  for (const char* text : {"abc", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10",
                           "inff", "in", "nan(1)", "1,5", "+-1", "--1", "1e5.0", "++1", "1f"}) {
    SCOPED_TRACE(text);
    auto value = parse_f64(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "invalid float literal");
  }
}

TEST(TextTest, ParseInt) {
  EXPECT_EQ(parse_i64("0"), 0);
  EXPECT_EQ(parse_i64("+7"), 7);
  EXPECT_EQ(parse_i64("-5"), -5);
  EXPECT_EQ(parse_i64("007"), 7);
  // The exact limits are accepted; one past either limit is refused below.
  EXPECT_EQ(parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* text : {"", "+", "-", "9223372036854775808", "-9223372036854775809",
                           "99999999999999999999", "1.0", " 1", "1 ", "+-1", "0x1", "1e3"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_i64(text), std::nullopt);
  }
}

TEST(TextTest, DebugQuote) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a"), "\"a\"");
  EXPECT_EQ(debug_quote("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(debug_quote("a\tb\nc\rd"), "\"a\\tb\\nc\\rd\"");
  EXPECT_EQ(debug_quote(std::string_view("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_quote("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_quote("it's"), "\"it's\"");
  EXPECT_EQ(debug_quote("\xc3\xa9\xe2\x82\xac"), "\"\xc3\xa9\xe2\x82\xac\"");  // kept as they are
  // The literal is split so that the hex escape stops after ff; written as one literal, "\xffa"
  // would form a single escape.
  EXPECT_EQ(debug_quote("\xff" "a\xc3"), "\"\\xffa\\xc3\"");  // invalid UTF-8 bytes
  // These bytes encode a UTF-16 surrogate, which UTF-8 does not allow, so each byte is escaped
  // separately.
  EXPECT_EQ(debug_quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate
}

TEST(TextTest, DebugQuoteEscapesCharactersThatDoNotPrint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\u200bb", "\"a\\u{200b}b\""},         // zero-width space
      {"\u2028", "\"\\u{2028}\""},              // line separator
      {"\ufeffx", "\"\\u{feff}x\""},            // byte order mark
      {"\u00a0", "\"\\u{a0}\""},                // no-break space
      {"\ue000", "\"\\u{e000}\""},              // private use
      {"\U0010fffd", "\"\\u{10fffd}\""},        // private use, last plane
      {"\U0001fffe", "\"\\u{1fffe}\""},         // noncharacter
      {"\U000e0041", "\"\\u{e0041}\""},         // tag character
      {"a b\u00e9\u4e2d\U0001f600", "\"a b\u00e9\u4e2d\U0001f600\""},  // printable, kept
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(debug_quote(text), quoted);
  }
}

}  // namespace
}  // namespace kavelin_core
