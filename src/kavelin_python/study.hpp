// The Python class Study and the module functions that make studies (create_study, load_study,
// copy_study), with the resolution of their storage, sampler, trial-queue and direction arguments.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/trial_queue.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// A Study object: the core study and the Python objects of its storage, sampler and trial queue
// (the properties return these very objects). Fixed once made.
struct PyStudy {
  kavelin_core::Study study;
  py::Ref storage;
  py::Ref sampler;
  py::Ref trial_queue;
  // The links of the study's handles for the cycle collector (made and dropped with them).
  HeldLink storage_link{study.storage};
  HeldLink sampler_link{study.sampler};
  HeldLink trial_queue_link{study.trial_queue};
};

// The class (made on first need).
py::PyResult<PyTypeObject*> study_type();

// A new Study object. The three objects must not be null.
py::PyResult<py::Ref> make_py_study(kavelin_core::Study study, py::Ref storage, py::Ref sampler,
                                    py::Ref trial_queue);

// A handle together with the Python object that stands for it (the argument itself, or the default
// made for it).
template <class Handle>
struct Resolved {
  Handle handle;
  py::Ref object;
};

// A storage argument: the handle of an InMemoryStorage, CachedStorage, JournalFileStorage or
// SQLite3Storage object (or of a subclass), decided by the object's type alone; any other object is
// a storage written in Python and is wrapped as ToNativeStorage. A class, a text or a path is
// refused with TypeError; an object of those classes whose __init__ never ran (uninitialised.hpp)
// with RuntimeError.
py::PyResult<Resolved<kavelin_core::StorageHandle>> resolve_storage_pyobj(PyObject* object);

// A sampler argument: the handle of a TPESampler, NSGAIISampler, CmaEsSampler or RandomSampler
// object (or of a subclass); any other object is a sampler written in Python and is wrapped as
// ToNativeSampler. A class is refused with TypeError; an object of those classes whose __init__
// never ran with RuntimeError.
py::PyResult<Resolved<kavelin_core::SamplerHandle>> resolve_sampler_pyobj(PyObject* object);

// As resolve_sampler_pyobj; null or None makes the default TPE sampler (seed None,
// n_startup_trials 10, multivariate None) and its TPESampler object.
py::PyResult<Resolved<kavelin_core::SamplerHandle>> into_sampler_pyobj(PyObject* object);

// A trial-queue argument: the handle of an InMemoryTrialQueue, SQLite3TrialQueue or
// DirectoryTrialQueue object; null or None makes a new in-memory queue and its object; any other
// object is a queue written in Python and is wrapped as ToNativeTrialQueue. A class is refused with
// TypeError; an object of those classes whose __init__ never ran with RuntimeError.
py::PyResult<Resolved<kavelin_core::TrialQueueHandle>> into_trial_queue_pyobj(PyObject* object);

// A StudyDirection, or exactly "minimize" / "maximize"; anything else is ValueError "Invalid
// direction. Please specify either `minimize` or `maximize`".
py::PyResult<kavelin_core::Direction> convert_direction(PyObject* object);
// Every item in order; the first failure ends it.
py::PyResult<std::vector<kavelin_core::Direction>> convert_directions(
    std::span<const py::Ref> items);

// The module functions.
const PyMethodDef* create_study_function();
const PyMethodDef* load_study_function();
const PyMethodDef* copy_study_function();

}  // namespace kavelin
