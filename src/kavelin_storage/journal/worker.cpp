/*
 * Builds the worker ids that tag journal records. The prefix is read once, from the wall-clock
 * nanoseconds and the process id, and each call appends the calling thread's number. That number
 * comes from a process-wide counter the first time each thread asks.
 */
#include "kavelin_storage/journal/worker.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace kavelin_storage::journal {

std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // A thread_local is initialised once per thread, so fetch_add gives each thread the next counter
  // value on its first call; relaxed order suffices since only uniqueness matters.
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string thread_identity() {
  return "ThreadId(" + std::to_string(current_thread_number()) + ")";
}

std::string u128_to_decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  char buf[40];
  // Digits are written from the end of the buffer backwards, and 40 chars hold the 39 digits of
  // the largest 128-bit value.
  std::size_t pos = sizeof(buf);
  while (value != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(buf + pos, sizeof(buf) - pos);
}

unsigned __int128 wall_clock_nanos() {
  // seconds and sub-second nanoseconds separately, so that no 64-bit product can overflow.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock reading at or before the epoch yields 0.
  if (ns <= 0) return 0;
  const auto secs = static_cast<unsigned __int128>(ns / 1'000'000'000);
  return secs * 1'000'000'000u + static_cast<unsigned __int128>(ns % 1'000'000'000);
}

std::string make_worker_id_prefix() {
  std::string out = u128_to_decimal(wall_clock_nanos());
  out += '-';
  out += std::to_string(static_cast<long long>(::getpid()));
  out += '-';
  return out;
}

std::string worker_id(std::string_view prefix) {
  std::string out(prefix);
  out += thread_identity();
  return out;
}

}  // namespace kavelin_storage::journal
