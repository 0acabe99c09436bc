#include "kavelin_core/study_cache.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavelin_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Distribution kX01 = Distribution::float_range(0, 1);
const Distribution kX02 = Distribution::float_range(0, 2);
const Distribution kY15 = Distribution::int_range(1, 5);

std::optional<PersistedTrial> trial(TrialState state, DistributionMap dists) {
  auto t = PersistedTrial::make(0, 0, 0);
  t.state_values = TrialStateValues(state, state == TrialState::COMPLETE ? std::vector<double>{0.0}
                                                                          : std::vector<double>{});
  for (const auto& [name, dist] : dists) t.params[name] = 0.0;
  t.distributions = std::move(dists);
  return t;
}

DistributionMap space_of(const TrialSlots& slots) {
  StudyCache cache;
  cache.update(slots);
  return cache.get_joint_search_space();
}

TEST(StudyCacheTest, JointSearchSpaceTable) {
  const auto C = TrialState::COMPLETE;
  const struct {
    const char* what;
    TrialSlots slots;
    DistributionMap expected;
  } cases[] = {
      {"no trials", {}, {}},
      {"no completed trial", {trial(TrialState::RUNNING, {{"x", kX01}}), trial(TrialState::FAIL, {{"x", kX01}})}, {}},
      {"intersection", {trial(C, {{"x", kX01}, {"y", kY15}}), trial(C, {{"x", kX01}})}, {{"x", kX01}}},
      {"names are never added", {trial(C, {{"x", kX01}}), trial(C, {{"x", kX01}, {"y", kY15}})}, {{"x", kX01}}},
      {"bounds differ", {trial(C, {{"x", kX01}}), trial(C, {{"x", kX02}}), trial(C, {{"x", kX01}})}, {}},
      {"empty completed trial", {trial(C, {{"x", kX01}}), trial(C, {}), trial(C, {{"x", kX01}})}, {}},
      {"single-valued left out",
       {trial(C, {{"x", Distribution::float_range(1, 1)}, {"y", kX01}})},
       {{"y", kX01}}},
      {"pruned and discarded ignored",
       {trial(C, {{"x", kX01}}), std::nullopt, trial(TrialState::PRUNED, {})},
       {{"x", kX01}}},
      {"NaN bounds never equal",
       {trial(C, {{"x", Distribution::float_range(0, kNaN)}}), trial(C, {{"x", Distribution::float_range(0, kNaN)}})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(space_of(c.slots), c.expected);
  }
}

TEST(StudyCacheTest, SingleValuedStaysInTheCachedIntersection) {
  StudyCache cache;
  const Distribution single = Distribution::float_range(1, 1);
  cache.update({trial(TrialState::COMPLETE, {{"x", single}, {"y", kX01}})});
  EXPECT_EQ(cache.get_joint_search_space(), (DistributionMap{{"y", kX01}}));
  ASSERT_TRUE(cache.joint_search_space);
  EXPECT_EQ(cache.joint_search_space->size(), 2u);
}

TEST(StudyCacheTest, ScanStartFollowsTheLowestUnfinishedTrial) {
  StudyCache cache;
  TrialSlots slots = {trial(TrialState::COMPLETE, {{"x", kX01}, {"y", kY15}}),
                      trial(TrialState::RUNNING, {{"x", kX01}}),
                      trial(TrialState::COMPLETE, {{"x", kX01}, {"y", kY15}})};
  cache.update(slots);
  EXPECT_EQ(cache.scan_start, 1u);
  EXPECT_EQ(cache.get_joint_search_space().size(), 2u);

  slots[1]->state_values = TrialStateValues::complete({1.0});  // trial 1 completes with x only
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (DistributionMap{{"x", kX01}}));
  // No unfinished trial met: scan_start stays, and updating again changes nothing.
  EXPECT_EQ(cache.scan_start, 1u);
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (DistributionMap{{"x", kX01}}));

  slots.push_back(std::nullopt);  // a discarded slot does not move scan_start
  cache.update(slots);
  EXPECT_EQ(cache.scan_start, 1u);

  slots.push_back(trial(TrialState::WAITING, {}));
  slots.push_back(trial(TrialState::RUNNING, {}));
  cache.update(slots);
  EXPECT_EQ(cache.scan_start, 4u);
  cache.update(TrialSlots{});  // fewer slots than scan_start: nothing to do
  EXPECT_EQ(cache.scan_start, 4u);
}

TEST(StudyCacheTest, RebuiltCacheGivesTheSameSpace) {
  TrialSlots slots = {trial(TrialState::COMPLETE, {{"x", kX01}, {"y", kY15}}),
                      trial(TrialState::RUNNING, {}),
                      trial(TrialState::COMPLETE, {{"y", kY15}})};
  StudyCache incremental;
  incremental.update(TrialSlots(slots.begin(), slots.begin() + 1));
  incremental.update(TrialSlots(slots.begin(), slots.begin() + 2));
  incremental.update(slots);
  EXPECT_EQ(incremental.get_joint_search_space(), space_of(slots));
}

}  // namespace
}  // namespace kavelin_core
