// The Python class JournalFileStorage: a storage kept in an append-only journal file that several
// processes share through the file and its symbolic-link lock. It offers the storage method set and
// nothing else.
#pragma once

#include <Python.h>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class JournalFileStorage (made on first need).
py::PyResult<PyTypeObject*> journal_file_storage_type();

}  // namespace kavelin
