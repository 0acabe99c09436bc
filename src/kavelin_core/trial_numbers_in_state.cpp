/*
 * Keeps, for each study, the set of trial numbers whose slots hold one state; note updates it as
 * slots change, and trials and ids read it against the study's current slots. A gathered list
 * fills a study's set from the slots on the first request and afterwards only updates sets that
 * already exist. An ungathered list records each matching change from the first one.
 * note_trial_state passes each change to both lists and to the study's cache.
 */
#include "kavelin_core/trial_numbers_in_state.hpp"

namespace kavelin_core {

void TrialNumbersInState::note(std::uint32_t study_id, std::uint32_t number,
                               std::optional<TrialState> state) {
  // When the list is not gathered, the first matching change creates the study's set. A change
  // that does not match falls through and can only erase from a set that already exists.
  if (!gathered_ && state == state_) {
    numbers_[study_id].insert(number);
    return;
  }
  auto held = numbers_.find(study_id);
  if (held == numbers_.end()) return;  // nothing listed, or gathered from the slots when first listed
  // Entering the state adds the number. Leaving it, or an emptied slot (nullopt), removes the
  // number. Erasing a number that is absent does nothing.
  if (state == state_) {
    held->second.insert(number);
  } else {
    held->second.erase(number);
  }
}

void TrialNumbersInState::forget_study(std::uint32_t study_id) { numbers_.erase(study_id); }

const std::set<std::uint32_t>& TrialNumbersInState::listed(std::uint32_t study_id,
                                                          const TrialSlots& slots) {
  // try_emplace says whether the study had no set yet. For a gathered list, that new set is filled
  // in one pass, using the end hint, which is cheap when numbers arrive in ascending order. For an
  // ungathered list a new set stays empty.
  auto [held, gather] = numbers_.try_emplace(study_id);
  if (gather && gathered_) {
    for (const auto& slot : slots) {
      if (slot && slot->state() == state_) held->second.insert(held->second.end(), slot->number);
    }
  }
  return held->second;
}

std::vector<const PersistedTrial*> TrialNumbersInState::trials(std::uint32_t study_id,
                                                               const TrialSlots& slots) {
  const std::set<std::uint32_t>& numbers = listed(study_id, slots);
  std::vector<const PersistedTrial*> trials;
  trials.reserve(numbers.size());
  for (std::uint32_t number : numbers) {
    // A listed number beyond the slots, or at an emptied slot, is skipped rather than
    // dereferenced, so the result keeps the set's ascending order.
    if (number < slots.size() && slots[number]) trials.push_back(&*slots[number]);
  }
  return trials;
}

std::vector<std::uint32_t> TrialNumbersInState::ids(std::uint32_t study_id,
                                                    const TrialSlots& slots) {
  std::vector<std::uint32_t> ids;
  for (const PersistedTrial* trial : trials(study_id, slots)) ids.push_back(trial->trial_id);
  return ids;
}

void note_trial_state(TrialStateLists& lists,
                      std::unordered_map<std::uint32_t, StudyCache>& caches,
                      std::uint32_t study_id, std::uint32_t number,
                      std::optional<TrialState> state) {
  lists.note(study_id, number, state);
  // Only a study that already has a cache is told, and it receives just the number.
  if (auto cache = caches.find(study_id); cache != caches.end()) cache->second.note_change(number);
}

}  // namespace kavelin_core
