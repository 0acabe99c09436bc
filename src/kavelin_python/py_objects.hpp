// Reading study and trial objects that a storage written in Python returns. Objects are read through
// their attributes only, so a PersistedStudy / PersistedTrial of this module and any look-alike
// serve alike.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// Reads `id` (0..4294967295), `name` (str), `directions` (a sequence, not a str, of StudyDirection),
// then `user_attrs` and `system_attrs`, which must both be dicts (else RuntimeError "user_attrs and
// system_attrs must be a dict") of str to str. The first failure is raised unchanged, without a note.
py::PyResult<kavelin_core::PersistedStudy> pyobject_to_persisted_study(PyObject* object);

struct TrialObjectRead {
  kavelin_core::PersistedTrial trial;
  // The category-label system attributes of the trial's categorical distributions that carry
  // their choices: the study's record of those choices.
  kavelin_core::AttrMap category_labels;
};

// Reads a trial object as a record of the given study:
//   `id`, else `_trial_id` when reading `id` raises   unsigned 32-bit trial id
//   `number`                                          unsigned 32-bit
//   `state`                                           a TrialState
//   `values`                                          None, or a sequence of floats; a COMPLETE
//                                                     trial without values raises ValueError
//                                                     "values must be specified when state is
//                                                     COMPLETE"; other states drop them
//   `datetime_start`, `datetime_complete`             missing or None: unset; else a datetime
//   `intermediate_values`                             missing: empty; else a dict int -> float
//   `internal_params`                                 a dict str -> float (else RuntimeError
//                                                     "internal_params must be a dict")
//   `distributions`                                   a dict str -> Distribution (else RuntimeError
//                                                     "distributions must be a dict")
//   `user_attrs`, `system_attrs`                      mappings str -> str
// An optional attribute counts as missing only when reading it raises AttributeError; any other
// exception its reading raises is raised. Nothing checks that the record is consistent.
py::PyResult<TrialObjectRead> pyobject_to_persisted_trial_with_category_labels(
    PyObject* object, std::uint32_t study_id);

// What a trial object holds besides its identity, state and stamps, read into `out` as above:
// intermediate values, parameters, distributions (with their category labels) and attributes. The
// distributions of names in `held` (when given) are left out, unconverted.
py::PyResult<void> read_trial_contents(PyObject* object, TrialObjectRead& out,
                                       const kavelin_core::DistributionMap* held);

}  // namespace kavelin

namespace kavelin {
// Private module functions for tests: _read_study(obj) gives the PersistedStudy read from a study
// object; _read_trial(obj, study_id) gives a dict of the record read from a trial object and its
// category-label attributes.
const PyMethodDef* read_study_function();
const PyMethodDef* read_trial_function();
}  // namespace kavelin
