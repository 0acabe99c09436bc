// The Python class DirectoryTrialQueue: a trial queue kept as one empty file per entry under
// base_dir/pending, claimed by renaming into base_dir/processing.
#pragma once

#include <Python.h>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class DirectoryTrialQueue (made on first need).
py::PyResult<PyTypeObject*> directory_trial_queue_type();

}  // namespace kavelin
