/*
 * Checks the non-dominated sorting helpers: lexicographic index sorting, first-front marking with
 * and without dropping duplicates, and ranking with an n_below cut-off. The reference is a
 * brute-force peel by pairwise strict dominance. A randomized test over a few values with many
 * ties, both signed zeros and occasional NaN rows compares full ranks with that reference. From
 * the exact fronts it derives what a partial ranking must give once peeling stops at n_below.
 */
#include "kavelin_core/multi_objective/nds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Ranks = std::vector<std::uint64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Ranks by pairwise dominance, peeling every front.
Ranks brute_force_ranks(const Rows& rows) {
  // Each round gives the current rank to every row left that no other remaining row strictly
  // dominates. Only NaN-free rows are passed in.
  const std::size_t n = rows.size();
  Ranks ranks(n, 0);
  std::vector<bool> done(n, false);
  auto dominates = [](const std::vector<double>& a, const std::vector<double>& b) {
    bool strict = false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (a[k] > b[k]) return false;
      if (a[k] < b[k]) strict = true;
    }
    return strict;
  };
  std::size_t left = n;
  for (std::uint64_t rank = 0; left > 0; ++rank) {
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      bool dominated = false;
      for (std::size_t j = 0; j < n && !dominated; ++j) {
        // Rows already ranked no longer block others.
        dominated = !done[j] && dominates(rows[j], rows[i]);
      }
      if (!dominated) front.push_back(i);
    }
    for (std::size_t i : front) {
      ranks[i] = rank;
      done[i] = true;
    }
    left -= front.size();
  }
  return ranks;
}

TEST(LexSortIndices, OrdersByTotalOrderWithZerosEqual) {
  const Rows rows = {{2, 1}, {-kInf, 5}, {1, kInf}, {1, -1}, {-1e300, 0}, {kInf, -kInf}};
  // First values order -inf, -1e300, 1, 1, 2, +inf. The two rows with first value 1 are decided by
  // their second values, -1 before +inf.
  EXPECT_EQ(lex_sort_indices(rows), (std::vector<std::size_t>{1, 4, 3, 2, 0, 5}));
  // -0.0 and +0.0 are one value here: the second column decides.
  const Rows zeros = {{0.0, 2}, {-0.0, 3}, {0.0, 1}};
  // The zeros share one key, so the second values 1, 2 and 3 give the order 2, 0, 1.
  EXPECT_EQ(lex_sort_indices(zeros), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_TRUE(lex_sort_indices(Rows{}).empty());
  // The second row is shorter than row 0, which is an error.
  EXPECT_THROW(lex_sort_indices(Rows{{1, 2}, {1}}), ProgramError);
}

TEST(LexParetoMark, DropsOrKeepsDuplicates) {
  const Rows rows = {{1, 2}, {1, 2}, {2, 3}};
  const auto views = row_views(rows);
  const std::vector<std::size_t> order = {0, 1, 2};
  // The stale single entry must be replaced by one entry per listed row.
  std::vector<bool> front = {true};  // reused lists are cleared and resized
  std::vector<bool> alive;
  lex_pareto_mark(views, order, front, alive, true);
  // Covering removes the exact copy; strict dominance keeps it, since the copy is smaller nowhere.
  EXPECT_EQ(front, (std::vector<bool>{true, false, false}));
  lex_pareto_mark(views, order, front, alive, false);
  EXPECT_EQ(front, (std::vector<bool>{true, true, false}));

  // With no objectives every row covers every other one and none strictly dominates.
  const Rows empty_rows = {{}, {}, {}};
  const auto empty_views = row_views(empty_rows);
  lex_pareto_mark(empty_views, order, front, alive, true);
  EXPECT_EQ(front, (std::vector<bool>{true, false, false}));
  lex_pareto_mark(empty_views, order, front, alive, false);
  EXPECT_EQ(front, (std::vector<bool>{true, true, true}));

  EXPECT_THROW(lex_pareto_mark(views, {}, front, alive, true), ProgramError);
}

TEST(LexParetoMark, OnlyFrontRowsRemoveOthers) {
  // (3, 1, NaN) is removed by (1, 0, 0); it would have removed (4, 2, -1) had it stayed on the front.
  const Rows rows = {{1, 0, 0}, {3, 1, kNaN}, {4, 2, -1}, {5, -1, 9}};
  const auto views = row_views(rows);
  std::vector<bool> front, alive;
  lex_pareto_mark(views, std::vector<std::size_t>{0, 1, 2, 3}, front, alive, false);
  // Row 2 has -1 where row 0 has 0, and row 3 has -1 where row 0 has 0, so row 0 removes neither
  // of them.
  EXPECT_EQ(front, (std::vector<bool>{true, false, true, true}));
}

struct RankCase {
  std::string name;
  Rows rows;
  std::uint64_t n_below;
  Ranks expected;
};

TEST(FastNonDominatedSortPartial, Cases) {
  // Worked cut-offs: in "3d n_below 1", d = min(4, 1) = 1. The first peel ranks (0,0,0), and the
  // other rows share rank 1. In "nan rows after partial ranks", the finite rows get 0, 1, 1, so
  // the NaN row gets 2. "one objective" gives equal values equal ranks. "infinities" puts (inf,
  // inf) behind both other rows.
  const std::vector<RankCase> cases = {
      {"empty", {}, 5, {}},
      {"one row", {{3, 4}}, 0, {0}},
      {"duplicates 2d", {{1, 2}, {1, 2}, {2, 1}, {2, 2}}, 4, {0, 0, 0, 1}},
      {"duplicates 3d", {{1, 2, 0}, {1, 2, 0}, {2, 1, 0}, {2, 2, 0}}, 4, {0, 0, 0, 1}},
      {"shared first value", {{1, 3}, {1, 5}}, 2, {0, 1}},
      {"2d ignores n_below", {{0, 0}, {1, 1}, {2, 2}}, 0, {0, 1, 2}},
      {"3d n_below 0", {{0, 0, 0}, {1, 1, 1}}, 0, {0, 0}},
      {"3d n_below 1", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 1, {0, 1, 1, 1}},
      {"3d n_below 2", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 2, {0, 1, 2, 2}},
      {"3d n_below above n", {{3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}}, 99, {3, 2, 1, 0}},
      {"one objective", {{3}, {1}, {2}, {1}}, 4, {2, 0, 1, 0}},
      {"no objectives", {{}, {}}, 2, {0, 0}},
      {"nan rows", {{1, 1}, {kNaN, 0}, {2, 2}}, 3, {0, 2, 1}},
      {"nan rows 3d", {{1, 1, 1}, {0, kNaN, 0}, {2, 2, 2}}, 3, {0, 2, 1}},
      {"all nan", {{kNaN, 1}, {1, kNaN}}, 2, {0, 0}},
      {"nan rows after partial ranks", {{0, 0, 0}, {kNaN, 0, 0}, {1, 1, 1}, {2, 2, 2}}, 1, {0, 2, 1, 1}},
      {"zeros of both signs share a rank", {{-0.0, 1}, {0.0, 1}}, 2, {0, 0}},
      // -0.0 and +0.0 are equal for dominance: (+0, 1) dominates (-0, 2).
      {"signed zero dominance 2d", {{-0.0, 2}, {0.0, 1}}, 2, {1, 0}},
      {"signed zero dominance 3d", {{-0.0, 2, 2}, {0.0, 1, 1}}, 2, {1, 0}},
      {"signed zero in second value", {{1, 0.0, 2}, {1, -0.0, 1}}, 2, {1, 0}},
      {"infinities", {{-kInf, kInf}, {kInf, -kInf}, {kInf, kInf}}, 3, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast_non_dominated_sort_partial(c.rows, c.n_below), c.expected) << c.name;
  }
}

TEST(FastNonDominatedSortPartial, RowsOfDifferentLengths) {
  try {
    // Lengths are compared with row 0 in order, so row 2 is reported and row 3 is never reached.
    fast_non_dominated_sort_partial(Rows{{1, 2}, {1, 2}, {1, 2, 3}, {1}}, 4);
    FAIL() << "no error";
  } catch (const ProgramError& e) {
    EXPECT_STREQ(e.what(), "fast_non_dominated_sort_partial: row 2 has length 3 but row 0 has length 2");
  }
}

// Random rows over a few values (many ties, both zeros, the odd NaN) against pairwise dominance;
// partial rankings must agree until at least n_below rows are ranked, the rest sharing one rank.
TEST(FastNonDominatedSortPartial, MatchesBruteForce) {
  std::mt19937_64 rng(7);
  // Both signed zeros are included so that ties across them are exercised. One trial in seven
  // gives each row a one-in-four chance of a NaN.
  const double values[] = {-1.0, -0.0, 0.0, 1.0, 2.0, 3.0};
  for (int trial = 0; trial < 600; ++trial) {
    const std::size_t m = 1 + trial % 5;
    const std::size_t n = 1 + rng() % 40;
    const bool with_nan = trial % 7 == 0;
    Rows rows(n, std::vector<double>(m));
    for (auto& row : rows) {
      for (auto& v : row) v = values[rng() % 6];
      if (with_nan && rng() % 4 == 0) row[rng() % m] = kNaN;
    }
    Rows finite;
    std::vector<std::size_t> finite_ids;
    for (std::size_t i = 0; i < n; ++i) {
      bool nan = false;
      for (double v : rows[i]) nan |= std::isnan(v);
      if (!nan) {
        finite.push_back(rows[i]);
        finite_ids.push_back(i);
      }
    }
    const Ranks exact_finite = brute_force_ranks(finite);
    std::uint64_t fronts = 0;
    for (auto r : exact_finite) fronts = std::max(fronts, r + 1);
    // NaN rows rank one past the last finite front, as the sort does when every finite row is
    // ranked.
    Ranks exact(n, fronts);
    for (std::size_t i = 0; i < finite_ids.size(); ++i) exact[finite_ids[i]] = exact_finite[i];

    // With n_below = n, d equals the number of finite rows, so every front is peeled and the ranks
    // must be exact.
    EXPECT_EQ(fast_non_dominated_sort_partial(rows, n), exact) << "trial " << trial;

    const std::uint64_t n_below = rng() % (n + 1);
    const Ranks partial = fast_non_dominated_sort_partial(rows, n_below);
    if (m == 2) {
      EXPECT_EQ(partial, exact) << "trial " << trial;
      continue;
    }
    // Fronts peeled until at least n_below of the finite rows are ranked.
    const std::uint64_t d = std::min<std::uint64_t>(finite.size(), n_below);
    std::uint64_t peeled = 0;
    std::uint64_t ranked = 0;
    if (d > 0) {
      // Counts whole fronts until at least d rows are ranked. For exact ranks 0, 1, 2, 3 and d =
      // 2, peeled ends at 2, so the rank-3 row gets min(3, 2) = 2.
      while (peeled < fronts && ranked < d) {
        for (auto r : exact_finite) ranked += r == peeled;
        ++peeled;
      }
    }
    const std::uint64_t nan_rank =
        finite.empty() ? 0 : (d == 0 ? 1 : std::min<std::uint64_t>(peeled, fronts - 1) + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto pos = std::find(finite_ids.begin(), finite_ids.end(), i);
      if (pos == finite_ids.end()) {
        EXPECT_EQ(partial[i], nan_rank) << "trial " << trial << " row " << i;
      } else {
        // Ranks below peeled are exact; every later front is capped at peeled.
        EXPECT_EQ(partial[i], std::min(exact[i], peeled)) << "trial " << trial << " row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kavelin_core::multi_objective
