/*
 * Pins down the journal line format. The tests check the exact encoded bytes, round trips through
 * names that need escaping, and decoding across line ends, blanks, member order and duplicate
 * names. They also check each decode failure's exact message and column, and each encode
 * precondition that throws ProgramError.
 */
#include "kavelin_storage/journal/line.hpp"

#include <gtest/gtest.h>

#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using testing::error_message;

// Arguments come in the order op, worker, fields, while the struct aggregate takes worker, fields,
// op.
JournalLog log_of(std::int32_t op, std::string worker, RawMap fields = {}) {
  return JournalLog{std::move(worker), std::move(fields), op};
}

TEST(JournalLineTest, EncodesTheEnvelopeFirstAndFieldsVerbatim) {
  // The envelope always comes first; the fields follow in name order, as the map sorts them.
  EXPECT_EQ(encode_logs(std::vector{log_of(1, "w")}), "{\"op_code\":1,\"worker_id\":\"w\"}\n");
  EXPECT_EQ(encode_logs(std::vector{log_of(-3, "w", {{"study_id", "7"}, {"x", "{ \"a\" : 1.50 }"}})}),
            "{\"op_code\":-3,\"worker_id\":\"w\",\"study_id\":7,\"x\":{ \"a\" : 1.50 }}\n");
  const std::vector two{log_of(0, "a"), log_of(4, "b", {{"study_id", "0"}})};
  EXPECT_EQ(encode_logs(two),
            "{\"op_code\":0,\"worker_id\":\"a\"}\n{\"op_code\":4,\"worker_id\":\"b\",\"study_id\":0}\n");
}

TEST(JournalLineTest, RoundTripsWorkerIdsAndNamesNeedingEscapes) {
  // The worker id mixes a quote, a backslash, a real line feed, control byte 0x01 and a two-byte
  // UTF-8 sequence; the field name holds a quote and a tab.
  const JournalLog log = log_of(2, "q\"b\\n\nc\x01 \xc3\xa9", {{"na\"me\t", "\"v\\u0041\""}});
  const std::string line = encode_logs(std::vector{log});
  EXPECT_NE(line.find("\\\"b\\\\n\\nc\\u0001 \xc3\xa9"), std::string::npos) << line;
  // Escaping leaves the closing "\n" as the line's only line feed.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto back = decode_log_line(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, log);  // the raw value keeps its escape as written
}

TEST(JournalLineTest, DecodesLineEndsOrderAndBlanksAlike) {
  const JournalLog expected = log_of(5, "w", {{"trial_id", "3"}, {"v", "1.50"}, {"o", "{ \"a\" :[1, 2] }"}});
  // Every variant must decode to `expected`: the three line endings, none at all, surrounding
  // blanks with reordered members, and repeated names where the last wins.
  for (const std::string line : {
           "{\"op_code\":5,\"worker_id\":\"w\",\"trial_id\":3,\"v\":1.50,\"o\":{ \"a\" :[1, 2] }}\n",
           "{\"op_code\":5,\"worker_id\":\"w\",\"trial_id\":3,\"v\":1.50,\"o\":{ \"a\" :[1, 2] }}\r\n",
           "{\"op_code\":5,\"worker_id\":\"w\",\"trial_id\":3,\"v\":1.50,\"o\":{ \"a\" :[1, 2] }}\r",
           "{\"op_code\":5,\"worker_id\":\"w\",\"trial_id\":3,\"v\":1.50,\"o\":{ \"a\" :[1, 2] }}",
           " { \"v\" : 1.50 ,\"trial_id\":3, \"o\":{ \"a\" :[1, 2] },\"worker_id\" :\"w\", \"op_code\": 5 }\t\n",
           // later members of one name count
           "{\"op_code\":9,\"worker_id\":\"x\",\"trial_id\":1,\"v\":1.50,\"o\":{ \"a\" :[1, 2] },"
           "\"trial_id\":3,\"op_code\":5,\"worker_id\":\"w\"}\n",
       }) {
    const auto log = decode_log_line(line);
    ASSERT_TRUE(log) << line << ": " << log.error().message;
    EXPECT_EQ(*log, expected) << line;
  }
}

TEST(JournalLineTest, RefusesBadLinesWithPositionedMessages) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Columns are 1-based: `{"op_code":` is 11 characters, so a bad op_code is at column 12; a bad
  // worker_id follows 25 characters, at column 26; and the x after `{"op_code":1,"worker_id":"w"}
  // ` is at column 31.
  const Case cases[] = {
      {"{\"worker_id\":\"w\"}\n", "Missing op_code in journal log at line 1 column 17"},
      {"{\"op_code\":1}", "Missing worker_id in journal log at line 1 column 13"},
      {"\n", "unexpected end of input while parsing a value at line 1 column 1"},
      {"[1]\n", "invalid type: sequence, expected a journal log object at line 1 column 1"},
      {"{\"op_code\":2147483648,\"worker_id\":\"w\"}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 12"},
      {"{\"op_code\":1.0,\"worker_id\":\"w\"}", "invalid type: floating point `1.0`, expected i32 at line 1 column 12"},
      {"{\"op_code\":\"1\",\"worker_id\":\"w\"}",
       "invalid type: string \"1\", expected i32 at line 1 column 12"},
      {"{\"op_code\":1,\"worker_id\":7}", "invalid type: integer `7`, expected a string at line 1 column 26"},
      {"{\"op_code\":1,\"worker_id\":\"w\"} x", "trailing characters at line 1 column 31"},
  };
  for (const auto& c : cases) {
    const auto r = decode_log_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().kind, kavelin_core::ErrorKind::StorageError);
    EXPECT_EQ(r.error().message, c.message) << c.line;
  }
  // A bad raw value is the scanner's to word; it still carries the position.
  const auto bad = decode_log_line("{\"op_code\":1,\"worker_id\":\"w\",\"a\":tru}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find(" at line 1 column "), std::string::npos) << bad.error().message;
  // Bounds of the code.
  EXPECT_EQ(decode_log_line("{\"op_code\":-2147483648,\"worker_id\":\"\"}")->op_code, INT32_MIN);
  EXPECT_EQ(decode_log_line("{\"op_code\":2147483647,\"worker_id\":\"\"}")->op_code, INT32_MAX);
}

TEST(JournalLineTest, EncodingRefusesWhatWouldBreakTheFile) {
  // The four preconditions in turn: a reserved field name, a raw value with a line feed, an
  // incomplete raw value and a worker id that is not UTF-8.
  EXPECT_THROW(encode_logs(std::vector{log_of(0, "w", {{"op_code", "1"}})}), kavelin_core::ProgramError);
  EXPECT_THROW(encode_logs(std::vector{log_of(0, "w", {{"a", "[1,\n2]"}})}), kavelin_core::ProgramError);
  EXPECT_THROW(encode_logs(std::vector{log_of(0, "w", {{"a", "tru"}})}), kavelin_core::ProgramError);
  EXPECT_THROW(encode_logs(std::vector{log_of(0, "\xff")}), kavelin_core::ProgramError);
}

}  // namespace
}  // namespace kavelin_storage::journal
