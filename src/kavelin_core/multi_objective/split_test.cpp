/*
 * Tests the multi-objective split through its vector overload. A table of small studies fixes
 * exact below and above orders, which follow from front order, then -inf, subset selection and
 * +inf at the boundary front, and ascending index order elsewhere. Other tests read the reference
 * point and loss rows that the last subset selection left in hssp_thread_cache_entry, check error
 * messages, exercise the infeasible selection alone, and check partition and dominance invariants
 * on random studies.
 */
#include "kavelin_core/multi_objective/split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/multi_objective/hssp.hpp"

namespace kavelin_core::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::uint64_t>;
using Feasibility = std::vector<std::pair<bool, double>>;
using Directions = std::vector<Direction>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kMin = Direction::Minimize;
constexpr auto kMax = Direction::Maximize;

Feasibility all_feasible(std::size_t n) { return Feasibility(n, {true, 0.0}); }

ObservationSplit split(const Rows& values, const Feasibility& fv, const Directions& directions,
                       std::uint64_t n_below) {
  return split_observation_indices_for_multi_objective(values, fv, directions, n_below);
}

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(MultiObjectiveSplit, Cases) {
  struct Case {
    std::string name;
    Rows values;
    Feasibility fv;
    Directions directions;
    std::uint64_t n_below;
    Ids below;
    Ids above;
  };
  // Under minimisation five has fronts {0,1,2}, {3} and {4}, so n_below 4 takes whole fronts and
  // n_below 2 must thin the first one.
  const Rows five = {{1, 4}, {2, 2}, {4, 1}, {3, 3}, {5, 5}};
  // Three objectives, one boundary front: C1, B1, A1, B2, C2, B3.
  const Rows mixed = {{kInf, 0, 0}, {1, 2, 3}, {-kInf, 5, 5}, {2, 1, 2.5}, {0, kInf, -1}, {3, 3, 1}};
  // In "-inf first", row 2 takes one slot and subset selection picks 3 from b = {1,3,5}. In "+inf
  // last", a and all of b give 2, 1, 3, 5, and c = {0,4} supplies 0. In "n_below = 0", the
  // feasible 0 and 2 go above before the infeasible 1.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {kMin, kMin}, 0, {}, {}},
      {"n_below = n", five, all_feasible(5), {kMin, kMin}, 5, {0, 1, 2, 3, 4}, {}},
      {"n_below = 0", {{1, 1}, {2, 2}, {0, 0}}, {{true, 0}, {false, 2}, {true, 0}}, {kMin, kMin}, 0, {}, {0, 2, 1}},
      {"fewer feasible than n_below", {{9, 9}, {5, 5}, {0, 0}, {7, 7}},
       {{false, 5}, {true, 0}, {false, 1}, {true, 0}}, {kMin, kMin}, 3, {1, 3, 2}, {0}},
      {"boundary front by subset selection", five, all_feasible(5), {kMin, kMin}, 2, {1, 0}, {2, 3, 4}},
      {"whole fronts", five, all_feasible(5), {kMin, kMin}, 4, {0, 1, 2, 3}, {4}},
      {"maximised objective", {{1, 0}, {3, 0}, {2, 0}}, all_feasible(3), {kMax, kMin}, 1, {1}, {0, 2}},
      {"-inf first, then subset selection", mixed, all_feasible(6), {kMin, kMin, kMin}, 2, {2, 3}, {0, 1, 4, 5}},
      {"+inf last", mixed, all_feasible(6), {kMin, kMin, kMin}, 5, {2, 1, 3, 5, 0}, {4}},
      {"NaN in one objective everywhere", {{0, 0}, {2, kNaN}, {1, kNaN}, {0.5, kNaN}}, all_feasible(4),
       {kMin, kMin}, 2, {0, 1}, {2, 3}},
      {"infeasible after feasible", {{1, 1}, {0, 0}, {2, 2}, {3, 3}}, {{true, 0}, {false, 1}, {true, 0}, {false, 2}},
       {kMin, kMin}, 1, {0}, {2, 1, 3}},
  };
  for (const auto& c : cases) {
    const auto got = split(c.values, c.fv, c.directions, c.n_below);
    EXPECT_EQ(got.below, c.below) << c.name;
    EXPECT_EQ(got.above, c.above) << c.name;
  }
}

// Nothing is feasible, so rest is 2 and the selection takes violations 1 and 0.5; both groups are
// sorted because nth_element leaves no order.
TEST(MultiObjectiveSplit, AllInfeasible) {
  const Rows values = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  const Feasibility fv = {{false, 3}, {false, 1}, {false, 2}, {false, 0.5}};
  const auto got = split(values, fv, {kMin, kMin}, 2);
  EXPECT_EQ(sorted(got.below), (Ids{1, 3}));
  EXPECT_EQ(sorted(got.above), (Ids{0, 2}));
}

TEST(MultiObjectiveSplit, ReferencePointOfTheSubsetSelection) {
  // Worst point (4, 4): reference 1.1 x 4.
  split({{1, 4}, {2, 2}, {4, 1}, {3, 3}, {5, 5}}, all_feasible(5), {kMin, kMin}, 2);
  EXPECT_EQ(hssp_thread_cache_entry()->reference_point, (std::vector<double>{1.1 * 4.0, 1.1 * 4.0}));
  // Worst point (0, -1): 0 becomes 1e-12, a negative value takes 0.9.
  split({{-1, -1}, {0, -2}, {-0.5, -1.5}}, all_feasible(3), {kMin, kMin}, 1);
  // The three rows form a single front, so the one slot is chosen by subset selection.
  EXPECT_EQ(hssp_thread_cache_entry()->reference_point, (std::vector<double>{1e-12, 0.9 * -1.0}));
  // Maximised values are negated by their sign bit: 0 becomes -0.0 in the loss rows.
  split({{0, 0}, {1, 1}, {2, 2}}, all_feasible(3), {kMax, kMin}, 1);
  // The losses are {-0,0}, {-1,1} and {-2,2}, all one front; -0.0 compares equal to 0.0, so only
  // signbit tells it from +0.
  const auto entry = hssp_thread_cache_entry();
  EXPECT_TRUE(std::signbit(entry->points[0]));
  EXPECT_EQ(entry->points[0], 0.0);
}

TEST(MultiObjectiveSplit, ProgramErrors) {
  struct Case {
    std::string name;
    Rows values;
    Feasibility fv;
    std::uint64_t n_below;
    std::string message;
  };
  // In the last case the second row is cut to one value while the first has two, and choosing 1 of
  // 3 feasible rows runs the sort that rejects it.
  const std::vector<Case> cases = {
      {"counts", {{1, 1}, {2, 2}}, all_feasible(1), 1, "values and feasibles_violations must have the same length"},
      {"gamma", {{1, 1}}, all_feasible(1), 2, "gamma must be less than or equal to the number of trials"},
      {"rows of different lengths", {{1, 1}, {2}, {3, 3}}, all_feasible(3), 1,
       "fast_non_dominated_sort_partial: row 1 has length 1 but row 0 has length 2"},
  };
  for (const auto& c : cases) {
    try {
      split(c.values, c.fv, {kMin, kMin}, c.n_below);
      ADD_FAILURE() << "no error: " << c.name;
    } catch (const ProgramError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // Rows shorter than the directions reach the worst point.
  EXPECT_THROW(split({{1}, {1}, {1}}, all_feasible(3), {kMin, kMin}, 1), ProgramError);
}

TEST(InfeasibleSplit, SelectsSmallestViolations) {
  std::vector<std::pair<std::uint64_t, double>> none;
  EXPECT_TRUE(split_infeasible_observation_indices(none, 0).below.empty());

  std::vector<std::pair<std::uint64_t, double>> items = {{7, 3.0}, {8, 1.0}, {9, 2.0}};
  // k = 0 and k = 3 keep the input order because no selection runs.
  auto all_above = split_infeasible_observation_indices(items, 0);
  EXPECT_EQ(all_above.above, (Ids{7, 8, 9}));
  auto all_below = split_infeasible_observation_indices(items, 3);
  EXPECT_EQ(all_below.below, (Ids{7, 8, 9}));

  // Lists of 2 to 31 items with violations 0 to 9 make ties common, and 1 <= k < c makes
  // nth_element always run; the check needs only every below violation to be at most every above
  // one.
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t c = 2 + rng() % 30;
    std::vector<std::pair<std::uint64_t, double>> list(c);
    for (std::size_t i = 0; i < c; ++i) list[i] = {i, static_cast<double>(rng() % 10)};
    // The copy is taken before the call because the selection reorders list, while the ids still
    // index the original order.
    const auto original = list;
    const std::uint64_t k = 1 + rng() % (c - 1);
    const auto got = split_infeasible_observation_indices(list, k);
    ASSERT_EQ(got.below.size(), k);
    ASSERT_EQ(got.above.size(), c - k);
    double max_below = -kInf, min_above = kInf;
    for (auto id : got.below) max_below = std::max(max_below, original[id].second);
    for (auto id : got.above) min_above = std::min(min_above, original[id].second);
    EXPECT_LE(max_below, min_above);
    Ids both = got.below;
    both.insert(both.end(), got.above.begin(), got.above.end());
    EXPECT_EQ(sorted(both).size(), c);
    EXPECT_EQ(std::unique(both.begin(), both.end()), both.end());
  }
}

TEST(InfeasibleSplit, ProgramErrors) {
  std::vector<std::pair<std::uint64_t, double>> items = {{0, 1.0}, {1, kNaN}, {2, 0.5}};
  try {
    // The NaN scan runs before nth_element, so items keeps its order for the later calls.
    split_infeasible_observation_indices(items, 1);
    FAIL() << "no error";
  } catch (const ProgramError& e) {
    EXPECT_STREQ(e.what(), "constraint is non-Nan value");
  }
  try {
    // k 4 exceeds the 3 items and is rejected before the NaN scan.
    split_infeasible_observation_indices(items, 4);
    FAIL() << "no error";
  } catch (const ProgramError& e) {
    EXPECT_STREQ(e.what(), "gamma must be less than or equal to the number of trials");
  }
  // No selection, no comparison: a NaN violation is fine when all or none go below.
  EXPECT_EQ(split_infeasible_observation_indices(items, 3).below, (Ids{0, 1, 2}));
}

// Random studies: below has n_below entries, feasible before infeasible, whole fronts first.
TEST(MultiObjectiveSplit, Invariants) {
  std::mt19937_64 rng(21);
  for (int trial = 0; trial < 300; ++trial) {
    // Each trial draws 2 to 4 objectives, 1 to 40 observations with integer values 0 to 5 (many
    // ties and duplicates), random directions, about one infeasible in four, and n_below from 0 to
    // n.
    const std::size_t m = 2 + trial % 3;
    const std::size_t n = 1 + rng() % 40;
    Rows values(n, std::vector<double>(m));
    Feasibility fv(n);
    Directions directions(m);
    for (auto& d : directions) d = rng() % 2 ? kMax : kMin;
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& v : values[i]) v = static_cast<double>(rng() % 6);
      fv[i] = rng() % 4 ? std::pair{true, 0.0} : std::pair{false, static_cast<double>(rng() % 5)};
    }
    const std::uint64_t n_below = rng() % (n + 1);
    const auto got = split(values, fv, directions, n_below);
    // below must hold exactly n_below, and the two groups together hold every index once.
    ASSERT_EQ(got.below.size(), n_below) << trial;
    ASSERT_EQ(got.above.size(), n - n_below) << trial;
    Ids all = got.below;
    all.insert(all.end(), got.above.begin(), got.above.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(all[i], i) << trial;
    // With n_below == n every index is below, so no pair crosses the groups.
    if (n_below == n) continue;

    // Pairwise dominance between feasible observations, maximised objectives flipped.
    auto dominates = [&](std::size_t a, std::size_t b) {
      bool strict = false;
      for (std::size_t k = 0; k < m; ++k) {
        // Plain negation is enough here because only order is compared, and -0.0 == 0.0.
        const double x = directions[k] == kMax ? -values[a][k] : values[a][k];
        const double y = directions[k] == kMax ? -values[b][k] : values[b][k];
        if (x > y) return false;
        if (x < y) strict = true;
      }
      return strict;
    };
    std::vector<bool> in_below(n, false);
    for (auto id : got.below) in_below[id] = true;
    // Each pair has a above and b below: an infeasible b with a feasible a would break
    // feasible-first, and a dominating b would break whole-front-first.
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        if (!in_below[a] && in_below[b]) {
          // Nothing left above is feasible while a chosen one is not, nor dominates a chosen one.
          EXPECT_FALSE(fv[a].first && !fv[b].first) << trial;
          if (fv[a].first && fv[b].first) {
            EXPECT_FALSE(dominates(a, b)) << trial;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavelin_core::multi_objective
