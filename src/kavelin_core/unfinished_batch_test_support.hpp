// A batch of waiting trials run as a learning sampler reads the study at every ask, for the unit
// tests of the storages that keep the study's search space and COMPLETE trials as trials change.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kavelin_core/storage.hpp"

namespace kavelin_core::testing {

// Stores `n` WAITING trials, then runs them in number order: each is started, the joint search
// space and the COMPLETE trials are read (which must be, in order, the COMPLETE slots of
// get_trials), a parameter is set and the trial ends COMPLETE, FAIL (every fifth) or, where the
// storage applies discards, COMPLETE and then discarded (every seventh).
inline void run_waiting_batch(Storage& storage, std::uint32_t study_id, std::uint32_t n) {
  const Distribution x01 = Distribution::float_range(0, 1);
  auto waiting = PersistedTrial::make(0, 0, 0);
  waiting.state_values = TrialStateValues(TrialState::WAITING, {});
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto created = storage.create_new_trial_from_template(study_id, waiting);
    ASSERT_TRUE(created) << created.error().to_string();
    ids.push_back((*created)->trial_id);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(storage.set_trial_state_values(ids[i], TrialStateValues::running()));
    auto space = storage.get_joint_search_space(study_id);
    ASSERT_TRUE(space) << space.error().to_string();
    EXPECT_EQ(*space, (i == 0 ? DistributionMap{} : DistributionMap{{"x", x01}})) << i;
    auto complete = storage.get_complete_trials(study_id);
    ASSERT_TRUE(complete) << complete.error().to_string();
    std::vector<std::uint32_t> listed;
    for (const PersistedTrial* trial : *complete) listed.push_back(trial->number);
    std::vector<std::uint32_t> expected;
    for (const auto& slot : **storage.get_trials(study_id)) {
      if (slot && slot->state() == TrialState::COMPLETE) expected.push_back(slot->number);
    }
    ASSERT_EQ(listed, expected) << i;

    ASSERT_TRUE(storage.set_trial_param(ids[i], "x", x01, 0.5));
    const bool fail = i % 5 == 4;
    ASSERT_TRUE(storage.set_trial_state_values(
        ids[i], fail ? TrialStateValues(TrialState::FAIL, {}) : TrialStateValues::complete({1.0})));
    if (!fail && i % 7 == 6 && storage.may_omit_trials()) {
      ASSERT_TRUE(storage.discard_trials(std::vector<std::uint32_t>{ids[i]}));
    }
  }
}

}  // namespace kavelin_core::testing
