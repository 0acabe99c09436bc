/*
 * Checks the journal value encoders against exact JSON text and the readers against exact values
 * and error messages. The float tests send values through value_to_json and back through
 * parse_f64_raw, signed zero, infinities and NaN included. The field tests build RawMap fields by
 * hand to cover absent, null, malformed and out-of-range input.
 */
#include "kavelin_storage/journal/encoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using testing::error_message;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JournalEncodingTest, WritesCompactJson) {
  EXPECT_EQ(to_raw("a\"\\\n\x1f\xc3\xa9").value(), "\"a\\\"\\\\\\n\\u001f\xc3\xa9\"");
  EXPECT_EQ(to_raw(std::optional<std::string>()).value(), "null");
  EXPECT_EQ(to_raw(std::optional<std::string>("x")).value(), "\"x\"");
  EXPECT_EQ(to_raw(std::int32_t{-5}), "-5");
  EXPECT_EQ(to_raw(std::uint32_t{4294967295u}), "4294967295");
  // The map sorts "a" before "b", so members come out in key order whatever the order written
  // here.
  EXPECT_EQ(to_raw_text_map({{"b", "2"}, {"a", "x\"y"}}).value(), "{\"a\":\"x\\\"y\",\"b\":\"2\"}");
  // Raw values are kept exactly, so "1.50" does not become 1.5.
  EXPECT_EQ(to_raw_object({{"k", "{\"kavelin\":null}"}, {"n", "1.50"}}).value(),
            "{\"k\":{\"kavelin\":null},\"n\":1.50}");
  EXPECT_EQ(to_raw_array(std::vector<std::string>{"1", "\"NaN\""}), "[1,\"NaN\"]");
  EXPECT_EQ(to_raw_array(std::vector<std::string>{}), "[]");
  EXPECT_EQ(value_to_json(0.5), "0.5");
  EXPECT_EQ(value_to_json(3.0), "3.0");
  EXPECT_EQ(value_to_json(std::nan("")), "\"NaN\"");
  EXPECT_EQ(value_to_json(kInf), "\"Infinity\"");
  EXPECT_EQ(value_to_json(-kInf), "\"-Infinity\"");
}

TEST(JournalEncodingTest, RefusesTextNoReaderCouldRead) {
  // Each input fails on one byte: in a plain string, in a map's text, in a map's name, and in a
  // raw object's name.
  for (const auto& r : {to_raw("\xff"), to_raw_text_map({{"a", "\xc3"}}), to_raw_text_map({{"\xc3", "a"}}),
                        to_raw_object({{"\x80", "1"}})}) {
    EXPECT_EQ(error_message(r), "Failed to serialize value to JSON: invalid UTF-8");
  }
}

TEST(JournalEncodingTest, FloatsRoundTripThroughEveryForm) {
  // Signed zero, the smallest subnormal and both infinities must come back exactly, sign bit
  // included.
  for (const double v : {0.0, -0.0, 0.1, -2.5e-300, 1e300, 123456789.125, 5e-324, kInf, -kInf}) {
    const auto back = parse_f64_raw(value_to_json(v));
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
    EXPECT_EQ(std::signbit(*back), std::signbit(v));
  }
  // NaN never equals itself, so it is checked with isnan.
  EXPECT_TRUE(std::isnan(parse_f64_raw(value_to_json(std::nan(""))).value()));

  struct Case {
    std::string raw;
    double value;
  };
  // Quoted text is decoded before parsing, so an escaped digit reads as a number and an
  // out-of-range "1e400" reads as infinity.
  for (const Case& c : {Case{"1", 1.0}, Case{"1.5e3", 1500.0}, Case{"\"inf\"", kInf}, Case{"\"-INF\"", -kInf},
                        Case{"\"0.25\"", 0.25}, Case{"\"Infinity\"", kInf}, Case{"\"-infinity\"", -kInf},
                        Case{"\"1e400\"", kInf}, Case{"\"\\u0031\"", 1.0}}) {
    EXPECT_EQ(parse_f64_raw(c.raw).value(), c.value) << c.raw;
  }
  for (const std::string raw : {"\"nan\"", "\"NaN\"", "\"-nan\"", "\"NAN\""}) {
    EXPECT_TRUE(std::isnan(parse_f64_raw(raw).value())) << raw;
  }
  // The messages carry the decoded content, so the quoted " 1" shows its blank; a bad escape fails
  // during decoding, before any float parsing.
  EXPECT_EQ(error_message(parse_f64_raw("null")), "Failed to parse f64 value: null");
  EXPECT_EQ(error_message(parse_f64_raw("\"abc\"")), "Failed to parse f64 value: abc");
  EXPECT_EQ(error_message(parse_f64_raw("\" 1\"")), "Failed to parse f64 value:  1");
  EXPECT_EQ(error_message(parse_f64_raw("\"bad\\q\"")), "Failed to parse string as JSON");
  EXPECT_EQ(error_message(parse_f64_vec_raw(std::vector<std::string>{"1", "true"})),
            "Failed to parse f64 value: true");
  EXPECT_EQ(parse_f64_vec_raw(std::vector<std::string>{"1", "\"-inf\""}).value(),
            (std::vector<double>{1.0, -kInf}));
}

TEST(JournalEncodingTest, IntegersAreStrictJsonIntegersInRange) {
  const RawMap fields = {{"max", "4294967295"}, {"over", "4294967296"}, {"neg", "-1"}, {"float", "1.0"},
                         {"str", "\"5\""},      {"exp", "1e2"},         {"zero", "-0"}, {"lead", "01"}};
  EXPECT_EQ(get_u32(fields, "max").value(), 4294967295u);
  EXPECT_EQ(get_u32(fields, "zero").value(), 0u);
  // Each is refused by a different rule: range, sign, fraction, quoting, exponent, leading zero.
  for (const std::string name : {"over", "neg", "float", "str", "exp", "lead"}) {
    EXPECT_EQ(error_message(get_u32(fields, name)), "Failed to parse u32 value: " + fields.at(name)) << name;
  }
  EXPECT_EQ(error_message(get_u32(fields, "gone")), "Missing field in journal log: key=gone");

  EXPECT_EQ(parse_i64_raw("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_i64_raw("9223372036854775807").value(), INT64_MAX);
  // Each failure names the raw text unchanged, an empty text and a trailing blank included.
  for (const std::string raw : {"9223372036854775808", "2.5", "-", "", "1 ", "99999999999999999999999999999999999999999"}) {
    EXPECT_EQ(error_message(parse_i64_raw(raw)), "Failed to parse i64 value: " + raw);
  }
}

TEST(JournalEncodingTest, FieldLookupsTreatNullAsAbsentWhereOptional) {
  const RawMap fields = {{"n", "null"}, {"s", "\"a\\\"b\""}, {"num", "5"}};
  EXPECT_EQ(get_raw(fields, "n").value(), "null");
  EXPECT_FALSE(get_optional_raw(fields, "n"));
  EXPECT_FALSE(get_optional_raw(fields, "missing"));
  EXPECT_EQ(get_optional_string(fields, "s").value(), std::optional<std::string>("a\"b"));
  EXPECT_EQ(get_optional_string(fields, "n").value(), std::nullopt);
  // A number is not a string, so the optional reader fails rather than giving its text.
  EXPECT_EQ(error_message(get_optional_string(fields, "num")), "Failed to parse value as string");
}

TEST(JournalEncodingTest, AttributeTextKeepsNonStringsByteForByte) {
  EXPECT_EQ(raw_value_to_attr_string("\"say \\\"hi\\\"\"").value(), "say \"hi\"");
  EXPECT_EQ(raw_value_to_attr_string("{ \"a\" : [1, 2] }").value(), "{ \"a\" : [1, 2] }");
  EXPECT_EQ(raw_value_to_attr_string("5").value(), "5");
  EXPECT_EQ(raw_value_to_attr_string("null").value(), "null");
  // An empty raw text is not quoted, so it comes back empty rather than failing.
  EXPECT_EQ(raw_value_to_attr_string("").value(), "");
  EXPECT_EQ(error_message(raw_value_to_attr_string("\"broken")), "Failed to parse value as string");
}

TEST(JournalEncodingTest, MapsAndArraysKeepRawMembers) {
  const RawMap fields = {{"null", "null"},
                         {"arr", "[1]"},
                         {"obj", " { \"a\": 1.50, \"b\" : {\"x\": null}, \"a\": 2 } "},
                         {"values", "[1, \"NaN\" , {\"k\":1}]"}};
  EXPECT_EQ(get_optional_raw_map(fields, "null").value(), std::nullopt);
  EXPECT_EQ(get_optional_raw_map(fields, "missing").value(), std::nullopt);
  EXPECT_EQ(error_message(get_optional_raw_map(fields, "arr")), "Failed to parse object from field: key=arr");
  // The later "a" wins, the surrounding blanks are gone and the inner spacing of "b" survives.
  EXPECT_EQ(get_optional_raw_map(fields, "obj").value(), (RawMap{{"a", "2"}, {"b", "{\"x\": null}"}}));
  // Spacing between array elements is dropped while each element's own text stays.
  EXPECT_EQ(get_optional_raw_vec(fields).value(), (RawVec{"1", "\"NaN\"", "{\"k\":1}"}));
  EXPECT_EQ(get_optional_raw_vec({}).value(), std::nullopt);
  EXPECT_EQ(get_optional_raw_vec({{"values", "null"}}).value(), std::nullopt);
  EXPECT_EQ(error_message(get_optional_raw_vec({{"values", "{}"}})),
            "Failed to parse array from field: key=values");
}

TEST(JournalEncodingTest, IntermediateValueSteps) {
  // Covers the lowest step, a "+" prefix with a quoted infinity value, and the largest u32 step.
  const auto ok = intermediate_values_from_raw({{"0", "0.5"}, {"+3", "\"inf\""}, {"4294967295", "-1"}});
  EXPECT_EQ(ok.value(), (kavelin_core::IntermediateValueMap{{0, 0.5}, {3, kInf}, {4294967295u, -1.0}}));
  // Each name breaks a different rule: sign, overflow, fraction, emptiness, a bare "+", a trailing
  // blank, a hex prefix.
  for (const std::string step : {"-1", "4294967296", "1.5", "", "+", "1 ", "0x1"}) {
    EXPECT_EQ(error_message(intermediate_values_from_raw({{step, "1"}})), "Failed to parse step as u32: " + step);
  }
  // A valid step with a value the float parser refuses reports the value's error, not the step's.
  EXPECT_EQ(error_message(intermediate_values_from_raw({{"1", "true"}})), "Failed to parse f64 value: true");
  // Two spellings of one step leave one entry.
  EXPECT_EQ(intermediate_values_from_raw({{"7", "1"}, {"07", "2"}}).value().size(), 1u);
}

}  // namespace
}  // namespace kavelin_storage::journal
