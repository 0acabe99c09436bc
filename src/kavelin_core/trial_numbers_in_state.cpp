#include "kavelin_core/trial_numbers_in_state.hpp"

namespace kavelin_core {

void TrialNumbersInState::note(std::uint32_t study_id, std::uint32_t number,
                               std::optional<TrialState> state) {
  if (state == state_) {
    numbers_[study_id].insert(number);
  } else if (auto held = numbers_.find(study_id); held != numbers_.end()) {
    held->second.erase(number);
  }
}

void TrialNumbersInState::forget_study(std::uint32_t study_id) { numbers_.erase(study_id); }

std::vector<const PersistedTrial*> TrialNumbersInState::trials(std::uint32_t study_id,
                                                               const TrialSlots& slots) const {
  std::vector<const PersistedTrial*> trials;
  auto held = numbers_.find(study_id);
  if (held == numbers_.end()) return trials;
  trials.reserve(held->second.size());
  for (std::uint32_t number : held->second) {
    if (number < slots.size() && slots[number]) trials.push_back(&*slots[number]);
  }
  return trials;
}

std::vector<std::uint32_t> TrialNumbersInState::ids(std::uint32_t study_id,
                                                    const TrialSlots& slots) const {
  std::vector<std::uint32_t> ids;
  for (const PersistedTrial* trial : trials(study_id, slots)) ids.push_back(trial->trial_id);
  return ids;
}

}  // namespace kavelin_core
