// The Python class CachedStorage(backend): a storage backend written in Python (an object answering
// the backend's methods by name) served through the incremental storage cache
// (kavelin_storage::CachedStorage) by the adapter PyCachedStorageBackend.
//
// Ids pass through unchanged: the study ids, trial ids and numbers the backend reports are those
// every caller sees. Python exceptions become errors by the type's plain name: "KeyError"
// AttrNotFound (a KeyError "Study not found" or "Trial not found", as this module's storages raise
// them, StudyNotFound or TrialNotFound), "StudyNotFoundError" StudyNotFound, "TrialNotFoundError"
// TrialNotFound, "DuplicatedStudyError" DuplicatedStudy, "UpdateFinishedTrialError"
// TrialAlreadyFinished, "TrialDiscarded" TrialDiscarded, anything else StorageError
// "{type}: {text}".
//
// The cache trusts what its backend returns, so the adapter checks the trials a Python backend
// hands back before the cache sees them: a trial id reported in two places (another study or
// another number), two trials under one number, or a number beyond the study's trial count (which
// would make the cache hold that many slots) is refused with StorageError.
//
// The backend has the last word, under the contract README.md states: it starts only a waiting
// trial, in one step, and refuses a write to a finished trial. The object's claims
// (object_claims.hpp) order only the steps this process's adapters have under way: a start (its
// state is read from the backend right before the write), a finish (other writes to the trial are
// refused meanwhile), and a value of a name this adapter has not seen recorded, checked on the
// study read again and claimed with its choice labels while it is on its way, so that two adapters
// cannot record one name as two kinds or with two choice lists.
// The handle has a lock of its own (adapter_lock.hpp): adapters over one object run beside each
// other.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavelin_python/py/py.hpp"
#include "kavelin_python/storage/object_claims.hpp"
#include "kavelin_storage/cache_backend.hpp"

namespace kavelin {

class PyCachedStorageBackend final : public kavelin_storage::CachedStorageBackend {
 public:
  // Holds a new reference to the backend object. Needs the interpreter lock.
  explicit PyCachedStorageBackend(PyObject* backend);
  // Drops the reference, taking the interpreter lock for it.
  ~PyCachedStorageBackend() override;
  PyCachedStorageBackend(const PyCachedStorageBackend&) = delete;
  PyCachedStorageBackend& operator=(const PyCachedStorageBackend&) = delete;

  kavelin_core::Result<kavelin_core::PersistedStudy> create_new_study(
      std::string name, std::vector<kavelin_core::Direction> directions) override;
  kavelin_core::Result<void> delete_study(std::uint32_t study_id) override;
  kavelin_core::Result<kavelin_core::PersistedTrial> create_new_trial(
      std::uint32_t study_id) override;
  kavelin_core::Result<kavelin_core::PersistedTrial> create_new_trial_from_template(
      std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial) override;
  kavelin_core::Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const kavelin_core::Distribution& distribution,
                                             double value) override;
  kavelin_core::Result<void> set_trial_state_values(
      std::uint32_t trial_id, kavelin_core::TrialStateValues state_values) override;
  kavelin_core::Result<void> set_trial_intermediate_values(
      std::uint32_t trial_id, kavelin_core::IntermediateValueMap values) override;
  kavelin_core::Result<std::vector<kavelin_core::PersistedStudy>> get_studies() override;
  kavelin_core::Result<kavelin_core::PersistedStudy> get_study(std::uint32_t study_id) override;
  kavelin_core::Result<kavelin_core::PersistedTrial> get_trial(std::uint32_t trial_id) override;
  kavelin_core::Result<std::string> get_study_attr(std::uint32_t study_id,
                                                   const kavelin_core::AttrKey& key) override;
  // The same by the attribute's name, which need not be interned: the backend may answer names its
  // studies do not list, and a name merely looked up is not kept.
  kavelin_core::Result<std::string> get_study_attr_by_name(std::uint32_t study_id,
                                                           kavelin_core::AttrKey::Kind kind,
                                                           std::string_view name);
  kavelin_core::Result<void> set_study_attrs(std::uint32_t study_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  kavelin_core::Result<void> set_trial_attrs(std::uint32_t trial_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  // The backend's may_omit_trials() when it is a bool; false for anything else.
  bool apply_discard() override;
  kavelin_core::Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override;
  // Asks nothing: always no numbers and no cursor.
  kavelin_core::Result<kavelin_storage::DiscardedTrialsDiff> get_discarded_trials_diff(
      std::uint32_t study_id, std::optional<std::string_view> cursor) override;
  kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> get_trials_diff(
      std::uint32_t study_id, std::span<const std::uint32_t> unfinished_numbers,
      std::int64_t cursor) override;
  kavelin_core::Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id,
      std::optional<std::span<const kavelin_core::TrialState>> states) override;

  // Shows the backend object to the cycle collector under the handle's target (held_objects.hpp).
  // Needs the interpreter lock.
  void expose_to_collector(const void* key);

 private:
  struct Place {
    std::uint32_t study_id;
    std::uint32_t number;
    bool operator==(const Place&) const = default;
  };

  // Accepts trials of a study that the backend has just returned, or raises RuntimeError: a trial
  // id or a (study, number) seen before in another pairing, or numbers at or beyond `extent` that
  // the backend's trial count of the study does not cover. Records what it accepted. Needs the
  // interpreter lock.
  // A trial id accepted before in another study moves to this one: the backend handed out again
  // the ids of a study it deleted, and what was accepted for that study goes.
  py::PyResult<void> vouch(std::uint32_t study_id, std::span<const kavelin_core::PersistedTrial> trials,
                           std::uint64_t extent);
  // The backend's create_new_trial(study_id), with the template trial object as a second argument
  // when one is given, and the trial it returns once vouched for. Needs the interpreter lock.
  py::PyResult<kavelin_core::PersistedTrial> call_create_new_trial(std::uint32_t study_id,
                                                                   PyObject* template_object);
  // Forgets what was accepted for a study (deleted, no longer listed, or its id handed out again).
  void forget_study(std::uint32_t study_id);
  // A distribution recorded under the name by a trial of the study that the backend reported, or
  // that this adapter wrote; null when none was seen.
  const kavelin_core::Distribution* recorded(std::uint32_t study_id, std::string_view name) const;
  // The backend's set_trial_state_values, a start read from the backend first (it must be WAITING).
  kavelin_core::Result<void> write_state_values(std::uint32_t trial_id,
                                                const kavelin_core::TrialStateValues& state_values);

  py::Ref backend_;
  // Shared with every other adapter over the backend object in this process.
  std::shared_ptr<ObjectClaims> claims_;
  const void* collector_key_ = nullptr;
  // What the backend reported so far: each trial id's place, each place's trial id, and per study
  // one past the highest number accepted. Only ever touched under the storage handle's write lock.
  std::unordered_map<std::uint32_t, Place> places_;
  std::unordered_map<std::uint64_t, std::uint32_t> ids_at_;
  std::unordered_map<std::uint32_t, std::uint64_t> extents_;
  // By study: a distribution recorded under each name seen (all of a study's are compatible).
  std::unordered_map<std::uint32_t, kavelin_core::DistributionMap> recorded_;
};

// The class CachedStorage (made on first need).
py::PyResult<PyTypeObject*> cached_storage_type();

}  // namespace kavelin
