// The Python class Trial: one live trial handed to an objective, with the suggest methods, user
// attributes and constraints. Every call that reaches the storage or the sampler runs without the
// interpreter lock, while the call holds the object exclusively.
#pragma once

#include <Python.h>

#include "kavelin_core/core_trial.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

struct PyTrial {
  kavelin_core::Trial trial;
  // The study's Python storage object, returned as it is by the `storage` property.
  py::Ref storage;
  // The links of the trial's handles for the cycle collector (made and dropped with them).
  HeldLink storage_link{trial.storage()};
  HeldLink sampler_link{trial.sampler()};
};

py::PyResult<PyTypeObject*> trial_type();

// A new Trial object over a core trial and the study's Python storage object (a new reference is
// taken; it must not be null). Needs the interpreter lock; fails only when the object cannot be
// made.
py::PyResult<py::Ref> make_py_trial(kavelin_core::Trial trial, PyObject* storage);

// The module function create_trial(*, state=..., value=None, values=None, params=None,
// distributions=None, user_attrs=None, system_attrs=None, intermediate_values=None): an owned
// PersistedTrial made from Python values, stamped with the current time as its state requires.
const PyMethodDef* create_trial_function();

}  // namespace kavelin
