// The Python class AttrsDictView: the read-only mapping through which a PersistedTrial shows its user
// or its system attributes. A view either owns a snapshot of the attributes or reads the trial from
// its storage at every use.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

struct AttrsDictView {
  // The trial at `trial_id` of a storage, read afresh (get_cached_trial) at every use.
  struct StorageBacked {
    kavelin_core::StorageHandle storage;
    std::uint32_t trial_id = 0;
  };
  // Owned: only entries of the view's kind.
  std::variant<kavelin_core::AttrMap, StorageBacked> source;
  kavelin_core::AttrKey::Kind kind = kavelin_core::AttrKey::Kind::User;
  // A storage-backed view's link for the cycle collector, made with the Python object (after the
  // handle, dropped before it).
  HeldLink link{};

  // A snapshot of the entries of `kind` in a trial's attribute map.
  static AttrsDictView from_trial(const kavelin_core::AttrMap& attrs, kavelin_core::AttrKey::Kind kind);
  // A view that reads the trial from the storage at each use. Program error for a null handle.
  static AttrsDictView storage_backed(kavelin_core::StorageHandle storage, std::uint32_t trial_id,
                                      kavelin_core::AttrKey::Kind kind);

  // (name, value) pairs of the view's kind in ascending byte order of the names. A storage-backed
  // view reads without the interpreter lock (the caller must hold it; it is released and taken
  // back): a poisoned lock raises RuntimeError "Failed to acquire the storage guard: \"poisoned
  // lock: another task failed inside\"", a failed read the exception of err_to_exceptions.
  py::PyResult<std::vector<std::pair<std::string, std::string>>> collect_entries() const;
  // The value of one name, or nothing when absent. Interns the name.
  py::PyResult<std::optional<std::string>> get_value(std::string_view name) const;
  // The number of entries of the view's kind.
  py::PyResult<std::size_t> size() const;

  // "{'a': 'x', 'b': 'y'}": names and values written as they are, without escapes; "{}" when empty.
  py::PyResult<std::string> format_as_dict() const;
  // A new dict name -> value.
  py::PyResult<py::Ref> to_pydict() const;
};

// The class (made on first need). It reports the module "builtins".
py::PyResult<PyTypeObject*> attrs_dict_view_type();

// A new AttrsDictView object holding the view.
py::PyResult<py::Ref> attrs_dict_view_to_py(AttrsDictView view);

}  // namespace kavelin
