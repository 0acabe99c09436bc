/*
 * Tracks each study's WAITING trial numbers, adding a number when its slot turns WAITING and
 * dropping it on any other state or an emptied slot; ids maps the numbers to trial ids through the
 * current slots.
 */
#include "kavelin_core/waiting_trials.hpp"

namespace kavelin_core {

void WaitingTrialNumbers::note(std::uint32_t study_id, std::uint32_t number,
                               std::optional<TrialState> state) {
  // Only a WAITING trial creates a study's set, so leaving the state never creates one.
  if (state == TrialState::WAITING) {
    numbers_[study_id].insert(number);
  } else if (auto held = numbers_.find(study_id); held != numbers_.end()) {
    held->second.erase(number);
  }
}

void WaitingTrialNumbers::forget_study(std::uint32_t study_id) { numbers_.erase(study_id); }

std::vector<std::uint32_t> WaitingTrialNumbers::ids(std::uint32_t study_id,
                                                    const TrialSlots& slots) const {
  std::vector<std::uint32_t> ids;
  auto held = numbers_.find(study_id);
  // A study with no set yields no ids. Numbers beyond the slots, or at empty slots, are skipped.
  if (held == numbers_.end()) return ids;
  for (std::uint32_t number : held->second) {
    if (number < slots.size() && slots[number]) ids.push_back(slots[number]->trial_id);
  }
  return ids;
}

}  // namespace kavelin_core
