#include "kavelin_python/storage/wait_interrupt.hpp"

#include <Python.h>

#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/gil.hpp"
#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin {

namespace {

kavelin_core::Result<void> sqlite_wait_check() {
  return stop_wait_on_signal("Interrupted while waiting for the SQLite database");
}

}  // namespace

kavelin_core::Result<void> stop_wait_on_signal(const std::string& phrase) {
  if (py::interpreter_ending()) return {};
  py::GilEnsure gil;
  if (PyErr_CheckSignals() < 0) {
    py::FetchedError error = py::FetchedError::fetch();
    py::park_signal_exception(error);
    return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, phrase + ": " + error.display());
  }
  return {};
}

void install_sqlite_wait_interrupt() noexcept {
  kavelin_storage::sqlite::set_stop_check(&sqlite_wait_check);
}

}  // namespace kavelin
