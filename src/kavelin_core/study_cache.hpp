// Per-study cache: the distribution last recorded under each parameter name (for compatibility
// checks) and the joint search space, kept up to date incrementally.
#pragma once

#include <cstdint>
#include <optional>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/storage.hpp"

namespace kavelin_core {

struct StudyCache {
  // The distribution last recorded under each name by any trial of the study; storages read and
  // write it directly in set_trial_param.
  DistributionMap distributions;
  // The lowest slot the next update must look at.
  std::uint64_t scan_start = 0;
  // Intersection over the COMPLETE trials seen so far; absent until the first one is seen.
  std::optional<DistributionMap> joint_search_space;

  // Visits the slots from the last down to scan_start: empty slots and PRUNED/FAIL trials are
  // skipped, a RUNNING/WAITING trial moves scan_start to its index, a COMPLETE trial intersects the
  // joint search space with its distributions (equal distributions only; never adds names).
  void update(const TrialSlots& slots);

  // A copy of the joint search space without single-valued distributions; empty when none.
  DistributionMap get_joint_search_space() const;
};

}  // namespace kavelin_core
