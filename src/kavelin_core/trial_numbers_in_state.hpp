// TrialNumbersInState: the numbers of each study's trials in one state, kept by a storage beside its
// slots as trials change state, so that listing them costs what is listed rather than a pass over
// every trial of the study. Storages keep one for WAITING (Storage::get_waiting_trial_ids) and one
// for COMPLETE (Storage::get_complete_trials); note_trial_state tells them, and the study's
// search-space cache, of each change.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "kavelin_core/storage.hpp"
#include "kavelin_core/study_cache.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {

class TrialNumbersInState {
 public:
  // Gathered: a study's numbers are gathered by its first listing, in one pass over its slots, and
  // kept from then on, so that changes nobody lists cost nothing; that needs a slot's state to say
  // whether it is listed. Otherwise every change is noted from the study's first trial on.
  TrialNumbersInState(TrialState state, bool gathered) : state_(state), gathered_(gathered) {}

  // The state the slot holds now (nothing: the slot was emptied, or a trial kept visible was
  // discarded and is listed no more).
  void note(std::uint32_t study_id, std::uint32_t number, std::optional<TrialState> state);
  void forget_study(std::uint32_t study_id);
  // The trial ids in the listed slots of the study's `slots`, by ascending number.
  std::vector<std::uint32_t> ids(std::uint32_t study_id, const TrialSlots& slots);
  // The trials in the listed slots, by ascending number; valid while `slots` is unchanged.
  std::vector<const PersistedTrial*> trials(std::uint32_t study_id, const TrialSlots& slots);

 private:
  // The study's numbers, gathered from `slots` when not listed yet.
  const std::set<std::uint32_t>& listed(std::uint32_t study_id, const TrialSlots& slots);

  TrialState state_;
  bool gathered_;
  std::unordered_map<std::uint32_t, std::set<std::uint32_t>> numbers_;
};

// What a storage keeps beside its slots as trials change state: the WAITING trials of each study by
// number (a discarded trial waits for nothing, even where it stays visible WAITING, so these are
// noted from the start) and the COMPLETE ones (gathered when first asked for: only the samplers
// that learn ask).
struct TrialStateLists {
  TrialNumbersInState waiting{TrialState::WAITING, /*gathered=*/false};
  TrialNumbersInState complete{TrialState::COMPLETE, /*gathered=*/true};

  // The state the slot holds now (nothing: the slot was emptied).
  void note(std::uint32_t study_id, std::uint32_t number, std::optional<TrialState> state) {
    waiting.note(study_id, number, state);
    complete.note(study_id, number, state);
  }
  void forget_study(std::uint32_t study_id) {
    waiting.forget_study(study_id);
    complete.forget_study(study_id);
  }
};

// A trial of the study changed state (nothing: its slot was emptied): the lists and the study's
// search-space cache, where `caches` holds one, learn of it here, so that none of them passes over
// the unfinished trials to find out.
void note_trial_state(TrialStateLists& lists,
                      std::unordered_map<std::uint32_t, StudyCache>& caches,
                      std::uint32_t study_id, std::uint32_t number,
                      std::optional<TrialState> state);

}  // namespace kavelin_core
