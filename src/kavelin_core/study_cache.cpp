#include "kavelin_core/study_cache.hpp"

#include <utility>

namespace kavelin_core {

namespace {
bool unfinished(TrialState state) {
  return state == TrialState::RUNNING || state == TrialState::WAITING;
}
}  // namespace

bool StudyCache::replaced(const TrialSlots& slots) const {
  if (slots.size() < visited_) return true;
  if (anchor_) {
    const auto& slot = slots[static_cast<std::size_t>(anchor_->slot)];
    // An emptied slot is a discard, which tells nothing about the study.
    if (slot && (slot->trial_id != anchor_->trial_id ||
                 slot->datetime_start != anchor_->datetime_start || unfinished(slot->state()))) {
      return true;
    }
  }
  for (const Pending& p : unfinished_) {
    const auto& slot = slots[static_cast<std::size_t>(p.slot)];
    if (slot && slot->trial_id != p.trial_id) return true;
  }
  return false;
}

void StudyCache::settle(const PersistedTrial& trial, std::uint64_t slot) {
  if (!anchor_) anchor_ = Anchor{slot, trial.trial_id, trial.datetime_start};
  if (trial.state() != TrialState::COMPLETE) return;
  if (!joint_search_space) {
    joint_search_space = trial.distributions;
    return;
  }
  for (auto it = joint_search_space->begin(); it != joint_search_space->end();) {
    auto found = trial.distributions.find(it->first);
    if (found != trial.distributions.end() && found->second == it->second) {
      ++it;
    } else {
      it = joint_search_space->erase(it);
    }
  }
}

void StudyCache::update(const TrialSlots& slots) {
  if (replaced(slots)) *this = StudyCache{};

  // Unfinished trials met before: settle those that finished since.
  std::erase_if(unfinished_, [&](const Pending& p) {
    const auto& slot = slots[static_cast<std::size_t>(p.slot)];
    if (!slot) return true;  // discarded while unfinished
    if (unfinished(slot->state())) return false;
    settle(*slot, p.slot);
    return true;
  });
  // Slots not seen before, in ascending order, so unfinished_ stays sorted.
  for (std::uint64_t index = visited_; index < slots.size(); ++index) {
    const auto& slot = slots[static_cast<std::size_t>(index)];
    if (!slot) continue;
    if (unfinished(slot->state())) {
      unfinished_.push_back(Pending{index, slot->trial_id});
    } else {
      settle(*slot, index);
    }
  }
  visited_ = slots.size();
  if (!unfinished_.empty()) scan_start = unfinished_.front().slot;
}

DistributionMap StudyCache::get_joint_search_space() const {
  DistributionMap out;
  if (!joint_search_space) return out;
  for (const auto& [name, dist] : *joint_search_space) {
    if (!dist.is_single()) out.emplace(name, dist);
  }
  return out;
}

}  // namespace kavelin_core
