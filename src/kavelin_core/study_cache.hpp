// Per-study cache: the distribution last recorded under each parameter name (for compatibility
// checks) and the joint search space, kept up to date incrementally.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
  // The same for a caller that knows what changed: since the last update only the slots numbered
  // in `changed` (and those beyond the last update's slots) can hold anything new. The unfinished
  // trials met before are looked at again only where `changed` names them, so the cost follows
  // what changed rather than the trials still unfinished (a long batch of waiting trials).
  void update(const TrialSlots& slots, std::span<const std::uint32_t> changed);
  // For a storage that tells the cache of every change as it makes it: the trial numbered
  // `number` changed state or its slot was emptied. update_noted then looks at the noted slots
  // and at those beyond the last update's, as update(slots, changed) would.
  void note_change(std::uint32_t number);
  void update_noted(const TrialSlots& slots);

  // A copy of the joint search space without single-valued distributions; empty when none.
  DistributionMap get_joint_search_space() const;

  // Slots visited so far, and how many of the unfinished trials met still wait to finish.
  std::uint64_t visited() const { return visited_; }
  std::size_t unfinished_count() const { return unfinished_.size() - settled_; }
  // How many slots and unfinished trials the updates so far have looked at: what keeping the
  // cache up to date has cost.
  std::uint64_t looked_at() const { return looked_at_; }

 private:
  struct Pending {
    std::uint64_t slot;
    std::uint32_t trial_id;
    // Finished or discarded since: left in place, so that an update told one slot need not move
    // the others, and dropped when the settled ones have become many.
    bool settled = false;
  };
  // A finished trial met: finished trials never change, so it must read the same next time.
  struct Anchor {
    std::uint64_t slot;
    std::uint32_t trial_id;
    std::optional<std::string> datetime_start;
  };

  // Both updates; `changed` null: every unfinished trial met before may have changed.
  void update_slots(const TrialSlots& slots, const std::span<const std::uint32_t>* changed);
  bool replaced(const TrialSlots& slots, const std::span<const std::uint32_t>* changed);
  // The unfinished trial met before at the slot numbered `number`, if any.
  Pending* find_pending(std::uint32_t number);
  // Whether the trial still holds its slot unfinished; settles it when it finished.
  bool still_pending(const TrialSlots& slots, const Pending& pending);
  void settle(const PersistedTrial& trial, std::uint64_t slot);

  std::uint64_t visited_ = 0;
  // Unfinished trials met, by ascending slot; no entry before first_live_ is live.
  std::vector<Pending> unfinished_;
  std::size_t settled_ = 0;
  std::size_t first_live_ = 0;
  std::optional<Anchor> anchor_;
  std::uint64_t looked_at_ = 0;
  // Numbers of unfinished trials met whose slots changed since the last update: a few per such
  // trial at most (waiting, running, finished), so bounded by the unfinished trials met.
  std::vector<std::uint32_t> noted_;
};

}  // namespace kavelin_core
