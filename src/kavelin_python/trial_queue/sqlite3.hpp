// The Python class SQLite3TrialQueue: a trial queue kept in the table trial_queue of an SQLite
// database file (which may also hold a storage), under a namespace of its own.
#pragma once

#include <Python.h>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class SQLite3TrialQueue (made on first need).
py::PyResult<PyTypeObject*> sqlite3_trial_queue_type();

}  // namespace kavelin
