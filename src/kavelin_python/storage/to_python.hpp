// The Python class ToPythonStorage: the storage method set over a native storage handle. Samplers
// written in Python receive one for every call, over the study's own storage; called from Python,
// its constructor makes a new empty in-memory storage. The module never lists the class: its type
// is created on first need.
#pragma once

#include <Python.h>

#include "kavelin_core/storage.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class (made on first need, kept for the process).
py::PyResult<PyTypeObject*> to_python_storage_type();

// A new ToPythonStorage object holding a further reference to that same handle, so Python code
// works on the live storage under its own lock. Needs the interpreter lock.
py::PyResult<py::Ref> to_python_storage(kavelin_core::StorageHandle handle);

}  // namespace kavelin
