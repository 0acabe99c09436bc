// A storage's long wait seen from Python: the waiting thread holds no interpreter lock, and takes it
// now and then only to ask whether a signal (Ctrl-C) arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kavelin_core/error.hpp"
#include "kavelin_python/py/error.hpp"
#include "kavelin_storage/wait_notice.hpp"

namespace kavelin {

// Runs the handlers of pending signals, with the interpreter lock. A handler that raises (Ctrl-C's
// KeyboardInterrupt, or any exception of the program's own handler, such as a timeout raised from
// SIGALRM) ends the wait: its exception, whatever its class, is parked, and the entry point raises
// it as it was raised in place of the storage's error, whose text is `phrase` followed by ": " and
// the exception. Nothing is asked while the interpreter shuts down (taking its lock then would hang
// the thread).
kavelin_core::Result<void> stop_wait_on_signal(const std::string& phrase);

// While it lives, this thread stores trial `number`'s outcome, which the user already computed.
// The first KeyboardInterrupt (Ctrl-C) that a wait of the thread meets, at its stop check or while
// it shows a warning, is held instead of ending the wait: a notice says so at once (a
// RuntimeWarning, as the waits' other words), the waits' warnings say what Ctrl-C does
// (kavelin_storage::OutcomeWrite), and the caller raises the held exception once the write is
// done. A further one, or any other signal handler's exception (a program's own timeout), ends the
// wait as stop_wait_on_signal says. Made and ended with the interpreter lock held, on the thread
// that writes; scopes nest, the innermost acts.
class InterruptHold {
 public:
  explicit InterruptHold(std::uint32_t number) noexcept;
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  // Takes the parked exception as the held one, when it is a KeyboardInterrupt and none is held
  // yet: Ctrl-C raised inside a storage object's own method, which ended the write there; the
  // caller tries the write again. Shows the notice; a signal exception raised while it is shown is
  // parked, and the result is false then too.
  bool hold_parked();
  // Makes the held exception pending (with `context`, if any, as its __context__); false when none
  // is held.
  bool restore_held(const py::FetchedError* context = nullptr);
  bool holds() const noexcept { return held_.has_value(); }

 private:
  friend kavelin_core::Result<void> on_signal_exception(py::FetchedError error,
                                                        const std::string& phrase);
  // Holds `error` and shows the notice.
  kavelin_core::Result<void> hold(py::FetchedError error, const std::string& phrase);

  kavelin_storage::OutcomeWrite outcome_;
  std::optional<py::FetchedError> held_;
  InterruptHold* outer_;
};

// A signal handler's exception that a wait met (`error`, taken out of the interpreter, the
// interpreter lock held): held by the thread's InterruptHold, and the wait goes on; or parked (see
// py::park_signal_exception), and the result is StorageError "{phrase}: {exception}", which ends
// the wait.
kavelin_core::Result<void> on_signal_exception(py::FetchedError error, const std::string& phrase);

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
