// Per-study cache: the distribution last recorded under each parameter name (for compatibility
// checks) and the joint search space, kept up to date incrementally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/storage.hpp"

namespace kavelin_core {

struct StudyCache {
  // The distribution last recorded under each name by any trial of the study; storages read and
  // write it directly in set_trial_param.
  DistributionMap distributions;
  // The lowest unfinished slot met; unchanged while no unfinished trial is held.
  std::uint64_t scan_start = 0;
  // Intersection over the COMPLETE trials seen so far; absent until the first one is seen.
  std::optional<DistributionMap> joint_search_space;

  // Brings the joint search space up to date: each slot is visited once when it first appears, and
  // afterwards only the unfinished trials met are looked at again until they finish. A finished
  // trial is thus intersected exactly once and a trial left RUNNING costs one check per update.
  // Empty slots (discarded) and PRUNED/FAIL trials add nothing; a COMPLETE trial keeps the entries
  // it holds with an equal distribution (names are never added).
  // Slots that went away, or a finished or unfinished trial met before that now holds another
  // trial, mean the study was replaced under its id: everything held is dropped and built again.
  void update(const TrialSlots& slots);

  // A copy of the joint search space without single-valued distributions; empty when none.
  DistributionMap get_joint_search_space() const;

  // Slots visited so far, and the unfinished trials (slot, trial id) waiting to finish, ascending.
  std::uint64_t visited() const { return visited_; }
  std::size_t unfinished_count() const { return unfinished_.size(); }

 private:
  struct Pending {
    std::uint64_t slot;
    std::uint32_t trial_id;
  };
  // A finished trial met: finished trials never change, so it must read the same next time.
  struct Anchor {
    std::uint64_t slot;
    std::uint32_t trial_id;
    std::optional<std::string> datetime_start;
  };

  bool replaced(const TrialSlots& slots) const;
  void settle(const PersistedTrial& trial, std::uint64_t slot);

  std::uint64_t visited_ = 0;
  std::vector<Pending> unfinished_;
  std::optional<Anchor> anchor_;
};

}  // namespace kavelin_core
