// The Python class SQLite3Storage: a storage kept in an SQLite database file, served through the
// incremental storage cache. It offers the storage method set and nothing else.
#pragma once

#include <Python.h>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class SQLite3Storage (made on first need).
py::PyResult<PyTypeObject*> sqlite3_storage_type();

}  // namespace kavelin
