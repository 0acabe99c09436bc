#include "kavelin_python/storage/sqlite3.hpp"

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "kavelin_core/error.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"
#include "kavelin_python/wait_warning.hpp"
#include "kavelin_storage/cache.hpp"
#include "kavelin_storage/sqlite3.hpp"
#include "kavelin_storage/sqlite3_schema.hpp"

namespace kavelin {
namespace {

using kavelin_core::ErrorKind;
using kavelin_storage::SQLite3Storage;

constexpr py::Param kNewParams[] = {
    {"file_path"},
    {"create_database", "True", py::ParamKind::KeywordOnly},
    {"apply_discard", "False", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"SQLite3Storage", py::Receiver::None, kNewParams};

// Opens the database, creates or upgrades its schema when asked, and checks that discarding can be
// applied. Touches nothing Python, so it runs without the interpreter lock: it may wait for
// another process as long as any call on the storage does (an interrupt ends the wait). On failure
// the connection is closed when the backend goes out of scope.
std::expected<std::unique_ptr<SQLite3Storage>, std::string> open_database(const std::string& path,
                                                                          bool create_database,
                                                                          bool apply_discard) {
  // Without create_database, a file that is missing or holds no schema is refused before the
  // storage's connection would make it (and, at its first write, the write gate's file beside it).
  if (!create_database) {
    if (auto found = kavelin_storage::require_existing_schema(path); !found) {
      return std::unexpected("Failed to open the SQLite3 file: " + found.error().to_string());
    }
  }
  auto backend = SQLite3Storage::new_with_option(path, apply_discard);
  if (!backend) {
    return std::unexpected("Failed to open the SQLite3 file: " + backend.error().to_string());
  }
  if (create_database) {
    if (auto created = (*backend)->create_database(); !created) {
      return std::unexpected("Failed to create the database: " + created.error().to_string());
    }
  }
  if (apply_discard && !(*backend)->has_discarded_at()) {
    return std::unexpected(
        kavelin_core::Error(ErrorKind::StorageError,
                            std::string(kavelin_storage::kApplyDiscardRequiresColumn))
            .to_string());
  }
  return std::move(*backend);
}

PyObject* sqlite3_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<3> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto path = py::arg<std::string>(a[0], "file_path");
  if (!path) return nullptr;
  auto create_database = py::arg_or<bool>(a[1], "create_database", true);
  if (!create_database) return nullptr;
  auto apply_discard = py::arg_or<bool>(a[2], "apply_discard", false);
  if (!apply_discard) return nullptr;

  auto opened =
      py::without_gil([&] { return open_database(*path, *create_database, *apply_discard); });
  if (!opened) return py::raise(PyExc_RuntimeError, opened.error());
  auto cache = std::make_unique<kavelin_storage::CachedStorage>(std::move(*opened));
  return py::release(new_storage_object(type, std::move(cache)));
}

py::PyResult<py::Ref> make_type() {
  install_sqlite_wait_interrupt();
  install_sqlite_wait_warning();
  return build_storage_type<&sqlite3_storage_new>("kavelin.SQLite3Storage", kNew,
                                                  StorageClassKind::SQLite3);
}

}  // namespace

py::PyResult<PyTypeObject*> sqlite3_storage_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
