/*
 * Tests the kernel families, their density and draw rules, and the mixture builder. densities and
 * density0 wrap accumulate_log_pdf with a zeroed accumulator, so the results are plain
 * log-densities, and integrate checks normalisation numerically. ScriptedSource replays fixed
 * 64-bit outputs and counts how many were taken, so tests can assert exactly how many generator
 * values a draw consumes. Grid tests check that cell probabilities sum to 1, and draw tests check
 * clamping, snapping and consumption. Mixture tests check name order, log weights and refused
 * input.
 */
#include "kavelin_core/parzen_estimator/probability_distributions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core::parzen_estimator {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ScriptedSource {
  std::vector<std::uint64_t> outputs;
  std::size_t taken = 0;
  // vector::at throws once the script runs out, so a draw that takes more values than scripted
  // fails loudly.
  std::uint64_t next_u64() { return outputs.at(taken++); }
};

// log-density of x under every kernel of a family, or nullopt when the point has density 0.
std::optional<std::vector<double>> densities(const Distributions& family, double x) {
  // Starting from 0 makes each entry exactly the kernel's log-density, not a sum with earlier
  // families.
  std::vector<double> acc(kernel_count(family), 0.0);
  if (!accumulate_log_pdf(family, x, acc)) return std::nullopt;
  return acc;
}

double density0(const Distributions& family, double x) {
  auto d = densities(family, x);
  // Density 0 maps to -inf, so exp in integrate gives 0 outside the range.
  return d ? (*d)[0] : -kInf;
}

// Trapezoid integral of exp(log-density of kernel 0) over [a, b].
double integrate(const Distributions& family, double a, double b, int steps = 200000) {
  // Uses 200000 trapezoid steps; endpoints carry half weight.
  const double h = (b - a) / steps;
  double sum = 0.5 * (std::exp(density0(family, a)) + std::exp(density0(family, b)));
  for (int i = 1; i < steps; ++i) sum += std::exp(density0(family, a + i * h));
  return sum * h;
}

TEST(TruncNormFamily, NormalisersAndEmptyKernels) {
  // Three mus and two sigmas: kernel 0 has mass in [0, 1], while kernel 1 at 100 has none.
  auto d = TruncNormDistributions::create({0.5, 100.0, 0.2}, {1.0, 1.0}, 0.0, 1.0);
  ASSERT_EQ(d.mus.size(), 2u);  // cut to the shorter list
  ASSERT_EQ(d.log_norms.size(), 2u);
  EXPECT_EQ(d.log_norms[0],
            -0.9189385332046727 - std::log(1.0) - *truncnorm::log_diff_cdf(-0.5, 0.5));
  EXPECT_EQ(d.log_norms[1], -kInf);  // no mass in [0, 1]

  // The empty kernel contributes -inf; the other one is unaffected.
  auto acc = densities(d, 0.3);
  ASSERT_TRUE(acc.has_value());
  EXPECT_TRUE(std::isfinite((*acc)[0]));
  EXPECT_EQ((*acc)[1], -kInf);
}

TEST(TruncNormFamily, DensityIntegratesToOneAndBoundsAreClosed) {
  Distributions d = TruncNormDistributions::create({0.3}, {0.4}, -1.0, 2.0);
  // Normalised by the approximate mass, so good to its error (1.5e-7 / mass) plus the quadrature.
  EXPECT_NEAR(integrate(d, -1.0, 2.0), 1.0, 1e-6);
  EXPECT_TRUE(densities(d, -1.0).has_value());
  EXPECT_TRUE(densities(d, 2.0).has_value());
  // Just outside either bound, the density is 0 for every kernel, so densities returns nullopt.
  EXPECT_FALSE(densities(d, std::nextafter(-1.0, -kInf)).has_value());
  EXPECT_FALSE(densities(d, std::nextafter(2.0, kInf)).has_value());
}

TEST(TruncLogNormFamily, DensityIntegratesToOneOnTheNaturalScale) {
  Distributions d = TruncLogNormDistributions::create({std::log(5.0)}, {0.7}, 1.0, 20.0);
  EXPECT_NEAR(integrate(d, 1.0, 20.0), 1.0, 1e-6);
  // 0 and -1 fail the positivity check; 0.999 and 20.001 fall just outside [1, 20].
  for (double x : {0.0, -1.0, 0.999, 20.001}) EXPECT_FALSE(densities(d, x).has_value()) << x;
}

TEST(DiscreteTruncNormFamily, GridCellsSumToOne) {
  Distributions d = DiscreteTruncNormDistributions::create({0.0}, {1.0}, 0.0, 10.0, 1.0);
  const auto& f = std::get<DiscreteTruncNormDistributions>(d);
  EXPECT_EQ(f.z_lows[0], 0.0);
  EXPECT_EQ(f.z_highs[0], 10.0);
  EXPECT_EQ(f.half_steps[0], 0.5);
  // The cell of the lowest grid point runs from z_low to its upper edge.
  EXPECT_EQ(density0(d, 0.0), *truncnorm::log_diff_cdf(0.0, 0.5) - f.log_masses[0]);
  double total = 0.0;
  // The end cells run from z_low and to z_high, so the 11 cells tile the range and their
  // probabilities sum to its normalised mass.
  for (int v = 0; v <= 10; ++v) total += std::exp(density0(d, v));
  EXPECT_NEAR(total, 1.0, 1e-12);
  // Far below the range: no kernel reaches it.
  EXPECT_EQ(density0(d, -3.0), -kInf);
}

TEST(DiscreteTruncLogNormFamily, GridCellsSumToOne) {
  Distributions d =
      DiscreteTruncLogNormDistributions::create({std::log(5.0)}, {1.0}, 1.0, 20.0, 1.0);
  double total = 0.0;
  // Cell edges ln(v ± 0.5) tile [ln 1, ln 20], so the 20 probabilities sum to 1.
  for (int v = 1; v <= 20; ++v) total += std::exp(density0(d, v));
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_FALSE(densities(d, 0.0).has_value());
  EXPECT_FALSE(densities(d, -2.0).has_value());
}

TEST(GridFamilies, KernelWithoutMassIsMinusInfinity) {
  // Kernel 0 sits 40 sigmas above the range; kernel 1 sits inside it.
  Distributions d = DiscreteTruncNormDistributions::create({50.0, 5.0}, {1.0, 2.0}, 0.0, 10.0, 1.0);
  EXPECT_EQ(std::get<DiscreteTruncNormDistributions>(d).log_masses[0], -kInf);
  auto acc = densities(d, 4.0);
  ASSERT_TRUE(acc.has_value());
  EXPECT_EQ((*acc)[0], -kInf);
  EXPECT_TRUE(std::isfinite((*acc)[1]));
}

Distributions three_choices() {
  CategoricalDistributions c;
  c.n_rows = 2;
  c.n_choices = 3;
  c.probabilities = {0.5, 0.25, 0.25, 0.0, 0.5, 0.5};
  return c;
}

TEST(CategoricalFamily, IndexConversion) {
  const auto d = three_choices();
  struct Case {
    double x;
    int choice;  // -1: density 0
  };
  // 2.7 truncates to 2; -1 and NaN go to 0; 3 equals n_choices, and 1e300 and infinity saturate,
  // so all three give density 0.
  const Case cases[] = {{2.7, 2}, {-1.0, 0}, {kNaN, 0}, {0.0, 0}, {3.0, -1}, {1e300, -1}, {kInf, -1}};
  for (const auto& c : cases) {
    auto acc = densities(d, c.x);
    if (c.choice < 0) {
      EXPECT_FALSE(acc.has_value()) << c.x;
      continue;
    }
    ASSERT_TRUE(acc.has_value()) << c.x;
    const auto& f = std::get<CategoricalDistributions>(d);
    for (std::size_t k = 0; k < 2; ++k) {
      const double p = f.row(k)[static_cast<std::size_t>(c.choice)];
      // Row 1 has probability 0 for choice 0, which must come out as -inf rather than NaN.
      EXPECT_EQ((*acc)[k], p > 0 ? std::log(p) : -kInf) << c.x;
    }
  }
}

TEST(DrawRule, ContinuousDrawIsClampedIntoTheRange) {
  // With a = -2 the approximate CDF and quantile disagree: the inverse of Phi(-2) lies about 1.3e-6
  // below -2, so the lowest possible draw would land below low without the clamp.
  Distributions d = TruncNormDistributions::create({2.0}, {1.0}, 0.0, 10.0);
  ASSERT_LT(truncnorm::normal_ppf(truncnorm::normal_cdf(-2.0)), -2.0);
  // An output of 0 requests the lowest possible draw.
  ScriptedSource rng{{0}};
  auto x = draw_from_kernel(d, 0, rng);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, 0.0);
  EXPECT_EQ(rng.taken, 1u);

  Distributions log_family = TruncLogNormDistributions::create({std::log(2.0) + 2.0}, {1.0},
                                                               2.0, 100.0);
  ScriptedSource rng2{{0}};
  auto y = draw_from_kernel(log_family, 0, rng2);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, 2.0);
}

TEST(DrawRule, ContinuousDrawFollowsTheTruncatedNormal) {
  const std::uint64_t v = 0x6a09e667f3bcc908ULL;
  Distributions d = TruncNormDistributions::create({0.4}, {0.3}, 0.0, 1.0);
  ScriptedSource a{{v}}, b{{v}};
  auto x = draw_from_kernel(d, 0, a);
  // Feeds the same fixed output to rvs directly, so neither the clamp nor the collapsed-bound
  // branch may alter an in-range draw.
  auto expected = truncnorm::rvs(b, (0.0 - 0.4) / 0.3, (1.0 - 0.4) / 0.3, 0.4, 0.3);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, *expected);
}

TEST(DrawRule, GridDrawsLandOnTheGrid) {
  auto rng = ChaCha12Rng::from_seed(3);
  Distributions lin = DiscreteTruncNormDistributions::create({3.0}, {4.0}, 1.0, 9.0, 2.0);
  Distributions log = DiscreteTruncLogNormDistributions::create({std::log(3.0)}, {2.0}, 1.0, 10.0,
                                                                1.0);
  for (int i = 0; i < 2000; ++i) {
    auto x = draw_from_kernel(lin, 0, rng);
    ASSERT_TRUE(x.has_value());
    // With low 1, high 9 and step 2, the grid is 1, 3, 5, 7, 9.
    EXPECT_TRUE(*x == 1 || *x == 3 || *x == 5 || *x == 7 || *x == 9) << *x;
    auto y = draw_from_kernel(log, 0, rng);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(*y, std::round(*y));
    EXPECT_GE(*y, 1.0);
    EXPECT_LE(*y, 10.0);
  }
}

TEST(DrawRule, GridSnapping) {
  struct Case {
    double x, expected;
  };
  // low 0, high 10, step 2.5
  const Case cases[] = {{1.25, 2.5}, {-1.25, 0.0}, {3.7, 2.5}, {11.3, 10.0},
                        {-kInf, 0.0}, {kInf, 10.0}, {kNaN, 0.0}};
  const auto grid = DiscreteTruncNormDistributions::create({5.0}, {1.0}, 0.0, 10.0, 2.5);
  for (const auto& c : cases) EXPECT_EQ(detail::snap_to_grid(grid, c.x), c.expected) << c.x;
  // Decimal grids keep their top point, which is high itself.
  const auto decimal = DiscreteTruncNormDistributions::create({8.75}, {1.0}, 8.74, 8.77, 0.01);
  // Values near or beyond the top must give high itself, not a point one rounding error off it.
  EXPECT_EQ(detail::snap_to_grid(decimal, 8.7699), 8.77);
  EXPECT_EQ(detail::snap_to_grid(decimal, 9.0), 8.77);
  const auto top = DiscreteTruncNormDistributions::create({1.1}, {1.0}, 1.1, 1.2, 0.1);
  EXPECT_EQ(detail::snap_to_grid(top, 1.18), 1.2);
  EXPECT_EQ(detail::snap_to_grid(top, 1.14), 1.1);
}

// Integer bounds beyond 2^53 that round to one float leave no width to draw from; the draw gives
// that float and still takes exactly one uniform.
TEST(DrawRule, BoundsCollapsedIntoOneFloat) {
  const double low = 0x1p60;  // 2^60 and 2^60 + 10 are one float
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log);
    const Distributions family =
        log ? Distributions(DiscreteTruncLogNormDistributions::create({std::log(low)}, {0.0}, low,
                                                                      low, 2.0))
            : Distributions(DiscreteTruncNormDistributions::create({low}, {0.0}, low, low, 2.0));
    auto rng = ChaCha12Rng::from_seed(3);
    auto reference = ChaCha12Rng::from_seed(3);
    auto x = draw_from_kernel(family, 0, rng);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(*x, low);
    (void)uniform01(reference);
    // After one uniform taken from the reference, both generators must emit the same next value,
    // which shows the draw took exactly one.
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
}

TEST(DrawRule, CategoricalDrawByRunningSum) {
  const auto d = three_choices();
  struct Case {
    std::size_t kernel;
    double u;
    double expected;
  };
  // Row 0 = (0.5, 0.25, 0.25); row 1 = (0, 0.5, 0.5).
  const Case cases[] = {{0, 0.0, 0.0}, {0, 0.5, 0.0}, {0, 0.6, 1.0}, {0, 0.8, 2.0},
                        {1, 0.0, 0.0}, {1, 0.1, 1.0}, {1, 0.9, 2.0}};
  for (const auto& c : cases) {
    // Scales u to 53 bits and shifts it into the top bits of the one 64-bit output the draw
    // consumes.
    ScriptedSource rng{{static_cast<std::uint64_t>(c.u * 0x1.0p53) << 11}};
    auto x = draw_from_kernel(d, c.kernel, rng);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(*x, c.expected) << c.kernel << " " << c.u;
    EXPECT_EQ(rng.taken, 1u);
  }
}

TEST(DrawRule, CategoricalWithoutChoicesHasNothingToDraw) {
  CategoricalDistributions c;
  c.n_rows = 2;
  ScriptedSource rng{{0}};
  // n_choices is 0, so the row is empty and the draw fails before taking any value.
  auto x = draw_from_kernel(Distributions(c), 1, rng);
  ASSERT_FALSE(x.has_value());
  EXPECT_TRUE(std::holds_alternative<NonPositiveTotalProbability>(x.error()));
  EXPECT_EQ(rng.taken, 0u);
}

TEST(DrawRule, KernelWithoutMassFailsWithoutDrawing) {
  // Kernel 1 has no mass in [0, 1], so rvs fails and the failure takes no value from the script.
  Distributions d = TruncNormDistributions::create({100.0}, {1.0}, 0.0, 1.0);
  ScriptedSource rng{{0}};
  auto x = draw_from_kernel(d, 0, rng);
  ASSERT_FALSE(x.has_value());
  EXPECT_EQ(truncnorm::to_string(std::get<truncnorm::TruncNormError>(x.error())),
            "TinyProbabilityMass(0.0, 0.0)");
  EXPECT_EQ(rng.taken, 0u);
}

TEST(Mixture, WeightsAndNames) {
  std::map<std::string, Distributions> families;
  families.emplace("a", TruncNormDistributions::create({0.5, 0.5}, {1.0, 1.0}, 0.0, 1.0));
  families.emplace("B", TruncNormDistributions::create({0.5, 0.5}, {1.0, 1.0}, 0.0, 1.0));
  families.emplace("\xc3\xa9", TruncNormDistributions::create({0.5, 0.5}, {1.0, 1.0}, 0.0, 1.0));
  auto m = MixtureOfProductDistribution::create({0.0, 1.0}, std::move(families));
  // Names sort by bytes: B (0x42) before a (0x61), and the non-ASCII name last, because its
  // leading byte compares as unsigned above every ASCII byte.
  EXPECT_EQ(m.names(), (std::vector<std::string>{"B", "a", "\xc3\xa9"}));
  EXPECT_EQ(m.log_weights(), (std::vector<double>{-kInf, 0.0}));
  EXPECT_EQ(m.log_weight_sum(), 0.0);
  EXPECT_EQ(m.n_kernels(), 2u);
  auto rng = ChaCha12Rng::from_seed(1);
  // Only kernel 1 has positive weight, so every alias draw must pick it.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(m.alias_table().sample(rng), 1u);
}

TEST(Mixture, RefusedWeightsAreProgramErrors) {
  // Empty, all-zero, negative and NaN weights are each refused before any family is looked at.
  const std::vector<std::vector<double>> bad = {{}, {0.0, 0.0}, {-1.0, 2.0}, {kNaN, 1.0}};
  for (const auto& weights : bad) {
    try {
      MixtureOfProductDistribution::create(weights, {});
      ADD_FAILURE() << "accepted " << weights.size() << " weights";
    } catch (const ProgramError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("weights must be non-empty and non-negative: ", 0), 0u)
          << e.what();
    }
  }
}

TEST(Mixture, FamilyWithAnotherKernelCountIsRefused) {
  std::map<std::string, Distributions> families;
  families.emplace("x", TruncNormDistributions::create({0.5}, {1.0}, 0.0, 1.0));
  // One kernel against two weights fails the per-family count check.
  EXPECT_THROW(MixtureOfProductDistribution::create({0.5, 0.5}, std::move(families)), ProgramError);
}

}  // namespace
}  // namespace kavelin_core::parzen_estimator
