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
#include <utility>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// How an adapter chooses the kind of the error a Python exception becomes. The type's plain name
// (__name__) decides, never its module or base classes.
enum class PyErrorKindRule : std::uint8_t {
  // "DuplicatedStudyError" is DuplicatedStudy; anything else StorageError (ToNativeStorage).
  DuplicatedStudyOnly,
  // Also "KeyError" AttrNotFound, "StudyNotFoundError" StudyNotFound, "TrialNotFoundError"
  // TrialNotFound, "UpdateFinishedTrialError" TrialAlreadyFinished (the CachedStorage backend).
  StorageExceptionNames,
};

// Takes the pending Python exception and makes it an Error: the message is "{qualified type name}:
// {str()}" ("<exception str() failed>" when str() raises); the kind follows the rule. When the
// type's name cannot be read the kind is StorageError and the message "{}; failed to inspect Python
// exception type: {}". `where` is recorded as the place of the error. Needs the interpreter lock.
kavelin_core::Error map_pyerr(PyErrorKindRule rule,
                              kavelin_core::Location where = kavelin_core::Location::here());

// The method `name` looked up on the object at this call and called with the positional arguments
// and, when `kwnames` is given, the trailing arguments named by that tuple.
py::PyResult<py::Ref> call_method(PyObject* object, const char* name,
                                  std::initializer_list<PyObject*> args,
                                  PyObject* kwnames = nullptr);

// An optional method: the attribute, or nothing when looking it up raises (whatever it raises; the
// exception is dropped).
py::Ref optional_method(PyObject* object, const char* name);

// The same call on an attribute already looked up.
py::PyResult<py::Ref> call_object(PyObject* callable, std::initializer_list<PyObject*> args,
                                  PyObject* kwnames = nullptr);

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
// A result that must be a str (or a subclass), as UTF-8 text.
py::PyResult<std::string> expect_str(PyObject* object);

}  // namespace kavelin
