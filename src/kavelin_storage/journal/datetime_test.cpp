/*
 * Tests the conversions between the journal's naive UTC text (a blank between date and time, six
 * fraction digits) and the aware form (a "T" and a "+00:00" suffix), including text that does not
 * have that shape.
 */
#include "kavelin_storage/journal/datetime.hpp"

#include <gtest/gtest.h>

namespace kavelin_storage::journal {
namespace {

TEST(JournalDatetimeTest, AwareFormRoundTrips) {
  const std::string naive = "2024-05-06 07:08:09.123456";
  EXPECT_EQ(naive_utc_to_aware_utc(naive), "2024-05-06T07:08:09.123456+00:00");
  EXPECT_EQ(journal_datetime_to_naive_utc(naive_utc_to_aware_utc(naive)), naive);
  // With no blank to replace, the suffix is still appended to the text as it is.
  EXPECT_EQ(naive_utc_to_aware_utc("noblank"), "noblank+00:00");
  const std::string now = now_aware_utc();
  // 32 characters: the 26 of the naive form plus the six of "+00:00".
  ASSERT_EQ(now.size(), 32u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.substr(26), "+00:00");
  EXPECT_EQ(journal_datetime_to_naive_utc(now).size(), 26u);
}

TEST(JournalDatetimeTest, ReadsAnyTextOfTheShape) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Fractions are padded or cut to six digits, and a text whose separators are out of place comes
  // back unchanged.
  const Case cases[] = {
      {"2024-05-06T07:08:09", "2024-05-06 07:08:09.000000"},
      {"2024-05-06t07:08:09.5", "2024-05-06 07:08:09.500000"},
      {"2024-05-06 07:08:09.123456789Z", "2024-05-06 07:08:09.123456"},
      {"2024-05-06T07:08:09.Z", "2024-05-06 07:08:09.000000"},
      {"2024-05-06T07:08:09.25+09:00", "2024-05-06 07:08:09.250000"},  // offset dropped, not applied
      {"2024-05-06T07:08:09+09:00", "2024-05-06 07:08:09.000000"},
      {"abcd-ef-ghTij:kl:mn", "abcd-ef-gh ij:kl:mn.000000"},  // only the separators are examined
      {"2024-05-06T07:08:0", "2024-05-06T07:08:0"},            // too short
      {"2024/05/06T07:08:09", "2024/05/06T07:08:09"},
      {"2024-05-06X07:08:09", "2024-05-06X07:08:09"},
      {"", ""},
      // a character straddling byte 19 is not cut
      {"2024-05-06T07:08:\xe2\x82\xac", "2024-05-06T07:08:\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_datetime_to_naive_utc(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavelin_storage::journal
