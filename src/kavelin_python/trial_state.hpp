// The Python class TrialState: one shared object per state.
#pragma once

#include <Python.h>

#include "kavelin_core/trial.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class (made on first need, with its five class attributes).
py::PyResult<PyTypeObject*> trial_state_type();

// The one shared object of a state (a new reference to it); every state handed to Python uses it.
py::PyResult<py::Ref> trial_state_to_py(kavelin_core::TrialState state);

}  // namespace kavelin

namespace kavelin::py {
// A TrialState object; anything else is TypeError "'{}' object is not an instance of 'TrialState'".
template <>
struct FromPython<kavelin_core::TrialState> {
  static PyResult<kavelin_core::TrialState> convert(PyObject* object);
};
}  // namespace kavelin::py
