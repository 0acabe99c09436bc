/*
 * Tests the stateless TPE helpers on small hand-built snapshots. make_set gives row i the trial
 * number i, so ascending row indices are trial-number order, as the splits and the estimator
 * builder expect. The tests cover the good-group size table and its floating-point ceiling, the
 * weight ramp around its 25- and 26-row edges, the single- and multi-objective splits with their
 * feasibility and tie rules, how row filtering changes kernel counts and weights, and the argmax
 * over candidate scores.
 */
#include "kavelin_sampler/tpe/estimators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavelin_sampler::tpe {
namespace {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A snapshot with one objective: values[i] for row i (numbered i), feasibility as given, and
// column x where xs[i] is present.
TpeObservationSet make_set(const std::vector<double>& values,
                           const std::vector<FeasibleViolation>& fv = {},
                           const std::vector<std::optional<double>>& xs = {},
                           std::uint64_t n_objectives = 1) {
  TpeObservationSet s;
  s.n_objectives = n_objectives;
  s.values = values;
  // values holds n_objectives entries per row, so 10 values with 2 objectives give 5 rows.
  const std::size_t n = values.size() / n_objectives;
  for (std::size_t i = 0; i < n; ++i) {
    s.numbers.push_back(static_cast<std::uint32_t>(i));
    s.trial_ids.push_back(static_cast<std::uint32_t>(i));
    // Without an explicit list every row is feasible with violation 0.
    s.feasibles_violations.push_back(fv.empty() ? FeasibleViolation{true, 0.0} : fv[i]);
  }
  // Column x exists only when xs is given; an empty entry is a row that misses x and is left out
  // of the estimator.
  if (!xs.empty()) s.params["x"] = xs;
  return s;
}

TEST(NBelow, Table) {
  struct Case {
    std::size_t n;
    std::uint64_t single;
    std::uint64_t multi;
  };
  // At 251 rows ceil(25.1) = 26: the multi-objective size passes 25 while the single-objective one
  // stays capped; 0 rows give an empty good group.
  const Case cases[] = {{0, 0, 0},      {1, 1, 1},     {5, 1, 1},     {10, 1, 1},
                        {11, 2, 2},     {20, 2, 2},    {21, 3, 3},    {100, 10, 10},
                        {249, 25, 25},  {250, 25, 25}, {251, 25, 26}, {1000, 25, 100},
                        {5000, 25, 500}};
  for (const Case& c : cases) {
    EXPECT_EQ(n_below_single_objective(c.n), c.single) << c.n;
    EXPECT_EQ(n_below_multi_objective(c.n), c.multi) << c.n;
  }
}

// From 1 to 251 rows the floating-point ceiling agrees with the integer one.
TEST(NBelow, OneTo251Rows) {
  for (std::size_t n = 1; n <= 251; ++n) {
    // (n + 9) / 10 is the integer ceiling of n / 10, the reference for the floating-point ceil(n *
    // 0.1).
    const std::uint64_t tenth = (n + 9) / 10;
    EXPECT_EQ(n_below_multi_objective(n), tenth) << n;
    EXPECT_EQ(n_below_single_objective(n), std::min<std::uint64_t>(tenth, 25)) << n;
  }
}

TEST(RampWeights, FlatUpTo25) {
  // m = 0 gives an empty vector.
  for (std::size_t m : {0u, 1u, 24u, 25u}) {
    EXPECT_EQ(ramp_weights(m), std::vector<double>(m, 1.0)) << m;
  }
}

TEST(RampWeights, TwentySixRowsGiveOneSmallWeight) {
  // 26 rows take the n_ramp == 1 branch: one weight 1/26, then 25 ones.
  const auto w = ramp_weights(26);
  ASSERT_EQ(w.size(), 26u);
  EXPECT_EQ(w[0], 1.0 / 26.0);
  for (std::size_t i = 1; i < 26; ++i) {
    EXPECT_EQ(w[i], 1.0) << i;
  }
}

TEST(RampWeights, TwentySevenAndThirtyFive) {
  // 27 rows: slope = (1 - 1/27) / 1, so w[1] = 1/27 + slope equals 1 only up to rounding, hence
  // EXPECT_DOUBLE_EQ there and EXPECT_EQ elsewhere.
  const auto w27 = ramp_weights(27);
  ASSERT_EQ(w27.size(), 27u);
  EXPECT_EQ(w27[0], 1.0 / 27.0);
  EXPECT_DOUBLE_EQ(w27[1], 1.0);
  for (std::size_t i = 2; i < 27; ++i) {
    EXPECT_EQ(w27[i], 1.0);
  }

  const auto w35 = ramp_weights(35);
  ASSERT_EQ(w35.size(), 35u);
  EXPECT_EQ(w35[0], 1.0 / 35.0);
  EXPECT_DOUBLE_EQ(w35[9], 1.0);
  // The step between adjacent ramp weights for m = 35, with 9 steps over ten weights.
  const double step = (1.0 - 1.0 / 35.0) / 9.0;
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_NEAR(w35[i] - w35[i - 1], step, 1e-15) << i;
  }
  for (std::size_t i = 10; i < 35; ++i) {
    EXPECT_EQ(w35[i], 1.0);
  }
}

TEST(RampWeights, AlwaysFinitePositiveAndRising) {
  for (std::size_t m = 0; m <= 400; ++m) {
    const auto w = ramp_weights(m);
    ASSERT_EQ(w.size(), m);
    for (std::size_t i = 0; i < m; ++i) {
      // The small tolerances allow the last ramp weight to round slightly off 1.
      ASSERT_TRUE(std::isfinite(w[i]) && w[i] > 0.0 && w[i] <= 1.0 + 1e-12) << m << " " << i;
      if (i > 0) {
        ASSERT_LE(w[i - 1], w[i] + 1e-15) << m << " " << i;
      }
    }
  }
}

TEST(SingleObjectiveSplit, MinimizeAndMaximize) {
  // 12 rows: n_below = 2.
  const std::vector<double> values = {5, 3, 9, 1, 7, 2, 8, 6, 4, 0.5, 11, 10};
  // 12 rows give ceil(1.2) = 2. Minimize picks 0.5 (row 9) and 1 (row 3); Maximize picks 11 (row
  // 10) and 10 (row 11); both come back ascending by row.
  const TpeObservationSet s = make_set(values);
  const auto min = split_rows_for_single_objective(s.view({}), Direction::Minimize);
  EXPECT_EQ(min.below, (std::vector<std::size_t>{3, 9}));
  EXPECT_EQ(min.above.size(), 10u);
  const auto max = split_rows_for_single_objective(s.view({}), Direction::Maximize);
  EXPECT_EQ(max.below, (std::vector<std::size_t>{10, 11}));
  EXPECT_TRUE(std::is_sorted(max.above.begin(), max.above.end()));
}

TEST(SingleObjectiveSplit, FeasibleFirstThenLeastViolation) {
  // 11 rows: n_below = 2. Only one feasible row; the infeasible one with the least violation joins.
  std::vector<double> values(11);
  std::vector<FeasibleViolation> fv(11);
  for (std::size_t i = 0; i < 11; ++i) {
    values[i] = -100.0 + i;  // infeasible rows have the best values
    fv[i] = {false, 10.0 + i};
  }
  fv[7] = {true, 0.0};
  values[7] = 1000.0;
  fv[4] = {false, 0.25};
  const TpeObservationSet s = make_set(values, fv);
  // Row 7 joins as the only feasible row despite the worst value; row 4's violation 0.25 is the
  // smallest of the rest (10 + i), so it takes the second place.
  const auto g = split_rows_for_single_objective(s.view({}), Direction::Minimize);
  EXPECT_EQ(g.below, (std::vector<std::size_t>{4, 7}));
}

TEST(SingleObjectiveSplit, OneOrNoRow) {
  // One row gives a good group of ceil(0.1) = 1, the whole set; zero rows give empty groups.
  const TpeObservationSet one = make_set({3.0});
  const auto g = split_rows_for_single_objective(one.view({}), Direction::Minimize);
  EXPECT_EQ(g.below, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(g.above.empty());
  const TpeObservationSet none = make_set({});
  const auto e = split_rows_for_single_objective(none.view({}), Direction::Minimize);
  EXPECT_TRUE(e.below.empty());
  EXPECT_TRUE(e.above.empty());
}

TEST(SingleObjectiveSplit, TiesGoToTheEarlierTrial) {
  // 11 equal values (and signed zeros): the first two rows are the good group.
  std::vector<double> values(11, 0.0);
  // -0.0 compares equal to 0.0, so all 11 rows tie and ceil(1.1) = 2 rows are chosen by lowest
  // index.
  values[0] = -0.0;
  const TpeObservationSet s = make_set(values);
  const auto g = split_rows_for_single_objective(s.view({}), Direction::Minimize);
  EXPECT_EQ(g.below, (std::vector<std::size_t>{0, 1}));
}

TEST(MultiObjectiveSplit, RowsAscending) {
  // (1,4) (2,2) (4,1) (3,3) (5,5): n_below = 1, taken from the first front by hypervolume.
  const TpeObservationSet s = make_set({1, 4, 2, 2, 4, 1, 3, 3, 5, 5}, {}, {}, 2);
  const Direction dirs[] = {Direction::Minimize, Direction::Minimize};
  const auto g = split_rows_for_multi_objective(s.view({}), dirs);
  EXPECT_EQ(g.below, (std::vector<std::size_t>{1}));
  EXPECT_EQ(g.above, (std::vector<std::size_t>{0, 2, 3, 4}));
}

TEST(BuildParzenEstimator, RampIsComputedOverTheWholeGroup) {
  // 27 rows; row 0 (the oldest, weight 1/27) misses x. The other 26 rows keep weights 1 (row 1 is
  // the top of the ramp) and 25 ones; with the prior each kernel weighs 1/27.
  std::vector<double> values(27);
  std::vector<std::optional<double>> xs(27);
  for (std::size_t i = 1; i < 27; ++i) xs[i] = 0.01 * i;
  const TpeObservationSet s = make_set(values, {}, xs);
  DistributionMap space;
  space.emplace("x", Distribution::float_range(0.0, 1.0));
  std::vector<std::size_t> rows(27);
  // Handed over descending; the builder sorts them, so row 0 still takes the ramp's first weight
  // 1/27.
  for (std::size_t i = 0; i < 27; ++i) rows[i] = 26 - i;  // any order
  const auto est = build_parzen_estimator(s.view(space), rows, space, true);
  const auto& lw = est.mixture().log_weights();
  ASSERT_EQ(lw.size(), 27u);
  for (double w : lw) {
    // NEAR because row 1's weight equals 1 only up to rounding.
    EXPECT_NEAR(w, std::log(1.0 / 27.0), 1e-12);
  }
}

TEST(BuildParzenEstimator, FlatWeightsAndMissingColumn) {
  const TpeObservationSet s = make_set({1, 2, 3}, {}, {0.1, 0.2, 0.3});
  DistributionMap space;
  space.emplace("x", Distribution::float_range(0.0, 1.0));
  const std::vector<std::size_t> rows = {0, 2};
  // Rows 0 and 2 both hold x, so two kernels plus the prior make three.
  const auto est = build_parzen_estimator(s.view(space), rows, space, false);
  EXPECT_EQ(est.mixture().n_kernels(), 3u);

  // A parameter no row holds: only the prior kernel.
  DistributionMap other;
  other.emplace("w", Distribution::float_range(0.0, 1.0));
  // No row holds w, so every row is dropped.
  const auto prior_only = build_parzen_estimator(s.view(other), rows, other, true);
  EXPECT_EQ(prior_only.mixture().n_kernels(), 1u);
}

TEST(BuildParzenEstimator, CategoricalIndexOutsideTheChoicesIsLeftOut) {
  // Cardinality 3 accepts indices 0 to 2: 0.0 and 2.0 pass, while 3.0, NaN and -1.0 fail the range
  // check.
  const TpeObservationSet s = make_set({1, 2, 3, 4, 5}, {}, {0.0, 3.0, kNaN, -1.0, 2.0});
  DistributionMap space;
  space.emplace("x", Distribution::categorical(3));
  const std::vector<std::size_t> rows = {0, 1, 2, 3, 4};
  const auto est = build_parzen_estimator(s.view(space), rows, space, true);
  EXPECT_EQ(est.mixture().n_kernels(), 3u);  // rows 0 and 4, then the prior
}

TEST(BestCandidate, Table) {
  struct Case {
    std::vector<double> scores;
    std::size_t best;
  };
  // {-inf, -1e300} picks 1 since -1e300 is above -inf; {inf, inf} keeps the first because the
  // comparison is strict.
  const Case cases[] = {
      {{1.0, 3.0, 2.0}, 1}, {{2.0, 2.0, 2.0}, 0},  // ties: the first
      {{1.0, 5.0, 5.0}, 1}, {{kNaN, 1.0}, 1},      // NaN never wins
      {{kNaN, kNaN}, 0},    {{-kInf, -kInf}, 0},   // nothing above -inf: the first
      {{-kInf, -1e300}, 1}, {{kInf, kInf}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(best_candidate_index(c.scores), c.best);
  }
}

}  // namespace
}  // namespace kavelin_sampler::tpe
