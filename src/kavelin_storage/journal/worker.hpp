// Who writes a journal record: the thread number and the worker id.
//
// A worker id is "<construction nanoseconds>-<pid>-ThreadId(<n>)". The prefix is fixed when a journal
// storage is built; the thread part is read from the calling thread each time a record is written or
// the journal is replayed, so every thread of every storage object writes under its own id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavelin_storage::journal {

// The number this process gives the calling thread: 1 for the first thread that asks, then 2, 3, ...
// Stable for the life of the thread; never the operating system's thread id, never reused.
std::uint64_t current_thread_number();

// "ThreadId(<n>)" for the calling thread.
std::string thread_identity();

// The decimal text of a 128-bit unsigned value (no leading zeros; "0" for zero).
std::string u128_to_decimal(unsigned __int128 value);

// Nanoseconds since the Unix epoch by the wall clock, as a 128-bit count (0 before the epoch).
unsigned __int128 wall_clock_nanos();

// "<nanoseconds since the epoch>-<process id>-", read now.
std::string make_worker_id_prefix();

// prefix + thread_identity().
std::string worker_id(std::string_view prefix);

}  // namespace kavelin_storage::journal
