// A storage's long wait seen from Python: the waiting thread holds no interpreter lock, and takes it
// now and then only to ask whether a signal (Ctrl-C) arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kavelin_core/error.hpp"

namespace kavelin {

// Runs the handlers of pending signals, with the interpreter lock. A handler that raises (Ctrl-C's
// KeyboardInterrupt, or any exception of the program's own handler, such as a timeout raised from
// SIGALRM) ends the wait: its exception, whatever its class, is parked, and the entry point raises
// it as it was raised in place of the storage's error, whose text is `phrase` followed by ": " and
// the exception. Nothing is asked while the interpreter shuts down (taking its lock then would hang
// the thread).
kavelin_core::Result<void> stop_wait_on_signal(const std::string& phrase);

// How long a wait of wait_until lasts before it fails: far beyond any one call of a storage
// object, so that only a stuck holder makes it fail.
inline constexpr std::chrono::minutes kAdapterWaitDeadline{10};

// Waits until `ready()` (called under `mutex`) is true, woken through `changed`. The interpreter
// lock is given up for the wait (taken back after `mutex` is let go: a thread holding it may be
// waiting for `mutex`). Every tenth of a second stop_wait_on_signal asks for signals: its error
// ends the wait ("Interrupted while " and `phrase`); after kAdapterWaitDeadline the wait fails
// with StorageError "Timed out after 10 minutes " and `phrase`.
kavelin_core::Result<void> wait_until(std::mutex& mutex, std::condition_variable& changed,
                                      const std::function<bool()>& ready,
                                      const std::string& phrase);

// While it lives, every wait of this thread that asks stop_wait_on_signal ends once `limit` has
// passed, as an interrupt would (without an exception to park): for a clean-up after a failure,
// which must not wait long for another holder of the storage. Scopes nest; the earlier limit holds.
class WaitLimit {
 public:
  explicit WaitLimit(std::chrono::milliseconds limit);
  ~WaitLimit();
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// Every wait of an SQLite storage or trial queue asks this (set once per process).
void install_sqlite_wait_interrupt() noexcept;

}  // namespace kavelin
