/*
 * Tests grid sizing, cell mapping and single-valued detection across float, int and categorical
 * distributions, as well as the grid estimator's per-cell counting. Top-quantile selection is
 * checked for ties, rounding, negated maxima, whole fronts, boundary thinning and its reference
 * point. Full evaluations are run on fixture studies, and categorical results are compared within
 * 1e-12 against a written-out mixture and divergence that mirror the estimator.
 */
#include "kavelin_importance/ped_anova.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "kavelin_core/multi_objective/hssp.hpp"
#include "kavelin_importance/test_support.hpp"

namespace kavelin_importance {
namespace {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::ProgramError;
using testing::Param;
using testing::StudyFixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

const std::vector<Direction> kMin = {Direction::Minimize};
const std::vector<Direction> kMax = {Direction::Maximize};
const std::vector<Direction> kMinMin = {Direction::Minimize, Direction::Minimize};

using Top = PedAnovaImportanceEvaluator;

// Trial ids of a selection in its own order.
std::vector<std::uint32_t> ids(const std::vector<const PersistedTrial*>& trials) {
  std::vector<std::uint32_t> out;
  for (const auto* t : trials) out.push_back(t->trial_id);
  return out;
}

// --- grid -----------------------------------------------------------------------------------------

TEST(Grid, Sizes) {
  struct Case {
    Distribution dist;
    std::size_t cells;
  };
  // Worked sizes: 0..1 with step 0.1 has 11 points. 0..9 has 10, and 0..10 with step 5 has 10/5 +
  // 1 = 3. 1..100 has 100 points, bounded to 50. A NaN step leaves one cell.
  const Case cases[] = {
      {Distribution::float_range(0, 1, 0.1), 11},
      {Distribution::float_range(0, 1), 50},
      {Distribution::float_range(1e-3, 1, std::nullopt, true), 50},
      {Distribution::float_range(0, 1e300, 1e-300), 50},  // step count saturates
      {Distribution::float_range(0, 1, kNaN), 1},
      {Distribution::int_range(1, 100), 50},
      {Distribution::int_range(0, 9), 10},
      {Distribution::int_range(0, 10, 5), 3},
      {Distribution::int_range(1, 1000, 1, true), 11},  // ceil(log2 1000) + 1
      {Distribution::int_range(kI64Min, kI64Max), 50},    // no 64-bit overflow
      {Distribution::int_range(kI64Min, kI64Max, 1, true), 50},
      {Distribution::int_range(0, 10, -1), 1},  // a step pointing away from high
      {Distribution::int_range(0, 10, -20), 1},
      {Distribution::categorical(80), 80},  // not bounded
      {Distribution::categorical(3), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(grid_size(c.dist, 50), c.cells) << c.dist.debug_string();
  // A bound of 0 is raised to one cell.
  EXPECT_EQ(grid_size(Distribution::float_range(0, 1), 0), 1u);
  // A stored zero step has no grid: the most cells, as a float with step 0 gets.
  EXPECT_EQ(grid_size(Distribution::int_range(0, 10, 0), 50), 50u);
  EXPECT_EQ(grid_size(Distribution::float_range(0, 10, 0.0), 50), 50u);
}

TEST(Grid, Cells) {
  const auto unit = Distribution::float_range(0, 1);
  struct Case {
    Distribution dist;
    double x;
    std::size_t cell;
  };
  // Values outside the range clamp: -3 and NaN go to cell 0, 7 and +inf to cell 49. The log int
  // range 1..1000 has 11 cells, and 1000 lands in cell 10. In the log float range, 0.5 lies below
  // low and gives cell 0.
  const Case cases[] = {
      {unit, 0.0, 0},   {unit, 0.03, 1},  {unit, 1.0, 49}, {unit, 0.5, 25},
      {unit, -3.0, 0},  {unit, 7.0, 49},  {unit, kNaN, 0}, {unit, kInf, 49},
      {Distribution::int_range(0, 10), 2.5, 2},  // exactly halfway goes down
      {Distribution::int_range(0, 9), 4.0, 4},
      {Distribution::int_range(1, 1000, 1, true), 1000.0, 10},
      {Distribution::int_range(1, 1000, 1, true), 1.0, 0},
      {Distribution::float_range(1, 100, std::nullopt, true), 100.0, 49},
      {Distribution::float_range(1, 100, std::nullopt, true), 0.5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid_cell(c.dist, grid_size(c.dist, 50), c.x), c.cell)
        << c.dist.debug_string() << " x=" << c.x;
  }
  // A one-cell grid puts everything in it.
  EXPECT_EQ(grid_cell(Distribution::int_range(0, 10, -1), 1, 7.0), 0u);
}

TEST(Grid, SingleValued) {
  struct Case {
    Distribution dist;
    bool single;
  };
  // 0..5 with step 5 fails 5 < 5, so it admits two values. The full int64 range with step kI64Max
  // differs by 2^64 - 1, which exceeds the step.
  const Case cases[] = {
      {Distribution::float_range(1, 1), true},
      {Distribution::float_range(0, 1), false},
      {Distribution::float_range(0, 1, 1.0), true},  // (1 - 0) - 1 < 1e-12
      {Distribution::float_range(0, 1, 0.5), false},
      {Distribution::float_range(0, 1, kNaN), false},
      {Distribution::int_range(3, 3), true},
      {Distribution::int_range(0, 4, 5), true},
      {Distribution::int_range(0, 5, 5), false},
      {Distribution::int_range(1, 4, 5, true), false},  // log ranges ignore the step
      {Distribution::int_range(kI64Min, kI64Max, kI64Max), false},  // no overflow
      {Distribution::categorical(1), true},
      {Distribution::categorical(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_valued(c.dist), c.single) << c.dist.debug_string();
}

TEST(Grid, EstimatorCountsTrialsPerCell) {
  const auto dist = Distribution::int_range(0, 9);
  // Values 2, 2 and 7 on ten cells: cell 2 holds count 2, cell 7 count 1, and cell 9 none.
  auto trials = testing::records({{0}, {0}, {0}});
  const double xs[] = {2, 2, 7};
  std::vector<const PersistedTrial*> refs;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    trials[i].params["x"] = xs[i];
    refs.push_back(&trials[i]);
  }
  auto grid = build_parzen_estimator_on_grid("x", dist, refs, 1.0, 50);
  EXPECT_EQ(grid.grid_size, 10u);
  double total = 0.0;
  // The estimator's space is the ten cell indices, so their masses sum to one.
  for (std::size_t i = 0; i < 10; ++i) {
    total += std::exp(grid.estimator.log_pdf({{"x", static_cast<double>(i)}}));
  }
  EXPECT_NEAR(total, 1.0, 1e-9);
  const auto mass = [&](double x) { return std::exp(grid.estimator.log_pdf({{"x", x}})); };
  EXPECT_GT(mass(2), mass(7));
  EXPECT_GT(mass(7), mass(9));

  // refs point into trials, so clearing trial 1's parameters makes the next build find no entry.
  trials[1].params.clear();
  EXPECT_THROW(build_parzen_estimator_on_grid("x", dist, refs, 1.0, 50), ProgramError);
  // Value 3 with three choices is index 3, which is out of bounds for the categorical.
  trials[1].params["x"] = 3.0;
  EXPECT_THROW(build_parzen_estimator_on_grid("x", Distribution::categorical(3), refs, 1.0, 50),
               ProgramError);
}

// --- top-quantile selection -----------------------------------------------------------------------

TEST(TopQuantile, SingleObjectiveKeepsTiesAndInputOrder) {
  // Ids follow position. Scores 3, 1, 2, 1: quantile 0.25 and 0.5 give k = 1 and k = 2, both with
  // threshold 1, keeping the tied trials 1 and 3. Quantile 0.75 gives k = 3 and threshold 2.
  auto trials = testing::records({{3}, {1}, {2}, {1}});
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMin, trials, 0.25, {})),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMin, trials, 0.5, {})),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMin, trials, 0.75, {})),
            (std::vector<std::uint32_t>{1, 2, 3}));

  // Negated scores -1, -5, -3 with k = 2 give threshold -3, keeping trials 1 and 2.
  auto maximised = testing::records({{1}, {5}, {3}});
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMax, maximised, 0.5, {})),
            (std::vector<std::uint32_t>{1, 2}));
  // With a target lower is better whatever the direction.
  TargetFn value = [](const PersistedTrial& t) { return t.state_values.values()[0]; };
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMax, maximised, 0.5, value)),
            (std::vector<std::uint32_t>{0, 2}));
  // A target selects by one score in a multi-objective study too.
  auto two = testing::records({{4, 0}, {1, 9}, {3, 3}});
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMinMin, two, 0.3, value)),
            (std::vector<std::uint32_t>{1}));
}

TEST(TopQuantile, KeptCountRoundsUp) {
  std::vector<std::vector<double>> values;
  // Scores 10 down to 0: 0.1 * 11 rounds up to 2, and 0.1 * 10 stays 1.
  for (int i = 0; i < 11; ++i) values.push_back({static_cast<double>(10 - i)});
  auto eleven = testing::records(values);
  EXPECT_EQ(Top::get_top_quantile_trials(kMin, eleven, 0.1, {}).size(), 2u);
  eleven.pop_back();
  EXPECT_EQ(Top::get_top_quantile_trials(kMin, eleven, 0.1, {}).size(), 1u);
}

TEST(TopQuantile, WholeSetNeedsNoScores) {
  auto trials = testing::records({{3}, {1}, {2}});
  int calls = 0;
  TargetFn counting = [&](const PersistedTrial&) { return ++calls; };
  const auto all = Top::get_top_quantile_trials(kMin, trials, 1.0, counting);
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i], &trials[i]);
  EXPECT_EQ(calls, 0);
  // Below 1.0, each of the three trials is scored once.
  Top::get_top_quantile_trials(kMin, trials, 0.5, counting);
  EXPECT_EQ(calls, 3);
}

TEST(TopQuantile, MultiObjectiveWholeFronts) {
  // (3, 3) is dominated by (2, 2); the other three form the first front, which exactly fills k =
  // 3.
  auto trials = testing::records({{1, 4}, {2, 2}, {4, 1}, {3, 3}});
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMinMin, trials, 0.75, {})),
            (std::vector<std::uint32_t>{0, 1, 2}));
  // Maximised objectives are negated: (2, 5) leads the second objective, (3, 3) is dominated.
  const std::vector<Direction> min_max = {Direction::Minimize, Direction::Maximize};
  // In minimisation form the rows read (1, -1), (2, -5), (3, -3) and (0, 0); only (3, -3) is
  // dominated.
  auto flipped = testing::records({{1, 1}, {2, 5}, {3, 3}, {0, 0}});
  EXPECT_EQ(ids(Top::get_top_quantile_trials(min_max, flipped, 0.75, {})),
            (std::vector<std::uint32_t>{0, 1, 3}));
}

TEST(TopQuantile, MultiObjectiveBoundaryFrontGivesExactlyK) {
  // Five mutually non-dominated points and (6, 6) behind them. k is 2, 3, 3 and 5, so all but the
  // last quantile thin the front.
  auto front = testing::records({{1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 6}});
  for (double q : {0.2, 0.4, 0.5, 0.7}) {
    const auto chosen = Top::get_top_quantile_trials(kMinMin, front, q, {});
    const auto k = static_cast<std::size_t>(std::ceil(q * 6));
    ASSERT_EQ(chosen.size(), k) << q;
    std::set<std::uint32_t> distinct;
    for (auto id : ids(chosen)) {
      EXPECT_LT(id, 5u);  // never the dominated one
      distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), k);
  }
}

TEST(TopQuantile, BoundaryRowsAtMinusInfinityComeFirst) {
  // All three rows are non-dominated and k = ceil(0.9) = 1; the -inf row fills the first bucket
  // ahead of hypervolume selection.
  auto trials = testing::records({{1, 1}, {0.5, 2}, {-kInf, 10}});
  EXPECT_EQ(ids(Top::get_top_quantile_trials(kMinMin, trials, 0.3, {})),
            (std::vector<std::uint32_t>{2}));
}

TEST(TopQuantile, ReferencePointFromTheWorstValues) {
  // Three non-dominated rows with k = ceil(1.5) = 2; the worst values are 0 in both columns, so
  // both reference coordinates become 1e-12. The thread's hssp cache entry exposes the reference
  // point the selection was given.
  auto zero = testing::records({{0, -3}, {-1, -2}, {-2, 0}});
  ASSERT_EQ(Top::get_top_quantile_trials(kMinMin, zero, 0.5, {}).size(), 2u);
  auto entry = kavelin_core::multi_objective::hssp_thread_cache_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->reference_point, (std::vector<double>{1e-12, 1e-12}));

  // The worst values are 2 and -2, scaled outward to 2.2 and -1.8.
  auto mixed = testing::records({{2, -5}, {1, -3}, {-1, -2}});
  ASSERT_EQ(Top::get_top_quantile_trials(kMinMin, mixed, 0.5, {}).size(), 2u);
  entry = kavelin_core::multi_objective::hssp_thread_cache_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->reference_point, (std::vector<double>{1.1 * 2, 0.9 * -2}));
}

TEST(TopQuantile, ProgramErrors) {
  auto trials = testing::records({{1, 1}, {2, 2}});
  // Quantile 1.5 gives k = 3 > 2, which the multi-objective path rejects. The single-score path
  // instead fails its threshold index 2 against two trials.
  EXPECT_THROW(Top::get_top_quantile_trials(kMinMin, trials, 1.5, {}), ProgramError);
  EXPECT_THROW(Top::get_top_quantile_trials(kMin, trials, 1.5, {}), ProgramError);
  trials[0].state_values = kavelin_core::TrialStateValues::fail();
  // A failed trial is rejected by the completeness check of the multi-objective path.
  EXPECT_THROW(Top::get_top_quantile_trials(kMinMin, trials, 0.5, {}), ProgramError);
}

// --- evaluation -------------------------------------------------------------------------------------

const Distribution kUnit = Distribution::float_range(0, 1);

// Records any error's text as a test failure and returns an empty map in that case.
ImportanceMap evaluate(const PedAnovaImportanceEvaluator& e, const StudyFixture& f,
                       std::optional<std::vector<std::string>> params = std::nullopt,
                       const TargetFn& target = {}) {
  auto r = e.evaluate_with(f.study, params, target);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : ImportanceMap{};
}

TEST(Evaluate, CreateChecksTheQuantiles) {
  // In order: a zero target, equal quantiles, a region above 1, NaN, reversed quantiles and a
  // negative target.
  const double bad[][2] = {{0.0, 1.0}, {0.5, 0.5}, {0.1, 1.5}, {kNaN, 1.0}, {0.2, 0.1}, {-0.1, 0.5}};
  for (const auto& q : bad) {
    auto r = PedAnovaImportanceEvaluator::create(q[0], q[1], true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ImportanceEvaluatorError);
    EXPECT_EQ(r.error().message,
              "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied");
  }
  auto ok = PedAnovaImportanceEvaluator::create(0.2, 0.5, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target_quantile, 0.2);
  EXPECT_EQ(ok->region_quantile, 0.5);
  EXPECT_FALSE(ok->evaluate_on_local);
  EXPECT_EQ(ok->max_grid_size, 50u);
  EXPECT_EQ(ok->prior_weight, 1.0);
  EXPECT_EQ(ok->min_trials_per_distribution, 2u);
}

TEST(Evaluate, WithoutUsableTrials) {
  StudyFixture f;
  // The pruned trial is not usable, so no name is known and every requested name is reported,
  // quoted and escaped, with duplicates kept.
  f.add(kavelin_core::TrialStateValues::pruned(), {{"x", kUnit, 0.5}});
  PedAnovaImportanceEvaluator e;
  EXPECT_TRUE(evaluate(e, f).empty());
  auto r = e.evaluate_with(f.study, std::vector<std::string>{"x", "a\"b", "x", "c\\d"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::ImportanceEvaluatorError);
  EXPECT_EQ(r.error().message,
            "Study must contain at least one completed trial for each specified parameter. "
            "Missing parameters: [\"x\", \"a\\\"b\", \"x\", \"c\\\\d\"].");
}

TEST(Evaluate, OneUsableTrialScoresZero) {
  StudyFixture f;
  // The NaN objective removes the second trial, and one usable trial gives 0.0 for both names.
  f.complete({1.0}, {{"x", kUnit, 0.5}, {"y", kUnit, 0.1}});
  f.complete({kNaN}, {{"x", kUnit, 0.2}});
  PedAnovaImportanceEvaluator e;
  EXPECT_EQ(evaluate(e, f), (ImportanceMap{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(evaluate(e, f, std::vector<std::string>{"y"}), (ImportanceMap{{"y", 0.0}}));
}

TEST(Evaluate, StudyErrorsPassThrough) {
  StudyFixture f;
  auto missing = f.study;
  missing.study_id = 7;
  PedAnovaImportanceEvaluator e;
  auto r = e.evaluate_with(missing, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StudyNotFound);
  f.study.storage->poison();
  r = e.evaluate_with(f.study, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
}

TEST(Evaluate, LeavesOutTrialsItCannotRead) {
  const auto choices = kavelin_core::Distribution::categorical(3);
  auto build = [&](bool with_unreadable) {
    StudyFixture f;
    for (int i = 0; i < 20; ++i) {
      const double x = static_cast<double>(i) / 19.0;
      f.complete({x * x}, {{"x", kUnit, x}, {"c", choices, static_cast<double>(i % 3)}});
      if (!with_unreadable || i % 5 != 0) continue;
      // A categorical value that names no choice, and a distribution without its value.
      f.complete({x * x}, {{"x", kUnit, x}, {"c", choices, 3.0 + i}});
      kavelin_core::PersistedTrial bare;
      bare.state_values = kavelin_core::TrialStateValues::complete({x * x});
      bare.distributions.insert_or_assign("c", choices);
      auto guard = f.study.storage->write();
      EXPECT_TRUE((*guard)->create_new_trial_from_template(f.study.study_id, bare));
    }
    return f;
  };
  PedAnovaImportanceEvaluator e;
  auto clean = build(false);
  auto with_unreadable = build(true);
  const ImportanceMap expected = evaluate(e, clean);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(evaluate(e, with_unreadable), expected);
}

// x decides the objective, y is noise.
StudyFixture relevant_and_noise(int n = 40) {
  StudyFixture f;
  for (int i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / (n - 1);
    const double y = std::fmod(i * 0.61803398875, 1.0);
    f.complete({x * x}, {{"x", kUnit, x}, {"y", kUnit, y}});
  }
  return f;
}

TEST(Evaluate, RelevantParameterMatters) {
  auto f = relevant_and_noise();
  for (bool local : {true, false}) {
    // Each pass checks one baseline: the region estimate, then the uniform grid.
    auto e = PedAnovaImportanceEvaluator::create(0.1, 1.0, local).value();
    auto imp = evaluate(e, f);
    ASSERT_EQ(imp.size(), 2u);
    EXPECT_TRUE(std::isfinite(imp["x"]) && std::isfinite(imp["y"]));
    EXPECT_GT(imp["x"], 0.0);
    EXPECT_GT(imp["x"], 5 * imp["y"]) << local;
    // The same with a target that agrees with the objective.
    auto targeted = evaluate(e, f, std::nullopt,
                             [](const PersistedTrial& t) { return t.state_values.values()[0]; });
    // A target equal to the single objective selects the same sets, so the maps are identical.
    EXPECT_EQ(targeted, imp);
    // A target that reverses the ranking makes large x the good region: x still matters.
    auto reversed = evaluate(e, f, std::nullopt,
                             [](const PersistedTrial& t) { return -t.state_values.values()[0]; });
    EXPECT_GT(reversed["x"], reversed["y"]);
  }
}

TEST(Evaluate, EqualScoresGiveZeroEverywhere) {
  StudyFixture f;
  for (int i = 0; i < 10; ++i) {
    // Every score ties at the threshold, so the target set is every trial and equals the region
    // set. Each cell's p / b is then exactly 1, and every divergence is 0.
    f.complete({2.0}, {{"x", kUnit, i / 10.0}, {"c", Distribution::categorical(3), double(i % 3)}});
  }
  auto imp = evaluate(PedAnovaImportanceEvaluator{}, f);
  EXPECT_EQ(imp, (ImportanceMap{{"c", 0.0}, {"x", 0.0}}));
  EXPECT_EQ(normalize_importances(imp), (ImportanceMap{{"c", 0.5}, {"x", 0.5}}));
}

TEST(Evaluate, SingleValuedAndSparseParameters) {
  StudyFixture f;
  for (int i = 0; i < 10; ++i) {
    std::vector<Param> params = {
        {"f", Distribution::float_range(1, 1), 1.0},
        {"i", Distribution::int_range(4, 4), 4.0},
        {"c", Distribution::categorical(1), 0.0},
        {"x", kUnit, i / 10.0},
    };
    if (i == 3) params.push_back({"once", kUnit, 0.5});
    f.complete({static_cast<double>(i)}, params);
  }
  // Single-valued distributions contribute +0.0, hence the check that the sign bit is clear.
  auto imp = evaluate(PedAnovaImportanceEvaluator{}, f);
  for (const char* name : {"f", "i", "c"}) {
    EXPECT_EQ(imp[name], 0.0) << name;
    EXPECT_FALSE(std::signbit(imp[name])) << name;
  }
  // The trial carrying "once" forms a group of one that is dropped; the others form the group
  // without the parameter, which contributes +0.0.
  EXPECT_EQ(imp["once"], 0.0);
  EXPECT_FALSE(std::signbit(imp["once"]));
  EXPECT_GT(imp["x"], 0.0);

  // With every group dropped the importance is the empty sum: negative zero.
  StudyFixture two;
  two.complete({1.0}, {{"x", kUnit, 0.5}});
  two.complete({2.0}, {{"y", kUnit, 0.5}});
  auto sparse = evaluate(PedAnovaImportanceEvaluator{}, two);
  EXPECT_EQ(sparse.size(), 2u);
  EXPECT_TRUE(sparse["x"] == 0.0 && std::signbit(sparse["x"]));
  EXPECT_TRUE(sparse["y"] == 0.0 && std::signbit(sparse["y"]));
}

TEST(Evaluate, RepeatedNamesAndRequestedSubset) {
  auto f = relevant_and_noise(20);
  PedAnovaImportanceEvaluator e;
  auto all = evaluate(e, f);
  auto some = evaluate(e, f, std::vector<std::string>{"y", "y"});
  // The duplicate request collapses into one key, with the same value as a full evaluation.
  EXPECT_EQ(some, (ImportanceMap{{"y", all["y"]}}));
}

TEST(Evaluate, IgnoresNonFiniteObjectivesUnlessATargetDecides) {
  auto f = relevant_and_noise(20);
  PedAnovaImportanceEvaluator e;
  auto before = evaluate(e, f);
  // Without a target, the NaN and -inf objectives keep these trials out of the usable set.
  f.complete({kNaN}, {{"x", kUnit, 1.0}, {"y", kUnit, 0.0}});
  f.complete({-kInf}, {{"x", kUnit, 1.0}, {"y", kUnit, 0.0}});
  EXPECT_EQ(evaluate(e, f), before);
  // A target giving those trials the best scores pulls them into the target set.
  TargetFn target = [](const PersistedTrial& t) {
    const double v = t.state_values.values()[0];
    return std::isfinite(v) ? v : -1.0;
  };
  EXPECT_NE(evaluate(e, f, std::nullopt, target), before);
}

TEST(Evaluate, GridKindsWithTheSameCellsAgree) {
  // An integer grid 0..49 and a float range 0..49 without step both have 50 cells at the integers.
  StudyFixture f;
  for (int i = 0; i < 30; ++i) {
    // v = (i * 17) mod 50. The float range without step, the integer range and the step-1 float
    // range each give 50 cells at the integers. Each becomes the same index space 0..49, so the
    // estimators match.
    const double v = (i * 17) % 50;
    f.complete({std::fabs(v - 20.0)}, {{"f", Distribution::float_range(0, 49), v},
                                       {"i", Distribution::int_range(0, 49), v},
                                       {"s", Distribution::float_range(0, 49, 1.0), v}});
  }
  auto imp = evaluate(PedAnovaImportanceEvaluator::create(0.2, 1.0, true).value(), f);
  EXPECT_GT(imp["i"], 0.0);
  EXPECT_EQ(imp["f"], imp["i"]);
  EXPECT_EQ(imp["s"], imp["i"]);
}

// The mixture the grid estimator builds for a categorical parameter, written out: one row per
// occupied cell (uniform 1/(n + 1) plus 1 at the cell, normalised) weighted by its count, and a
// uniform prior row of weight 1.
std::vector<double> categorical_density(const std::vector<double>& counts) {
  const std::size_t c = counts.size();
  double total = 1.0, occupied = 0.0;
  for (double k : counts) {
    total += k;
    occupied += k > 0 ? 1 : 0;
  }
  std::vector<double> p(c, (1.0 / total) / static_cast<double>(c));
  for (std::size_t j = 0; j < c; ++j) {
    if (counts[j] == 0) continue;
    const double row_sum = static_cast<double>(c) / (occupied + 1) + 1.0;
    for (std::size_t i = 0; i < c; ++i) {
      const double row = (1.0 / (occupied + 1) + (i == j ? 1.0 : 0.0)) / row_sum;
      p[i] += counts[j] / total * row;
    }
  }
  return p;
}

// Per-cell counts of one distribution group's target and region trials.
struct GroupCounts {
  std::vector<double> target;
  std::vector<double> region;
};

// Mirrors the evaluator: the baseline is the region density plus 1e-12, or uniform. The divergence
// is summed, weighted by a²/w per group, and the total is scaled by f².
double reference_importance(const std::vector<GroupCounts>& groups, double n_target,
                            double n_region, bool local) {
  double sum = 0.0;
  for (const auto& g : groups) {
    const auto pt = categorical_density(g.target);
    const auto pr = categorical_density(g.region);
    double t = 0.0, r = 0.0;
    for (double k : g.target) t += k;
    for (double k : g.region) r += k;
    double d = 0.0;
    for (std::size_t i = 0; i < pt.size(); ++i) {
      const double b = local ? pr[i] + 1e-12 : 1.0 / static_cast<double>(pt.size());
      const double q = (pt[i] + 1e-12) / b - 1.0;
      d += q * q * b;
    }
    const double a = t / n_target, w = r / n_region;
    sum += a * a / w * d;
  }
  const double f = n_target / n_region;
  return sum * f * f;
}

TEST(Evaluate, CategoricalMatchesTheWrittenOutDivergence) {
  // Scores 0..9 in this order; the target set (quantile 0.4) is the first four, the region set
  // (quantile 0.8) the first eight.
  const double cats[] = {0, 0, 1, 0, 1, 2, 2, 1, 2, 0};
  StudyFixture f;
  for (int i = 0; i < 10; ++i) {
    f.complete({static_cast<double>(i)}, {{"c", Distribution::categorical(3), cats[i]}});
  }
  // The first four categories 0, 0, 1, 0 count {3, 1, 0}; the first eight add 1, 2, 2, 1, giving
  // {3, 3, 2}.
  const GroupCounts g{{3, 1, 0}, {3, 3, 2}};
  for (bool local : {true, false}) {
    auto e = PedAnovaImportanceEvaluator::create(0.4, 0.8, local).value();
    auto imp = evaluate(e, f);
    EXPECT_NEAR(imp["c"], reference_importance({g}, 4, 8, local), 1e-12) << local;
  }
}

TEST(Evaluate, ChangedRangesFormWeightedGroups) {
  // Trials 0..5 saw 3 choices, 6..9 two, trial 10 four (a group of one region trial, left out).
  StudyFixture f;
  const double cats[] = {0, 0, 1, 2, 2, 1, 1, 1, 0, 1, 3};
  for (int i = 0; i < 11; ++i) {
    const std::uint64_t card = i < 6 ? 3 : i < 10 ? 2 : 4;
    f.complete({static_cast<double>(i % 2 == 0 ? i : 20 + i)},
               {{"c", Distribution::categorical(card), cats[i]}});
  }
  // Scores: even trials 0, 2, ..., 10 lead. Region = all 11 trials.
  const GroupCounts three{{1, 1, 1}, {2, 2, 2}};
  {
    // Target (quantile 0.25 -> 3 trials) = 0, 2, 4. The two-choice group holds no target trial:
    // its contribution is 0.
    auto e = PedAnovaImportanceEvaluator::create(0.25, 1.0, true).value();
    auto imp = evaluate(e, f);
    EXPECT_NEAR(imp["c"], reference_importance({three}, 3, 11, true), 1e-12);
    EXPECT_GT(imp["c"], 0.0);
  }
  {
    // Target (quantile 0.35 -> 4 trials) = 0, 2, 4, 6: both groups count, each by its share.
    auto e = PedAnovaImportanceEvaluator::create(0.35, 1.0, true).value();
    auto imp = evaluate(e, f);
    // Trial 6 chose 1, and the region trials 6..9 chose 1, 1, 0, 1.
    const GroupCounts two{{0, 1}, {1, 3}};
    EXPECT_NEAR(imp["c"], reference_importance({three, two}, 4, 11, true), 1e-12);
  }
}

TEST(Evaluate, MultiObjectiveStudies) {
  StudyFixture f(kMinMin);
  for (int i = 0; i < 30; ++i) {
    const double x = i / 29.0;
    const double y = std::fmod(i * 0.754877666, 1.0);
    // Both objectives are minimised, trading x against 1 - x, with y adding to the second.
    f.complete({x, 1.0 - x + 0.3 * y}, {{"x", kUnit, x}, {"y", kUnit, y}});
  }
  for (double q : {0.1, 0.3, 0.5}) {
    auto e = PedAnovaImportanceEvaluator::create(q, 1.0, true).value();
    auto imp = evaluate(e, f);
    ASSERT_EQ(imp.size(), 2u);
    EXPECT_TRUE(std::isfinite(imp["x"]) && imp["x"] >= 0.0);
    EXPECT_TRUE(std::isfinite(imp["y"]) && imp["y"] >= 0.0);
  }
  // A region quantile below one also selects through the multi-objective path, for both sets.
  auto local = PedAnovaImportanceEvaluator::create(0.2, 0.6, true).value();
  EXPECT_EQ(evaluate(local, f).size(), 2u);
}

}  // namespace
}  // namespace kavelin_importance
