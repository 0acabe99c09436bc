// The study engine: runs the ask-and-tell cycle of one study over a storage, a sampler and a trial
// queue, and answers the best trial and the Pareto front.
//
// The engine keeps no state beyond the Study record: trials live in the storage, queued ids in the
// trial queue, learned state in the sampler. Every storage operation runs under the storage handle's
// write lock and every queue operation under the queue handle's write lock, each taken for one step.
// The two locks are never held together, and neither is held while the sampler is called.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/core_trial.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_core/trial_queue.hpp"

namespace kavelin_core {

// Ids of other studies' trials that ask met in a shared queue, so that later asks look past them
// without reading the storage (a trial never changes study). Safe to use from many threads.
class ForeignTrialIds {
 public:
  using Set = std::unordered_set<std::uint32_t>;
  // The ids known now, unchanged by later calls.
  std::shared_ptr<const Set> snapshot() const;
  void add(const Set& ids);
  // After a look through the whole queue: only the ids it met are worth keeping.
  void keep_only(Set ids);

 private:
  mutable Mutex<std::shared_ptr<const Set>> ids_{std::in_place, std::make_shared<const Set>()};
};

// The study handle. A plain record whose handles are shared: copies reach the same storage,
// sampler and queue. Every operation takes the study as const and may run in many threads at once.
struct Study {
  std::string name;
  std::vector<Direction> directions;  // one per objective
  StorageHandle storage;
  SamplerHandle sampler;
  TrialQueueHandle trial_queue;  // may be replaced after creation
  std::uint32_t study_id = 0;
  // Shared by copies of the record; what it holds stays true whatever queue the study uses.
  std::shared_ptr<ForeignTrialIds> foreign_trial_ids = std::make_shared<ForeignTrialIds>();

  // Starts a trial: the first queued trial of this study that still waits, else the first (by
  // number) that the storage lists as waiting (Storage::get_waiting_trial_ids: an enqueue cut short
  // before it queued the id, a trial stored waiting by other means), else a new one; lets the
  // sampler prepare it and draw the joint parameters, and returns the live trial. The queue alone
  // does not say what waits, so a kill between storing and queuing loses nothing.
  //
  // A queue that can peek (TrialQueue::can_peek) is looked through without taking anything out:
  // ids of other studies' trials stay where they are, so every study keeps its order and sees all
  // of its entries. A trial of this study is set running first (the storage lets only one writer
  // move it from WAITING) and its entry is removed after, so a process killed between the two
  // leaves an entry that the next ask drops. An entry that can never run here (unknown, discarded,
  // its study gone, no longer waiting, or lost to another worker) is removed and ask goes on. A
  // transient failure (a poisoned lock, a storage fault) leaves the entry where it is and is
  // returned.
  //
  // A queue that only hands out its front: ids of other studies go back to the end of the queue
  // (at once, in the same hold of the queue lock, when they are known already), and the search
  // stops when one of them comes round again. A transient failure puts the id back at the end.
  // Errors: Unexpected "Failed to acquire a queue guard: {}", "Failed to acquire a storage guard:
  // {}", "Failed to acquire queue guard for recovery: {}", "Failed to restore queued trial {} after
  // ask error: {}; original error: {}", "Failed to put queued trial {} of another study back: {}";
  // otherwise the storage's, queue's and sampler's unchanged.
  // `started`, when given, is set to the number of the trial this ask started as soon as it is
  // running: an ask that fails after that (an interrupted read while sampling) leaves it RUNNING.
  Result<Trial> ask(std::optional<std::uint32_t>* started = nullptr) const;

  // Finishes the trial numbered `number`: tells the sampler, then stores the state. A COMPLETE
  // state needs one value per direction (InvalidObjectiveValues "The number of the values {} did
  // not match the number of the objectives {}."). An after_trial error is returned after the state
  // has been stored; a storing error wins over it.
  Result<void> tell(std::uint32_t number, TrialStateValues state_values) const;

  // Stores a WAITING trial whose parameters are fixed to the given labels (system attributes
  // "fixed_params:" + name) plus the given attributes (which win on equal keys), then queues its
  // id. Stored but not queued (a queue failure, or the process killed in between), the trial is
  // still started by ask, once the queue holds nothing of the study. Errors: Unexpected "Failed
  // to acquire a storage guard: {}" / "Failed to acquire a queue guard: {}"; the storage's and
  // queue's unchanged.
  Result<void> enqueue_trial(FixedParamMap fixed_params, std::optional<AttrMap> attrs = {}) const;

  // Stores a trial record made elsewhere as a new trial of this study (new id and number). Its
  // distributions are aligned with snap_high_to_grid and the record validated first. `choices`
  // gives the choices its categorical values index, where known: they are checked and stored as the
  // study's labels with the trial (write_with_choices), and a refused record stores nothing.
  // Errors: PersistedTrial::validate's; InvalidObjectiveValues "The added trial has {} values,
  // which is different from the number of objectives {} in the study."; Unexpected "Failed to
  // acquire a storage guard: {}"; write_with_choices'; the storage's unchanged.
  Result<void> add_trial(PersistedTrial trial, std::span<const NamedChoices> choices = {}) const;
};

// Creates the study in the storage and returns its handle, with a new empty in-memory trial queue.
// Errors: Unexpected "Failed to acquire a storage guard: {}"; the storage's (DuplicatedStudy...).
// Null storage or sampler handles are a program error.
Result<Study> create_study_with_arc(std::string name, StorageHandle storage, SamplerHandle sampler,
                                    std::vector<Direction> directions);

// The number of the best COMPLETE trial of a single-objective study: the first with the smallest
// (Minimize) or largest (Maximize) first value; ties keep the earlier trial. A trial whose first
// value is NaN is never a candidate. Errors: UnsupportedMultiObjective "The best trial is not defined
// for a multi-objective study; use best_trials instead."; StorageError "Failed to acquire a storage
// guard: {}"; NoCompletedTrial; the storage's unchanged.
Result<std::uint32_t> get_best_trial(const Study& study);

// The numbers, ascending, of the COMPLETE trials that no other COMPLETE trial dominates. Equal
// value vectors do not dominate each other; -0.0 equals 0.0. With one objective the front is every
// trial holding the best value, found by a scan under the storage lock; otherwise the lock is held
// only while the values are copied out, and the front is found after it is released
// (non-dominated sorting).
// Errors: StorageError "Failed to acquire a storage guard: {}"; validate_trials'; the storage's
// unchanged.
Result<std::vector<std::uint32_t>> get_pareto_front(const Study& study);

// Checks the objective values of the COMPLETE records among `trials` (others are ignored), in this
// order: equal counts (Unexpected "Some completed trials' values have different sizes."), the count
// equal to n_directions ("Some completed trial's values has different size from directions."), no
// NaN ("Some trial's values contain f64::NAN.").
Result<void> validate_trials(std::span<const PersistedTrial* const> trials, std::size_t n_directions);

}  // namespace kavelin_core
