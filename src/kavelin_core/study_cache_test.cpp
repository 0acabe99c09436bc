#include "kavelin_core/study_cache.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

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
  cache.update(TrialSlots{});  // slots never go away: the study was replaced, nothing is kept
  EXPECT_EQ(cache.scan_start, 0u);
  EXPECT_EQ(cache.get_joint_search_space(), DistributionMap{});
}

std::optional<PersistedTrial> stamped(std::uint32_t trial_id, std::uint32_t number, TrialState state,
                                      DistributionMap dists, const char* start) {
  auto t = trial(state, std::move(dists));
  t->trial_id = trial_id;
  t->number = number;
  t->datetime_start = start;
  return t;
}

TEST(StudyCacheTest, FinishedTrialsAreReadOnceWhateverRunsBelowThem) {
  // An orphan RUNNING trial at the bottom must not make later updates look at the finished trials
  // above it again: what they held when first seen is what counts.
  StudyCache cache;
  TrialSlots slots = {trial(TrialState::RUNNING, {}), trial(TrialState::COMPLETE, {{"x", kX01}}),
                      trial(TrialState::COMPLETE, {{"x", kX01}, {"y", kY15}})};
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), (DistributionMap{{"x", kX01}}));
  slots[1]->distributions.clear();  // only a re-read would see this
  for (int i = 0; i < 3; ++i) {
    slots.push_back(trial(TrialState::COMPLETE, {{"x", kX01}}));
    cache.update(slots);
  }
  EXPECT_EQ(cache.get_joint_search_space(), (DistributionMap{{"x", kX01}}));
  EXPECT_EQ(cache.scan_start, 0u);
  EXPECT_EQ(cache.unfinished_count(), 1u);

  // The orphan finishing is still seen, once.
  slots[0]->state_values = TrialStateValues::complete({1.0});
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), DistributionMap{});
  EXPECT_EQ(cache.unfinished_count(), 0u);
}

TEST(StudyCacheTest, AStudyReplacedUnderItsIdIsBuiltAgain) {
  // The first study: trials 1 and 2 with x, trial 3 left running. Its replacement reuses the ids.
  const TrialSlots first = {stamped(1, 0, TrialState::COMPLETE, {{"x", kX01}}, "2026-01-01T00:00:00"),
                            stamped(2, 1, TrialState::COMPLETE, {{"x", kX01}}, "2026-01-01T00:00:01"),
                            stamped(3, 2, TrialState::RUNNING, {}, "2026-01-01T00:00:02")};
  const auto y_only = [](const char* start) {
    return stamped(1, 0, TrialState::COMPLETE, {{"y", kY15}}, start);
  };
  const struct {
    const char* what;
    TrialSlots next;
    DistributionMap expected;
    bool replaced;
  } cases[] = {
      {"fewer slots", {y_only("2026-02-01T00:00:00")}, {{"y", kY15}}, true},
      {"same ids, another start",
       {y_only("2026-02-01T00:00:00"),
        stamped(2, 1, TrialState::COMPLETE, {{"y", kY15}}, "2026-02-01T00:00:01"),
        stamped(3, 2, TrialState::COMPLETE, {{"y", kY15}}, "2026-02-01T00:00:02")},
       {{"y", kY15}},
       true},
      {"the running trial's slot holds another trial",
       {first[0], first[1], stamped(9, 2, TrialState::COMPLETE, {}, "2026-02-01T00:00:00")},
       {},
       true},
      {"same study, grown",
       {first[0], first[1], first[2],
        stamped(4, 3, TrialState::COMPLETE, {{"x", kX01}}, "2026-01-01T00:00:03")},
       {{"x", kX01}},
       false},
      {"same study, a trial discarded", {std::nullopt, first[1], first[2]}, {{"x", kX01}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StudyCache cache;
    cache.distributions.emplace("x", kX01);
    cache.update(first);
    cache.update(c.next);
    EXPECT_EQ(cache.get_joint_search_space(), c.expected);
    EXPECT_EQ(cache.get_joint_search_space(), space_of(c.next));
    // The recorded distributions belonged to the study that is gone.
    EXPECT_EQ(cache.distributions.empty(), c.replaced);
  }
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

// Told which slots changed, an update gives what a full one gives: the changed slots' trials
// finish, are discarded or are replaced by another study's, and the others stay as they were.
TEST(StudyCacheTest, UpdateToldWhatChangedGivesWhatAFullUpdateGives) {
  const auto C = TrialState::COMPLETE;
  const auto R = TrialState::RUNNING;
  const TrialSlots first = {stamped(1, 0, C, {{"x", kX01}, {"y", kY15}}, "2026-01-01T00:00:00"),
                            stamped(2, 1, R, {}, "2026-01-01T00:00:01"),
                            stamped(3, 2, TrialState::WAITING, {}, "2026-01-01T00:00:02"),
                            stamped(4, 3, R, {}, "2026-01-01T00:00:03")};
  const auto with = [&](std::uint32_t number, std::optional<PersistedTrial> slot) {
    TrialSlots next = first;
    next[number] = std::move(slot);
    return next;
  };
  const struct {
    const char* what;
    TrialSlots next;
    std::vector<std::uint32_t> changed;
  } cases[] = {
      {"a running trial completes",
       with(1, stamped(2, 1, C, {{"x", kX01}}, "2026-01-01T00:00:01")),
       {1}},
      {"a waiting trial fails",
       with(2, stamped(3, 2, TrialState::FAIL, {}, "2026-01-01T00:00:02")),
       {2}},
      {"an unfinished trial is discarded", with(3, std::nullopt), {3}},
      {"a new trial completes beyond the slots",
       [&] {
         TrialSlots next = first;
         next.push_back(stamped(5, 4, C, {{"y", kY15}}, "2026-01-01T00:00:04"));
         return next;
       }(),
       {}},
      {"another study's trial in an unfinished slot",
       with(1, stamped(9, 1, C, {{"y", kY15}}, "2026-02-01T00:00:00")), {1}},
      {"nothing named", first, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StudyCache told, full;
    told.update(first);
    full.update(first);
    told.update(c.next, c.changed);
    full.update(c.next);
    EXPECT_EQ(told.get_joint_search_space(), full.get_joint_search_space());
    EXPECT_EQ(told.scan_start, full.scan_start);
    EXPECT_EQ(told.unfinished_count(), full.unfinished_count());
  }
}

// A long batch of waiting trials run one after another: each update is told the one slot that
// changed, so the trials still waiting behind it are not looked at again. Looked at by every
// update, they would cost about n * n / 2 over the batch.
TEST(StudyCacheTest, RunningABatchLooksAtEachTrialAFewTimes) {
  constexpr std::uint32_t n = 4096;
  TrialSlots slots;
  for (std::uint32_t i = 0; i < n; ++i) {
    slots.push_back(stamped(i + 1, i, TrialState::WAITING, {}, "2026-01-01T00:00:00"));
  }
  StudyCache cache;
  cache.update(slots);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t changed[] = {i};
    slots[i]->state_values = TrialStateValues::running();
    cache.update(slots, changed);
    slots[i]->distributions = {{"x", kX01}};
    slots[i]->state_values = TrialStateValues::complete({1.0});
    cache.update(slots, changed);
    ASSERT_EQ(cache.unfinished_count(), n - i - 1);
  }
  EXPECT_LE(cache.looked_at(), 16 * n);
  EXPECT_EQ(cache.get_joint_search_space(), (DistributionMap{{"x", kX01}}));
}

// A storage that notes each change as it makes it: a long batch waiting while trials start,
// finish in any order (complete with differing spaces, fail, prune) or are discarded, several
// changes between two updates at times. The noted updates give what whole updates give, and look
// at what changed, not at every trial still waiting (whole updates would look at about n * n / 2).
TEST(StudyCacheTest, NotedUpdatesFollowWhatChangedAndGiveWhatWholeUpdatesGive) {
  constexpr std::uint32_t n = 2048;
  TrialSlots slots;
  for (std::uint32_t i = 0; i < n; ++i) {
    slots.push_back(stamped(i + 1, i, TrialState::WAITING, {}, "2026-01-01T00:00:00"));
  }
  StudyCache noted, whole;
  noted.update_noted(slots);
  whole.update(slots);
  std::mt19937 rng(7);
  const auto pick = [&](std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng);
  };
  std::uint32_t next = 0;  // the next waiting trial to start
  std::vector<std::uint32_t> running;
  for (std::uint32_t step = 0; next < n || !running.empty(); ++step) {
    if (next < n && (running.empty() || pick(3) != 0)) {
      slots[next]->state_values = TrialStateValues::running();
      noted.note_change(next);
      running.push_back(next++);
    } else {
      const std::size_t at = pick(static_cast<std::uint32_t>(running.size()));
      const std::uint32_t number = running[at];
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
      switch (pick(8)) {
        case 0: slots[number]->state_values = TrialStateValues(TrialState::FAIL, {}); break;
        case 1: slots[number]->state_values = TrialStateValues(TrialState::PRUNED, {}); break;
        case 2: slots[number].reset(); break;
        default:
          slots[number]->distributions = {{"x", kX01}};
          if (pick(64) == 0) slots[number]->distributions.emplace("y", kY15);
          slots[number]->state_values = TrialStateValues::complete({1.0});
      }
      noted.note_change(number);
    }
    if (pick(4) == 0) continue;  // more changes before the next update
    noted.update_noted(slots);
    whole.update(slots);
    ASSERT_EQ(noted.get_joint_search_space(), whole.get_joint_search_space()) << step;
    ASSERT_EQ(noted.scan_start, whole.scan_start) << step;
    ASSERT_EQ(noted.unfinished_count(), whole.unfinished_count()) << step;
  }
  EXPECT_EQ(noted.get_joint_search_space(), (DistributionMap{{"x", kX01}}));
  EXPECT_LE(noted.looked_at(), 16 * n);
}

}  // namespace
}  // namespace kavelin_core
