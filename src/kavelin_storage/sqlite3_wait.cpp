#include "kavelin_storage/sqlite3_wait.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kavelin_storage::sqlite {

namespace {

std::atomic<StopCheck> g_stop_check{nullptr};
thread_local Wait* t_current = nullptr;

}  // namespace

void set_stop_check(StopCheck check) noexcept { g_stop_check.store(check); }

Wait::Wait(Clock::duration deadline) noexcept : began_(Clock::now()) {
  const auto now = began_;
  // A deadline past what the clock can hold waits as long as it can.
  until_ = deadline >= Clock::time_point::max() - now ? Clock::time_point::max() : now + deadline;
  // A call that waits less than one interval never asks: most waits are a commit long.
  next_check_ = now + kStopCheckInterval;
}

Wait::Clock::duration Wait::left() const noexcept {
  const auto now = Clock::now();
  return now >= until_ ? Clock::duration::zero() : until_ - now;
}

std::chrono::nanoseconds jittered(std::uint64_t& random, std::chrono::nanoseconds step) noexcept {
  random ^= random << 13;
  random ^= random >> 7;
  random ^= random << 17;
  const auto half = std::max<std::chrono::nanoseconds>(step / 2, std::chrono::nanoseconds(1));
  return half + std::chrono::nanoseconds(random % static_cast<std::uint64_t>(half.count()));
}

Wait::Clock::duration Wait::bounded(Clock::duration duration) const noexcept {
  const auto now = Clock::now();
  const auto end = std::min(until_, next_check_);
  return std::max(Clock::duration::zero(), std::min(duration, end - std::min(now, end)));
}

bool Wait::go_on() noexcept {
  if (stopped_) return false;
  if (Clock::now() < next_check_) return true;
  return ask_now();
}

bool Wait::ask_now() noexcept {
  if (stopped_) return false;
  if (const StopCheck check = g_stop_check.load(); check != nullptr) {
    try {
      if (auto r = check(); !r) {
        stopped_ = std::move(r.error());
        return false;
      }
    } catch (...) {
      // Out of memory while reporting: the wait goes on, and the next check is asked again.
    }
  }
  next_check_ = Clock::now() + kStopCheckInterval;
  return true;
}

bool Wait::sleep(Clock::duration duration) noexcept {
  const auto start = Clock::now();
  const auto end = duration >= until_ - std::min(start, until_) ? until_ : start + duration;
  for (;;) {
    if (!go_on()) return false;
    const auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min(end, next_check_) - now);
  }
}

Wait* Wait::current() noexcept { return t_current; }

Wait::Scope::Scope(Wait& wait) noexcept : outer_(std::exchange(t_current, &wait)) {}

Wait::Scope::~Scope() { t_current = outer_; }

}  // namespace kavelin_storage::sqlite
