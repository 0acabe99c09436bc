#include "kavelin_core/study_cache.hpp"

#include <algorithm>
#include <utility>

namespace kavelin_core {

namespace {
bool unfinished(TrialState state) {
  return state == TrialState::RUNNING || state == TrialState::WAITING;
}
}  // namespace

StudyCache::Pending* StudyCache::find_pending(std::uint32_t number) {
  const auto from = unfinished_.begin() + static_cast<std::ptrdiff_t>(first_live_);
  auto it = std::lower_bound(from, unfinished_.end(), std::uint64_t{number},
                             [](const Pending& p, std::uint64_t slot) { return p.slot < slot; });
  if (it == unfinished_.end() || it->slot != number || it->settled) return nullptr;
  return &*it;
}

bool StudyCache::replaced(const TrialSlots& slots, const std::span<const std::uint32_t>* changed) {
  if (slots.size() < visited_) return true;
  if (anchor_) {
    const auto& slot = slots[static_cast<std::size_t>(anchor_->slot)];
    // An emptied slot is a discard, which tells nothing about the study.
    if (slot && (slot->trial_id != anchor_->trial_id ||
                 slot->datetime_start != anchor_->datetime_start || unfinished(slot->state()))) {
      return true;
    }
  }
  // Counted aside: a count kept in the object would be stored again at every step.
  std::uint64_t looked_at = 0;
  const auto holds_another = [&](const Pending& p) {
    ++looked_at;
    const auto& slot = slots[static_cast<std::size_t>(p.slot)];
    return slot && slot->trial_id != p.trial_id;
  };
  bool found = false;
  if (changed == nullptr) {
    const auto live = std::span(unfinished_).subspan(first_live_);
    found = std::any_of(live.begin(), live.end(),
                        [&](const Pending& p) { return !p.settled && holds_another(p); });
  } else {
    for (std::uint32_t number : *changed) {
      const Pending* p = find_pending(number);
      if (p != nullptr && holds_another(*p)) {
        found = true;
        break;
      }
    }
  }
  looked_at_ += looked_at;
  return found;
}

bool StudyCache::still_pending(const TrialSlots& slots, const Pending& pending) {
  const auto& slot = slots[static_cast<std::size_t>(pending.slot)];
  if (!slot) return false;  // discarded while unfinished
  if (unfinished(slot->state())) return true;
  settle(*slot, pending.slot);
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

void StudyCache::update(const TrialSlots& slots) { update_slots(slots, nullptr); }

void StudyCache::update(const TrialSlots& slots, std::span<const std::uint32_t> changed) {
  update_slots(slots, &changed);
}

void StudyCache::note_change(std::uint32_t number) {
  // Slots beyond the last update are looked at anyway, and a finished trial met before adds
  // nothing more (a discard never widens the space): only unfinished trials met need noting.
  if (find_pending(number) != nullptr) noted_.push_back(number);
}

void StudyCache::update_noted(const TrialSlots& slots) {
  // Ascending, each once: the order in which a whole update settles them.
  std::sort(noted_.begin(), noted_.end());
  noted_.erase(std::unique(noted_.begin(), noted_.end()), noted_.end());
  const std::vector<std::uint32_t> changed = std::exchange(noted_, {});
  update(slots, changed);
}

void StudyCache::update_slots(const TrialSlots& slots,
                              const std::span<const std::uint32_t>* changed) {
  if (replaced(slots, changed)) {
    const std::uint64_t looked_at = looked_at_;
    *this = StudyCache{};
    looked_at_ = looked_at;
  }

  // Unfinished trials met before: settle those that finished since.
  if (changed == nullptr) {
    looked_at_ += unfinished_.size() - first_live_;
    std::erase_if(unfinished_, [&](const Pending& p) { return p.settled || !still_pending(slots, p); });
    settled_ = 0;
    first_live_ = 0;
  } else {
    for (std::uint32_t number : *changed) {
      Pending* p = find_pending(number);
      if (p == nullptr) continue;
      ++looked_at_;
      if (!still_pending(slots, *p)) {
        p->settled = true;
        ++settled_;
      }
    }
    if (settled_ > unfinished_.size() / 2) {
      // Dropped once they are most of the list: each is moved a bounded number of times.
      looked_at_ += unfinished_.size();
      std::erase_if(unfinished_, [](const Pending& p) { return p.settled; });
      settled_ = 0;
      first_live_ = 0;
    }
    while (first_live_ < unfinished_.size() && unfinished_[first_live_].settled) {
      ++looked_at_;
      ++first_live_;
    }
  }
  // Slots not seen before, in ascending order, so unfinished_ stays sorted.
  for (std::uint64_t index = visited_; index < slots.size(); ++index) {
    ++looked_at_;
    const auto& slot = slots[static_cast<std::size_t>(index)];
    if (!slot) continue;
    if (unfinished(slot->state())) {
      unfinished_.push_back(Pending{index, slot->trial_id});
    } else {
      settle(*slot, index);
    }
  }
  visited_ = slots.size();
  if (first_live_ < unfinished_.size()) scan_start = unfinished_[first_live_].slot;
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
