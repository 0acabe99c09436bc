// The Python class PersistedTrial: the read-only face of one stored trial, and the conversions of
// Python values into trial records that its constructor shares with create_trial.
//
// An object either owns a copy of a core record, or is backed by a storage: it keeps the trial's id,
// study id, number and state of the moment it was made and reads everything else from the storage
// (get_cached_trial) at each access. Categorical parameters are shown as their choices, read from
// the object's own label attributes when it has them, else from the storage.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

struct PyPersistedTrial {
  struct StorageBacked {
    kavelin_core::TrialState state = kavelin_core::TrialState::RUNNING;  // as when made, never refreshed
    std::uint32_t trial_id = 0;
    std::uint32_t study_id = 0;
    std::uint32_t number = 0;
    kavelin_core::StorageHandle storage;
  };

  // An owned record is held on the heap, so that the many storage-backed objects stay small.
  std::variant<std::unique_ptr<kavelin_core::PersistedTrial>, StorageBacked> source;
  // "category_labels:" system attributes to read the choices of categorical parameters from; null
  // for storage-backed objects, which ask their storage.
  std::shared_ptr<const kavelin_core::AttrMap> label_attrs;
  // A storage-backed object's link for the cycle collector, made with the Python object (after the
  // handle, dropped before it).
  HeldLink link{};

  // An owned object: the record and the label attributes (for example those of its study, or of
  // the Distribution objects it was built with). Pure C++: may be made without the interpreter lock.
  static PyPersistedTrial owned(kavelin_core::PersistedTrial record,
                                kavelin_core::AttrMap label_attrs);
  // A storage-backed object. Program error for a null handle. Pure C++.
  static PyPersistedTrial storage_backed(kavelin_core::StorageHandle storage,
                                         std::uint32_t trial_id, std::uint32_t study_id,
                                         std::uint32_t number, kavelin_core::TrialState state);
  // The same, with the ids, number and current state taken from a record of that storage (for
  // example one just read under the storage lock).
  static PyPersistedTrial storage_backed(kavelin_core::StorageHandle storage,
                                         const kavelin_core::PersistedTrial& record);

  // An owned object's record (never null for one); null for a storage-backed object.
  const kavelin_core::PersistedTrial* owned_record() const;
  std::uint32_t trial_id() const;
  std::uint32_t study_id() const;
  std::uint32_t number() const;
  kavelin_core::TrialState state() const;  // a storage-backed object's kept state
};

py::PyResult<PyTypeObject*> persisted_trial_type();

// A new PersistedTrial object holding the value. Needs the interpreter lock.
py::PyResult<py::Ref> persisted_trial_to_py(PyPersistedTrial value);

// What a storage-backed PersistedTrial keeps of a trial: copied under the storage lock, made into
// an object after it is released.
struct TrialStub {
  kavelin_core::TrialState state = kavelin_core::TrialState::RUNNING;
  std::uint32_t trial_id = 0;
  std::uint32_t study_id = 0;
  std::uint32_t number = 0;

  static TrialStub of(const kavelin_core::PersistedTrial& trial) {
    return TrialStub{trial.state(), trial.trial_id, trial.study_id, trial.number};
  }
};

// A new list of storage-backed PersistedTrial objects over `storage`, one per stub, in order: what
// the trial readers return. The storage's record for the cycle collector is looked up once for the
// whole list. Needs the interpreter lock.
py::PyResult<py::Ref> storage_backed_list(const kavelin_core::StorageHandle& storage,
                                          std::span<const TrialStub> stubs);

// The content of a PersistedTrial object (borrowed from it; valid while the object lives); anything
// else is TypeError "'{}' object is not an instance of 'PersistedTrial'".
py::PyResult<const PyPersistedTrial*> as_persisted_trial(PyObject* object);

// A copy of the core record a PersistedTrial object stands for: an owned object's record, or the
// storage's cached record of a storage-backed one (read under the storage's read lock with the
// interpreter lock released; its current state, not the kept one). Errors: TypeError for another
// object; RuntimeError "Failed to acquire the storage guard" for a poisoned lock; the exception of
// err_to_exceptions when the storage cannot give the trial (KeyError "Trial not found",
// TrialDiscarded "Trial discarded", ...).
py::PyResult<kavelin_core::PersistedTrial> persisted_trial_record(PyObject* object);

// Conversions of Python arguments into parts of a trial record (PersistedTrial constructor and
// create_trial).

// Both `value` and `values`: ValueError "value and values must not be specified at the same time".
// A value stands for [value]. COMPLETE needs them (ValueError "value or values must be specified
// when state is COMPLETE"; an empty list counts as given); other states drop them.
py::PyResult<kavelin_core::TrialStateValues> state_values_from_py(
    kavelin_core::TrialState state, std::optional<double> value,
    std::optional<std::vector<double>> values);

using PyDistributionMap = std::map<std::string, PyDistribution, std::less<>>;

// Parameters in their external form (a dict, or null for none) to internal values, in the dict's
// order: a non-str key raises the conversion's TypeError; a name without distribution ValueError
// "Parameter '{}' is not found in distributions."; float and int values use the interpreter's
// conversions (ValueError "Failed to convert parameter value: {type}: {text}"); a categorical value
// becomes the index of the first equal choice (pyobject_to_category_label's error unchanged;
// ValueError "categorical distributions must include choices" without choices, "parameter value
// is not contained in the categorical distribution" when none is equal).
py::PyResult<kavelin_core::ParamMap> build_params(PyObject* params,
                                                  const PyDistributionMap& distributions);

// The core distributions (choices dropped).
kavelin_core::DistributionMap core_distributions(const PyDistributionMap& distributions);

// The trial contents create_trial and the PersistedTrial constructor share, from seven arguments
// in this order: value, values, params, distributions, user_attrs, system_attrs,
// intermediate_values (left out and None are the same). Sets the state with its values, params,
// distributions, intermediate values and attrs of `record` and returns the label attrs of the
// distributions; raises what the conversions above raise.
py::PyResult<kavelin_core::AttrMap> fill_trial_contents(kavelin_core::PersistedTrial& record,
                                                        kavelin_core::TrialState state,
                                                        PyObject* const* args);

}  // namespace kavelin
