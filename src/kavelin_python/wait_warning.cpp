#include "kavelin_python/wait_warning.hpp"

#include <Python.h>

#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"
#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin {

kavelin_core::Result<void> warn_during_wait(const std::string& text, const std::string& stopped) {
  // Taking the interpreter lock while the interpreter shuts down would hang this thread.
  if (py::interpreter_ending()) return {};
  py::GilEnsure gil;
  // Shown through the `warnings` module, imported here if nobody did yet: without it the
  // interpreter's fallback printer clears whatever the write raises, and a Ctrl-C whose handler
  // runs inside that write would be lost, the wait going on.
  py::Ref warnings = py::Ref::steal(PyImport_ImportModule("warnings"));
  if (warnings && PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0) return {};
  py::FetchedError error = py::FetchedError::fetch();
  if (warnings && error.matches(PyExc_RuntimeWarning)) {
    // The filters made the warning an error: the wait goes on, and the error is reported as one
    // that could not be raised, so the user still sees it (and a test under filterwarnings=error
    // still fails on it).
    std::move(error).restore();
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_FormatUnraisable("Exception ignored while kavelin waited (the wait went on)");
#else
    _PyErr_WriteUnraisableMsg("while kavelin waited (the wait went on)", nullptr);
#endif
    return {};
  }
  // Anything else was raised while it was shown (by a signal handler that ran inside the write,
  // say): a Ctrl-C, which the waits' stop check would have met.
  return on_signal_exception(std::move(error), stopped);
}

namespace {

kavelin_core::Result<void> sqlite_wait_warning(const std::string& text) {
  return warn_during_wait(text, "Interrupted while waiting for the SQLite database");
}

}  // namespace

void install_sqlite_wait_warning() noexcept {
  kavelin_storage::sqlite::set_busy_warning(&sqlite_wait_warning);
}

}  // namespace kavelin
