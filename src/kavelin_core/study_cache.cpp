#include "kavelin_core/study_cache.hpp"

namespace kavelin_core {

void StudyCache::update(const TrialSlots& slots) {
  if (scan_start >= slots.size()) return;
  // Descending, so that scan_start ends at the lowest unfinished trial met.
  const std::uint64_t start = scan_start;
  for (std::uint64_t index = slots.size(); index-- > start;) {
    const auto& slot = slots[static_cast<std::size_t>(index)];
    if (!slot) continue;
    switch (slot->state()) {
      case TrialState::RUNNING:
      case TrialState::WAITING:
        scan_start = index;
        break;
      case TrialState::PRUNED:
      case TrialState::FAIL:
        break;
      case TrialState::COMPLETE:
        if (!joint_search_space) {
          joint_search_space = slot->distributions;
        } else {
          for (auto it = joint_search_space->begin(); it != joint_search_space->end();) {
            auto found = slot->distributions.find(it->first);
            if (found != slot->distributions.end() && found->second == it->second) {
              ++it;
            } else {
              it = joint_search_space->erase(it);
            }
          }
        }
        break;
    }
  }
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
