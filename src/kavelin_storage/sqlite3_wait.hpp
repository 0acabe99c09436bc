// How a call waits for an SQLite file that another connection keeps busy.
//
// Every call of the SQLite storage and the SQLite trial queue runs under one Wait: its deadline
// bounds every wait inside the call (each statement's busy handler, the pauses before the call is
// tried again whole, the write gate), and each of those waits asks the stop check of the process at
// least every kStopCheckInterval, so that an interrupt (Ctrl-C seen by the embedding layer) ends
// the call at once. A stopped or expired wait leaves nothing written: the statement that waited
// fails as busy and its transaction rolls back.
//
// A call still waiting after kBusyWarnAfter says so once, through the process's busy warning: the
// file, that another connection holds it, and how the wait ends. A WaitNotice on the thread (a
// write that records an interrupted trial) has it said at the first stop check, with its own words
// on what the wait is for and what a further interrupt does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kavelin_core/error.hpp"
#include "kavelin_storage/wait_notice.hpp"

namespace kavelin_storage::sqlite {

// How long one call keeps waiting while the file stays busy, for every call alike: a read a worker
// makes on the way to a write is as much the trial's work as the write, and a worker that gives up
// on any of them stops. A wait that should end sooner is ended by an interrupt.
inline constexpr std::chrono::minutes kBusyDeadline{10};
// How often a wait asks the stop check.
inline constexpr std::chrono::milliseconds kStopCheckInterval{200};
// When a call still waiting for the file warns (once).
inline constexpr std::chrono::seconds kBusyWarnAfter{5};
// The pause before a call is tried again after a busy answer. Some busy answers come at once,
// without waiting for the lock (a read lock that cannot be upgraded); the pause keeps the loop from
// spinning on them.
inline constexpr std::chrono::milliseconds kImmediateBusyPause{2};

// Asked by a waiting call, on the waiting thread (which holds the storage's locks but no lock of the
// embedding layer): an error ends the wait, and the call fails with that error.
using StopCheck = kavelin_core::Result<void> (*)();
// The stop check of every wait in the process (the embedding layer sets it once); none by default.
void set_stop_check(StopCheck check) noexcept;

// Shows a waiting call's warning `text` to the user, on the waiting thread (as the stop check): an
// error ends the wait, and the call fails with that error. Without one (the default), the text
// goes to the standard error stream.
using BusyWarning = kavelin_core::Result<void> (*)(const std::string& text);
// The busy warning of every wait in the process (the embedding layer sets it once).
void set_busy_warning(BusyWarning warn) noexcept;

// A WaitNotice (wait_notice.hpp) has a wait that lasts past its first stop check warn then, with
// its words on what the wait is for and what a further interrupt does.
using kavelin_storage::WaitNotice;

// The warning of a call that has waited `waited` (of `deadline` in all) for the database `file`,
// as WaitNotice `notice` (or none) has it told.
std::string busy_warning_text(const std::string& file, std::chrono::nanoseconds waited,
                              std::chrono::nanoseconds deadline, const WaitNotice* notice);

// A random time in [step / 2, step), drawn from `random` (xorshift state, never 0), so that
// waiters of several processes do not wake in step.
std::chrono::nanoseconds jittered(std::uint64_t& random, std::chrono::nanoseconds step) noexcept;

class Wait {
 public:
  using Clock = std::chrono::steady_clock;

  // A wait that ends `deadline` from now.
  explicit Wait(Clock::duration deadline) noexcept;
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  bool expired() const noexcept { return Clock::now() >= until_; }
  // Time left before the deadline (zero once passed).
  Clock::duration left() const noexcept;
  // Time since the wait began.
  Clock::duration elapsed() const noexcept { return Clock::now() - began_; }
  // Sleeps `duration`, never past the deadline, asking the stop check whenever it is due. False once
  // the wait is stopped.
  bool sleep(Clock::duration duration) noexcept;
  // Asks the stop check when it is due. False once the wait is stopped.
  bool go_on() noexcept;
  // Asks the stop check now, due or not (a signal came in). False once the wait is stopped.
  bool ask_now() noexcept;
  // `duration`, cut short at the deadline and at the next stop check: how long a wait that cannot
  // ask on its own (asleep in the kernel) may sleep before it asks again.
  Clock::duration bounded(Clock::duration duration) const noexcept;
  // The error that stopped the wait, if the stop check gave one.
  const std::optional<kavelin_core::Error>& stopped() const noexcept { return stopped_; }
  // The database file the call waits for, which its warning names (the first one noted counts).
  void note_file(const char* path) noexcept;

  // The wait of the call that runs on this thread (the innermost Scope), or null.
  static Wait* current() noexcept;

  // Makes a wait the current one of this thread while the scope lives.
  class Scope {
   public:
    explicit Scope(Wait& wait) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Wait* outer_;
  };

 private:
  // Shows the warning when it is due; false when showing it failed (the wait is stopped).
  bool warn_when_due();

  Clock::time_point began_;
  Clock::time_point until_;
  Clock::time_point next_check_;
  std::optional<kavelin_core::Error> stopped_;
  std::string file_;
  bool warned_ = false;
};

// Runs `attempt` under `wait` (its Scope), again while its result fails and `failed_busy(result)`
// says the failure was the file staying busy, until the wait expires; the last result is returned,
// or the stop check's error once the wait is stopped. An attempt that failed must have changed
// nothing (its transaction rolled back), so the next one starts afresh; the caller holds no
// connection lock between attempts.
template <class Attempt, class FailedBusy>
auto retry_while_busy(Wait& wait, Attempt&& attempt, FailedBusy&& failed_busy)
    -> std::invoke_result_t<Attempt&> {
  Wait::Scope scope(wait);
  for (;;) {
    auto result = attempt();
    if (result) return result;
    if (wait.stopped()) return std::unexpected(*wait.stopped());
    if (!failed_busy(result) || wait.expired()) return result;
    if (!wait.sleep(kImmediateBusyPause)) return std::unexpected(*wait.stopped());
  }
}

}  // namespace kavelin_storage::sqlite
