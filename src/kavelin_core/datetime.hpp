// Naive UTC time stamps: "YYYY-MM-DD HH:MM:SS.ffffff", always UTC, without a zone.
#pragma once

#include <cstdint>
#include <string>

namespace kavelin_core {

// The stamp of a wall-clock reading given in nanoseconds since 1970-01-01 00:00:00 UTC (proleptic
// Gregorian calendar, no leap seconds). The year is zero-padded to at least four digits, the other
// fields to two, the microseconds (nanoseconds / 1000, truncated) to six. A reading before the epoch
// gives "1970-01-01 00:00:00.000000".
std::string format_naive_utc(std::int64_t unix_nanos);

// The stamp of the current wall-clock time. Never fails.
std::string now_naive_utc();

}  // namespace kavelin_core
