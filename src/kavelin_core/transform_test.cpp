#include "kavelin_core/transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kavelin_core {
namespace {

Distribution flt(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return Distribution::float_range(low, high, step, log);
}
Distribution integer(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return Distribution::int_range(low, high, step, log);
}

SearchSpaceTransform make(const DistributionMap& space) {
  auto t = SearchSpaceTransform::make(space);
  if (!t) throw std::runtime_error(t.error().to_string());
  return *t;
}

double untransform1(const SearchSpaceTransform& t, double x) {
  return t.untransform(std::vector<double>{x}).value().at(t.names()[0]);
}

TEST(SearchSpaceTransform, NamesInByteOrderAndTransform) {
  const auto t = make({{"b", integer(0, 10)}, {"a", flt(0.0, 1.0)}, {"B", flt(0.0, 2.0)}});
  EXPECT_EQ(t.names(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(t.distributions()[2], integer(0, 10));
  EXPECT_EQ(t.unit_bounds(), (std::vector<std::pair<double, double>>(3, {0.0, 1.0})));
  // Entries for other names are ignored.
  const auto x = t.transform({{"a", 0.25}, {"b", 7.0}, {"B", 1.0}, {"zzz", 3.0}}).value();
  EXPECT_EQ(x, (std::vector<double>{0.5, 0.25, (7 + 0.5) / 11}));
}

TEST(SearchSpaceTransform, BoundsByKind) {
  struct Case {
    Distribution dist;
    double lo, hi;
  };
  const Case cases[] = {
      {flt(0.0, 1.0), 0.0, 1.0},
      {flt(0.0, 1.0, 0.25), -0.125, 1.125},
      {flt(1.0, 100.0, std::nullopt, true), 0.0, std::log(100.0)},
      // Log and stepped float: the half step is taken in the scale of the logarithms.
      {flt(1.0, 100.0, 0.5, true), std::log(1.0) - 0.25, std::log(100.0) + 0.25},
      {integer(0, 10, 2), -1.0, 11.0},
      // Log integer: the margin is applied before the logarithm.
      {integer(1, 100, 1, true), std::log(0.5), std::log(100.5)},
  };
  for (const Case& c : cases) {
    const auto t = make({{"p", c.dist}});
    EXPECT_EQ(t.bounds()[0], (std::pair{c.lo, c.hi})) << c.dist.debug_string();
  }
}

TEST(SearchSpaceTransform, UntransformRoundsAndClamps) {
  const double below1 = std::nextafter(1.0, 0.0);
  struct Case {
    Distribution dist;
    double x;
    double want;
  };
  const Case cases[] = {
      // int 0..10 step 2: m = 11 rounds to 6 steps = 12, clamped to 10; m = 5 is rint(2.5) = 2 steps.
      {integer(0, 10, 2), 0.0, 0.0},
      {integer(0, 10, 2), 1.0, 10.0},
      {integer(0, 10, 2), 0.5, 4.0},
      // int past 2^53: the grid counts from low itself, not from the float -2^55 nearest to it;
      // the middle m = 0 is 7205759403792794 steps up, at 3.
      {integer(-(1LL << 55) + 1, 1LL << 55, 5), 0.5, 3.0},
      // float without a step: never high, never below low.
      {flt(0.0, 1.0), 1.0, below1},
      {flt(0.0, 1.0), 1.5, below1},
      {flt(0.0, 1.0), -0.5, 0.0},
      {flt(-1.0, 0.0), 1.0, -std::numeric_limits<double>::denorm_min()},
      // float with a step lands on the grid and may reach high.
      {flt(0.0, 1.0, 0.25), 1.0, 1.0},
      {flt(0.0, 1.0, 0.25), 0.45, 0.5},
      // log float: clamped below high.
      {flt(1.0, 100.0, std::nullopt, true), 0.5, std::exp(std::log(100.0) * 0.5)},
      {flt(1.0, 100.0, std::nullopt, true), 2.0, std::nextafter(100.0, 0.0)},
      {flt(1.0, 100.0, std::nullopt, true), -1.0, 1.0},
      // log integer: rounded to an integer, then onto its grid when the step is above 1 (100 is
      // not on the grid of 2 step 3; 98 is its last point).
      {integer(2, 100, 3, true), 1.0, 98.0},
      {integer(1, 9, 2, true), 0.5, 3.0},
      {integer(1, 100, 1, true), 0.0, 1.0},
  };
  for (const Case& c : cases) {
    const auto t = make({{"p", c.dist}});
    EXPECT_EQ(untransform1(t, c.x), c.want) << c.dist.debug_string() << " x=" << c.x;
  }
  const double ten = untransform1(make({{"p", flt(1.0, 100.0, std::nullopt, true)}}), 0.5);
  EXPECT_NEAR(ten, 10.0, 1e-12);
  EXPECT_EQ(make({{"p", flt(1.0, 100.0, std::nullopt, true)}}).transform({{"p", 10.0}}).value()[0], 0.5);
}

TEST(SearchSpaceTransform, SingleValuedFloat) {
  const auto t = make({{"p", flt(1.0, 1.0)}});
  for (double v : {1.0, 5.0, -3.0}) EXPECT_EQ(t.transform({{"p", v}}).value()[0], 0.5);
  for (double x : {0.0, 0.3, 1.0}) EXPECT_EQ(untransform1(t, x), 1.0);
  // exp(ln low) misses low by an ulp or more for these; the single value is low itself.
  for (double low : {2.0, 3.0, 7.0, 1e300, 1e-300}) {
    const auto tl = make({{"p", flt(low, low, std::nullopt, true)}});
    EXPECT_EQ(tl.transform({{"p", low}}).value()[0], 0.5);
    for (double x : {0.0, 0.7, 1.0}) EXPECT_EQ(untransform1(tl, x), low) << low;
  }
}

// A stepped log float lands on its grid (the grid of low + k * step, not of the logarithms), every
// point of it reachable, the top one as high itself.
TEST(SearchSpaceTransform, SteppedLogFloatsLandOnTheirGrid) {
  const struct {
    double low, high, step;
  } cases[] = {{1.0, 2.0, 0.25}, {0.5, 8.0, 0.5},  {1e-3, 1.0, 1e-3}, {1.0, 901.0, 100.0},
               {0.1, 0.3, 0.1},  {2.0, 2.25, 0.25}, {1e-5, 1e-3, 1e-5}};
  for (const auto& c : cases) {
    const Distribution d = flt(c.low, c.high, c.step, true);
    SCOPED_TRACE(d.debug_string());
    const auto t = make({{"p", d}});
    const std::uint64_t last = float_grid_last_index(c.low, c.high, c.step).value();
    std::vector<double> points;
    for (std::uint64_t k = 0; k <= last; ++k) {
      points.push_back(float_grid_point(c.low, c.high, c.step, k, last));
    }
    ASSERT_EQ(points.back(), c.high);
    for (int i = -10; i <= 1010; ++i) {
      const double v = untransform1(t, i / 1000.0);
      EXPECT_TRUE(std::binary_search(points.begin(), points.end(), v)) << v;
    }
    // Every grid point maps inside the box and back to itself.
    for (double p : points) {
      const double x = t.transform({{"p", p}}).value()[0];
      EXPECT_GE(x, 0.0);
      EXPECT_LE(x, 1.0);
      EXPECT_EQ(untransform1(t, x), p);
    }
    EXPECT_EQ(untransform1(t, 0.0), c.low);
    EXPECT_EQ(untransform1(t, 1.0), c.high);
  }
}

// A log integer whose step is twice its low or more would put half a step below low at or below 0;
// its bounds stay finite and every point of the unit box maps to a grid value, never NaN.
TEST(SearchSpaceTransform, SteppedLogIntegersKeepFiniteBoundsAndGridValues) {
  const struct {
    std::int64_t low, high, step;
  } cases[] = {{1, 9, 2}, {1, 100, 3}, {2, 50, 5}, {1, 2, 1}, {3, 2998, 7}, {1, 9, 8},
               {1, 1, 4}, {5, 1000, 10}, {1, 1000000, 1000}};
  for (const auto& c : cases) {
    const Distribution d = integer(c.low, c.high, c.step, true);
    SCOPED_TRACE(d.debug_string());
    const auto t = make({{"p", d}});
    const auto [lo, hi] = t.bounds()[0];
    ASSERT_TRUE(std::isfinite(lo));
    ASSERT_TRUE(std::isfinite(hi));
    EXPECT_LT(lo, std::log(static_cast<double>(c.low)));
    EXPECT_GT(hi, std::log(static_cast<double>(c.high)));
    for (int i = 0; i <= 100; ++i) {
      const double v = untransform1(t, i / 100.0);
      ASSERT_FALSE(std::isnan(v));
      ASSERT_GE(v, static_cast<double>(c.low));
      ASSERT_LE(v, static_cast<double>(c.high));
      const auto n = static_cast<std::int64_t>(v);
      EXPECT_EQ((n - c.low) % c.step, 0) << n;
    }
    // Round trip of the grid points (the first few): each maps inside the box and back to itself.
    for (std::int64_t n = c.low; n <= c.high && n < c.low + 20 * c.step; n += c.step) {
      const double x = t.transform({{"p", static_cast<double>(n)}}).value()[0];
      EXPECT_GT(x, 0.0);
      EXPECT_LT(x, 1.0);
      EXPECT_EQ(untransform1(t, x), static_cast<double>(n));
    }
  }
}

TEST(SearchSpaceTransform, SteppedFloatsKeepTheTopOfDecimalGrids) {
  const struct {
    double low, high, step;
  } cases[] = {{1.1, 1.2, 0.1}, {8.74, 8.77, 0.01}, {880.6, 880.8, 0.2}, {-0.3, 0.0, 0.1}};
  for (const auto& c : cases) {
    const auto t = make({{"p", flt(c.low, c.high, c.step)}});
    EXPECT_EQ(untransform1(t, 1.0), c.high) << c.low;
    EXPECT_EQ(untransform1(t, 0.0), c.low) << c.low;
  }
}

TEST(SearchSpaceTransform, RoundTripOfGridValues) {
  const auto t = make({{"i", integer(-20, 40, 3)},
                       {"l", integer(1, 1000, 1, true)},
                       {"f", flt(-1.0, 2.0, 0.5)}});
  for (double i = -20; i <= 40; i += 3) {
    for (double l : {1.0, 2.0, 17.0, 999.0, 1000.0}) {
      for (double f = -1.0; f <= 2.0; f += 0.5) {
        const ParamMap p{{"i", i}, {"l", l}, {"f", f}};
        const auto x = t.transform(p).value();
        for (double v : x) {
          EXPECT_GT(v, 0.0);
          EXPECT_LT(v, 1.0);
        }
        EXPECT_EQ(t.untransform(x).value(), p);
      }
    }
  }
}

TEST(SearchSpaceTransform, Errors) {
  auto empty = SearchSpaceTransform::make({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ErrorKind::UnsupportedSearchSpace);
  EXPECT_EQ(empty.error().message, "Cannot transform an empty search space");

  struct Case {
    DistributionMap space;
    const char* message;
  };
  const Case cases[] = {
      {{{"c", Distribution::categorical(3)}}, "Categorical distribution is not supported: c"},
      {{{"z", flt(0, 1)}, {"b", Distribution::categorical(2)}, {"a", Distribution::categorical(3)}},
       "Categorical distribution is not supported: a"},
      {{{"a", Distribution::categorical(2)}, {"B", Distribution::categorical(3)}},
       "Categorical distribution is not supported: B"},
  };
  for (const Case& c : cases) {
    auto t = SearchSpaceTransform::make(c.space);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, ErrorKind::UnsupportedSearchSpace);
    EXPECT_EQ(t.error().message, c.message);
  }

  const auto t = make({{"b", flt(0, 1)}, {"a", flt(0, 1)}, {"c", flt(0, 1)}});
  auto missing = t.transform({{"c", 0.5}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(missing.error().message, "Parameter configuration is missing: a");

  for (std::size_t n : {0, 2, 4}) {
    auto r = t.untransform(std::vector<double>(n, 0.5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, "Expected 3 transformed parameters, got " + std::to_string(n));
  }
}

TEST(SearchSpaceTransform, DegenerateDistributionsGiveValuesWithoutFailing) {
  // low above high: no value to clamp into; the result is high.
  EXPECT_EQ(untransform1(make({{"p", flt(2.0, 1.0)}}), 0.3), std::nextafter(1.0, 0.0));
  EXPECT_EQ(untransform1(make({{"p", integer(10, 0)}}), 0.3), 0.0);
  EXPECT_EQ(untransform1(make({{"p", flt(2.0, 1.0, 0.5)}}), 0.9), 1.0);
  // NaN in, NaN out (never a crash).
  EXPECT_TRUE(std::isnan(untransform1(make({{"p", flt(0.0, 1.0)}}), std::nan(""))));
  EXPECT_TRUE(std::isnan(untransform1(make({{"p", integer(0, 10)}}), std::nan(""))));
  // A zero integer step divides in floating point only.
  EXPECT_TRUE(std::isnan(untransform1(make({{"p", integer(0, 10, 0)}}), 0.5)));
}

}  // namespace
}  // namespace kavelin_core
