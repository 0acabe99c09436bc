// The Storage interface: keeps studies and trials.
//
// Handle and locking. A storage is always held through a StorageHandle, a shared pointer to a
// RwLock<Storage> (the lock beside the object; the object lives while any handle does):
//
//   StorageHandle h = make_storage_handle(std::make_unique<InMemoryStorage>());
//   auto guard = h->write();                    // std::expected<WriteGuard, PoisonError>
//   if (!guard) return fail(ErrorKind::Unexpected, "...: " + guard.error().to_string());
//   auto study = (*guard)->create_new_study("s", {Direction::Minimize});
//
// Every operation is called under the WRITER side, reads included (an implementation may refresh a
// cache inside a read), except get_cached_trial and may_omit_trials, which are const and may also
// be called under the reader side. A result given by pointer is never null on success and is valid
// only while the caller keeps the lock: copy what you need before releasing it.
// Never hold a storage lock while calling a sampler or while holding a trial-queue lock.
//
// Common errors. "Trial lookups": an unknown trial id gives TrialNotFound, a trial whose study is
// gone StudyNotFound, a discarded trial TrialDiscarded. "Updatable": changing a trial that is not
// RUNNING or WAITING gives TrialAlreadyFinished. Ids are unsigned 32-bit.
//
// Attribute writes made by callers through this interface pass refuse_overwrite = false; only a
// storage's own set_category_labels passes true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/sync.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {

// A storage keeping a copy of a shared store answers get_complete_trials by reading again the trials
// it holds unfinished while they are this few (the trial under way, a few other workers' trials):
// cheaper than asking the store for a count, which may pass over the whole study.
inline constexpr std::size_t kFewUnfinishedReadAgain = 8;

// A study's trial slots: entry k is the trial numbered k; an empty entry is a discarded trial.
using TrialSlots = std::vector<std::optional<PersistedTrial>>;

class Storage {
 public:
  virtual ~Storage() = default;

  // 0. A new study; the storage chooses the id; no attributes. A name in use: DuplicatedStudy.
  virtual Result<const PersistedStudy*> create_new_study(std::string name,
                                                         std::vector<Direction> directions) = 0;
  // 1. Removes the study with its trials and attributes. Unknown id: StudyNotFound.
  virtual Result<void> delete_study(std::uint32_t study_id) = 0;
  // 2. A new RUNNING trial: fresh storage-wide id, number = trials the study has had (discarded
  //    included), start stamp now, no completion stamp. Unknown study: StudyNotFound.
  virtual Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) = 0;
  // 3. As #2, but state with values, params, distributions, intermediate values, attributes and both
  //    stamps copied from the template (its own ids ignored; not validated).
  virtual Result<const PersistedTrial*> create_new_trial_from_template(
      std::uint32_t study_id, const PersistedTrial& template_trial) = 0;
  // 4. Trial lookups; updatable; the distribution must be compatible with the one the study already
  //    recorded under the name (IncompatibleDistribution); records value and distribution.
  virtual Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                       const Distribution& distribution, double value) = 0;
  // 5. Trial lookups; updatable; completion stamp = now when the new state is finished, absent
  //    otherwise; start stamp untouched. RUNNING only from WAITING, decided inside the storage's
  //    own write (trial_not_waiting otherwise), so of several workers holding one queued trial
  //    exactly one starts it.
  virtual Result<void> set_trial_state_values(std::uint32_t trial_id,
                                              TrialStateValues state_values) = 0;
  // 6. Trial lookups; updatable; merges the pairs, replacing values of existing steps.
  virtual Result<void> set_trial_intermediate_values(std::uint32_t trial_id,
                                                     IntermediateValueMap values) = 0;
  // 7. Every study.
  virtual Result<const std::vector<PersistedStudy>*> get_studies() = 0;
  // 8. Unknown id: StudyNotFound.
  virtual Result<const PersistedStudy*> get_study(std::uint32_t study_id) = 0;
  // The study with the name, as get_study gives it; none with the name: StudyNotFound. This one
  // searches get_studies; a storage that can find one study without reading all of them does so.
  virtual Result<const PersistedStudy*> get_study_by_name(std::string_view name) {
    auto studies = get_studies();
    if (!studies) return std::unexpected(std::move(studies.error()));
    for (const PersistedStudy& study : **studies) {
      if (study.name == name) return &study;
    }
    return fail(ErrorKind::StudyNotFound);
  }
  // 9. A copy of the attribute's text. StudyNotFound; missing key: AttrNotFound.
  virtual Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) = 0;
  // 10. The study's slots (no state filter). StudyNotFound.
  virtual Result<const TrialSlots*> get_trials(std::uint32_t study_id) = 0;
  // 11. Trial lookups; the storage may first bring its copy up to date.
  virtual Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) = 0;
  // 12. Trial lookups; the copy already held, never refreshed. Read-only.
  virtual Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) const = 0;
  // 13. The trial's number (also for a discarded trial). Unknown id: TrialNotFound.
  virtual Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) = 0;
  // 14. Writes the labels as category-label attributes with refuse_overwrite = true, so labels
  //     already stored under one of those names give AttrOverwriteNotAllowed.
  virtual Result<void> set_category_labels(std::uint32_t study_id, std::string_view name,
                                           std::vector<CategoryLabel> labels) = 0;
  // 15. StudyNotFound; otherwise kavelin_core::get_category_labels over the study's attributes.
  virtual Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(
      std::uint32_t study_id, std::string_view name, std::uint64_t n) = 0;
  // 16. No such trial: TrialNotFound (a discarded trial still has its id).
  virtual Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                        std::uint32_t number) = 0;
  // 17. StudyNotFound; inserts each entry, replacing; with refuse_overwrite an existing key gives
  //     AttrOverwriteNotAllowed (entries inserted before it may stay).
  virtual Result<void> set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                       bool refuse_overwrite) = 0;
  // 18. Trial lookups; updatable; otherwise as #17 on the trial's attributes.
  virtual Result<void> set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                       bool refuse_overwrite) = 0;
  // 19. StudyNotFound; the parameters every COMPLETE trial has with identical distributions, without
  //     single-valued ones (StudyCache).
  virtual Result<DistributionMap> get_joint_search_space(std::uint32_t study_id) = 0;
  // 20. StudyNotFound; the trials whose state is in the list (all without a list; an empty list
  //     counts nothing; duplicates count once), discarded ones by the state they had.
  virtual Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id, std::optional<std::span<const TrialState>> states) = 0;
  // 21. Nothing unless may_omit_trials(); otherwise each id in turn has its slot emptied (it keeps
  //     its number and still counts); an unknown id gives TrialNotFound, ids before it stay discarded.
  virtual Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) = 0;
  // 22. Whether discard_trials applies discards. Read-only, never fails.
  virtual bool may_omit_trials() const = 0;

  // The ids of the study's WAITING trials (a discarded trial waits for nothing, also where the
  // storage keeps it visible), by ascending number, as the store holds them now: one that keeps a
  // copy of a shared store first takes in what was stored since it last looked (reading what
  // changed, not the whole study), so a trial stored waiting elsewhere since is listed. One listed
  // may still be started or discarded elsewhere before the caller gets to it: starting a trial
  // decides (RUNNING only from WAITING). StudyNotFound. This one passes over get_trials; a storage
  // that can answer without passing over every trial does so.
  virtual Result<std::vector<std::uint32_t>> get_waiting_trial_ids(std::uint32_t study_id);

  // The study's COMPLETE trials by ascending number (what the samplers learn from), as get_trials
  // would show them now: a trial finished elsewhere is there with its values. A storage that keeps
  // a copy of a shared store may leave what an unfinished trial holds besides its state as it last
  // read it. Pointers valid while the caller keeps the lock. StudyNotFound. This one filters
  // get_trials; a storage that keeps the numbers answers without passing over the unfinished
  // trials (a long batch still waiting).
  virtual Result<std::vector<const PersistedTrial*>> get_complete_trials(std::uint32_t study_id);

  // A categorical value whose choices are `labels`: as set_trial_param, but written only while the
  // study's category labels of `name` at indices 0 to labels.size() - 1 are all stored and each
  // stored_alike the given one (labels beyond them are not looked at). Otherwise
  // different_choices_error(name) and nothing is written. The trial's own errors (lookups,
  // updatable) come before that refusal, and set_trial_param's errors stand as they are.
  // Precondition (ProgramError otherwise): `distribution` is categorical with labels.size() choices.
  //
  // A storage that other processes or objects write to decides the check and the write in one
  // unit of its own (under the lock that orders its writes, after taking in what others wrote
  // before it), so that no writer can replace the labels in between: a value is then never stored
  // under labels its writer did not draw from. This default checks with get_category_labels and
  // then calls set_trial_param, which is whole only when nothing else writes to the storage
  // meanwhile (the caller holds the handle's write lock).
  virtual Result<void> set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                             const Distribution& distribution, double value,
                                             std::span<const CategoryLabel> labels);
};

// The distribution a study holds under a parameter name: that of the latest trial (by number) that
// recorded the name, or null. Trials of one study hold compatible distributions under each name.
inline const Distribution* find_recorded_distribution(const TrialSlots& slots,
                                                      std::string_view name) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (!*it) continue;
    if (auto d = (*it)->distributions.find(name); d != (*it)->distributions.end()) return &d->second;
  }
  return nullptr;
}

// The IncompatibleDistribution error for a parameter that the study already holds under another
// kind of distribution, naming the parameter and both distributions.
Error incompatible_distribution_error(std::string_view name, const Distribution& held,
                                      const Distribution& requested);

// The refusal of categorical choices that are not the labels the study holds for the parameter:
// IncompatibleDistribution "The choices of the categorical parameter '{name}' differ from those the
// study already holds for it."
Error different_choices_error(std::string_view name);

// The precondition of Storage::set_categorical_param: ProgramError unless `distribution` is
// categorical with labels.size() choices.
void require_categorical_over(const Distribution& distribution, std::span<const CategoryLabel> labels);

// The refusal of a RUNNING state for a trial that no longer waits (only one worker may start a
// queued trial): TrialAlreadyFinished "Trial {id} is not waiting, so it cannot be set running".
std::unexpected<Error> trial_not_waiting(std::uint32_t trial_id,
                                         Location where = Location::here());

// Checks every distribution of a trial record against those the study already holds (read from
// the study's trial slots); the first incompatible one gives incompatible_distribution_error.
Result<void> check_against_recorded(const TrialSlots& slots, const DistributionMap& distributions);

using StorageLock = RwLock<Storage>;
// The shared storage handle: reference-counted, reader-writer-locked.
using StorageHandle = std::shared_ptr<StorageLock>;

// A new handle owning the storage. Program error when the pointer is null.
inline StorageHandle make_storage_handle(std::unique_ptr<Storage> storage) {
  return std::make_shared<StorageLock>(std::move(storage));
}

// The same, locked with `lock` in place of a mutex of its own (one lock over several handles).
inline StorageHandle make_storage_handle(std::unique_ptr<Storage> storage,
                                         std::unique_ptr<HandleLock> lock) {
  return std::make_shared<StorageLock>(std::move(storage), std::move(lock));
}

}  // namespace kavelin_core
