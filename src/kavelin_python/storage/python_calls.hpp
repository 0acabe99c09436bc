// What the two adapters over storages written in Python (ToNativeStorage and the backend of
// CachedStorage) share: calling the object's methods by name, turning its exceptions into core
// errors, and building the argument objects they pass.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// How an adapter chooses the kind of the error a Python exception becomes. The type's plain name
// (__name__) decides, never its module or base classes. Under both rules a "KeyError" whose one
// argument is "Study not found" or "Trial not found", as this module's storages raise them, is
// StudyNotFound or TrialNotFound.
enum class PyErrorKindRule : std::uint8_t {
  // "DuplicatedStudyError" is DuplicatedStudy, "TrialNotFoundError" TrialNotFound,
  // "UpdateFinishedTrialError" TrialAlreadyFinished, "TrialDiscarded" TrialDiscarded; anything else
  // StorageError (ToNativeStorage, which tells a missing study by the object's list of studies
  // instead).
  StorageObject,
  // Also "KeyError" AttrNotFound and "StudyNotFoundError" StudyNotFound (the CachedStorage
  // backend).
  StorageExceptionNames,
};

// Takes the pending Python exception and makes it an Error: the message is "{qualified type name}:
// {str()}" ("<exception str() failed>" when str() raises); the kind follows the rule. When the
// type's name cannot be read the kind is StorageError and the message "{}; failed to inspect Python
// exception type: {}". `where` is recorded as the place of the error. Needs the interpreter lock.
kavelin_core::Error map_pyerr(PyErrorKindRule rule,
                              kavelin_core::Location where = kavelin_core::Location::here());

// Runs one call into Python with the interpreter lock held throughout (taken unless the thread
// holds it already). Every Python object the call makes is gone when it returns; a Python
// exception becomes an Error by the rule, recorded at `where`.
template <class T, class F>
kavelin_core::Result<T> run_python(PyErrorKindRule rule, F&& call, kavelin_core::Location where) {
  py::GilEnsure gil;
  py::PyResult<T> result = std::forward<F>(call)();
  if (!result) return std::unexpected(map_pyerr(rule, where));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}


// Drops the result of a call, keeping only whether it raised.
inline py::PyResult<void> ignore(py::PyResult<py::Ref> result) {
  if (!result) return py::kRaised;
  return {};
}

// The method `name` looked up on the object at this call and called with the positional arguments
// and, when `kwnames` is given, the trailing arguments named by that tuple.
py::PyResult<py::Ref> call_method(PyObject* object, const char* name,
                                  std::initializer_list<PyObject*> args,
                                  PyObject* kwnames = nullptr);

// An optional method: the attribute, or nothing when looking it up raises (whatever it raises; the
// exception is dropped, except that an interrupt is parked for the entry point).
py::Ref optional_method(PyObject* object, const char* name);

// The same call on an attribute already looked up.
py::PyResult<py::Ref> call_object(PyObject* callable, std::initializer_list<PyObject*> args,
                                  PyObject* kwnames = nullptr);

// The object's get_n_trials(study_id), passing states=[...] by keyword when states are given.
py::PyResult<std::uint32_t> call_get_n_trials(
    PyObject* object, std::uint32_t study_id,
    std::optional<std::span<const kavelin_core::TrialState>> states);

// The object's may_omit_trials() when it answers with a bool; false for anything else, an
// exception included (it is dropped). Takes the interpreter lock.
bool call_may_omit_trials(PyObject* object);
// The same answer for a decision that must not rest on a failed read: a method that is missing, or
// an answer that is no bool, is false; an exception of the call is raised.
py::PyResult<bool> read_may_omit_trials(PyObject* object);

// New Python values for the arguments of storage calls.
py::PyResult<py::Ref> uint_list_to_py(std::span<const std::uint32_t> numbers);
py::PyResult<py::Ref> float_list_to_py(std::span<const double> values);
py::PyResult<py::Ref> state_list_to_py(std::span<const kavelin_core::TrialState> states);
// The values argument of set_trial_state_values: a list of floats for COMPLETE, None otherwise.
py::PyResult<py::Ref> state_values_arg(const kavelin_core::TrialStateValues& state_values);
// A dict of step (int) to value (float).
py::PyResult<py::Ref> intermediate_values_to_py(const kavelin_core::IntermediateValueMap& values);

// An attribute map split by kind into two new dicts of name to text: {user, system}.
struct AttrDicts {
  py::Ref user;
  py::Ref system;
  bool has_user = false;
  bool has_system = false;
};
py::PyResult<AttrDicts> attrs_to_dicts(const kavelin_core::AttrMap& attrs);

// The items of a result that must be a list (or a subclass), as a snapshot: TypeError "'{}' object
// is not an instance of 'list'" otherwise.
py::PyResult<std::vector<py::Ref>> list_items(PyObject* object);
// The items of a result that must be a list (as list_items), each read by `read` (returning
// py::PyResult<T>) in list order; the first failure stops it.
template <class T, class Read>
py::PyResult<std::vector<T>> read_list(PyObject* object, Read&& read) {
  auto items = list_items(object);
  if (!items) return py::kRaised;
  std::vector<T> out;
  out.reserve(items->size());
  for (const py::Ref& item : *items) {
    auto value = read(item.get());
    if (!value) return py::kRaised;
    out.push_back(std::move(*value));
  }
  return out;
}
// A result that must be a str (or a subclass), as UTF-8 text.
py::PyResult<std::string> expect_str(PyObject* object);

}  // namespace kavelin
