#include "kavelin_python/wait_warning.hpp"

#include <Python.h>

#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin {

kavelin_core::Result<void> warn_during_wait(const std::string& text, std::string_view stopped) {
  // Taking the interpreter lock while the interpreter shuts down would hang this thread.
  if (py::interpreter_ending()) return {};
  py::GilEnsure gil;
  const auto fail = [&] {
    py::FetchedError error = py::FetchedError::fetch();
    // Anything but the warning itself was raised while it was shown (by a signal handler that ran
    // inside the write, say): the caller gets it as it was raised.
    if (error.matches(PyExc_RuntimeWarning)) {
      py::park_if_must_propagate(error);
    } else {
      py::park_signal_exception(error);
    }
    return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                              std::string(stopped) + ": " + error.display());
  };
  // Shown through the `warnings` module, imported here if nobody did yet: without it the
  // interpreter's fallback printer clears whatever the write raises, and a Ctrl-C whose handler
  // runs inside that write would be lost, the wait going on.
  if (py::Ref warnings = py::Ref::steal(PyImport_ImportModule("warnings")); !warnings) return fail();
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return fail();
  return {};
}

namespace {

kavelin_core::Result<void> sqlite_wait_warning(const std::string& text) {
  return warn_during_wait(text, "Stopped waiting for the SQLite database");
}

}  // namespace

void install_sqlite_wait_warning() noexcept {
  kavelin_storage::sqlite::set_busy_warning(&sqlite_wait_warning);
}

}  // namespace kavelin
