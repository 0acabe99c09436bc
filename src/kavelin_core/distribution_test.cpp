#include "kavelin_core/distribution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kavelin_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Distribution F(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return Distribution::float_range(low, high, step, log);
}
Distribution I(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return Distribution::int_range(low, high, step, log);
}
Distribution C(std::uint64_t n) { return Distribution::categorical(n); }

TEST(DistributionTest, Compatibility) {
  const struct {
    Distribution a, b;
    bool compatible;
  } cases[] = {
      {F(0, 1), F(5, 9, 0.5), true},  // bounds and step play no part
      {F(0, 1, std::nullopt, true), F(0, 1), false},
      {F(0, 1), I(0, 1), false},
      {I(0, 1, 1, true), I(3, 9, 2, true), true},
      {I(0, 1, 1, true), I(0, 1, 1, false), false},
      {C(3), C(3), true},
      {C(3), C(4), false},
      {C(1), F(0, 0), false},
      {F(kNaN, kNaN), F(0, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_string() + " / " + c.b.debug_string());
    EXPECT_EQ(c.a.check_compatibility(c.b).has_value(), c.compatible);
    EXPECT_EQ(c.b.check_compatibility(c.a).has_value(), c.compatible);  // symmetric
    if (!c.compatible) {
      auto err = check_compatibility(c.a, c.b).error();
      EXPECT_EQ(err.kind, ErrorKind::IncompatibleDistribution);
      EXPECT_EQ(err.message, "");
    }
  }
}

TEST(DistributionTest, IsSingle) {
  const struct {
    Distribution d;
    bool single;
  } cases[] = {
      {F(1, 1), true},
      {F(1, 1, 0.5), true},
      {F(1, 1, std::nullopt, true), true},
      {F(0, 1), false},
      {F(1, 2, 0.5), false},
      // Two grid points, 1 and 1.5: not single.
      {F(1, 1.5, 0.5), false},
      {F(1, 1.4999999999999998, 0.5), false},  // high counts as 1.5 within the snap tolerance
      {F(1, 1.4, 0.5), true},                    // only 1 lies on the grid
      {F(0, 1e-20, 1), true},
      {F(0, 0.9, 1), true},
      {F(0, 1, kInf), true},
      {F(0, 1, 0), false},
      {F(0, 1, -1), false},
      {F(0, 1, kNaN), false},
      {F(kNaN, 1, 0.5), false},
      {F(0, kNaN), false},
      // An empty range narrower than one step admits only low, as for Int.
      {F(2, 1, 0.5), true},
      {F(5, 3, -1), true},
      {F(5, 3, -2), false},
      {F(5, 3), false},  // without a step only low == high is single
      {F(5, 3, 0.5, true), true},
      {F(0, 1e-13, 0), false},  // a zero step never makes a wider range single
      {F(0, 0, 0), true},
      {I(3, 3), true},
      {I(5, 3), true},  // low above high: narrower than one step
      {I(5, 3, 1, true), false},
      {I(3, 4, 2), true},
      {I(3, 4, 2, true), false},
      {I(3, 5, 2), false},
      {I(3, 4, 1), false},
      {I(1, 1, 1, true), true},
      {I(kMin, kMax, 1), false},      // the difference needs 65 bits
      {I(kMin, kMax, kMax), false},
      {I(kMin, kMax - 1, kMax), false},
      {I(-1, kMax - 1, kMax), false},  // the difference equals the step: two values
      {I(0, kMax - 1, kMax), true},
      {C(1), true},
      {C(2), false},
      {C(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.debug_string());
    EXPECT_EQ(c.d.is_single(), c.single);
  }
}

TEST(DistributionTest, SingleValue) {
  EXPECT_EQ(F(2.5, 2.5).single_value().value(), 2.5);
  EXPECT_EQ(F(1, 1.4, 0.5).single_value().value(), 1.0);
  EXPECT_EQ(I(-7, -6, 5).single_value().value(), -7.0);
  EXPECT_EQ(C(1).single_value().value(), 0.0);
  auto err = F(0, 1).single_value().error();
  EXPECT_EQ(err.kind, ErrorKind::Unexpected);
  EXPECT_EQ(err.message,
            "Cannot get single value from non-single distribution: "
            "Float { low: 0.0, high: 1.0, step: None, log: false }");
}

TEST(DistributionTest, Equality) {
  EXPECT_EQ(F(0, 1), F(0, 1));
  EXPECT_NE(F(0, 1), F(0, 1, 0.5));  // a stepped range never equals an unstepped one
  EXPECT_NE(F(0, 1, 0.5), F(0, 1, 0.25));
  EXPECT_NE(F(0, 1), F(0, 1, std::nullopt, true));
  EXPECT_NE(F(kNaN, 1), F(kNaN, 1));  // NaN never equal
  EXPECT_NE(F(0, 1, kNaN), F(0, 1, kNaN));
  EXPECT_EQ(F(-0.0, 1), F(0.0, 1));
  EXPECT_EQ(I(0, 10, 2), I(0, 10, 2));
  EXPECT_NE(I(0, 10, 2), I(0, 10, 1));
  EXPECT_NE(F(0, 1), I(0, 1));
  EXPECT_EQ(C(3), C(3));
  EXPECT_NE(C(3), C(2));
}

TEST(DistributionTest, Contains) {
  const struct {
    Distribution d;
    double v;
    bool contained;
  } cases[] = {
      {F(0, 1), 0.0, true},          {F(0, 1), 1.0, true},       {F(0, 1), 1.5, false},
      {F(0, 1, 0.3), 0.5, true},     {F(0, 1), kNaN, false},     {F(-kInf, kInf), kInf, true},
      {I(0, 10, 5), 3.7, true},      {I(0, 10), 10.5, false},    {I(0, 10), -0.1, false},
      {I(kMin, kMax), 9.2e18, true},  {I(kMin, kMax), 9.3e18, false},
      {C(3), 2.9, true},             {C(3), -0.5, false},        {C(3), 3.0, false},
      {C(2), 1.5, true},             {C(3), 0.0, true},          {C(3), -0.0, true},
      {C(3), kNaN, false},           {C(3), kInf, false},        {C(0), 0.0, false},
      {C(std::numeric_limits<std::uint64_t>::max()), 1e30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.debug_string() + " " + std::to_string(c.v));
    EXPECT_EQ(c.d.contains(c.v), c.contained);
  }
}

TEST(DistributionTest, DebugText) {
  EXPECT_EQ(F(0.0, 0.00001).debug_string(), "Float { low: 0.0, high: 1e-5, step: None, log: false }");
  EXPECT_EQ(F(0, 1).debug_string(), "Float { low: 0.0, high: 1.0, step: None, log: false }");
  EXPECT_EQ(F(1, 100, std::nullopt, true).debug_string(),
            "Float { low: 1.0, high: 100.0, step: None, log: true }");
  EXPECT_EQ(F(0, 1, 0.25).debug_string(), "Float { low: 0.0, high: 1.0, step: Some(0.25), log: false }");
  EXPECT_EQ(F(kNaN, kInf, -kInf).debug_string(),
            "Float { low: NaN, high: inf, step: Some(-inf), log: false }");
  EXPECT_EQ(I(-3, 5, 2, true).debug_string(), "Int { low: -3, high: 5, step: 2, log: true }");
  EXPECT_EQ(C(3).debug_string(), "Categorical { cardinality: 3 }");
}

TEST(DistributionTest, SnapHighToGrid) {
  const struct {
    Distribution in, out;
  } cases[] = {
      {F(0, 1), F(0, 1)},
      {F(0, 1, 0.3), F(0, 0.8999999999999999, 0.3)},  // 0 + 3 * 0.3
      {F(0, 1, 0.25), F(0, 1, 0.25)},
      {F(0, 0.9999999999999999, 0.1), F(0, 0.9999999999999999, 0.1)},  // on the grid within tolerance
      {F(0, 1, 0.1), F(0, 1, 0.1)},  // fmod gives nearly 0.1, so d is tiny and high stays
      // The quotient overflows: high is never raised (it would become inf).
      {F(0, 1e300, 1e-300), F(0, 1e300, 1e-300)},
      {F(0, 1e308, 1e-10), F(0, 1e308, 1e-10)},
      {F(-1e308, 1e308, 3), F(-1e308, 1e308, 3)},  // the range itself overflows
      {F(1, 1.4, 0.5), F(1, 1, 0.5)},
      {F(2, 1, 0.5), F(2, 1, 0.5)},  // low above high: unchanged
      {F(0, 1, 0), F(0, 1, 0)},      // step not positive: unchanged
      {F(0, 1, -0.5), F(0, 1, -0.5)},
      {I(0, 10, 3), I(0, 9, 3)},
      {I(0, 9, 3), I(0, 9, 3)},
      {I(5, 5, 2), I(5, 5, 2)},
      {I(0, 10, -3), I(0, 10, -3)},
      {I(5, 1, 3), I(5, 1, 3)},
      {I(0, 10, 0), I(0, 10, 0)},
      {I(kMin, kMax, 2), I(kMin, kMax - 1, 2)},  // 2^64 - 1 is odd
      {I(kMin, kMax, kMax), I(kMin, kMax - 1, kMax)},  // 2^64 - 1 = 2 * kMax + 1
      {I(-1, kMax, kMax), I(-1, kMax - 1, kMax)},
      {I(1, 100, 7, true), I(1, 99, 7, true)},
      {C(4), C(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.debug_string());
    EXPECT_EQ(snap_high_to_grid(c.in), c.out) << snap_high_to_grid(c.in).debug_string();
  }
  // NaN fields go through the arithmetic and come out unchanged or NaN, never crash.
  auto nan_high = snap_high_to_grid(F(0, kNaN, 0.5));
  EXPECT_TRUE(std::isnan(nan_high.as_float()->high));
  auto nan_step = snap_high_to_grid(F(0, 1, kNaN));
  EXPECT_TRUE(nan_step.as_float()->step && std::isnan(*nan_step.as_float()->step));
}

TEST(DistributionTest, SnappedRangeIsSingleExactlyWhenOneGridPointRemains) {
  for (double high : {1.0, 1.2, 1.4999, 1.4999999999999998, 1.5, 1.7, 2.0, 2.2}) {
    auto snapped = snap_high_to_grid(F(1, high, 0.5));
    EXPECT_EQ(snapped.is_single(), snapped.as_float()->high == 1.0) << high;
  }
}

TEST(IntGridPointTest, CountsFromTheIntegerBoundsAndKeepsTheIndexOnTheGrid) {
  constexpr std::int64_t kTwo55 = 1LL << 55;
  const struct {
    IntDistribution d;
    double k;
    std::int64_t want;
  } cases[] = {
      {{0, 10, 2, false}, 2.0, 4},
      {{0, 10, 2, false}, 6.0, 10},  // past the last point
      {{0, 10, 2, false}, -1.0, 0},
      {{0, 10, 3, false}, 4.0, 9},  // 10 is not on the grid
      {{5, 5, 1, false}, 3.0, 5},
      // low is no float: counted from the float -2^55 the point would be 0, off the grid.
      {{-kTwo55 + 1, kTwo55, 5, false}, 7205759403792794.0, 3},
      {{-kTwo55, kTwo55, 5, false}, 7205759403792793.0, -3},
      {{kMin, kMax, 1, false}, 0x1p64, kMax},
      {{kMin, kMax, 1, false}, 1e300, kMax},
      {{kMin, kMax, 1LL << 62, false}, 3.0, 1LL << 62},
      {{kMin, kMax, 1LL << 62, false}, 4.0, 1LL << 62},  // kMax is not on the grid
      {{kMin + 1, kMax, 3, false}, 1e19, kMax - 2},
      {{1, 100, 3, true}, 2.0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Distribution(c.d).debug_string() + " at " + std::to_string(c.k));
    EXPECT_EQ(int_grid_point(c.d, c.k), c.want);
  }
}

}  // namespace
}  // namespace kavelin_core

namespace kavelin_core {
namespace {

TEST(FloatGridTest, LastIndexCountsATopPointWithinRounding) {
  const struct {
    double low, high, step;
    std::optional<std::uint64_t> last;
  } cases[] = {
      {0.0, 0.3, 0.1, 3},
      {0.0, 1.0, 0.25, 4},
      {0.0, 1.0, 0.1, 10},
      {0.1, 0.7, 0.2, 3},
      {0.0, 0.35, 0.1, 3},
      {0.0, 0.1, 0.1, 1},
      {1e6, 1e6 + 0.5, 0.1, 5},
      {1.1, 1.2, 0.1, 1},
      {8.74, 8.77, 0.01, 3},
      {880.6, 880.8, 0.2, 1},
      {-880.8, -880.6, 0.2, 1},
      {-1.25, 1.0, 0.5, 4},
      {1.0, 1.4, 0.5, 0},
      {0.0, 1e-300, 1.0, 0},
      {-1e308, 1e308, 1e307, 20},  // the range overflows
      {0.0, 8 * 5e-324, 5e-324, 8},
      // Not countable: too fine a step, or no grid at all.
      {0.0, 1.0, 1e-300, std::nullopt},
      {0.1, 0.3, 5e-324, std::nullopt},
      {-1e308, 1e308, 3.0, std::nullopt},
      {2.0, 1.0, 0.5, std::nullopt},
      {0.0, 1.0, 0.0, std::nullopt},
      {0.0, 1.0, -0.5, std::nullopt},
      {0.0, kInf, 1.0, std::nullopt},
      {0.0, 1.0, kInf, std::nullopt},
      {kNaN, 1.0, 0.5, std::nullopt},
      {0.0, 1.0, kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << " " << c.high << " " << c.step);
    EXPECT_EQ(float_grid_last_index(c.low, c.high, c.step), c.last);
  }
}

// Decimal grids low + k * step over several magnitudes, negative lows included: the float nearest
// to each decimal top point keeps its place, every point is a grid point, and the snap is idempotent.
TEST(FloatGridTest, DecimalGridsKeepEveryPoint) {
  const double lows[] = {0.0, 0.3, -2.7, 8.74, -880.8, 4321.07, -4999.9, 123456.7, 1e-3, -7.5e-4};
  const double steps[] = {0.01, 0.1, 0.2, 0.3, 0.005, 1.11, 2.5e-4};
  int checked = 0;
  for (double low : lows) {
    for (double step : steps) {
      for (int n = 0; n <= 7; ++n) {
        // The decimal top point: low and step have at most 8 decimals here.
        const double scale = 1e8;
        const double high = (std::round(low * scale) + n * std::round(step * scale)) / scale;
        SCOPED_TRACE(testing::Message() << low << " " << high << " " << step);
        auto last = float_grid_last_index(low, high, step);
        ASSERT_EQ(last, std::optional<std::uint64_t>(n));
        const Distribution d = F(low, high, step);
        EXPECT_EQ(snap_high_to_grid(d), d);
        EXPECT_EQ(d.is_single(), n == 0);
        for (std::uint64_t k = 0; k <= *last; ++k) {
          const double v = float_grid_point(low, high, step, k, *last);
          const double want = (std::round(low * scale) + k * std::round(step * scale)) / scale;
          EXPECT_LE(v, high);
          EXPECT_NEAR(v, want, 1e-9 * std::fmax(1.0, std::fabs(want)));
          EXPECT_EQ(float_grid_nearest(low, high, step, *last, want), v);
        }
        EXPECT_EQ(float_grid_point(low, high, step, *last, *last), high);
        // An off-grid high drops to the last point below it, and stays there.
        const double off = high + step * 0.6;
        const Distribution once = snap_high_to_grid(F(low, off, step));
        EXPECT_NEAR(once.as_float()->high, high, 1e-9 * std::fmax(1.0, std::fabs(high)));
        EXPECT_LE(once.as_float()->high, off);
        EXPECT_EQ(snap_high_to_grid(once), once);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 10 * 7 * 8);
}

TEST(IntGridValueTest, StaysInRangeAndOnGrid) {
  constexpr double kTwo53 = 0x1p53;
  const struct {
    IntDistribution d;
    double x;
    std::int64_t want;
  } cases[] = {
      {{(1LL << 53) + 1, (1LL << 53) + 1, 1, false}, kTwo53, (1LL << 53) + 1},
      {{-(1LL << 53) - 1, -(1LL << 53) - 1, 1, false}, -kTwo53, -(1LL << 53) - 1},
      {{(1LL << 62) + 1, (1LL << 62) + 3, 2, false}, 0x1p62, (1LL << 62) + 1},
      {{kMax - 2, kMax, 1, false}, 0x1p63, kMax},
      {{kMin, kMin + 4, 2, false}, -0x1p63, kMin},
      {{kMin, kMax, 1LL << 62, false}, 0x1p63, 1LL << 62},  // kMax is not on the grid
      {{0, 10, 3, false}, 8.0, 9},                          // the nearer grid point
      {{0, 10, 3, false}, 10.0, 9},                         // never above the last point
      {{0, 10, 3, false}, 7.4, 6},
      {{0, 10, 3, false}, -5.0, 0},
      {{0, 10, 3, false}, kNaN, 0},
      {{1, 9, 2, true}, 4.0, 5},                            // halfway goes up
      {{5, 5, 1, false}, 1e300, 5},
      {{0, 10, 0, false}, 3.7, 3},  // no grid: only converted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Distribution(c.d).debug_string() + " at " + std::to_string(c.x));
    EXPECT_EQ(int_grid_value(c.d, c.x), c.want);
  }
}

}  // namespace
}  // namespace kavelin_core
