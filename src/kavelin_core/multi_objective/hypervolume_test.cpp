/*
 * Checks the hypervolume functions against two independent references: an inclusion-exclusion sum
 * over every subset of rows, and literal_hv, a step-by-step recomputation along the same route
 * whose result must match to the bit. Table tests pin down edge cases such as NaN rows, infinite
 * values, empty boxes and exact error messages. Randomized trials with fixed seeds compare against
 * both references. Further tests call the 3d sweep directly, permute row order, run concurrent
 * calls, and compare fronts read from the testdata directory with their stored volumes within
 * per-file tolerances.
 */
#include "kavelin_core/multi_objective/hypervolume.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Point = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaving assume_pareto at false makes the library run its first-front filter.
double hv(const Rows& rows, const Point& ref, bool assume_pareto = false) {
  return compute_hypervolume_with(rows, ref, assume_pareto);
}

// Volume of the union by inclusion-exclusion over every subset of the rows (in long double).
double inclusion_exclusion(const Rows& rows, const Point& ref) {
  const std::size_t n = rows.size();
  const std::size_t d = ref.size();
  long double total = 0;
  // The mask has one bit per row, so n must stay below 32; the callers pass at most 12 rows, which
  // is 4095 subsets.
  for (std::uint32_t mask = 1; mask < (1u << n); ++mask) {
    long double volume = 1;
    for (std::size_t k = 0; k < d; ++k) {
      // The intersection of a subset's boxes starts at the componentwise maximum of its rows;
      // starting from -inf lets the first row set it. For rows (1,2) and (2,1) with reference
      // (3,3), the single boxes give 2 and 2 and the pair's corner (2,2) gives 1, so the total is
      // 2 + 2 - 1 = 3.
      double corner = -kInf;
      for (std::size_t i = 0; i < n; ++i) {
        if (mask & (1u << i)) corner = std::max(corner, rows[i][k]);
      }
      // A side at or beyond the reference is clamped to 0, so a subset with an empty intersection
      // adds nothing.
      volume *= std::max<long double>(static_cast<long double>(ref[k]) - corner, 0);
    }
    // Odd-sized subsets add their volume and even-sized subsets subtract it.
    total += std::popcount(mask) % 2 == 1 ? volume : -volume;
  }
  return static_cast<double>(total);
}

// The plain computation, step by step and without any shortcut: every fast path must give
// the same bits.
double literal_box(const Point& row, const Point& ref) {
  double v = 1.0;
  for (std::size_t k = 0; k < ref.size(); ++k) {
    const double diff = ref[k] - row[k];
    // Here diff > 0 is false for a NaN difference, so a NaN side counts as 0, like a side at or
    // beyond the reference.
    v *= diff > 0 ? diff : 0.0;
  }
  return v;
}

// Orders rows by the IEEE total-order key of each value. Equal rows return false, which keeps this
// a strict weak order for std::sort.
bool literal_lex_less(const Point& a, const Point& b) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (total_order_key(a[k]) != total_order_key(b[k])) return total_order_key(a[k]) < total_order_key(b[k]);
  }
  return false;
}

// Expects three objectives, at least one row, rows already in lexicographic order (so ascending in
// the first value) and every row strictly below the reference. For the rows (0,0,1), (0,1,0),
// (1,0,0) against (2,2,2), the three slabs give 0 + 3 + 4 = 7.
double literal_sweep(const Rows& rows, const Point& ref) {
  const std::size_t m = rows.size();
  std::vector<std::size_t> by_y(m);
  for (std::size_t i = 0; i < m; ++i) by_y[i] = i;
  std::sort(by_y.begin(), by_y.end(),
            [&](auto a, auto b) { return total_order_key(rows[a][1]) < total_order_key(rows[b][1]); });
  std::vector<std::size_t> rank(m);
  for (std::size_t j = 0; j < m; ++j) rank[by_y[j]] = j;
  std::vector<double> dy(m);
  // dy[j] is the height of the band between the j-th and (j+1)-th smallest second values; the last
  // band reaches the reference.
  for (std::size_t j = 0; j + 1 < m; ++j) dy[j] = std::max(rows[by_y[j + 1]][1] - rows[by_y[j]][1], 0.0);
  dy[m - 1] = std::max(ref[1] - rows[by_y[m - 1]][1], 0.0);
  std::vector<double> prev(m, 0.0), cur(m, 0.0);
  double volume = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double a = std::max(ref[2] - rows[k][2], 0.0);
    double running = 0.0;
    for (std::size_t l = 0; l < m; ++l) {
      // cur[l] becomes the deepest third-objective extent among the rows seen so far whose
      // second-value rank is at most l. A running maximum keeps cur non-decreasing in l.
      running = std::max({running, prev[l], l >= rank[k] ? a : 0.0});
      cur[l] = running;
    }
    double area = 0.0;
    for (std::size_t l = 0; l < m; ++l) area += dy[l] * cur[l];
    // The slab reaches the next row's first value, or the reference for the last row; rows sharing
    // a first value give a width of 0.
    const double width = std::max((k + 1 < m ? rows[k + 1][0] : ref[0]) - rows[k][0], 0.0);
    volume += width * area;
    std::swap(prev, cur);
  }
  return volume;
}

// Follows the library's route: drop NaN rows, keep the first front unless assume_pareto is set,
// use closed forms for one and two rows, use the sweep in 3d, and otherwise subtract each row's
// overlap with the later rows.
double literal_hv(Rows rows, const Point& ref, bool assume_pareto) {
  const std::size_t d = ref.size();
  std::erase_if(rows, [](const Point& r) { return std::any_of(r.begin(), r.end(), [](double v) { return std::isnan(v); }); });
  if (rows.empty()) return 0.0;
  if (!assume_pareto) {
    std::sort(rows.begin(), rows.end(), literal_lex_less);
    Rows kept;
    std::vector<bool> alive(rows.size(), true);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!alive[i]) continue;
      kept.push_back(rows[i]);
      for (std::size_t j = i + 1; j < rows.size(); ++j) {
        bool covers = true;
        // The test !(a > b) also removes a row equal to an earlier one. Because the rows are in
        // lexicographic order, only earlier rows are checked as coverers.
        for (std::size_t k = 0; k < d; ++k) covers = covers && !(rows[i][k] > rows[j][k]);
        if (covers) alive[j] = false;
      }
    }
    rows = kept;
  }
  if (rows.size() == 1) return literal_box(rows[0], ref);
  std::sort(rows.begin(), rows.end(), literal_lex_less);
  if (rows.size() == 2) {
    Point joined(d);
    for (std::size_t k = 0; k < d; ++k) joined[k] = std::max(rows[0][k], rows[1][k]);
    // Two boxes: their sum minus the box at their componentwise maximum, which is their
    // intersection.
    return literal_box(rows[0], ref) + literal_box(rows[1], ref) - literal_box(joined, ref);
  }
  if (d == 3) {
    // Rows that touch or pass the reference in any objective add nothing, and the sweep needs
    // every row strictly inside.
    std::erase_if(rows, [&](const Point& r) { return !(r[0] < ref[0] && r[1] < ref[1] && r[2] < ref[2]); });
    if (rows.empty()) return 0.0;
    // Recursing with assume_pareto set reaches the one- and two-row forms without filtering again.
    if (rows.size() <= 2) return literal_hv(rows, ref, true);
    return literal_sweep(rows, ref);
  }
  // Each row's exclusive part is its own box minus the union of the later rows clipped to it. The
  // clipped rows need not form a front, so the recursion filters them.
  double total = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double exclusive = literal_box(rows[i], ref);
    if (i + 1 < rows.size()) {
      Rows limited;
      for (std::size_t j = i + 1; j < rows.size(); ++j) {
        Point joined(d);
        for (std::size_t k = 0; k < d; ++k) joined[k] = rows[j][k] > rows[i][k] ? rows[j][k] : rows[i][k];
        limited.push_back(joined);
      }
      exclusive -= literal_hv(limited, ref, false);
    }
    total += exclusive;
  }
  return total;
}

TEST(Hypervolume, SmallCases) {
  struct Case {
    std::string name;
    Rows rows;
    Point ref;
    bool assume_pareto;
    double expected;
  };
  // Worked value for "dominated rows in 2d": the front is (1,1) and (1.5,0.5), with boxes 4 and
  // 3.75. Their overlap at (1.5,1) is 3, which gives 4.75. The "duplicate through the recursion"
  // case keeps both copies and still gives 3.
  const std::vector<Case> cases = {
      {"no rows, empty reference", {}, {}, false, 0.0},
      {"all rows hold NaN", {{kNaN, 1}, {1, kNaN}}, {3, 3}, false, 0.0},
      {"one row", {{1, 2}}, {3, 3}, false, 2.0},
      {"one row beyond the reference", {{4, 2}}, {3, 3}, false, 0.0},
      {"two rows", {{1, 2}, {2, 1}}, {3, 3}, false, 3.0},
      {"duplicate filtered", {{1, 2}, {1, 2}, {2, 1}}, {3, 3}, false, 3.0},
      {"duplicate through the recursion", {{1, 2}, {1, 2}, {2, 1}}, {3, 3}, true, 3.0},
      {"three boxes in 3d", {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, {2, 2, 2}, false, 7.0},
      {"3d row on the reference dropped", {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 2}}, {2, 2, 2}, true, 7.0},
      {"NaN row left out", {{1, 2}, {kNaN, 0}, {2, 1}}, {3, 3}, false, 3.0},
      {"one objective", {{3}, {1}, {2}}, {4}, false, 3.0},
      {"dominated rows in 2d", {{1, 1}, {2, 2}, {1.5, 0.5}, {2.5, 2.5}}, {3, 3}, false, 4.75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv(c.rows, c.ref, c.assume_pareto), c.expected) << c.name;
  }
}

TEST(Hypervolume, ProgramErrors) {
  struct Case {
    Rows rows;
    Point ref;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{1, 2}}, {}, "reference_point must be non-empty"},
      {{{1, 2}}, {1, kNaN}, "reference_point[1] is NaN"},
      {{{1, 2}, {1, 2, 3}}, {4, 4}, "dim mismatch: loss_vals[1].len() == 3, expected 2"},
  };
  for (const auto& c : cases) {
    try {
      hv(c.rows, c.ref);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ProgramError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Hypervolume, InclusiveBox) {
  const Point ref = {3, 3};
  EXPECT_EQ(inclusive_hv(Point{1, 2}, ref), 2.0);
  EXPECT_EQ(inclusive_hv(Point{4, 2}, ref), 0.0);
  EXPECT_EQ(inclusive_hv(Point{kNaN, 2}, ref), 0.0);
  // One side at -inf with the other sides positive gives +inf.
  EXPECT_EQ(inclusive_hv(Point{-kInf, 2}, ref), kInf);
  // An empty box stays empty beside an infinite side or an overflowing product.
  EXPECT_EQ(inclusive_hv(Point{-kInf, 5}, ref), 0.0);
  EXPECT_EQ(inclusive_hv(Point{-1e300, -1e300, 5}, Point{1, 1, 1}), 0.0);
  // A row shorter than the reference is an error, and so is an empty reference.
  EXPECT_THROW(inclusive_hv(Point{1}, ref), ProgramError);
  EXPECT_THROW(inclusive_hv(Point{1}, Point{}), ProgramError);
}

// Each case is run with both values of assume_pareto and must compare equal, which a NaN result
// never would.
TEST(Hypervolume, InfiniteValuesNeverGiveNaN) {
  struct Case {
    std::string name;
    Rows rows;
    Point ref;
    double expected;
  };
  // "4d mixed": the three finite rows have boxes of 8, 8 and 4, pairwise overlaps of 4, 2 and 2,
  // and a triple overlap of 1, so the total is 13; the row with 5 lies beyond the reference. In
  // "reference at -inf" every side is -inf and so counts as 0.
  const std::vector<Case> cases = {
      {"unbounded box", {{-kInf, 1}, {1, 2}}, {3, 3}, kInf},
      {"empty box with an infinite side", {{-kInf, 5}, {1, 2}}, {3, 3}, 2.0},
      {"row at +inf", {{kInf, 1}, {1, 2}, {2, 1}}, {3, 3}, 3.0},
      {"infinite reference", {{1, 2}, {2, 1}}, {kInf, 3}, kInf},
      {"infinite reference and row", {{kInf, 1}, {1, 4}}, {kInf, 3}, 0.0},
      {"reference at -inf", {{1, 2}, {2, 1}, {0, 3}}, {-kInf, 3}, 0.0},
      {"3d mixed", {{-kInf, 5, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {kInf, 0, 0}}, {2, 2, 2}, 7.0},
      {"4d mixed", {{-kInf, 5, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {1, 1, 0, 0}}, {2, 2, 2, 2}, 8 + 8 + 4 - 4 - 2 - 2 + 1},
      {"4d unbounded", {{-kInf, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}}, {2, 2, 2, 2}, kInf},
      {"overflowing box", {{-1e200, -1e200}, {0, 0}, {1, -1}}, {1e200, 1e200}, kInf},
  };
  for (const auto& c : cases) {
    for (bool assume_pareto : {false, true}) {
      const double v = hv(c.rows, c.ref, assume_pareto);
      EXPECT_EQ(v, c.expected) << c.name << (assume_pareto ? " (assume_pareto)" : "");
    }
  }
}

TEST(Hypervolume, FourObjectivesIgnoreRowOrder) {
  // Every value is an integer and the reference is 5, so each partial volume is an exact integer
  // and exact equality is fair.
  const Rows rows = {{1, 2, 3, 4}, {4, 3, 2, 1}, {2, 2, 2, 2}, {3, 1, 4, 2}, {1, 4, 1, 3}};
  const Point ref = {5, 5, 5, 5};
  const double expected = inclusion_exclusion(rows, ref);
  std::vector<std::size_t> perm = {0, 1, 2, 3, 4};
  // All 120 orderings must give the same double.
  do {
    Rows shuffled;
    for (auto i : perm) shuffled.push_back(rows[i]);
    EXPECT_EQ(hv(shuffled, ref), expected);
  } while (std::next_permutation(perm.begin(), perm.end()));
}

// Random sets of up to 12 rows in 2 to 5 objectives against inclusion-exclusion: exactly on a
// dyadic grid (every product and sum is exact), within 1e-12 on real values.
TEST(Hypervolume, MatchesInclusionExclusion) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 800; ++trial) {
    // The trials cycle through 2 to 5 objectives. Grid trials use multiples of 1/4 in [0, 1.75],
    // so every product and sum is exact.
    const std::size_t d = 2 + trial % 4;
    const std::size_t n = 1 + rng() % 12;
    const bool grid = trial % 2 == 0;
    Rows rows(n, Point(d));
    for (auto& row : rows) {
      for (auto& v : row) v = grid ? static_cast<double>(rng() % 8) / 4.0 : unit(rng);
    }
    Point ref(d);
    // The grid references are 2, 1.75 or 1.5. The real-valued references lie in [1, 1.2], above
    // every row value drawn from [0, 1).
    for (auto& r : ref) r = grid ? 2.0 - static_cast<double>(rng() % 3) / 4.0 : 1.0 + 0.2 * unit(rng);
    const double expected = inclusion_exclusion(rows, ref);
    for (bool assume_pareto : {false, true}) {
      const double v = hv(rows, ref, assume_pareto);
      if (grid) {
        EXPECT_EQ(v, expected) << "trial " << trial;
      } else {
        EXPECT_NEAR(v, expected, 1e-12 * std::max(1.0, std::abs(expected))) << "trial " << trial;
      }
    }
  }
}

// The sweeps and shortcuts give the very bits of the plain computation.
TEST(Hypervolume, SameBitsAsPlainComputation) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t d = 1 + trial % 5;
    // Sets are smaller above three objectives because literal_hv recurses once per row there.
    const std::size_t n = 1 + rng() % (d <= 3 ? 90 : 10);
    const bool ties = trial % 3 == 0;
    Rows rows(n, Point(d));
    for (auto& row : rows) {
      // Tie trials draw values from 0.1 to 0.5 against a reference of 0.45. This gives many equal
      // rows and rows at or beyond the reference.
      for (auto& v : row) v = ties ? 0.1 * static_cast<double>(1 + rng() % 5) : unit(rng);
    }
    if (trial % 4 == 1 && d == 2) {
      // A front on a curve.
      for (auto& row : rows) {
        row[0] = unit(rng);
        // x ascends exactly when y descends, so no row dominates another and every row is on the
        // front.
        row[1] = 1.0 / (row[0] + 0.1);
      }
    }
    Point ref(d);
    for (auto& r : ref) r = ties ? 0.45 : 0.9 + 0.3 * unit(rng);
    if (trial % 4 == 1 && d == 2) ref = {1.3, 10.5};
    for (bool assume_pareto : {false, true}) {
      const double v = hv(rows, ref, assume_pareto);
      // The clamp at 0 matches the header's promise that the result is never negative.
      const double expected = std::max(literal_hv(rows, ref, assume_pareto), 0.0);
      // Comparing bit patterns also tells -0.0 apart from +0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(expected))
          << "trial " << trial << " d " << d << " n " << n << ": " << v << " vs " << expected;
    }
  }
}

TEST(Hypervolume, SweepOverSortedRows) {
  const Rows rows = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const auto views = row_views(rows);
  // These indices list the rows in lexicographic order: (0,0,1), (0,1,0), (1,0,0).
  const std::vector<std::size_t> sorted = {2, 1, 0};
  EXPECT_EQ(compute_hypervolume_3d_sorted(views, sorted, 3, Point{2, 2, 2}), 7.0);
  // With count 0 no entry of sorted is read and the volume is 0.
  EXPECT_EQ(compute_hypervolume_3d_sorted(views, sorted, 0, Point{2, 2, 2}), 0.0);
}

TEST(Hypervolume, ThreadsComputeAtOnce) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Rows rows(40, Point(4));
  for (auto& row : rows) {
    for (auto& v : row) v = unit(rng);
  }
  const Point ref = {1.1, 1.1, 1.1, 1.1};
  const double expected = hv(rows, ref);
  std::vector<std::thread> threads;
  std::vector<double> got(8);
  for (std::size_t t = 0; t < got.size(); ++t) {
    // The threads share the rows and the reference read-only. Each thread writes only its own slot
    // of got, which is read after every join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) got[t] = hv(rows, ref);
    });
  }
  for (auto& t : threads) t.join();
  for (double v : got) EXPECT_EQ(v, expected);
}

// Fronts with published volumes.
struct Front {
  Point ref;
  Rows points;
  double volume;
};

// The file holds a count, then for each front d, n, d reference values, n times d point values and
// the volume.
std::vector<Front> read_fronts(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Front> fronts;
  std::size_t count = 0;
  in >> count;
  for (std::size_t t = 0; t < count && in; ++t) {
    std::size_t d = 0, n = 0;
    in >> d >> n;
    Front f;
    f.ref.resize(d);
    for (auto& r : f.ref) in >> r;
    f.points.assign(n, Point(d));
    for (auto& p : f.points) {
      for (auto& v : p) in >> v;
    }
    in >> f.volume;
    fronts.push_back(std::move(f));
  }
  // Any failed read returns no fronts, which the ASSERT_FALSE in the test reports.
  return in ? fronts : std::vector<Front>{};
}

// The fronts kept beside this test (testdata/README.md says where they come from).
std::filesystem::path testdata_dir() {
  // The path is rooted at KAVELIN_SOURCE_DIR, which the shown code uses without defining, so the
  // build must supply it.
  return std::filesystem::path(KAVELIN_SOURCE_DIR) / "src" / "kavelin_core" / "multi_objective" /
         "testdata";
}

TEST(Hypervolume, PublishedFronts) {
  struct File {
    std::string name;
    double abs_tolerance;
    double rel_tolerance;
    double corrected_volume;  // 0: the stored volume holds
  };
  // The stored volume of the 7-objective front (4.43511924117e18) disagrees with sampling: of 1e7
  // uniform points in the reference box, 561 lie outside the union, where that volume would leave
  // about 2,800 and the volume used here about 530 (the plain computation gives the same value).
  const std::vector<File> files = {
      {"c_max_t100_d2_n128.txt", 1e-9, 0, 0},
      {"c_max_t100_d3_n128.txt", 1e-9, 0, 0},
      {"c_max_t1_d3_n2048.txt", 1e-9, 0, 0},
      {"c_max_t1_d5_n1024.txt", 1e-3, 0, 0},
      {"c_max_t1_d7_n64.txt", 0, 1e-11, 4.436137897138497e18},
  };
  const auto dir = testdata_dir();
  for (const auto& file : files) {
    ASSERT_TRUE(std::filesystem::is_regular_file(dir / file.name)) << "missing " << dir / file.name;
    const auto fronts = read_fronts(dir / file.name);
    ASSERT_FALSE(fronts.empty()) << file.name;
    for (std::size_t t = 0; t < fronts.size(); ++t) {
      const auto& f = fronts[t];
      const double expected = file.corrected_volume != 0 ? file.corrected_volume : f.volume;
      // The larger of the two bounds applies. For the 7-objective file this is 1e-11 times about
      // 4.44e18, roughly 4.4e7.
      const double tolerance = std::max(file.abs_tolerance, file.rel_tolerance * expected);
      EXPECT_NEAR(hv(f.points, f.ref), expected, tolerance) << file.name << " front " << t;
    }
  }
}

}  // namespace
}  // namespace kavelin_core::multi_objective
