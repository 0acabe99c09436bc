/*
 * Connects storage waits to Python's signal handling and to per-thread deadlines. Two thread-local
 * values carry the state: the innermost WaitLimit's deadline and the innermost InterruptHold. Each
 * scope saves the outer value and puts it back in its destructor. stop_wait_on_signal is the check
 * every wait makes: it runs pending signal handlers under the interpreter lock and sends a raised
 * exception through on_signal_exception, which either holds it or parks it to end the wait. It
 * then applies the deadline. wait_until and the SQLite stop check both go through it.
 */
#include "kavelin_python/storage/wait_interrupt.hpp"

#include <Python.h>

#include <algorithm>
#include <utility>

#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/wait_warning.hpp"
#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin {

namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> wait_deadline;
thread_local InterruptHold* current_hold = nullptr;

// SQLite's waits reach stop_wait_on_signal only through this function, which
// install_sqlite_wait_interrupt sets.
kavelin_core::Result<void> sqlite_wait_check() {
  return stop_wait_on_signal("Interrupted while waiting for the SQLite database");
}

}  // namespace

kavelin_core::Result<void> stop_wait_on_signal(const std::string& phrase) {
  // During interpreter shutdown no signals are checked, but the deadline below still applies.
  if (!py::interpreter_ending()) {
    py::GilEnsure gil;
    if (PyErr_CheckSignals() < 0) {
      if (auto go_on = on_signal_exception(py::FetchedError::fetch(), phrase); !go_on) {
        return go_on;
      }
    }
  }
  // Also reached after a KeyboardInterrupt was held, so a held interrupt does not lift a
  // WaitLimit.
  if (wait_deadline && std::chrono::steady_clock::now() >= *wait_deadline) {
    return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                              phrase + ": gave up waiting, the time allowed has passed");
  }
  return {};
}

kavelin_core::Result<void> on_signal_exception(py::FetchedError error, const std::string& phrase) {
  // Only the first KeyboardInterrupt is held: once held_ is set, a second one is parked and ends
  // the wait, as is any other exception class.
  if (InterruptHold* hold = current_hold;
      hold != nullptr && !hold->held_ && error.matches(PyExc_KeyboardInterrupt)) {
    return hold->hold(std::move(error), phrase);
  }
  py::park_signal_exception(error);
  return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, phrase + ": " + error.display());
}

// The new hold becomes the thread's innermost, so holds must end in reverse order of creation.
InterruptHold::InterruptHold(std::uint32_t number) noexcept
    : outcome_(number), outer_(std::exchange(current_hold, this)) {}

kavelin_core::Result<void> InterruptHold::hold(py::FetchedError error, const std::string& phrase) {
  held_.emplace(std::move(error));
  const std::string trial = "trial " + std::to_string(outcome_.number());
  // A signal exception raised while the notice is shown comes back to on_signal_exception, and
  // ends the wait.
  return warn_during_wait("kavelin: Ctrl-C while " + trial + "'s outcome is being stored: "
                          "kavelin stores it first, then raises the interrupt; a second Ctrl-C "
                          "ends the wait and leaves " + trial + " RUNNING.",
                          phrase);
}

InterruptHold::~InterruptHold() { current_hold = outer_; }

bool InterruptHold::hold_parked() {
  if (held_ || !py::has_parked()) return false;
  (void)py::restore_parked();
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    py::FetchedError error = py::FetchedError::fetch();
    py::park_if_must_propagate(error);
    return false;
  }
  // True only when the notice was shown without a further signal exception; one raised meanwhile
  // is parked and gives false.
  return static_cast<bool>(on_signal_exception(py::FetchedError::fetch(),
                                               "Interrupted while storing a trial"));
}

bool InterruptHold::restore_held(const py::FetchedError* context) {
  if (!held_) return false;
  py::FetchedError held = std::move(*held_);
  held_.reset();
  // The context is attached only when both exceptions exist and differ, so an exception never
  // becomes its own __context__; SetContext takes a reference, hence Py_NewRef.
  if (context != nullptr && context->value() != nullptr && held.value() != nullptr &&
      context->value() != held.value()) {
    PyException_SetContext(held.value(), Py_NewRef(context->value()));
  }
  std::move(held).restore();
  return true;
}

kavelin_core::Result<void> wait_until(std::mutex& mutex, std::condition_variable& changed,
                                      const std::function<bool()>& ready,
                                      const std::string& phrase) {
  using Clock = std::chrono::steady_clock;
  // The ten minutes count from the wait's start, not from each slice.
  const auto deadline = Clock::now() + kAdapterWaitDeadline;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    bool done = false;
    {
      // Given up only when held (py::holds_gil: PyGILState_Check answers yes on every thread
      // once a subinterpreter has existed).
      py::AllowThreadsIfHeld released;
      std::unique_lock guard(mutex);
      // True as soon as ready() holds under the mutex, false when the 100 ms slice passes without
      // it.
      done = changed.wait_for(guard, kSlice, ready);
    }
    if (done) return {};
    if (auto go_on = stop_wait_on_signal("Interrupted while " + phrase); !go_on) return go_on;
    if (Clock::now() >= deadline) {
      return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                                "Timed out after 10 minutes " + phrase);
    }
  }
}

WaitLimit::WaitLimit(std::chrono::milliseconds limit) : outer_(wait_deadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Nested limits keep the earlier deadline: with 2 s left on the outer one and a new limit of 5
  // s, the wait still ends after 2 s.
  wait_deadline = outer_ ? std::min(*outer_, deadline) : deadline;
}

WaitLimit::~WaitLimit() { wait_deadline = outer_; }

void install_sqlite_wait_interrupt() noexcept {
  kavelin_storage::sqlite::set_stop_check(&sqlite_wait_check);
}

}  // namespace kavelin
