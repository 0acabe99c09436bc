/*
 * Checks the shared helpers behind every importance evaluator. default_target reads the first
 * objective of a completed trial and raises ProgramError otherwise. normalize_importances scales
 * values to shares of their sum, splitting evenly when every value is a zero of either sign.
 * get_filtered_trials keeps completed trials with usable scores, and reports a missing study or a
 * poisoned storage lock as errors.
 */
#include "kavelin_importance/common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavelin_importance/test_support.hpp"

namespace kavelin_importance {
namespace {

using kavelin_core::Direction;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::ProgramError;
using kavelin_core::TrialStateValues;
using testing::StudyFixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Trial ids in input order, so that a selection can be compared with a plain vector.
std::vector<std::uint32_t> ids(const std::vector<PersistedTrial>& trials) {
  std::vector<std::uint32_t> out;
  for (const auto& t : trials) out.push_back(t.trial_id);
  return out;
}

TEST(DefaultTarget, FirstValueOfACompletedTrial) {
  // Only the first objective value is read; the -1.0 after it plays no part.
  auto trial = testing::records({{2.5, -1.0}})[0];
  EXPECT_EQ(default_target(trial), 2.5);

  // A completed trial with no values is a program error, not a NaN score.
  trial.state_values = TrialStateValues::complete({});
  EXPECT_THROW(default_target(trial), ProgramError);
  trial.state_values = TrialStateValues::pruned();
  // The try/catch checks the exact message; FAIL() is reached only if no exception was thrown.
  try {
    default_target(trial);
    FAIL();
  } catch (const ProgramError& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: Only completed trials should be "
                 "evaluated.");
  }
}

TEST(NormalizeImportances, Cases) {
  struct Case {
    ImportanceMap in;
    ImportanceMap out;
  };
  // Worked cases: 1 and 3 sum to 4, giving 0.25 and 0.75. All-zero inputs of either sign give each
  // of n names 1/n. A single name gets 1. An empty map stays empty.
  const Case cases[] = {
      {{{"a", 1.0}, {"b", 3.0}}, {{"a", 0.25}, {"b", 0.75}}},
      {{{"a", 0.0}, {"b", 0.0}}, {{"a", 0.5}, {"b", 0.5}}},
      {{{"a", -0.0}, {"b", -0.0}, {"c", 0.0}, {"d", -0.0}}, {{"a", 0.25}, {"b", 0.25}, {"c", 0.25}, {"d", 0.25}}},
      {{{"a", 2.0}}, {{"a", 1.0}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_importances(c.in), c.out);

  // One NaN makes the sum NaN, so every share becomes NaN, the finite one included.
  auto nan = normalize_importances({{"a", kNaN}, {"b", 1.0}});
  EXPECT_TRUE(std::isnan(nan["a"]) && std::isnan(nan["b"]));
}

TEST(GetFilteredTrials, KeepsCompletedTrialsWithUsableScores) {
  // Two directions, so a trial needs at least two values to count without a target.
  StudyFixture f({Direction::Minimize, Direction::Maximize}, /*apply_discard=*/true);
  const auto good = f.complete({1.0, 2.0});
  f.add(TrialStateValues::pruned(), {});
  f.add(TrialStateValues::fail(), {});
  f.add(TrialStateValues::running(), {});
  const auto nan = f.complete({kNaN, 2.0});
  const auto inf = f.complete({1.0, -kInf});
  const auto short_values = f.complete({1.0});  // fewer values than directions
  const auto no_values = f.complete({});
  const auto discarded = f.complete({0.0, 0.0});
  const auto good2 = f.complete({3.0, 4.0, 5.0});  // surplus values are not in the way
  {
    // The guard ends with this block, before the study is read again below.
    auto guard = f.study.storage->write();
    const std::uint32_t gone[] = {discarded};
    ASSERT_TRUE((*guard)->discard_trials(gone));
  }

  // Without a target, pruned, failed and running trials drop out, as do NaN or infinite
  // objectives, too few values and the discarded trial.
  auto plain = get_filtered_trials(f.study, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(ids(*plain), (std::vector<std::uint32_t>{good, good2}));

  // With a target only its value counts: NaN objectives or missing values do not matter.
  int calls = 0;
  TargetFn target = [&](const PersistedTrial& t) {
    ++calls;
    return t.trial_id == good ? kNaN : static_cast<double>(t.trial_id);
  };
  auto targeted = get_filtered_trials(f.study, target);
  ASSERT_TRUE(targeted);
  // good is missing because its target is NaN; the other trials stay even though their objectives
  // are unusable.
  EXPECT_EQ(ids(*targeted), (std::vector<std::uint32_t>{nan, inf, short_values, no_values, good2}));
  EXPECT_EQ(calls, 6);  // once per completed, stored trial

  // A non-finite target removes a trial whatever its sign, so -inf for every trial leaves none.
  auto infinite = get_filtered_trials(f.study, [](const PersistedTrial&) { return -kInf; });
  ASSERT_TRUE(infinite);
  EXPECT_TRUE(infinite->empty());
}

TEST(GetFilteredTrials, Errors) {
  StudyFixture f;
  f.complete({1.0});
  // A copy of the study under an unknown id reaches the storage lookup and yields StudyNotFound.
  auto missing = f.study;
  missing.study_id = 99;
  auto r = get_filtered_trials(missing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StudyNotFound);

  // The lock is released once the copies are made.
  ASSERT_TRUE(get_filtered_trials(f.study, {}));
  EXPECT_TRUE(f.study.storage->write().has_value());

  // Once the storage is poisoned, acquiring the guard fails, and the failure surfaces as an
  // Unexpected error carrying the lock's message.
  f.study.storage->poison();
  auto poisoned = get_filtered_trials(f.study, {});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(poisoned.error().message,
            "Failed to acquire storage guard: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace kavelin_importance
