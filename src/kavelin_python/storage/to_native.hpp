// ToNativeStorage: a storage written in Python (any object offering the storage protocol's methods,
// called by name) serving the core as a Storage.
//
// The adapter keeps a local copy, the mirror (an in-memory storage holding studies and trials under
// the ids the Python object reported). Writes go to the Python object first and are then applied to
// the mirror; reads re-read the needed part of the Python object into the mirror and answer from it,
// so every record the Storage interface hands out lives in the mirror and stays valid while the
// caller holds the handle's lock. The Python object is the authority: a study it no longer lists,
// or lists under another name, or whose trial numbers now belong to other trial ids (or trial ids
// to other numbers), or that creates a trial under a number the mirror holds, or that now counts
// fewer trials than the mirror holds, was deleted (and perhaps re-created) by another client, and
// the mirror drops what it held for it and reads it again. A trial id the object now reports in
// another study than the mirror's (it handed a deleted study's id out again) moves there, and the
// study that held it is read again from the start.
//
// A study's trials are re-read with the object's optional get_trials_diff(study_id,
// unfinished_numbers, cursor) when it has one (the trials numbered above the cursor plus the listed
// ones: those held unfinished, and the last one held, by which a replaced study shows), so a
// re-read costs what changed rather than the whole study; otherwise with
// get_trials, of which a trial held finished is read only as far as its id, number and timestamps
// (a timestamp object seen before is not converted again, and a trial whose timestamps stand is
// left as held). Of the trials held unfinished, a read of the study asks for every one (another
// client may have started, written or finished it); the reads of its COMPLETE trials (what the
// samplers learn from) ask for them only when the object counts other COMPLETE trials than the
// mirror holds; the look for waiting trials that each ask makes asks for none (only for new
// trials), and the start of a waiting trial reads that trial alone, so an ask costs the same however
// many trials are left running or waiting. A trial this
// adapter finished is asked for by the next read of its study (the tell's own read-back, or the
// next ask's look) and read whole, so that what another adapter or client wrote to it before the
// finish comes into the mirror at no extra call (its intermediate values excepted, as for every
// trial read; a parameter that no longer fits the study is left out, and the finish stands). When the object's may_omit_trials() is true, a
// number missing from what it lists is a discarded trial's slot: the mirror keeps it empty and without a trial id, so no
// made-up id can reach the object or clash with its own, and a write through its number fails
// with TrialDiscarded before the object is asked.
//
// Category labels are read from the object (its study's attributes) until a trial of the mirror
// records values for the parameter; the list read then is kept, since labels a value indexes never
// change (kavelin_core::IndexedLabels).
//
// Whatever a native storage refuses is refused before anything reaches the object, since what the
// object took stays there and every later read brings it back: a distribution that the study holds
// under the name as another kind (read again first when the mirror holds none under it), a write to
// a trial held finished, labels of a parameter that values of the study index (study and trials
// read again first), and, when the caller asks not to overwrite, attributes the study holds.
//
// A trial becomes RUNNING only from WAITING: its state is read from the object right before the
// write, and a trial that is no longer waiting is refused with TrialAlreadyFinished without a call
// to the object's setter. The object has the last word under the contract README.md states (it
// starts only a waiting trial, in one step, and refuses writes to a finished trial); the object's
// claims (object_claims.hpp) order only the steps of this process's adapters under way: a start,
// a finish, a name's first distribution and its labels. A write to a trial the mirror holds
// finished, or whose finish is under way, is refused before the object is called.
//
// Python exceptions become errors by the type's plain name: "DuplicatedStudyError" is
// DuplicatedStudy, "UpdateFinishedTrialError" TrialAlreadyFinished, "TrialNotFoundError"
// TrialNotFound, "TrialDiscarded" TrialDiscarded, a KeyError "Study not found" or "Trial not found"
// (raised by one of this module's storages that the object wraps) StudyNotFound or TrialNotFound,
// anything else StorageError "{type}: {text}" -- except that a call about a study that fails when
// the object no longer lists that study gives StudyNotFound.
//
// Locking: the adapter is called under the storage handle's lock (the write lock for everything but
// get_cached_trial and may_omit_trials), its own (adapter_lock.hpp), so adapters over one object run
// beside each other. It takes the interpreter lock for each call into Python (re-entrantly) and
// gives it back before it touches the mirror. The Python object's methods may use other adapters
// over the object; using the handle that wraps them fails.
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

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/indexed_labels.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_python/py/py.hpp"
#include "kavelin_python/py_objects.hpp"
#include "kavelin_python/storage/object_claims.hpp"

namespace kavelin {

// Which of the trials a ToNativeStorage holds unfinished a re-read asks for again, besides new
// trials and the last one held: all of them, none, or the one numbered `number`.
struct UnfinishedTrials {
  enum class Which : unsigned char { All, None, One } which = Which::All;
  std::uint32_t number = 0;
};

class ToNativeStorage final : public kavelin_core::Storage {
 public:
  using Unfinished = UnfinishedTrials;

  // An adapter over the object with an empty mirror that has read every study of the object with
  // its attributes. Needs the interpreter lock.
  static kavelin_core::Result<std::unique_ptr<ToNativeStorage>> open(PyObject* object);

  // Drops the reference to the object, taking the interpreter lock for it.
  ~ToNativeStorage() override;
  ToNativeStorage(const ToNativeStorage&) = delete;
  ToNativeStorage& operator=(const ToNativeStorage&) = delete;

  kavelin_core::Result<const kavelin_core::PersistedStudy*> create_new_study(
      std::string name, std::vector<kavelin_core::Direction> directions) override;
  kavelin_core::Result<void> delete_study(std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> create_new_trial(
      std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> create_new_trial_from_template(
      std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial) override;
  kavelin_core::Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const kavelin_core::Distribution& distribution,
                                             double value) override;
  kavelin_core::Result<void> set_trial_state_values(
      std::uint32_t trial_id, kavelin_core::TrialStateValues state_values) override;
  kavelin_core::Result<void> set_trial_intermediate_values(
      std::uint32_t trial_id, kavelin_core::IntermediateValueMap values) override;
  kavelin_core::Result<const std::vector<kavelin_core::PersistedStudy>*> get_studies() override;
  kavelin_core::Result<const kavelin_core::PersistedStudy*> get_study(
      std::uint32_t study_id) override;
  kavelin_core::Result<std::string> get_study_attr(std::uint32_t study_id,
                                                   const kavelin_core::AttrKey& key) override;
  kavelin_core::Result<const kavelin_core::TrialSlots*> get_trials(std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> get_trial(
      std::uint32_t trial_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> get_cached_trial(
      std::uint32_t trial_id) const override;
  kavelin_core::Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  kavelin_core::Result<void> set_category_labels(
      std::uint32_t study_id, std::string_view name,
      std::vector<kavelin_core::CategoryLabel> labels) override;
  kavelin_core::Result<std::optional<std::vector<kavelin_core::CategoryLabel>>> get_category_labels(
      std::uint32_t study_id, std::string_view name, std::uint64_t n) override;
  kavelin_core::Result<std::uint32_t> get_trial_id_from_study_id_trial_number(
      std::uint32_t study_id, std::uint32_t number) override;
  kavelin_core::Result<void> set_study_attrs(std::uint32_t study_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  kavelin_core::Result<void> set_trial_attrs(std::uint32_t trial_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  // From the mirror, after sync_complete_trials.
  kavelin_core::Result<kavelin_core::DistributionMap> get_joint_search_space(
      std::uint32_t study_id) override;
  kavelin_core::Result<std::vector<const kavelin_core::PersistedTrial*>> get_complete_trials(
      std::uint32_t study_id) override;
  kavelin_core::Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id,
      std::optional<std::span<const kavelin_core::TrialState>> states) override;
  kavelin_core::Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override;
  // The object's may_omit_trials() when it returns a bool; false for anything else.
  bool may_omit_trials() const override;
  // From the mirror, the study's new trials read first (one get_trials_diff that asks for no held
  // trial but the last). An object without get_trials_diff is first asked get_n_trials(study_id),
  // in the same call into Python, and its study is read whole only when that is not the number of
  // trials the mirror holds. A trial listed here that another client started meanwhile is refused
  // by its start, which reads it again.
  kavelin_core::Result<std::vector<std::uint32_t>> get_waiting_trial_ids(
      std::uint32_t study_id) override;

  // --- Re-reading the Python object into the mirror. ---

  // Every study the object lists (get_studies) enters the mirror when new; with `with_attrs` its
  // attributes are merged into the mirror's (added and overwritten, never removed).
  kavelin_core::Result<void> sync_studies(bool with_attrs);
  // An unknown study: sync_studies. A known one: with `with_attrs`, its attributes re-read
  // (get_study); without, nothing.
  kavelin_core::Result<void> sync_study_from_id(std::uint32_t study_id, bool with_attrs);
  // The trials of a known study that may have changed (get_trials_diff, else get_trials), applied
  // in number order. With `count_first`, an object without get_trials_diff is first asked
  // get_n_trials(study_id), and read only when that is not the number of trials the mirror holds.
  kavelin_core::Result<void> sync_trials(std::uint32_t study_id, bool count_first = false,
                                         Unfinished unfinished = {});
  // What the study's COMPLETE trials need (what the samplers learn from): sync_trials while the
  // mirror holds a few trials unfinished; beyond that its new trials, and the trials held
  // unfinished only when the object's count of COMPLETE trials
  // (get_n_trials(study_id, states=[COMPLETE])) is not the mirror's, so that a read costs what is
  // new however many trials wait or are left running. The trials held unfinished may then stay as
  // last read: none of them is COMPLETE in the object (its count of them would be higher).
  kavelin_core::Result<void> sync_complete_trials(std::uint32_t study_id);
  // Every study, then the trials of every study of the mirror.
  kavelin_core::Result<void> sync_all_trials();

  PyObject* object() const noexcept { return py_storage_.get(); }
  // Shows the object to the cycle collector under the handle's target (held_objects.hpp). Needs
  // the interpreter lock.
  void expose_to_collector(const void* key);

 private:
  explicit ToNativeStorage(PyObject* object);

  // The mirror knows the study (the studies read again once when it does not); StudyNotFound when
  // it stays unknown. The object's ids are the mirror's.
  kavelin_core::Result<void> ensure_known(std::uint32_t study_id);
  // Applies one trial read from Python. `expected` is the number the next new trial must have. An
  // id the mirror holds in another study moves here: that study is read again from the start.
  kavelin_core::Result<void> sync_trial(std::uint32_t study_id, kavelin_core::PersistedTrial trial,
                                        kavelin_core::AttrMap labels, std::uint64_t expected);
  // A trial this adapter finished takes in what the object holds of it beyond the mirror's copy
  // (attributes, parameters it lacks; not intermediate values). Parameters that do not fit the
  // study are left out: the finish the object took stands.
  void take_in_others_writes(std::uint32_t trial_id, kavelin_core::PersistedTrial trial);
  // A trial the object has just created, placed in the mirror.
  kavelin_core::Result<const kavelin_core::PersistedTrial*> place_created(
      std::uint32_t study_id, kavelin_core::PersistedTrial trial, kavelin_core::AttrMap labels);
  // Runs the mirror step; on StudyNotFound or TrialNotFound re-reads everything and runs it once
  // more.
  template <class F>
  auto with_retry(F&& step) -> decltype(step());
  // What read_trials found: the trials to apply, sorted by number, and whether the last trial the
  // mirror holds for the study (if any) was among those the object reported.
  struct TrialsRead {
    std::vector<TrialObjectRead> trials;
    bool last_held_seen = true;
  };
  // Reads the trials get_trials_diff (or get_trials) reports for the study.
  kavelin_core::Result<TrialsRead> read_trials(std::uint32_t study_id, bool count_first,
                                               Unfinished unfinished);
  // Whether what the object reported shows the study replaced by another client: a held number
  // under another trial id, a held trial id under another number, or the last held trial missing
  // from an object that omits nothing and now counts fewer trials than the mirror holds.
  kavelin_core::Result<bool> replaced(std::uint32_t study_id, const TrialsRead& read);
  // Drops what the mirror holds for a replaced study and reads it again, attributes included.
  kavelin_core::Result<TrialsRead> reread_replaced(std::uint32_t study_id);
  // TrialAlreadyFinished unless the object holds the trial WAITING now (that trial read again), with
  // the error a missing, discarded or replaced trial gives. Run while this adapter holds the
  // trial's start claim, so that no other adapter of the process starts it meanwhile.
  kavelin_core::Result<void> check_waiting(std::uint32_t trial_id);
  // TrialAlreadyFinished for a trial that the mirror holds finished or whose finish an adapter of
  // the process has under way. Before a write reaches the object.
  kavelin_core::Result<void> refuse_finished(std::uint32_t trial_id);
  // The numbers of the study's trials this adapter finished that were not read since, and the
  // take of one of them (true when it was one).
  // (valid until unconfirmed_ next changes)
  std::span<const std::uint32_t> unconfirmed_numbers(std::uint32_t study_id) const;
  bool take_unconfirmed(std::uint32_t study_id, std::uint32_t number);
  // A trial object the object has just created, read whole; its timestamp objects are kept (see
  // seen_stamps_). Needs the interpreter lock.
  py::PyResult<TrialObjectRead> read_created(PyObject* item, std::uint32_t study_id);
  // What a native storage checks before it records a parameter, decided before the object is
  // asked: the trial (read again when the mirror lacks it) is not finished, and the distribution
  // fits what the study records under the name (its trials read again when the mirror records
  // none, or one it does not fit) and any first value of the name another adapter of the process
  // is writing (ObjectClaims::claim_param). For a categorical distribution, the labels the object
  // is told, from the mirror's study.
  struct CheckedParam {
    std::optional<std::vector<kavelin_core::CategoryLabel>> labels;
    ObjectClaims::ParamClaim claim;  // held until the value's write ended
  };
  kavelin_core::Result<CheckedParam> check_param(std::uint32_t trial_id, std::string_view name,
                                                 const kavelin_core::Distribution& distribution);
  // What a native storage refuses of a study attribute write, decided on the study and its trials
  // read again: with `refuse_overwrite` any attribute the study holds (AttrOverwriteNotAllowed);
  // otherwise a changed label of a parameter that a value of the study indexes (held_labels.hpp).
  // Labels of a name whose first value another adapter of the process is writing count as indexed.
  kavelin_core::Result<void> check_study_attrs(std::uint32_t study_id,
                                               const kavelin_core::AttrMap& attrs,
                                               bool refuse_overwrite);
  // The object's may_omit_trials() for a decision: a failed call is an error, not a no.
  kavelin_core::Result<bool> omits_trials();
  // Drops what the mirror and the adapter hold for a study (deleted, or replaced by another client):
  // the study and its trials. Keeps the study in the mirror (empty) when `keep` is set.
  kavelin_core::Result<void> forget_study(std::uint32_t study_id, bool keep);
  // The error of a failed call about the study, unless the object no longer lists the study (read
  // again now): then another client deleted it, which StudyNotFound says whatever the object
  // raised. Errors of other kinds than StorageError are kept.
  kavelin_core::Error study_gone_or(std::uint32_t study_id, kavelin_core::Error error);
  // The mirror holds the study (under the object's own id: ids are never translated).
  bool known(std::uint32_t study_id) { return mirror_.get_trials(study_id).has_value(); }
  // Fills the slots below `number` that the object omitted with empty slots (no trial id).
  kavelin_core::Result<void> fill_omitted(std::uint32_t study_id, std::uint64_t number);

  // What read_trials asks the object about, kept per study as the mirror grows so that a re-read
  // costs what is unfinished rather than a pass over every slot: the numbers held unfinished (in
  // order), how many slots were looked at so far, and whether any was seen finished. A held slot
  // only ever goes from unfinished to finished or discarded; a study dropped from the mirror drops
  // its watch.
  struct TrialWatch {
    std::vector<std::uint32_t> unfinished;
    std::uint64_t scanned = 0;
    bool any_finished = false;
  };
  // The study's watch brought up to date with its slots.
  TrialWatch& watch(std::uint32_t study_id, const kavelin_core::TrialSlots& slots);

  // The adapter's discard_trials never reaches the mirror; the slots of omitted trials are made
  // empty directly.
  kavelin_core::InMemoryStorage mirror_;
  py::Ref py_storage_;
  // Shared with every other adapter over the object in this process.
  std::shared_ptr<ObjectClaims> claims_;
  const void* collector_key_ = nullptr;
  // The timestamp objects last read for each trial (start, complete), so that a re-read of a trial
  // held finished converts only the ones the object replaced. Touched under the interpreter lock
  // only.
  std::unordered_map<std::uint32_t, std::pair<py::Ref, py::Ref>> seen_stamps_;
  // By local study id.
  std::unordered_map<std::uint32_t, TrialWatch> watches_;
  // By local study id: the numbers of trials this adapter finished whose record was not read since.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> unconfirmed_;
  // The label lists a trial of the mirror records values for, read from the object. Held only
  // until the adapter's next write other than a parameter's value: the object has the last word on
  // its labels, and a list it changed meanwhile is read again by the next trial's suggestions.
  // Within one suggestion (which reads the labels several times, before and after its value's
  // write) it is read once.
  kavelin_core::IndexedLabels indexed_labels_;
};

// The class ToNativeStorage (made on first need).
py::PyResult<PyTypeObject*> to_native_storage_type();

// A new storage handle over a new ToNativeStorage around the object, built as the class's
// constructor builds it (resolve_storage_pyobj wraps every storage written in Python this way). A
// failure to read the object's studies is raised through err_to_exceptions. Needs the interpreter
// lock.
py::PyResult<kavelin_core::StorageHandle> new_to_native_storage(PyObject* object);

}  // namespace kavelin
