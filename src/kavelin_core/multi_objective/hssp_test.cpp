/*
 * Tests the greedy hypervolume subset selection in several ways: a table of small cases, count
 * errors, infinite values, a randomized comparison with a plain greedy built on
 * compute_hypervolume_with, and the per-thread cache. The randomized test compares only the picks
 * made before the first near-tie, because once two gains almost tie, the two greedies may choose
 * different sets. The cache test depends on the order of its calls: each computed selection
 * replaces the thread's single entry, so hit counts are checked relative to a baseline read at the
 * start.
 */
#include "kavelin_core/multi_objective/hssp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/multi_objective/hypervolume.hpp"

namespace kavelin_core::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::uint64_t>;
using Point = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lets table cases use nested vectors by calling the nested-vector overload.
Ids select(const Rows& rows, const Ids& ids, const Point& ref, std::uint64_t k) {
  return hypervolume_subset_selection(rows, ids, ref, k);
}

TEST(HypervolumeSubsetSelection, Cases) {
  struct Case {
    std::string name;
    Rows rows;
    Ids ids;
    Point ref;
    std::uint64_t k;
    Ids expected;
  };
  // Traced "2d k = 2" with reference (4,4): the boxes are 3, 4 and 3, so id 11 (2,2) comes first.
  // Each outer row then adds its box of 3 minus an overlap of 2, which gives a tie at 1 that goes
  // to id 10.
  const std::vector<Case> cases = {
      {"k = 0", {{1, 3}, {2, 2}}, {4, 5}, {4, 4}, 0, {}},
      {"k = n keeps the given order", {{3, 1}, {1, 3}}, {4, 5}, {4, 4}, 2, {4, 5}},
      {"k > n", {{3, 1}, {kNaN, 3}}, {4, 5}, {4, 4}, 7, {4, 5}},
      {"no rows", {}, {}, {4, 4}, 3, {}},
      {"NaN reference", {{3, 1}, {1, 3}, {2, 2}}, {4, 5, 6}, {4, kNaN}, 2, {4, 5}},
      {"2d k = 1", {{1, 3}, {2, 2}, {3, 1}}, {10, 11, 12}, {4, 4}, 1, {11}},
      {"2d k = 2", {{1, 3}, {2, 2}, {3, 1}}, {10, 11, 12}, {4, 4}, 2, {11, 10}},
      {"2d ties go to the first in sorted order", {{3, 1}, {1, 3}}, {7, 8}, {4, 4}, 1, {8}},
      {"3d bounds", {{0, 0, 0}, {1, 1, 1}}, {5, 6}, {2, 2, 2}, 1, {5}},
      {"NaN rows last", {{1, 1}, {kNaN, 0}, {kNaN, 1}, {2, 2}}, {0, 1, 2, 3}, {4, 4}, 3, {0, 3, 1}},
      {"NaN rows when the rest fit", {{1, 1}, {kNaN, 0}, {2, 2}, {0, 3}}, {0, 1, 2, 3}, {4, 4}, 3, {0, 2, 3}},
      // 4 objectives: (0,0,0,0) spans 16, then (1,0,0,0) adds nothing and (0,0,0,1.5) adds nothing,
      // but (-1,1,1,1) adds 1 * 1 * 1 * 1.
      {"4d", {{0, 0, 0, 0}, {1, 0, 0, 0}, {-1, 1, 1, 1}, {0, 0, 0, 1.5}}, {0, 1, 2, 3}, {2, 2, 2, 2}, 2, {0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select(c.rows, c.ids, c.ref, c.k), c.expected) << c.name;
  }
}

TEST(HypervolumeSubsetSelection, MismatchedCounts) {
  // Two rows against one index.
  EXPECT_THROW(select({{1, 2}, {2, 1}}, {0}, {3, 3}, 1), ProgramError);
  // Asks for 2 picks from one row, which exceeds n.
  EXPECT_THROW(solve_hssp_2d(row_views({{1, 2}}), Ids{0}, Point{3, 3}, 2), ProgramError);
}

TEST(HypervolumeSubsetSelection, InfiniteRowsGoToTheLazyGreedy) {
  // The unbounded box is picked first; the running total is then infinite and the rest follow in
  // candidate order.
  EXPECT_EQ(select({{1, 2}, {-kInf, 1}, {2, 1}}, {0, 1, 2}, {3, 3}, 1), (Ids{1}));
  // The unbounded box of id 2 wins first; after that every gain is swallowed by an infinite total,
  // so candidate order gives id 0.
  EXPECT_EQ(select({{1, 2}, {2, 1}, {-kInf, 1}, {2.5, 0.5}}, {0, 1, 2, 3}, {3, 3}, 2), (Ids{2, 0}));
  // A row whose box is empty but has an infinite side contributes 0, not NaN.
  EXPECT_EQ(select({{-kInf, 5}, {1, 1}, {3.5, 3.5}, {0.5, 3}}, {0, 1, 2, 3}, {4, 4}, 2), (Ids{1, 3}));
  // The row (-inf,5,0) has an empty y side, so its volume is 0. (1,1,1) wins with 27. Then
  // (0.5,3,0.5) adds 12.25 - 9 = 3.25, while (3.5,3.5,3.5) adds nothing, so id 3 comes second.
  EXPECT_EQ(select({{-kInf, 5, 0}, {1, 1, 1}, {3.5, 3.5, 3.5}, {0.5, 3, 0.5}}, {0, 1, 2, 3}, {4, 4, 4}, 2),
            (Ids{1, 3}));
  // An infinite reference value leaves every box unbounded; no NaN decides anything.
  EXPECT_EQ(select({{1, 2}, {2, 1}, {3, 3}}, {0, 1, 2}, {kInf, 4}, 2).size(), 2u);
  // Two objectives with an infinite reference: empty rectangles count 0.
  EXPECT_EQ(select({{1, 5}, {2, 1}, {3, 0.5}}, {0, 1, 2}, {kInf, 4}, 1), (Ids{1}));
}

// Plain greedy: each step the first row with the largest exact gain.
Ids plain_greedy(const Rows& rows, const Point& ref, std::size_t k, std::size_t* certain) {
  Ids chosen;
  Rows chosen_rows;
  std::vector<bool> used(rows.size(), false);
  *certain = 0;
  // Latches at the first unclear step, because every later pick depends on which of the tied rows
  // was chosen.
  bool tie = false;
  for (std::size_t step = 0; step < k; ++step) {
    // The union is recomputed from scratch each step with assume_pareto false, so dominated chosen
    // rows are filtered rather than trusted.
    const double base = compute_hypervolume_with(chosen_rows, ref, false);
    // A gain equal to best falls to the else branch and sets second to best, so an exact tie
    // always shows a margin of 0.
    double best = -kInf, second = -kInf;
    std::size_t pick = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (used[i]) continue;
      Rows with = chosen_rows;
      with.push_back(rows[i]);
      const double gain = compute_hypervolume_with(with, ref, false) - base;
      if (gain > best) {
        second = best;
        best = gain;
        pick = i;
      } else if (gain > second) {
        second = gain;
      }
    }
    // Comparable only while the winner is clear of the runner-up.
    if (!tie && best - second > 1e-9) {
      ++*certain;
    } else {
      tie = true;
    }
    used[pick] = true;
    chosen.push_back(pick);
    chosen_rows.push_back(rows[pick]);
  }
  return chosen;
}

TEST(HypervolumeSubsetSelection, MatchesPlainGreedy) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::size_t compared = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // The number of objectives cycles through 2 to 5, and five objectives get fewer rows.
    const std::size_t m = 2 + trial % 4;
    const std::size_t n = 2 + rng() % (m == 5 ? 12 : 25);
    Rows rows(n, Point(m));
    for (auto& row : rows) {
      for (auto& v : row) v = unit(rng);
      // y = 1/(x + 0.2) falls as x rises, so no row dominates another.
      if (m == 2) row[1] = 1.0 / (row[0] + 0.2);  // a front, as the split passes
    }
    // 5.5 lies above the largest y of 1/0.2 = 5, and 1.1 lies above the unit range.
    Point ref(m, m == 2 ? 5.5 : 1.1);
    Ids ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    // k runs from 1 to n - 1, so a real selection always happens.
    const std::size_t k = 1 + rng() % (n - 1);
    std::size_t certain = 0;
    const Ids expected = plain_greedy(rows, ref, k, &certain);
    const Ids got = select(rows, ids, ref, k);
    ASSERT_EQ(got.size(), k);
    for (std::size_t i = 0; i < certain; ++i) EXPECT_EQ(got[i], expected[i]) << "trial " << trial << " pick " << i;
    compared += certain;
  }
  // Guards against the check passing only because almost every trial tied early.
  EXPECT_GT(compared, 600u);
}

TEST(HypervolumeSubsetSelection, ThreadCache) {
  const Rows rows = {{1, 3}, {2, 2}, {3, 1}};
  const Ids ids = {10, 11, 12};
  const Point ref = {4, 4};
  // Earlier tests on this thread may already have counted hits.
  const auto hits = hssp_thread_cache_hits();
  EXPECT_EQ(select(rows, ids, ref, 2), (Ids{11, 10}));
  EXPECT_EQ(hssp_thread_cache_hits(), hits);
  auto entry = hssp_thread_cache_entry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->points, (Point{1, 3, 2, 2, 3, 1}));
  EXPECT_EQ(entry->indices, ids);
  EXPECT_EQ(entry->reference_point, ref);
  EXPECT_EQ(entry->result, (Ids{11, 10}));
  EXPECT_EQ(entry->subset_size, 2u);

  EXPECT_EQ(select(rows, ids, ref, 2), (Ids{11, 10}));
  // A bit-identical call is answered from the entry.
  EXPECT_EQ(hssp_thread_cache_hits(), hits + 1);

  // One bit differs: -0.0 in place of +0.0 misses.
  const Rows zero = {{0.0, 3}, {2, 2}, {3, 1}};
  const Rows negative_zero = {{-0.0, 3}, {2, 2}, {3, 1}};
  select(zero, ids, ref, 2);
  select(negative_zero, ids, ref, 2);
  // 0.0 and -0.0 compare equal but differ in bits, so both calls compute.
  EXPECT_EQ(hssp_thread_cache_hits(), hits + 1);
  EXPECT_TRUE(std::signbit(hssp_thread_cache_entry()->points[0]));
  // A change to the reference point, to k, or to the ids each misses.
  select(negative_zero, ids, Point{4, 4.5}, 2);
  select(negative_zero, ids, Point{4, 4.5}, 1);
  select(negative_zero, Ids{10, 11, 13}, Point{4, 4.5}, 1);
  EXPECT_EQ(hssp_thread_cache_hits(), hits + 1);

  // Calls that never select leave the entry alone; a call with NaN rows stores its inner call's.
  select(rows, ids, ref, 3);
  select(rows, ids, ref, 0);
  // k = n and k = 0 return without selecting, so the entry is still the one from the ids
  // {10,11,13} call.
  EXPECT_EQ(hssp_thread_cache_entry()->indices, (Ids{10, 11, 13}));
  select({{1, 3}, {kNaN, 1}, {2, 2}, {3, 1}}, {0, 1, 2, 3}, ref, 2);
  // The NaN row is set aside, and the inner call on the three finite rows is the one stored.
  EXPECT_EQ(hssp_thread_cache_entry()->indices, (Ids{0, 2, 3}));

  // Another thread has its own, empty slot.
  bool other_empty = false;
  // The cache is thread_local, so a fresh thread sees no entry.
  std::thread([&] { other_empty = !hssp_thread_cache_entry().has_value(); }).join();
  EXPECT_TRUE(other_empty);
}

}  // namespace
}  // namespace kavelin_core::multi_objective
