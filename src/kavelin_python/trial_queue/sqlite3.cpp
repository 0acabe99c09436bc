/*
 * Builds the Python class SQLite3TrialQueue. Its constructor takes db_path and namespace, converts
 * both to strings, and opens the queue through open_queue; a text error from the opening becomes a
 * RuntimeError in new_opened_trial_queue. open_queue uses only C++ strings and touches no Python
 * object, so it can run inside py::without_gil. make_type installs the SQLite wait hooks before
 * building the class, and sqlite3_trial_queue_type builds the class once, through a TypeCell.
 */
#include "kavelin_python/trial_queue/sqlite3.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kavelin_python/storage/wait_interrupt.hpp"
#include "kavelin_python/trial_queue/binding.hpp"
#include "kavelin_python/wait_warning.hpp"
#include "kavelin_storage/sqlite3_queue.hpp"

namespace kavelin {
namespace {

using kavelin_storage::SQLite3TrialQueue;

constexpr py::Param kNewParams[] = {{"db_path"}, {"namespace"}};
constexpr py::Signature kNew{"SQLite3TrialQueue", py::Receiver::None, kNewParams};

constexpr std::string_view kFailurePhrase = "Failed to create SQLite3TrialQueue: ";

// Opens the database and creates the queue's table; only the inner error's message goes into the
// text raised.
std::expected<std::unique_ptr<SQLite3TrialQueue>, std::string> open_queue(const std::string& path,
                                                                          std::string name) {
  // Checked before SQLite is called. Example: for a.db followed by a NUL byte, find returns 4, so
  // the message ends with "position: 4".
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    // SQLite would read the path only up to the NUL, so another file than the one named would open.
    return std::unexpected(std::string(kFailurePhrase) +
                           "Failed to open SQLite database: nul byte found in provided data at "
                           "position: " +
                           std::to_string(nul));
  }
  auto queue = SQLite3TrialQueue::open(path, std::move(name));
  if (!queue) return std::unexpected(std::string(kFailurePhrase) + queue.error().message);
  return std::move(*queue);
}

PyObject* sqlite3_trial_queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto path = py::arg<std::string>(a[0], "db_path");
  if (!path) return nullptr;
  // Converted only after db_path has converted, so a bad db_path is the one reported when both are
  // bad.
  auto name = py::arg<std::string>(a[1], "namespace");
  if (!name) return nullptr;

  return new_opened_trial_queue(
      type, py::without_gil([&] { return open_queue(*path, std::move(*name)); }));
}

py::PyResult<py::Ref> make_type() {
  // Installed before the type is built, so they are in place before any SQLite3TrialQueue opens a
  // database.
  install_sqlite_wait_interrupt();
  install_sqlite_wait_warning();
  return build_trial_queue_type<&sqlite3_trial_queue_new>("kavelin.SQLite3TrialQueue", kNew);
}

}  // namespace

py::PyResult<PyTypeObject*> sqlite3_trial_queue_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
