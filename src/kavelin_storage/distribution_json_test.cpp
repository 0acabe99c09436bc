/*
 * Tests the distribution document from both sides: each writer against exact expected text, the
 * reader under each flavor against written output and hand-built attribute objects, and every
 * failure text per flavor. read_ok and read_error wrap json_to_distribution so that each case
 * comes down to one comparison. attrs builds documents with "name" before "attributes", the
 * reverse of the written member order, so every reader case built with it also reads members out
 * of written order. Float and int cases check how high is snapped onto the step grid, and
 * categorical cases check how "size" and "choices" combine.
 */
#include "kavelin_storage/distribution_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavelin_storage {
namespace {

using kavelin_core::CategoryLabel;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using Flavor = DistributionJsonFlavor;

// Used for non-finite bounds and labels, and as the expected step when the string "INF" is read.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Round-trip and ordering tests read each document under both flavors and expect the same
// distribution from each.
constexpr Flavor kBoth[] = {Flavor::Sqlite, Flavor::Journal};

// Reads with the Journal flavor unless told otherwise. A failure is recorded as a non-fatal test
// failure, and a default DistributionDocument is returned so the test keeps running and its later
// comparisons report their own mismatch.
DistributionDocument read_ok(std::string_view text, Flavor flavor = Flavor::Journal) {
  auto r = json_to_distribution(text, flavor);
  if (!r) ADD_FAILURE() << text << ": " << r.error().to_string();
  return r ? std::move(*r) : DistributionDocument{};
}

// Returns the marker "<read>" when reading succeeds, so an unexpected success shows up as a
// mismatched message. Every failure is also checked to be StorageError.
std::string read_error(std::string_view text, Flavor flavor) {
  auto r = json_to_distribution(text, flavor);
  if (r) return "<read>";
  EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
  return r.error().message;
}

// Attribute text is pasted in verbatim, so cases can carry malformed, missing, extra or
// out-of-order members.
std::string attrs(std::string_view name, std::string_view attributes) {
  return "{\"name\":\"" + std::string(name) + "\",\"attributes\":{" + std::string(attributes) + "}}";
}

// For finite input both writers give identical text. Members are sorted, and a float bound always
// has a fraction or an exponent (1.0, 1e+16). Int fields stay integers even at the int64 limits,
// and a missing float step is null. The writer does not check values: a negative int step is
// written as it stands.
TEST(DistributionJson, WrittenForm) {
  struct Case {
    Distribution d;
    const char* written;
  };
  const Case cases[] = {
      {Distribution::float_range(0, 1),
       R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"})"},
      {Distribution::float_range(-2.5, 1e16, 0.5, true),
       R"({"attributes":{"high":1e+16,"log":true,"low":-2.5,"step":0.5},"name":"FloatDistribution"})"},
      {Distribution::int_range(1, 10),
       R"({"attributes":{"high":10,"log":false,"low":1,"step":1},"name":"IntDistribution"})"},
      {Distribution::int_range(INT64_MIN, INT64_MAX, -3, true),
       R"({"attributes":{"high":9223372036854775807,"log":true,"low":-9223372036854775808,"step":-3},"name":"IntDistribution"})"},
      {Distribution::categorical(3),
       R"({"attributes":{"choices":[0,1,2]},"name":"CategoricalDistribution"})"},
      {Distribution::categorical(0), R"({"attributes":{"choices":[]},"name":"CategoricalDistribution"})"},
  };
  for (const Case& c : cases) {
    // .value() makes an unexpected journal error fail the test here instead of comparing an empty
    // result.
    EXPECT_EQ(distribution_to_json(c.d).value(), c.written);
    EXPECT_EQ(distribution_to_json_sqlite(c.d), c.written);
  }
}

// The labels outnumber the distribution's two categories on purpose. The writers ignore the
// cardinality and emit all seven, with NaN and -inf both becoming null.
TEST(DistributionJson, LabelsAreWrittenAsChoices) {
  const std::vector<CategoryLabel> labels = {
      CategoryLabel::of_float(1.0),       CategoryLabel::of_float(std::nan("")),
      CategoryLabel::of_float(-kInf),     CategoryLabel::of_int(-7),
      CategoryLabel::of_string("a\"\n\xc3\xa9"), CategoryLabel::of_bool(true),
      CategoryLabel::none()};
  const char* expected =
      R"({"attributes":{"choices":[1.0,null,null,-7,"a\"\n)" "\xc3\xa9" R"(",true,null]},"name":"CategoricalDistribution"})";
  // Labels are written whatever their number (the journal passes the run its study holds).
  EXPECT_EQ(distribution_to_json(Distribution::categorical(2), labels).value(), expected);
  EXPECT_EQ(distribution_to_json_sqlite(Distribution::categorical(2), labels), expected);

  // No "size" is written, so the reader takes the cardinality from the seven choices rather than
  // the 2 the distribution was built with.
  auto back = read_ok(expected);
  EXPECT_EQ(back.distribution, Distribution::categorical(7));
  ASSERT_TRUE(back.labels);
  ASSERT_EQ(back.labels->size(), 7u);
  EXPECT_EQ((*back.labels)[0], CategoryLabel::of_float(1.0));
  EXPECT_TRUE((*back.labels)[1].is_none());  // NaN comes back as None
  EXPECT_EQ((*back.labels)[3], CategoryLabel::of_int(-7));
  EXPECT_EQ((*back.labels)[4], CategoryLabel::of_string("a\"\n\xc3\xa9"));
}

// The journal writer refuses a label that is not valid UTF-8 with one fixed message. The SQLite
// writer still produces a document that parses, with the bad byte replaced by the bytes the label
// reads back as.
TEST(DistributionJson, LabelTextThatIsNotUtf8NeverMakesAnUnreadableDocument) {
  const std::vector<CategoryLabel> labels = {CategoryLabel::of_string("a\xff")};
  auto journal = distribution_to_json(Distribution::categorical(1), labels);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(journal.error().message, "Failed to serialize distribution to JSON");

  const std::string sqlite = distribution_to_json_sqlite(Distribution::categorical(1), labels);
  auto back = read_ok(sqlite, Flavor::Sqlite);
  EXPECT_EQ((*back.labels)[0], CategoryLabel::of_string("a\xef\xbf\xbd"));
}

// Each case has high already on its step grid (or no step, or an empty range), so snapping on read
// leaves it unchanged. The output of both writers must then read back equal under both flavors.
TEST(DistributionJson, WrittenDistributionsReadBackEqual) {
  const Distribution cases[] = {
      Distribution::float_range(0, 1),
      Distribution::float_range(-5.5, -0.25),
      Distribution::float_range(-1, 1, 0.25),
      Distribution::float_range(1e-300, 1e300, std::nullopt, true),
      Distribution::float_range(0.1, 0.7, 0.1),
      Distribution::int_range(-10, 10, 5),
      Distribution::int_range(1, 1024, 1, true),
      Distribution::int_range(5, 2, 3),  // empty: left unchanged
      Distribution::int_range(INT64_MIN, INT64_MAX, 1),
      Distribution::categorical(4),
  };
  for (const Distribution& d : cases) {
    SCOPED_TRACE(d.debug_string());
    for (Flavor f : kBoth) {
      EXPECT_EQ(read_ok(distribution_to_json(d).value(), f).distribution, d);
      EXPECT_EQ(read_ok(distribution_to_json_sqlite(d), f).distribution, d);
    }
  }
}

// The journal writer fails on a non-finite value, while the SQLite writer writes null. A null
// bound then fails to read, but a null step reads as no step. The second case has both a bad high
// and a bad step; the error names high because bounds are examined first.
TEST(DistributionJson, NonFiniteFloatFields) {
  struct Case {
    Distribution d;
    const char* journal_error;
    const char* sqlite_read_error;
  };
  const Case cases[] = {
      {Distribution::float_range(-kInf, 1), "Failed to convert low f64 to JSON: -inf",
       "JSON serialization failed: invalid 'low' value"},
      {Distribution::float_range(0, kInf, std::nan("")), "Failed to convert high f64 to JSON: inf",
       "JSON serialization failed: invalid 'high' value"},
      {Distribution::float_range(std::nan(""), 1), "Failed to convert low f64 to JSON: NaN",
       "JSON serialization failed: invalid 'low' value"},
      {Distribution::float_range(0, 1, kInf), "Failed to convert step f64 to JSON: inf", nullptr},
  };
  for (const Case& c : cases) {
    auto journal = distribution_to_json(c.d);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(journal.error().message, c.journal_error);
    const std::string sqlite = distribution_to_json_sqlite(c.d);
    // A null sqlite_read_error marks the one case whose SQLite output reads back successfully.
    if (c.sqlite_read_error) {
      EXPECT_EQ(read_error(sqlite, Flavor::Sqlite), c.sqlite_read_error);
    } else {
      // A null step is no step.
      EXPECT_EQ(read_ok(sqlite, Flavor::Sqlite).distribution, Distribution::float_range(0, 1));
    }
  }
}

// With step 0.3 over 0..1, high becomes low + floor((1 - 0) / 0.3) * 0.3 = 0 + 3 * 0.3, just under
// 0.9. A step given as a numeric string is parsed, including "INF". An unparsable string, a bool
// or an array reads as no step.
TEST(DistributionJson, FloatReading) {
  struct Case {
    std::string attributes;
    Distribution expected;
  };
  const Case cases[] = {
      // Integers are accepted as bounds.
      {R"("low":1,"high":2,"log":false)", Distribution::float_range(1, 2)},
      {R"("low":0,"high":1,"log":false,"step":0.3)",
       Distribution::float_range(0, 0 + std::floor(1 / 0.3) * 0.3, 0.3)},
      {R"("low":0,"high":1,"log":false,"step":0.25)", Distribution::float_range(0, 1, 0.25)},
      {R"("low":0,"high":1,"log":false,"step":"0.5")", Distribution::float_range(0, 1, 0.5)},
      {R"("low":0,"high":1,"log":false,"step":"abc")", Distribution::float_range(0, 1)},
      {R"("low":0,"high":1,"log":false,"step":true)", Distribution::float_range(0, 1)},
      {R"("low":0,"high":1,"log":false,"step":[1])", Distribution::float_range(0, 1)},
      {R"("low":0,"high":1,"log":false,"step":"INF")", Distribution::float_range(0, 1, kInf)},
      // Empty range or non-positive step: no snapping.
      {R"("low":2,"high":1,"log":false,"step":0.3)", Distribution::float_range(2, 1, 0.3)},
      {R"("low":0,"high":1,"log":false,"step":-0.3)", Distribution::float_range(0, 1, -0.3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(read_ok(attrs("FloatDistribution", c.attributes)).distribution, c.expected);
  }
}

// With step 3 over 0..10, the span is 10 and 10 mod 3 = 1, so high becomes 9. A float-valued step
// such as 2.0, an unparsable string, a value beyond int64, null or a missing step all read as step
// 1. A string step, sign included, is parsed.
TEST(DistributionJson, IntReading) {
  struct Case {
    std::string attributes;
    Distribution expected;
  };
  const Case cases[] = {
      {R"("low":0,"high":10,"log":false,"step":3)", Distribution::int_range(0, 9, 3)},
      {R"("low":5,"high":2,"log":false,"step":3)", Distribution::int_range(5, 2, 3)},
      {R"("low":0,"high":10,"log":false,"step":-3)", Distribution::int_range(0, 10, -3)},
      {R"("low":0,"high":10,"log":false,"step":2.0)", Distribution::int_range(0, 10, 1)},
      {R"("low":0,"high":10,"log":false,"step":"abc")", Distribution::int_range(0, 10, 1)},
      {R"("low":0,"high":10,"log":false,"step":"3")", Distribution::int_range(0, 9, 3)},
      {R"("low":0,"high":10,"log":false,"step":"+3")", Distribution::int_range(0, 9, 3)},
      {R"("low":0,"high":10,"log":false,"step":9223372036854775808)", Distribution::int_range(0, 10, 1)},
      {R"("low":0,"high":10,"log":false,"step":null)", Distribution::int_range(0, 10, 1)},
      {R"("low":0,"high":10,"log":true)", Distribution::int_range(0, 10, 1, true)},
      // The remainder is computed without overflow.
      {R"("low":-9223372036854775808,"high":9223372036854775807,"log":false,"step":2)",
       Distribution::int_range(INT64_MIN, INT64_MAX - 1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(read_ok(attrs("IntDistribution", c.attributes)).distribution, c.expected);
  }
}

// When "size" is present it sets the cardinality, and labels are kept even when there are fewer of
// them than the size. When "choices" is not an array, no labels are returned.
TEST(DistributionJson, CategoricalReading) {
  auto sized = read_ok(attrs("CategoricalDistribution", R"("size":3,"choices":["a","b"])"));
  EXPECT_EQ(sized.distribution, Distribution::categorical(3));
  ASSERT_TRUE(sized.labels);
  EXPECT_EQ(sized.labels->size(), 2u);

  // UINT64_MAX is the largest accepted size; one more is rejected in ReaderErrors.
  auto size_only = read_ok(attrs("CategoricalDistribution", R"("size":18446744073709551615)"));
  EXPECT_EQ(size_only.distribution, Distribution::categorical(UINT64_MAX));
  EXPECT_FALSE(size_only.labels);

  auto size_and_object =
      read_ok(attrs("CategoricalDistribution", R"("size":2,"choices":{"0":"a"})"));
  EXPECT_EQ(size_and_object.distribution, Distribution::categorical(2));
  EXPECT_FALSE(size_and_object.labels);

  // The ten choices set the cardinality to 10, but the array [2] and the object {"a":1} are
  // skipped as labels, leaving eight. 1e2 has an exponent and so becomes Float 100.
  // 18446744073709551615 is beyond int64 and becomes the nearest double, 2^64. INT64_MIN is still
  // in range and stays Int.
  auto mixed = read_ok(
      attrs("CategoricalDistribution", R"("choices":[1.0, 1, "1", true, null, [2], {"a":1}, 1e2,
                                                      18446744073709551615, -9223372036854775808])"));
  EXPECT_EQ(mixed.distribution, Distribution::categorical(10));
  const std::vector<CategoryLabel> expected = {
      CategoryLabel::of_float(1.0),   CategoryLabel::of_int(1),
      CategoryLabel::of_string("1"),  CategoryLabel::of_bool(true),
      CategoryLabel::none(),          CategoryLabel::of_float(100.0),
      CategoryLabel::of_float(18446744073709551616.0), CategoryLabel::of_int(INT64_MIN)};
  ASSERT_TRUE(mixed.labels);
  ASSERT_EQ(mixed.labels->size(), expected.size());
  // A None label is checked by kind alone; every other label is also compared by value.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*mixed.labels)[i].kind(), expected[i].kind()) << i;
    if (!expected[i].is_none()) {
      EXPECT_EQ((*mixed.labels)[i], expected[i]) << i;
    }
  }
}

// The reader ignores blanks around tokens, the extra top-level member and the unknown attribute
// "x". The second "name" overrides the first, so the int-shaped attributes are read as a float
// distribution whose integer step 1 becomes 1.0.
TEST(DistributionJson, OrderBlanksExtrasAndDuplicates) {
  const std::string text =
      " {\n \"extra\" : [1,{}], \"name\" : \"IntDistribution\" ,\n"
      " \"attributes\" : { \"step\":1, \"log\":false, \"high\":3, \"low\":1, \"x\":null },\n"
      " \"name\":\"FloatDistribution\" }\t\r\n";
  for (Flavor f : kBoth) {
    EXPECT_EQ(read_ok(text, f).distribution, Distribution::float_range(1, 3, 1.0));
  }
}

// Each malformed document must give its flavor's text, and the SQLite text carries the scanner's
// position. A "name" that is not a string, including one overridden by a later null, counts as
// missing, as does a non-object "attributes". Low is checked before high and log, so the case with
// a bad high and log reports low. A float low given as a string is refused even though a string
// step is accepted. An int bound must be an integer within int64. A categorical size must be a
// non-negative integer within uint64.
TEST(DistributionJson, ReaderErrors) {
  struct Case {
    std::string text;
    const char* sqlite;
    const char* journal;
  };
  const Case cases[] = {
      {"{\"name\":", "JSON serialization failed: unexpected end of input while parsing an object at line 1 column 9",
       "Failed to parse distribution JSON"},
      {attrs("IntDistribution", R"("low":1,"high":2,"log":false)") + "x",
       "JSON serialization failed: trailing characters at line 1 column 71",
       "Failed to parse distribution JSON"},
      {"[]", "JSON serialization failed: missing 'name' field",
       "Failed to get name field from distribution JSON"},
      {R"({"name":5,"attributes":{}})", "JSON serialization failed: missing 'name' field",
       "Failed to get name field from distribution JSON"},
      {R"({"name":"IntDistribution","name":null,"attributes":{}})",
       "JSON serialization failed: missing 'name' field",
       "Failed to get name field from distribution JSON"},
      {R"({"name":"FloatDistribution"})", "JSON serialization failed: missing 'attributes' field",
       "Failed to get attributes field from distribution JSON"},
      {R"({"name":"FloatDistribution","attributes":[]})",
       "JSON serialization failed: missing 'attributes' field",
       "Failed to get attributes field from distribution JSON"},
      {attrs("UniformDistribution", ""), "JSON serialization failed: unknown distribution name 'UniformDistribution'",
       "Unknown distribution type: UniformDistribution"},
      {attrs("FloatDistribution", R"("high":"x","log":1)"), "JSON serialization failed: invalid 'low' value",
       "Failed to get low value from float distribution"},
      {attrs("FloatDistribution", R"("low":"0","high":1,"log":false)"),
       "JSON serialization failed: invalid 'low' value",
       "Failed to get low value from float distribution"},
      {attrs("FloatDistribution", R"("low":0,"high":null,"log":false)"),
       "JSON serialization failed: invalid 'high' value",
       "Failed to get high value from float distribution"},
      {attrs("FloatDistribution", R"("low":0,"high":1,"log":0)"), "JSON serialization failed: invalid 'log' value",
       "Failed to get log flag from float distribution"},
      {attrs("IntDistribution", R"("low":1.0,"high":2,"log":false)"),
       "JSON serialization failed: invalid 'low' value", "Failed to get low value from int distribution"},
      {attrs("IntDistribution", R"("low":1,"high":9223372036854775808,"log":false)"),
       "JSON serialization failed: invalid 'high' value", "Failed to get high value from int distribution"},
      {attrs("IntDistribution", R"("low":1,"high":1e1,"log":false)"),
       "JSON serialization failed: invalid 'high' value", "Failed to get high value from int distribution"},
      {attrs("IntDistribution", R"("low":1,"high":2)"), "JSON serialization failed: invalid 'log' value",
       "Failed to get log flag from int distribution"},
      {attrs("CategoricalDistribution", ""), "JSON serialization failed: invalid 'size' or 'choices'",
       "Failed to get size from categorical distribution"},
      {attrs("CategoricalDistribution", R"("choices":{})"), "JSON serialization failed: invalid 'size' or 'choices'",
       "Failed to get size from categorical distribution"},
      {attrs("CategoricalDistribution", R"("size":-1,"choices":[])"),
       "JSON serialization failed: invalid 'size' or 'choices'",
       "Failed to get size from categorical distribution"},
      {attrs("CategoricalDistribution", R"("size":2.0,"choices":[1,2])"),
       "JSON serialization failed: invalid 'size' or 'choices'",
       "Failed to get size from categorical distribution"},
      {attrs("CategoricalDistribution", R"("size":18446744073709551616)"),
       "JSON serialization failed: invalid 'size' or 'choices'",
       "Failed to get size from categorical distribution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text, Flavor::Sqlite), c.sqlite);
    EXPECT_EQ(read_error(c.text, Flavor::Journal), c.journal);
  }
}

}  // namespace
}  // namespace kavelin_storage
