/*
 * Checks log_diff_cdf and normal_ppf against high-precision reference values within tolerances
 * sized from the approximation errors. It also covers the saturation and NaN behaviour of
 * normal_cdf and the exact error text for each failure. ScriptedSource replays fixed 64-bit words
 * and counts them, so the rvs tests can prove a success takes one draw and a failure takes none. A
 * seeded generator runs a rough check that the draws look normal and stay in range.
 */
#include "kavelin_core/parzen_estimator/truncnorm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kavelin_core::parzen_estimator::truncnorm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Hands out fixed 64-bit outputs and counts them.
struct ScriptedSource {
  std::vector<std::uint64_t> outputs;
  std::size_t taken = 0;
  // at() throws if rvs asks for more words than scripted, so an extra draw fails the test.
  std::uint64_t next_u64() { return outputs.at(taken++); }
};

// Keeps the top 53 bits scaled by 2^-53, giving [0, 1). OneDrawInvertsTheCdf assumes uniform_f64
// maps one word this way.
double u_of(std::uint64_t v) { return static_cast<double>(v >> 11) * 0x1.0p-53; }

// Reference values computed with mpmath at 50 significant digits:
//   log_mass = mp.log(mp.ncdf(b) - mp.ncdf(a)), mass = mp.ncdf(b) - mp.ncdf(a),
// each rounded to the nearest double.
struct DiffCdfCase {
  double a, b, log_mass, mass;
};
// The rows (3, 7) and (-7, -3) share expected values, which checks the CDF's symmetry in the far
// tails.
const DiffCdfCase kDiffCdfCases[] = {
    {-kInf, kInf, 0.0, 1.0},
    {-1.0, 1.0, -0.38171514630212605, 0.6826894921370859},
    {0.0, 1.0, -1.0748623268620714, 0.3413447460685429},
    {-0.3, 0.2, -1.62368323886832, 0.19717113162805566},
    {0.1, 0.4, -2.157672054815009, 0.1155939043332952},
    {0.5, 0.7, -2.709442872875804, 0.06657388650291386},
    {-2.0, -1.5, -3.122269455465259, 0.044057069320678856},
    {1.0, 3.0, -1.8495664205476083, 0.15730535589982697},
    {2.5, 3.0, -5.326764724079062, 0.004859767294146041},
    {-5.0, -4.0, -10.369193541521652, 3.1384590261240726e-05},
    {-8.0, 8.0, -1.2441921148543576e-15, 0.9999999999999988},
    {-0.2, -0.1, -3.2331808515686418, 0.03943187216207404},
    {3.0, 7.0, -6.607726222458431, 0.001349898030350282},
    {-7.0, -3.0, -6.607726222458431, 0.001349898030350282},
    {-1.0, kInf, -0.17275377902344988, 0.8413447460685429},
    {-kInf, -1.0, -1.8410216450092636, 0.15865525393145705},
    {0.7071, 0.70711, -12.681862738682934, 3.106969516969964e-06},
    {4.0, 4.5, -10.473583157636277, 2.827356870838986e-05},
    {-3.3, 0.9, -0.20400726054093826, 0.8154564505108567},
    {1.9, 2.0, -5.121606877757082, 0.005966427867822598},
};

TEST(LogDiffCdf, MatchesHighPrecisionWithinTheApproximationError) {
  // The erf approximation is good to 1.5e-7 absolute, so a CDF difference is good to 1.5e-7 and
  // its log to 1.5e-7 / mass (plus the series' own 1e-8 and rounding).
  constexpr double kMassError = 1.5e-7 + 2e-8;
  for (const auto& c : kDiffCdfCases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " b=" << c.b);
    auto got = log_diff_cdf(c.a, c.b);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(std::exp(*got), c.mass, kMassError);
    // The log's tolerance grows as 1 / mass because d ln m = dm / m. For the row with mass 3.1e-6
    // it is about 0.055.
    EXPECT_NEAR(*got, c.log_mass, kMassError / c.mass + 1e-12);
  }
}

TEST(LogDiffCdf, WholeLineIsExactlyZero) {
  auto got = log_diff_cdf(-kInf, kInf);
  ASSERT_TRUE(got.has_value());
  // normal_cdf saturates to exactly 1 and 0 at the infinities, so the near-one-mass branch yields
  // zero.
  EXPECT_EQ(*got, 0.0);
}

TEST(LogDiffCdf, Failures) {
  struct Case {
    double a, b;
    std::string text;
  };
  const Case cases[] = {
      {0.0, 0.0, "TinyProbabilityMass(0.0, 0.0)"},
      {1.0, 0.0, "InvalidBounds(1.0, 0.0)"},
      {9.0, 10.0, "TinyProbabilityMass(9.0, 10.0)"},    // both saturate to 1
      {-10.0, -9.0, "TinyProbabilityMass(-10.0, -9.0)"},  // both saturate to 0
      {0.0, kNaN, "TinyProbabilityMass(0.0, NaN)"},     // a NaN upper bound has Phi = 0
      {-kInf, -kInf, "TinyProbabilityMass(-inf, -inf)"},
  };
  for (const auto& c : cases) {
    auto got = log_diff_cdf(c.a, c.b);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(to_string(got.error()), c.text);
  }
}

TEST(LogDiffCdf, NanLowerBoundCountsAsMinusInfinity) {
  // Both bounds give pa = 0, so both calls follow the same path to the same value.
  auto with_nan = log_diff_cdf(kNaN, 0.3);
  auto with_inf = log_diff_cdf(-kInf, 0.3);
  ASSERT_TRUE(with_nan.has_value());
  ASSERT_TRUE(with_inf.has_value());
  EXPECT_EQ(*with_nan, *with_inf);
}

TEST(NormalCdf, SymmetryAndSaturation) {
  EXPECT_EQ(normal_cdf(0.0), 0.5);
  EXPECT_EQ(normal_cdf(kInf), 1.0);
  EXPECT_EQ(normal_cdf(-kInf), 0.0);
  EXPECT_EQ(normal_cdf(kNaN), 0.0);
  // 8.5 / sqrt 2 is just over 6, so erf_approx saturates.
  EXPECT_EQ(normal_cdf(8.5), 1.0);  // beyond 6 * sqrt 2
  for (double x : {0.1, 0.7, 1.3, 2.9, 5.0}) {
    // The tolerance covers rounding only, because every erf branch is odd.
    EXPECT_NEAR(normal_cdf(x) + normal_cdf(-x), 1.0, 1e-15) << x;
  }
}

// Reference quantiles computed with mpmath at 60 digits: sqrt(2) * erfinv(2u - 1) (the tiny u by
// findroot of ncdf(x) = u).
TEST(NormalPpf, MatchesHighPrecisionWithinAcklamError) {
  struct Case {
    double u, x;
  };
  const Case cases[] = {
      {1e-300, -37.0470962993612},
      {1e-10, -6.361340902404057},
      {1e-05, -4.264890793922825},
      {0.001, -3.0902323061678136},
      {0.02, -2.053748910631823},
      {0.02425, -1.972961051311885},
      {0.03, -1.8807936081512509},
      {0.1, -1.2815515655446004},
      {0.25, -0.6744897501960817},
      {0.5, 0.0},
      {0.6, 0.2533471031357997},
      {0.9, 1.2815515655446006},
      {0.97575, 1.972961051311885},
      {0.98, 2.0537489106318225},
      {0.999, 3.090232306167813},
      {0.999999999, 5.9978070196016375},
  };
  for (const auto& c : cases) {
    // Acklam's stated relative error is 1.15e-9.
    EXPECT_NEAR(normal_ppf(c.u), c.x, 1.2e-9 * std::fabs(c.x) + 1e-15) << c.u;
  }
  EXPECT_EQ(normal_ppf(0.0), -kInf);
  // Any u at or below 0 returns -infinity, negative values included.
  EXPECT_EQ(normal_ppf(-0.5), -kInf);
  EXPECT_EQ(normal_ppf(1.0), kInf);
}

TEST(TruncNormErrorText, ShortestFloatForms) {
  EXPECT_EQ(to_string(InvalidBounds{1.0, 0.5}), "InvalidBounds(1.0, 0.5)");
  EXPECT_EQ(to_string(InvalidScale{kNaN}), "InvalidScale(NaN)");
  EXPECT_EQ(to_string(NanBounds{-kInf, kInf}), "NanBounds(-inf, inf)");
  EXPECT_EQ(to_string(TinyProbabilityMass{1e16, 1e-5}), "TinyProbabilityMass(1e16, 1e-5)");
  EXPECT_EQ(to_string(TinyProbabilityMass{0.1, 123.25}), "TinyProbabilityMass(0.1, 123.25)");
}

TEST(Rvs, FailuresTakeNoDraw) {
  struct Case {
    double a, b, scale;
    std::string text;
  };
  const double subnormal = std::numeric_limits<double>::denorm_min();
  // Each case leaves exactly one earlier check passing, which pins the order of checks in
  // rvs_cdf_range.
  const Case cases[] = {
      {0.0, 1.0, 0.0, "InvalidScale(0.0)"},
      {0.0, 1.0, -0.0, "InvalidScale(-0.0)"},
      {0.0, 1.0, -1.0, "InvalidScale(-1.0)"},
      {0.0, 1.0, kInf, "InvalidScale(inf)"},
      {0.0, 1.0, kNaN, "InvalidScale(NaN)"},
      {kNaN, kNaN, 0.0, "InvalidScale(0.0)"},  // the scale is checked first
      {kNaN, 1.0, 1.0, "NanBounds(NaN, 1.0)"},
      {0.0, kNaN, 1.0, "NanBounds(0.0, NaN)"},
      {0.5, 0.5, 1.0, "InvalidBounds(0.5, 0.5)"},
      {1.0, 0.5, subnormal, "InvalidBounds(1.0, 0.5)"},
      {9.0, 10.0, 1.0, "TinyProbabilityMass(1.0, 1.0)"},
      {-10.0, -9.0, 1.0, "TinyProbabilityMass(0.0, 0.0)"},
  };
  for (const auto& c : cases) {
    ScriptedSource rng{{0x0123456789abcdefULL}};
    auto got = rvs(rng, c.a, c.b, 0.0, c.scale);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(to_string(got.error()), c.text);
    // Zero taken shows that validation finishes before uniform_f64 runs.
    EXPECT_EQ(rng.taken, 0u) << c.text;
  }
}

TEST(Rvs, OneDrawInvertsTheCdf) {
  const std::uint64_t v = 0x9e3779b97f4a7c15ULL;
  ScriptedSource rng{{v}};
  const double a = -0.5, b = 1.5, loc = 3.0, scale = 2.0;
  auto got = rvs(rng, a, b, loc, scale);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rng.taken, 1u);
  const double pa = normal_cdf(a), pb = normal_cdf(b);
  // Rebuilds u the same way rvs does, so the comparison can be exact.
  const double u = pa + (pb - pa) * u_of(v);
  EXPECT_EQ(*got, loc + scale * normal_ppf(u));
  // With loc 3 and scale 2 the result must lie in [2, 6].
  EXPECT_GE(*got, loc + a * scale);
  EXPECT_LE(*got, loc + b * scale);
}

TEST(Rvs, UnboundedDrawOfZeroIsMinusInfinity) {
  ScriptedSource rng{{0}};
  auto got = rvs(rng, -kInf, kInf, 0.0, 1.0);
  ASSERT_TRUE(got.has_value());
  // A zero word maps to u = Phi(-inf) = 0, so the closed lower end of the CDF range is reached and
  // gives -infinity.
  EXPECT_EQ(*got, -kInf);
}

TEST(Rvs, PositiveSubnormalScaleIsAccepted) {
  // The top bit alone maps to u_of = 0.5, a point inside [Phi(-1), Phi(1)).
  ScriptedSource rng{{1ULL << 63}};
  auto got = rvs(rng, -1.0, 1.0, 0.0, std::numeric_limits<double>::denorm_min());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rng.taken, 1u);
}

TEST(Rvs, SeededDrawsStayInRangeAndLookNormal) {
  auto rng = ChaCha12Rng::from_seed(7);
  const int n = 20000;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    auto x = rvs(rng, -kInf, kInf, 0.0, 1.0);
    ASSERT_TRUE(x.has_value());
    sum += *x;
  }
  // The standard error of the mean is about 1 / sqrt(20000), roughly 0.007, so 0.05 leaves a wide
  // margin.
  EXPECT_NEAR(sum / n, 0.0, 0.05);

  // A cut in the far tail: every draw stays in [2, 3] up to the rounding of the approximations.
  for (int i = 0; i < 2000; ++i) {
    // Bounds 2 and 3 with loc 10 and scale 0.5 give the range [11, 11.5].
    auto x = rvs(rng, 2.0, 3.0, 10.0, 0.5);
    ASSERT_TRUE(x.has_value());
    EXPECT_GE(*x, 11.0 - 1e-6);
    EXPECT_LE(*x, 11.5 + 1e-6);
  }
}

}  // namespace
}  // namespace kavelin_core::parzen_estimator::truncnorm
