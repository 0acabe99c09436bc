/*
 * Implements the per-call Wait: a deadline fixed at construction, a stop check asked at most once
 * per kStopCheckInterval through go_on, ask_now or sleep, and a single busy warning considered
 * after each passed check. The stop check and busy warning are process-wide function pointers held
 * in atomics, while the current Wait is a thread-local pointer that Scope swaps in and restores,
 * so scopes nest. Once a check or the warning returns an error, stopped_ keeps it and every later
 * call answers false without asking again.
 */
#include "kavelin_storage/sqlite3_wait.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kavelin_storage::sqlite {

namespace {

std::atomic<StopCheck> g_stop_check{nullptr};
std::atomic<BusyWarning> g_busy_warning{nullptr};
// Innermost Wait whose Scope lives on this thread; each Scope saves the previous value and
// restores it on destruction.
thread_local Wait* t_current = nullptr;

// "10 minutes", "90 s": a time limit as a user reads it.
std::string limit_text(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Only whole minutes read as minutes: 600 s gives "10 minutes", 60 s "1 minute", while 90 s
  // stays "90 s"; the cast drops any fraction of a second.
  if (seconds >= 60 && seconds % 60 == 0) {
    return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  }
  return std::to_string(seconds) + " s";
}

}  // namespace

void set_stop_check(StopCheck check) noexcept { g_stop_check.store(check); }

void set_busy_warning(BusyWarning warn) noexcept { g_busy_warning.store(warn); }

std::string busy_warning_text(const std::string& file, std::chrono::nanoseconds waited,
                              std::chrono::nanoseconds deadline, const WaitNotice* notice) {
  const std::string database =
      "the SQLite database" + (file.empty() ? std::string() : " '" + file + "'");
  std::string text = "kavelin: ";
  // A notice on the thread puts its own doing() words first; without one the generic opening is
  // used.
  text += notice != nullptr ? notice->doing() + " waits for " : "still waiting for ";
  text += database;
  text += ": another connection holds it locked (";
  text += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  text += " s so far). The wait ends by itself once that connection lets it go";
  // A deadline of years is no limit a user waits for.
  if (deadline < std::chrono::hours(24 * 365)) {
    text += ", or fails after " + limit_text(deadline) + " of waiting";
  }
  text += "; ";
  // The closing words come from the notice, else from OutcomeWrite, which names a trial's outcome
  // while one lives on this thread.
  text += notice != nullptr ? notice->again() : OutcomeWrite::interrupt_words();
  return text;
}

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
  // One xorshift step (shifts 13, 7, 17) on the caller's state; a state of 0 stays 0, and the
  // result is then always half.
  random ^= random << 13;
  random ^= random >> 7;
  random ^= random << 17;
  // half is at least 1 ns so the modulo never divides by zero; for a step of 40 µs, half is 20 µs
  // and the result lies in [20 µs, 40 µs).
  const auto half = std::max<std::chrono::nanoseconds>(step / 2, std::chrono::nanoseconds(1));
  return half + std::chrono::nanoseconds(random % static_cast<std::uint64_t>(half.count()));
}

Wait::Clock::duration Wait::bounded(Clock::duration duration) const noexcept {
  const auto now = Clock::now();
  const auto end = std::min(until_, next_check_);
  // min(now, end) keeps end - now from going negative, so a past end gives zero; with 150 ms to
  // the next check and a duration of 1 s the result is 150 ms.
  return std::max(Clock::duration::zero(), std::min(duration, end - std::min(now, end)));
}

bool Wait::go_on() noexcept {
  if (stopped_) return false;
  // Between checks no global is read, so a loop calling go_on costs one clock read per call.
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
  // The next check is scheduled after a passed check and also after one that threw.
  next_check_ = Clock::now() + kStopCheckInterval;
  // The warning is considered at each check rather than at each go_on, so it appears within one
  // interval of being due.
  return warn_when_due();
}

void Wait::note_file(const char* path) noexcept {
  // Only the first non-null path is kept; later notes are ignored.
  if (file_.empty() && path != nullptr) {
    try {
      file_ = path;
    } catch (...) {
      // Out of memory: the warning names no file.
    }
  }
}

bool Wait::warn_when_due() {
  if (warned_) return true;
  const WaitNotice* notice = WaitNotice::current();
  const auto waited = elapsed();
  // Without a notice the warning waits kBusyWarnAfter (5 s); with one it is given at the first
  // check, about kStopCheckInterval in.
  if (notice == nullptr && waited < kBusyWarnAfter) return true;
  // Set before the text is built, so a throw or a refused warning still counts as the one warning.
  warned_ = true;
  try {
    // until_ - began_ is the deadline as given, or as capped; busy_warning_text leaves a limit of
    // a year or more unsaid.
    const std::string text = busy_warning_text(file_, waited, until_ - began_, notice);
    if (const BusyWarning warn = g_busy_warning.load(); warn != nullptr) {
      if (auto shown = warn(text); !shown) {
        stopped_ = std::move(shown.error());
        return false;
      }
    } else {
      // Without a busy warning the line goes to descriptor 2 in one write call, with no stream
      // buffering; a short or failed write is ignored.
      const std::string line = text + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  } catch (...) {
    // Out of memory while warning: the wait goes on unsaid.
  }
  return true;
}

bool Wait::sleep(Clock::duration duration) noexcept {
  const auto start = Clock::now();
  // end is until_ whenever the duration reaches past the deadline, which also keeps start +
  // duration from overflowing.
  const auto end = duration >= until_ - std::min(start, until_) ? until_ : start + duration;
  for (;;) {
    // Asked at the top of each pass: a stopped wait returns false before any sleep, and a due
    // check runs before each further slice.
    if (!go_on()) return false;
    const auto now = Clock::now();
    if (now >= end) return true;
    // Each slice ends at the next check or at end, whichever comes first, so a minute-long sleep
    // still asks the stop check about every 200 ms.
    std::this_thread::sleep_for(std::min(end, next_check_) - now);
  }
}

Wait* Wait::current() noexcept { return t_current; }

// std::exchange makes this wait current and keeps the previous one for the destructor to restore.
Wait::Scope::Scope(Wait& wait) noexcept : outer_(std::exchange(t_current, &wait)) {}

Wait::Scope::~Scope() { t_current = outer_; }

}  // namespace kavelin_storage::sqlite
