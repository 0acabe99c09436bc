/*
 * Turns a count of nanoseconds since the Unix epoch into a fixed "YYYY-MM-DD HH:MM:SS.ffffff"
 * stamp. format_naive_utc splits the count into whole days, seconds of the day and microseconds,
 * and converts the days to a civil date by 400-year eras. It then writes each field through
 * append_padded. now_naive_utc reads the system clock and sends the reading down the same path.
 */
#include "kavelin_core/datetime.hpp"

#include <chrono>
#include <cstdint>

namespace kavelin_core {

namespace {

// Pads with zeros only up to width; a longer number is written in full, so a year past 9999
// lengthens the stamp.
void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

}  // namespace

std::string format_naive_utc(std::int64_t unix_nanos) {
  // Clamping keeps every later operand non-negative, so truncating / and % act as floor; even the
  // int64 minimum gives the epoch stamp.
  if (unix_nanos < 0) unix_nanos = 0;
  const std::int64_t seconds = unix_nanos / 1'000'000'000;
  const std::int64_t micros = (unix_nanos % 1'000'000'000) / 1000;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds % 86400;

  // Civil date from days since 1970-01-01 (proleptic Gregorian), eras of 400 years.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March, so mp 10 and 11 are January and February of the next year,
  // which is why year adds one for them.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  // 26 characters is the stamp length with a four-digit year.
  out.reserve(26);
  append_padded(out, year, 4);
  out.push_back('-');
  append_padded(out, month, 2);
  out.push_back('-');
  append_padded(out, day, 2);
  out.push_back(' ');
  append_padded(out, rem / 3600, 2);
  out.push_back(':');
  append_padded(out, rem % 3600 / 60, 2);
  out.push_back(':');
  append_padded(out, rem % 60, 2);
  out.push_back('.');
  append_padded(out, micros, 6);
  return out;
}

std::string now_naive_utc() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_naive_utc(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace kavelin_core
