/*
 * Turns Python exceptions raised by a storage object into core errors, and makes the calls and
 * argument objects the adapters need. map_pyerr fetches the pending exception, reads its type's
 * __name__ and picks a kind through kind_of_name. A KeyError is then narrowed by key_error_kind,
 * which compares its single argument with the text err_to_exceptions gives a missing study or
 * trial. Calls go through PyObject_Vectorcall, with any keyword arguments placed last and named by
 * a tuple. Results that must be lists are copied into vectors before their items are read.
 */
#include "kavelin_python/storage/python_calls.hpp"

#include <string>
#include <string_view>

#include "kavelin_python/exception.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::Error;
using kavelin_core::ErrorKind;

namespace {

// The trial and study-creation names are matched under both rules. KeyError and StudyNotFoundError
// are matched only under StorageExceptionNames. So "KeyError" under StorageObject falls through to
// StorageError, and map_pyerr may still narrow it.
ErrorKind kind_of_name(PyErrorKindRule rule, std::string_view name) {
  if (name == "DuplicatedStudyError") return ErrorKind::DuplicatedStudy;
  // What the object says of a trial keeps its meaning: a start it refuses is passed over.
  if (name == "TrialNotFoundError") return ErrorKind::TrialNotFound;
  if (name == "UpdateFinishedTrialError") return ErrorKind::TrialAlreadyFinished;
  if (name == "TrialDiscarded") return ErrorKind::TrialDiscarded;
  if (rule == PyErrorKindRule::StorageExceptionNames) {
    if (name == "KeyError") return ErrorKind::AttrNotFound;
    if (name == "StudyNotFoundError") return ErrorKind::StudyNotFound;
  }
  return ErrorKind::StorageError;
}

// A KeyError raised by one of this module's storages (wrapped by the Python storage, or serving as
// the backend itself) carries, as its one argument, the text a missing study or trial becomes
// (err_to_exceptions); any other KeyError is of the kind `otherwise`. Reads the exception without
// raising.
ErrorKind key_error_kind(PyObject* value, ErrorKind otherwise) {
  if (value == nullptr) return otherwise;
  // If looking up args raises, that exception is cleared and treated as no match, so nothing is
  // left pending for the caller.
  py::Ref held = py::Ref::steal(PyObject_GetAttrString(value, "args"));
  if (!held) PyErr_Clear();
  PyObject* args = held.get();
  if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
    return otherwise;
  }
  // The expected text comes from err_to_exceptions itself, so a match follows that mapping and
  // keeps no copy of its strings. Only outcomes of the KeyError class are compared.
  for (const ErrorKind kind : {ErrorKind::StudyNotFound, ErrorKind::TrialNotFound}) {
    const PendingException raised = err_to_exceptions(Error(kind, ""));
    if (raised.cls == PendingException::Class::KeyError &&
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args, 0), raised.text.c_str()) == 0) {
      return kind;
    }
  }
  return otherwise;
}

}  // namespace

Error map_pyerr(PyErrorKindRule rule, kavelin_core::Location where) {
  // Fetching clears the pending exception, so the reads of __name__ below start with no exception
  // set.
  py::FetchedError error = py::FetchedError::fetch();
  py::park_if_must_propagate(error);
  std::string message = error.display();
  // The plain name decides, as the class itself states it; a metaclass may make reading it fail.
  py::Ref name = py::Ref::steal(PyObject_GetAttrString(error.type(), "__name__"));
  std::optional<std::string> text;
  if (name && PyUnicode_Check(name.get())) {
    auto read = py::str_text(name.get());
    if (read) text = std::move(*read);
  } else if (name) {
    (void)py::not_an_instance(name.get(), "str");
  }
  if (!text) {
    // This picks up whatever failed: the __name__ lookup, str_text, or the type check above.
    py::FetchedError inner = py::FetchedError::fetch();
    message += "; failed to inspect Python exception type: ";
    message += inner.display();
    return Error(ErrorKind::StorageError, std::move(message), where);
  }
  ErrorKind kind = kind_of_name(rule, *text);
  // The fallback for a KeyError is the kind the rule chose: StorageError under StorageObject,
  // AttrNotFound under StorageExceptionNames. A matching "Trial not found" argument turns either
  // one into TrialNotFound.
  if (*text == "KeyError") kind = key_error_kind(error.value(), kind);
  return Error(kind, std::move(message), where);
}

py::PyResult<py::Ref> call_object(PyObject* callable, std::initializer_list<PyObject*> args,
                                  PyObject* kwnames) {
  std::vector<PyObject*> argv(args);
  // The names in kwnames refer to the trailing arguments, so they are left out of the positional
  // count. For example, {id, list} with ("states",) passes one positional argument.
  const std::size_t named =
      kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  return py::checked(PyObject_Vectorcall(callable, argv.data(), argv.size() - named, kwnames));
}

py::PyResult<py::Ref> call_method(PyObject* object, const char* name,
                                  std::initializer_list<PyObject*> args, PyObject* kwnames) {
  auto method = py::checked(PyObject_GetAttrString(object, name));
  // The exception from the failed lookup stays pending for the caller.
  if (!method) return py::kRaised;
  return call_object(method->get(), args, kwnames);
}

py::Ref optional_method(PyObject* object, const char* name) {
  py::Ref method = py::Ref::steal(PyObject_GetAttrString(object, name));
  // The caller only sees an empty Ref; the exception is either cleared or parked.
  if (!method) (void)py::clear_or_park();
  return method;
}

py::PyResult<std::uint32_t> call_get_n_trials(
    PyObject* object, std::uint32_t study_id,
    std::optional<std::span<const kavelin_core::TrialState>> states) {
  auto id = py::new_uint(study_id);
  if (!id) return py::kRaised;
  py::PyResult<py::Ref> result = py::kRaised;
  if (states) {
    auto list = state_list_to_py(*states);
    if (!list) return py::kRaised;
    // A one-item tuple naming the last argument, so the list is passed as states=.
    auto kwnames = py::checked(Py_BuildValue("(s)", "states"));
    if (!kwnames) return py::kRaised;
    result = call_method(object, "get_n_trials", {id->get(), list->get()}, kwnames->get());
  } else {
    result = call_method(object, "get_n_trials", {id->get()});
  }
  if (!result) return py::kRaised;
  return py::extract<std::uint32_t>(result->get());
}

bool call_may_omit_trials(PyObject* object) {
  py::GilEnsure gil;
  auto result = call_method(object, "may_omit_trials", {});
  if (!result) {
    (void)py::clear_or_park();
    return false;
  }
  // Only a bool counts: 1 or None is no answer.
  auto flag = py::extract<bool>(result->get());
  if (!flag) {
    (void)py::clear_or_park();
    return false;
  }
  return *flag;
}

py::PyResult<bool> read_may_omit_trials(PyObject* object) {
  py::Ref method = optional_method(object, "may_omit_trials");
  // A missing method means false, with the exception already cleared or parked by optional_method.
  if (!method) return false;
  auto result = call_object(method.get(), {});
  // Unlike call_may_omit_trials, an exception raised by the call itself stays pending for the
  // caller.
  if (!result) return py::kRaised;
  auto flag = py::extract<bool>(result->get());
  if (!flag) {
    (void)py::clear_or_park();  // 1 or None is no answer, not a failed read
    return false;
  }
  return *flag;
}

py::PyResult<py::Ref> uint_list_to_py(std::span<const std::uint32_t> numbers) {
  return py::new_list(numbers, py::new_uint);
}

py::PyResult<py::Ref> float_list_to_py(std::span<const double> values) {
  return py::new_list(values, py::new_float);
}

py::PyResult<py::Ref> state_list_to_py(std::span<const kavelin_core::TrialState> states) {
  return py::new_list(states, trial_state_to_py);
}

py::PyResult<py::Ref> state_values_arg(const kavelin_core::TrialStateValues& state_values) {
  // Every state but COMPLETE passes None in place of a values list.
  if (state_values.state() != kavelin_core::TrialState::COMPLETE) return py::Ref::borrow(Py_None);
  return float_list_to_py(state_values.values());
}

py::PyResult<py::Ref> intermediate_values_to_py(const kavelin_core::IntermediateValueMap& values) {
  return py::new_dict(values, py::new_uint, py::new_float);
}

py::PyResult<AttrDicts> attrs_to_dicts(const kavelin_core::AttrMap& attrs) {
  AttrDicts out;
  auto user = py::checked(PyDict_New());
  if (!user) return py::kRaised;
  auto system = py::checked(PyDict_New());
  if (!system) return py::kRaised;
  for (const auto& [key, value] : attrs) {
    auto name = py::new_str(key.name.as_str());
    if (!name) return py::kRaised;
    auto text = py::new_str(value);
    if (!text) return py::kRaised;
    PyObject* target = key.is_user() ? user->get() : system->get();
    // On a failed insert the dicts are dropped and out is never returned.
    if (PyDict_SetItem(target, name->get(), text->get()) < 0) return py::kRaised;
    (key.is_user() ? out.has_user : out.has_system) = true;
  }
  out.user = std::move(*user);
  out.system = std::move(*system);
  return out;
}

py::PyResult<std::vector<py::Ref>> list_items(PyObject* object) {
  if (!PyList_Check(object)) return py::not_an_instance(object, "list");
  // A snapshot: reading the items may run code that changes the list.
  const Py_ssize_t size = PyList_GET_SIZE(object);
  std::vector<py::Ref> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(py::Ref::borrow(PyList_GET_ITEM(object, i)));
  return items;
}

py::PyResult<std::string> expect_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return py::not_an_instance(object, "str");
  return py::extract<std::string>(object);
}

}  // namespace kavelin
