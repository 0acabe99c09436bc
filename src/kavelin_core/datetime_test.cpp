/*
 * Checks format_naive_utc against known stamps: sub-microsecond truncation, pre-epoch clamping,
 * the leap-year rules and both int64 extremes. Also checks that now_naive_utc has the stamp's
 * layout.
 */
#include "kavelin_core/datetime.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavelin_core {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(DateTimeTest, FormatsCivilDates) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00.000000"},
      {999, "1970-01-01 00:00:00.000000"},  // below one microsecond: truncated
      {1000, "1970-01-01 00:00:00.000001"},
      {-1, "1970-01-01 00:00:00.000000"},   // before the epoch
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01 00:00:00.000000"},
      {1709251199 * kSecond + 999'999'999, "2024-02-29 23:59:59.999999"},
      {1709251200 * kSecond, "2024-03-01 00:00:00.000000"},
      {951782400 * kSecond, "2000-02-29 00:00:00.000000"},   // leap year by the 400 rule
      {4107542400 * kSecond, "2100-03-01 00:00:00.000000"},  // 2100 is not a leap year
      {4107542399 * kSecond, "2100-02-28 23:59:59.000000"},
      {1704067199 * kSecond + 123'456'000, "2023-12-31 23:59:59.123456"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11 23:47:16.854775"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the expected stamp, so the failing case in the loop can be told
    // apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_naive_utc(c.nanos), c.text);
  }
}

TEST(DateTimeTest, NowHasTheStampShape) {
  const std::string now = now_naive_utc();
  // 'd' marks a digit position and every other character must match exactly, so the layout is
  // fixed without fixing the time.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
  // Comparing the strings works because the fields are zero-padded and ordered from the year down;
  // the check fails when the clock reads before 2024.
  EXPECT_GE(now, std::string("2024-01-01"));
}

}  // namespace
}  // namespace kavelin_core
