#include "kavelin_python/storage/journal.hpp"

#include <memory>
#include <string>
#include <utility>

#include "kavelin_core/error.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"
#include "kavelin_python/wait_warning.hpp"
#include "kavelin_storage/journal/lock.hpp"
#include "kavelin_storage/journal/storage.hpp"

namespace kavelin {
namespace {

using kavelin_core::Result;
using kavelin_storage::journal::JournalStorage;

constexpr py::Param kNewParams[] = {
    {"file_path"},
    {"apply_discard", "False", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"JournalFileStorage", py::Receiver::None, kNewParams};

// A long wait for a journal lock, seen from Python: runs about once a second on the waiting thread,
// which holds no interpreter lock while it waits and takes it only for this check. A pending Ctrl-C
// (or another signal whose handler raises) ends the wait, and the caller gets the handler's
// exception as it was raised, unless the thread holds a first one (InterruptHold). The warning is
// a Python RuntimeWarning, so the warnings filters apply; it never ends the wait (warn_during_wait).
Result<void> journal_lock_wait_from_python(const kavelin_storage::journal::JournalLockWait& wait) {
  const std::string phrase =
      "Interrupted while waiting for the journal lock " + std::string(wait.lock_path);
  if (wait.warning) {
    if (auto shown = warn_during_wait(*wait.warning, phrase); !shown) return shown;
  }
  return stop_wait_on_signal(phrase);
}

// What went wrong while opening, as the message to raise.
struct OpenFailure {
  std::string message;
};

// Creates the journal when missing and replays it. Touches nothing Python, so it runs without the
// interpreter lock: a long journal or a slow file system does not stop the other threads.
std::expected<std::unique_ptr<JournalStorage>, OpenFailure> open_journal(const std::string& path,
                                                                         bool apply_discard) {
  if (auto ensured = JournalStorage::ensure_file(path); !ensured) {
    return std::unexpected(
        OpenFailure{"Failed to create journal file: " + ensured.error().to_string()});
  }
  auto storage = JournalStorage::open_file(path, apply_discard);
  if (!storage) {
    return std::unexpected(
        OpenFailure{"Failed to create journal storage: " + storage.error().to_string()});
  }
  return std::move(*storage);
}

PyObject* journal_file_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto path = py::arg<std::string>(a[0], "file_path");
  if (!path) return nullptr;
  auto apply_discard = py::arg_or<bool>(a[1], "apply_discard", false);
  if (!apply_discard) return nullptr;

  auto opened = py::without_gil([&] { return open_journal(*path, *apply_discard); });
  if (!opened) return py::raise(PyExc_RuntimeError, opened.error().message);
  return py::release(new_storage_object(type, std::move(*opened)));
}

py::PyResult<py::Ref> make_type() {
  // Made once per process, like the type: every journal lock of the process waits this way.
  kavelin_storage::journal::set_journal_lock_wait_hook(&journal_lock_wait_from_python);
  return build_storage_type<&journal_file_storage_new>("kavelin.JournalFileStorage", kNew,
                                                       StorageClassKind::JournalFile);
}

}  // namespace

py::PyResult<PyTypeObject*> journal_file_storage_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
