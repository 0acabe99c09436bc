/*
 * Unit tests for the JSON scanner and writer. They cover Document::parse and the Value accessors
 * over its tree, the exact error texts with their line and column, the nesting limits and
 * decode_string. Then they cover the string, float and integer writers, compact rewriting through
 * write_value, and the Writer builder. Three helpers at the top let a case be checked in one
 * expression: parse_ok for text that must parse, parse_error for either the message or a fixed
 * marker, and compact for parse-then-write. Error texts are compared whole, so any change to their
 * wording or to how positions are counted fails here.
 */
#include "kavelin_core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kavelin_core/error.hpp"

namespace kavelin_core::json {
namespace {

// Records a non-fatal failure naming the input and the error text, so a broken case shows which
// text failed to parse before the value is taken.
Document parse_ok(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) ADD_FAILURE() << "parse of <" << text << "> failed: " << doc.error().to_string();
  return std::move(doc).value();
}

// Returns the fixed marker "<parsed>" on success, so a test can compare either outcome against one
// expected string.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto doc = Document::parse(text, options);
  if (doc) return "<parsed>";
  return doc.error().to_string();
}

// Parses the text and rewrites its root with write_value, giving the compact form as a string.
std::string compact(std::string_view text) {
  std::string out;
  write_value(out, parse_ok(text).root());
  return out;
}

TEST(JsonScan, ScalarsAndTheirSourceSpans) {
  // The root's offset is 4 because the four blank bytes " \t\r\n" come before the '{'. Blanks
  // inside the array stay in the array's raw span.
  Document doc = parse_ok(" \t\r\n{\"a\" : [null, true,false , -1.50e+2, \"x\\ny\"] ,\"b\":{}}\n");
  Value root = doc.root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.offset(), 4u);
  EXPECT_EQ(root.raw().front(), '{');
  EXPECT_EQ(root.raw().back(), '}');
  ASSERT_EQ(root.size(), 2u);

  Value a = *root.find("a");
  ASSERT_TRUE(a.is_array());
  EXPECT_EQ(a.raw(), "[null, true,false , -1.50e+2, \"x\\ny\"]");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a.at(0).is_null());
  EXPECT_EQ(a.at(1).as_bool(), true);
  EXPECT_EQ(a.at(2).as_bool(), false);
  EXPECT_EQ(a.at(3).raw(), "-1.50e+2");  // kept byte for byte
  EXPECT_FALSE(a.at(3).is_integer());
  EXPECT_EQ(a.at(3).as_double(), -150.0);
  EXPECT_EQ(a.at(4).raw(), "\"x\\ny\"");
  EXPECT_EQ(a.at(4).as_string(), "x\ny");
  // A string value's offset points at its opening quote, not at its first content byte.
  EXPECT_EQ(doc.text().substr(a.at(4).offset(), 1), "\"");

  Value b = *root.find("b");
  EXPECT_TRUE(b.is_object());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.raw(), "{}");
  EXPECT_FALSE(root.find("c").has_value());

  // Accessors of the wrong type give nothing.
  EXPECT_FALSE(a.at(0).as_bool());
  // Each accessor gives an empty result on a value of another type, and size is 0 on a scalar. By
  // contrast, indexing out of range or asking an array for a member throws ProgramError.
  EXPECT_FALSE(a.at(4).as_double());
  EXPECT_FALSE(a.at(3).as_string());
  EXPECT_FALSE(a.find("x"));
  EXPECT_EQ(a.at(1).size(), 0u);
  EXPECT_THROW(a.at(5), ProgramError);
  EXPECT_THROW(a.member(0), ProgramError);
}

TEST(JsonScan, DuplicateKeysAreKeptAndTheLastOneIsFound) {
  Document doc = parse_ok(R"({"k":1,"other":2,"k":"two","\u006b":[3]})");
  Value root = doc.root();
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root.member(0).key, "k");
  EXPECT_EQ(root.member(3).key, "k");  // escaped key decoded
  EXPECT_EQ(root.member(3).key_value.raw(), "\"\\u006b\"");
  EXPECT_EQ(root.find("k")->raw(), "[3]");
  std::vector<std::string> keys;
  for (Member m : root.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "other", "k", "k"}));
}

TEST(JsonScan, ValuesStayValidWhenTheDocumentMoves) {
  auto parsed = Document::parse(R"(["short", {"a":"\u00e9"}])");
  ASSERT_TRUE(parsed);
  Value s = parsed->root().at(0);
  Value e = *parsed->root().at(1).find("a");
  Document moved = std::move(*parsed);
  Document again = std::move(moved);
  EXPECT_EQ(s.as_string(), "short");
  EXPECT_EQ(e.as_string(), "\xc3\xa9");
  EXPECT_EQ(again.root().at(0), s);
}

TEST(JsonScan, IntegerAccessors) {
  struct Case {
    const char* text;
    bool integer;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  // For example, "-0" reads as 0 in every width. "4294967296" (2^32) fits u64 but not u32.
  // "9223372036854775808" is one past INT64_MAX, so only u64 holds it. "1.0" is not an integer
  // even though its value is whole.
  const Case cases[] = {
      {"0", true, 0, 0u, 0u},
      {"-0", true, 0, 0u, 0u},
      {"-1", true, -1, std::nullopt, std::nullopt},
      {"4294967295", true, 4294967295, 4294967295u, 4294967295u},
      {"4294967296", true, 4294967296, 4294967296u, std::nullopt},
      {"9223372036854775807", true, INT64_MAX, 9223372036854775807u, std::nullopt},
      {"-9223372036854775808", true, INT64_MIN, std::nullopt, std::nullopt},
      {"9223372036854775808", true, std::nullopt, 9223372036854775808u, std::nullopt},
      {"18446744073709551615", true, std::nullopt, UINT64_MAX, std::nullopt},
      {"18446744073709551616", true, std::nullopt, std::nullopt, std::nullopt},
      {"-9223372036854775809", true, std::nullopt, std::nullopt, std::nullopt},
      {"1.0", false, std::nullopt, std::nullopt, std::nullopt},
      {"1e2", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = parse_ok(c.text);
    EXPECT_EQ(doc.root().is_integer(), c.integer);
    EXPECT_EQ(doc.root().as_i64(), c.i64);
    EXPECT_EQ(doc.root().as_u64(), c.u64);
    EXPECT_EQ(doc.root().as_u32(), c.u32);
  }
}

TEST(JsonScan, NumbersAsFloats) {
  struct Case {
    const char* text;
    double value;
  };
  // Results are compared by bit pattern, so -0.0 must keep its sign. Out-of-range exponents
  // saturate to infinity or zero, and 2^64 - 1 rounds to 2^64 as the nearest double.
  const Case cases[] = {
      {"0.1", 0.1},
      {"-0.0", -0.0},
      {"1.5e3", 1500.0},
      {"1E-2", 0.01},
      {"18446744073709551615", 18446744073709551616.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_ok(c.text).root().as_double();
    ASSERT_TRUE(v);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(c.value));
  }
}

TEST(JsonScan, StringDecoding) {
  struct Case {
    const char* text;
    std::string content;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"("a\nb\u0063d")", "a\nbcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = parse_ok(c.text);
    EXPECT_EQ(doc.root().as_string(), c.content);
    EXPECT_EQ(doc.root().raw(), c.text);
    auto decoded = decode_string(c.text);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.content);
  }
}

TEST(JsonScan, ErrorsNameTheFaultAndWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of input while parsing a value at line 1 column 1"},
      {"  \n ", "unexpected end of input while parsing a value at line 2 column 2"},
      {"[1,", "unexpected end of input while parsing an array at line 1 column 4"},
      {"{\"a\":1", "unexpected end of input while parsing an object at line 1 column 7"},
      {"{\"a\"", "unexpected end of input while parsing an object at line 1 column 5"},
      {"\"abc", "unexpected end of input while parsing a string at line 1 column 5"},
      {"\"a\\", "unexpected end of input while parsing a string at line 1 column 4"},
      {"-", "unexpected end of input while parsing a number at line 1 column 2"},
      {"1.", "unexpected end of input while parsing a number at line 1 column 3"},
      {"1e+", "unexpected end of input while parsing a number at line 1 column 4"},
      {"tr", "unexpected end of input while parsing a value at line 1 column 3"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nul", "unexpected end of input while parsing a value at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 8"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"{1:2}", "expected a string key at line 1 column 2"},
      {"{,}", "expected a string key at line 1 column 2"},
      {"[,1]", "expected a value at line 1 column 2"},
      {"'a'", "expected a value at line 1 column 1"},
      {"+1", "expected a value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected a value at line 1 column 1"},
      {"NaN", "expected a value at line 1 column 1"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"\"a\tb\"", "control character in a string at line 1 column 3"},
      {"\"a\nb\"", "control character in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape sequence at line 1 column 3"},
      {"\"\\u12g4\"", "invalid unicode escape at line 1 column 6"},
      {"\"\\udc00\"", "unpaired surrogate in a unicode escape at line 1 column 2"},
      {"\"\\ud800\"", "unpaired surrogate in a unicode escape at line 1 column 2"},
      {"\"\\ud800\\n\"", "unpaired surrogate in a unicode escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in a unicode escape at line 1 column 2"},
      {"\"\\ud800", "unexpected end of input while parsing a string at line 1 column 8"},
      {"\"\\ud800\\", "unexpected end of input while parsing a string at line 1 column 9"},
      {"\"\xc0\x80\"", "invalid UTF-8 at line 1 column 2"},        // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 at line 1 column 2"},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 2"},  // above U+10FFFF
      {"\"ab\xe2\x82\"", "invalid UTF-8 at line 1 column 4"},      // cut short
      {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},   // no byte-order mark
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

TEST(JsonScan, NestingDepthIsBounded) {
  // 512 nested arrays parse and 513 fail at the 513th bracket. With a limit of 2, the third opener
  // in "[{\"a\":[]}]" sits at offset 6, which is column 7.
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(parse_error(ok), "<parsed>");
  std::string deep = std::string(513, '[') + std::string(513, ']');
  EXPECT_EQ(parse_error(deep), "nesting too deep at line 1 column 513");
  EXPECT_EQ(parse_error("[{\"a\":[]}]", ParseOptions{2}), "nesting too deep at line 1 column 7");
  // Very deep input fails fast and without recursion.
  EXPECT_EQ(parse_error(std::string(1'000'000, '['), ParseOptions{2'000'000}),
            "unexpected end of input while parsing an array at line 1 column 1000001");
}

TEST(JsonScan, TypeErrorsDescribeTheValueFound) {
  // describe quotes number and boolean text as written. The root array starts at offset 1, giving
  // column 2. The 5 sits at offset 14, giving column 15. error_at with a value from another
  // document throws.
  Document doc = parse_ok(R"( [null, true, 5, -1.5e0, "a\"b", [], {}] )");
  const char* expected[] = {"null",   "boolean `true`", "integer `5`", "floating point `-1.5e0`",
                            R"(string "a\"b")", "sequence", "map"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(doc.root().at(i).describe(), expected[i]);
  EXPECT_EQ(doc.invalid_type(doc.root(), "a journal log object").to_string(),
            "invalid type: sequence, expected a journal log object at line 1 column 2");
  EXPECT_EQ(doc.error_at(doc.root().at(2), "bad").to_string(), "bad at line 1 column 15");
  Document other = parse_ok("1");
  EXPECT_THROW(doc.error_at(other.root(), "x"), ProgramError);
}

TEST(JsonScan, DecodeStringRefusesAnythingButOneLiteral) {
  // decode_string wants exactly one string literal starting at byte 0. A leading blank is refused
  // as not a string, and a trailing blank is reported as trailing characters.
  EXPECT_EQ(decode_string("").error().to_string(),
            "unexpected end of input while parsing a value at line 1 column 1");
  EXPECT_EQ(decode_string("5").error().to_string(), "expected a string at line 1 column 1");
  EXPECT_EQ(decode_string(" \"a\"").error().to_string(), "expected a string at line 1 column 1");
  EXPECT_EQ(decode_string("\"a\" ").error().to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ(decode_string("\"a").error().to_string(),
            "unexpected end of input while parsing a string at line 1 column 3");
}

TEST(JsonWrite, StringsUseOnlyTheMinimalEscapes) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /", R"("plain /")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    write_string(out, c.text);
    EXPECT_EQ(out, std::string("x") + c.written);
    EXPECT_EQ(parse_ok(out.substr(1)).root().as_string(), c.text);
  }
}

TEST(JsonWrite, LossyStringsAlwaysReadBack) {
  std::string out;
  // Each invalid byte, including the truncated lead byte 0xc3 at the end, becomes U+FFFD (EF BF
  // BD). Valid text is written as write_string would write it, with "\n" escaped.
  write_string_lossy(out, "a\xff" "b\xc3");
  EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  EXPECT_TRUE(Document::parse(out));
  out.clear();
  write_string_lossy(out, "ok \xc3\xa9\n");
  EXPECT_EQ(out, "\"ok \xc3\xa9\\n\"");
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xf0\x9f\x98"));
}

TEST(JsonWrite, FloatForm) {
  struct Case {
    double value;
    const char* written;
  };
  // Every finite value gets a '.' or an exponent, so it reads back as a non-integer. Plain
  // decimals are used from 0.00001 up to 1e15, and an exponent outside that range, with a '+' when
  // positive. The digits shown are the fewest that read back to the same double, as with 1/3.
  // 9007199254740993.0 is already 2^53 as a double.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {1500.0, "1500.0"},
      {0.1, "0.1"},
      {0.015, "0.015"},
      {123.25, "123.25"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {2.5e300, "2.5e+300"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_f64(out, c.value);
    EXPECT_EQ(out, c.written);
  }
  std::string out;
  // Without a string fallback, NaN and infinity are written as null. write_f64_or_string writes
  // them as the quoted names instead and finite values as write_f64 does.
  write_f64(out, std::nan(""));
  write_f64(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "nullnull");
  out.clear();
  write_f64_or_string(out, std::nan(""));
  write_f64_or_string(out, std::numeric_limits<double>::infinity());
  write_f64_or_string(out, -std::numeric_limits<double>::infinity());
  write_f64_or_string(out, 2.0);
  EXPECT_EQ(out, R"("NaN""Infinity""-Infinity"2.0)");
}

TEST(JsonWrite, FloatFormReadsBackExactly) {
  // 20000 random bit patterns from a fixed seed, so any failure repeats. Non-finite patterns are
  // skipped because they are written as null.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string out;
    write_f64(out, v);
    auto back = parse_ok(out).root().as_double();
    ASSERT_TRUE(back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v)) << out;
    ASSERT_FALSE(parse_ok(out).root().is_integer()) << out;
  }
}

TEST(JsonWrite, IntegersInPlainDecimal) {
  std::string out;
  write_i64(out, INT64_MIN);
  out += ' ';
  write_i64(out, 0);
  out += ' ';
  write_u64(out, UINT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808 0 18446744073709551615");
}

TEST(JsonWrite, ValueIsRewrittenCompactly) {
  EXPECT_EQ(compact(" { \"a\" : [ 1.50 , \"\\/\\u0041\" , { } ] , \"a\" : null } "),
            R"({"a":[1.50,"/A",{}],"a":null})");
  EXPECT_EQ(compact("\"\\u001F\""), R"("\u001f")");
  EXPECT_EQ(compact("[[[]],[{}]]"), "[[[]],[{}]]");
  EXPECT_EQ(compact("-0"), "-0");
}

TEST(JsonWrite, WriterPlacesSeparators) {
  std::string out;
  Writer w(out);
  EXPECT_FALSE(w.complete());
  // The Writer adds commas and colons itself, escapes keys like strings, and copies raw text
  // verbatim, including its inner blank. complete() turns true only once the top value is closed.
  w.begin_object()
      .key("a").i64(-1)
      .key("b").begin_array().null().boolean(true).u64(7).f64(0.5).f64_or_string(NAN).end_array()
      .key("c\n").begin_object().end_object()
      .key("d").raw(R"({"x": 1})")
      .key("e").string("t")
      .end_object();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out, R"({"a":-1,"b":[null,true,7,0.5,"NaN"],"c\n":{},"d":{"x": 1},"e":"t"})");
  EXPECT_TRUE(Document::parse(out));
}

TEST(JsonWrite, WriterRefusesMisuse) {
  std::string out;
  {
    // Inside an object a key must come before each value and only one key at a time. Closing the
    // object with a value due throws, as does using the wrong closer.
    Writer w(out);
    w.begin_object();
    EXPECT_THROW(w.i64(1), ProgramError);  // key due
    EXPECT_THROW(w.end_array(), ProgramError);
    w.key("k");
    EXPECT_THROW(w.key("again"), ProgramError);
    EXPECT_THROW(w.end_object(), ProgramError);  // value due
  }
  {
    // Once a top-level value is written, the output is complete and any further value or key
    // throws.
    Writer w(out);
    w.null();
    EXPECT_TRUE(w.complete());
    EXPECT_THROW(w.null(), ProgramError);
    EXPECT_THROW(w.key("k"), ProgramError);
  }
}

}  // namespace
}  // namespace kavelin_core::json
