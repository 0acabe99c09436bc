/*
 * Tests of ParzenEstimator and its neighbour-gap scale helpers. They check the kernel centres,
 * scales and weights built from small observation sets, and compare densities with an independent
 * truncated-normal formula. The exact order in which sample consumes the generator is checked by
 * replaying a second generator seeded the same way through alias_table().sample and
 * draw_from_kernel. Further tests pin the program-error texts, and show that degenerate inputs
 * give SamplerError or a density of -inf rather than crashes or NaN: NaN and infinite
 * observations, unusable or overflowing ranges, categoricals without choices, and kernels outside
 * the range.
 */
#include "kavelin_core/parzen_estimator/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core::parzen_estimator {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The unit range used by most tests: its prior kernel sits at (0 + 1) / 2 = 0.5 with scale 1 - 0 =
// 1.
const DistributionMap kUnit = {{"x", Distribution::float_range(0.0, 1.0)}};

// Turns the mixture's log weights back into weights so they can be compared with plain fractions.
std::vector<double> exp_all(const std::vector<double>& v) {
  std::vector<double> out;
  for (double x : v) out.push_back(std::exp(x));
  return out;
}

template <class F>
const F& family(const ParzenEstimator& e, std::size_t p = 0) {
  // std::get throws bad_variant_access when the parameter's family is of another kind, so a test
  // asking for the wrong family fails instead of reading wrong fields.
  return std::get<F>(e.mixture().families().at(p));
}

// Returns the message of a ProgramError thrown by f, or a marker text when f returns normally; any
// other exception escapes and fails the test.
std::string program_error_text(auto&& f) {
  try {
    f();
  } catch (const ProgramError& e) {
    return e.what();
  }
  return "<no program error>";
}

// The density of a normal cut to [lo, hi], from the C library's erfc (independent of the estimator's
// own approximation).
double truncated_normal_pdf(double x, double mu, double sigma, double lo, double hi) {
  // Standard normal CDF written as 0.5 * erfc(-z / sqrt 2).
  auto cdf = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
  const double z = (x - mu) / sigma;
  const double pdf = std::exp(-0.5 * z * z) / (sigma * std::sqrt(2.0 * M_PI));
  // Dividing by the normal's mass inside [lo, hi] makes the density integrate to 1 over the range.
  return pdf / (cdf((hi - mu) / sigma) - cdf((lo - mu) / sigma));
}

TEST(ParzenEstimator, NoObservations) {
  // With no observations only the prior kernel exists: one kernel of weight 1, hence log weight ln
  // 1 = 0.
  auto e = ParzenEstimator::create({}, kUnit, {}, 1.0);
  const auto& f = family<TruncNormDistributions>(e);
  EXPECT_EQ(f.mus, (std::vector<double>{0.5}));
  EXPECT_EQ(f.sigmas, (std::vector<double>{1.0}));
  EXPECT_EQ(e.mixture().log_weights(), (std::vector<double>{0.0}));

  // With prior weight 0 the divisor is 1, which the alias table refuses.
  EXPECT_EQ(program_error_text([] { ParzenEstimator::create({}, kUnit, {}, 0.0); })
                .rfind("weights must be non-empty and non-negative: ", 0),
            0u);
}

TEST(ParzenEstimator, OneObservation) {
  // One centre at 0.3 is 0.3 from low and 0.7 from high; its scale is the larger distance, 0.7,
  // above the floor 1 / min(1 + 2, 100) = 1/3. Weights 1 and prior 1 normalise to 0.5 each.
  auto e = ParzenEstimator::create({{"x", {0.3}}}, kUnit, std::vector<double>{1.0}, 1.0);
  const auto& f = family<TruncNormDistributions>(e);
  EXPECT_EQ(f.mus, (std::vector<double>{0.3, 0.5}));
  EXPECT_EQ(f.sigmas, (std::vector<double>{0.7, 1.0}));
  EXPECT_EQ(exp_all(e.mixture().log_weights()), (std::vector<double>{0.5, 0.5}));

  // The density is the weighted sum of the two truncated normals, to the approximation's error.
  for (double x : {0.0, 0.1, 0.3, 0.77, 1.0}) {
    const double expected = 0.5 * truncated_normal_pdf(x, 0.3, 0.7, 0.0, 1.0) +
                            0.5 * truncated_normal_pdf(x, 0.5, 1.0, 0.0, 1.0);
    EXPECT_NEAR(e.log_pdf({{"x", x}}), std::log(expected), 1e-6) << x;
  }
}

TEST(ParzenEstimator, TwoObservationsBothScaleMethodsAgree) {
  auto e = ParzenEstimator::create({{"x", {0.2, 0.8}}}, kUnit, std::vector<double>{1.0, 1.0}, 1.0);
  // Four buckets of width 0.25; both get the gap 0.8 - 0.2.
  const std::vector<double> expected = {0.8 - 0.2, 0.8 - 0.2, 1.0};
  // Two centres lying inside the range take the bucket method here. Each centre's scale is its
  // larger neighbour gap: 0.2 has gaps 0.2 and 0.6, so 0.6, above the floor 1 / 4.
  EXPECT_EQ(family<TruncNormDistributions>(e).sigmas, expected);
  const std::vector<double> centres = {0.2, 0.8};
  // The sorted method must give exactly the same doubles, not merely close ones.
  EXPECT_EQ(detail::sorted_gap_scales(centres, 0.0, 1.0), expected);
}

TEST(ParzenEstimator, KernelWeightsAreNormalised) {
  // Weights 1 and 2 plus prior 1 total 4, giving 1/4, 2/4 and 1/4.
  auto e = ParzenEstimator::create({{"x", {0.1, 0.2}}}, kUnit, std::vector<double>{1.0, 2.0}, 1.0);
  EXPECT_EQ(exp_all(e.mixture().log_weights()), (std::vector<double>{0.25, 0.5, 0.25}));
  EXPECT_EQ(e.mixture().log_weight_sum(), 0.0);
}

TEST(ParzenEstimator, IntegerRangeIsWidenedByHalfASteps) {
  const DistributionMap space = {{"n", Distribution::int_range(1, 10)}};
  // The range 1..10 with step 1 is widened to [0.5, 10.5], so the prior centre is 5.5 and the
  // scale is 10. The family still reports the unwidened bounds 1 and 10.
  auto e = ParzenEstimator::create({}, space, {}, 1.0);
  const auto& f = family<DiscreteTruncNormDistributions>(e);
  EXPECT_EQ(f.mus, (std::vector<double>{5.5}));
  EXPECT_EQ(f.sigmas, (std::vector<double>{10.0}));
  EXPECT_EQ(f.low, 1.0);
  EXPECT_EQ(f.high, 10.0);
  EXPECT_EQ(f.step, 1.0);
  // The probabilities of the ten values sum to one.
  double total = 0.0;
  // A discrete family puts all its mass on the grid, so the ten integer probabilities must add up
  // to 1.
  for (int v = 1; v <= 10; ++v) total += std::exp(e.log_pdf({{"n", double(v)}}));
  EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(ParzenEstimator, LogRangeWorksOnLogarithmsAndSamplesOnTheNaturalScale) {
  const DistributionMap space = {{"lr", Distribution::float_range(1.0, 100.0, std::nullopt, true)}};
  // On the ln scale the range is [0, ln 100]: the observation centre is ln 10, the prior centre is
  // ln 100 / 2 and the prior scale is ln 100.
  auto e = ParzenEstimator::create({{"lr", {10.0}}}, space, std::vector<double>{1.0}, 1.0);
  const auto& f = family<TruncLogNormDistributions>(e);
  EXPECT_EQ(f.mus, (std::vector<double>{std::log(10.0), std::log(100.0) / 2.0}));
  EXPECT_EQ(f.sigmas[1], std::log(100.0));
  auto rng = ChaCha12Rng::from_seed(11);
  // Draws happen on the ln scale, but the returned values must come back as natural values within
  // [1, 100].
  auto points = e.sample(rng, 500);
  ASSERT_TRUE(points.has_value());
  for (const auto& p : *points) {
    EXPECT_GE(p.at("lr"), 1.0);
    EXPECT_LE(p.at("lr"), 100.0);
  }
}

TEST(ParzenEstimator, SampleUsesTheGeneratorInTheFixedOrder) {
  // Per point: one alias draw, then one draw per parameter in name order ("B" before "a").
  const DistributionMap space = {{"a", Distribution::float_range(0.0, 1.0)},
                                 {"B", Distribution::categorical(3)}};
  // Name order is std::string's byte order, and uppercase 'B' (66) comes before lowercase 'a'
  // (97), so families()[0] belongs to "B".
  auto e = ParzenEstimator::create({{"a", {0.2, 0.9}}, {"B", {2.0, 0.0}}}, space,
                                   std::vector<double>{1.0, 1.0}, 1.0);
  auto rng = ChaCha12Rng::from_seed(5);
  auto points = e.sample(rng, 3);
  ASSERT_TRUE(points.has_value());

  auto replay = ChaCha12Rng::from_seed(5);
  const auto& m = e.mixture();
  ASSERT_EQ(m.names(), (std::vector<std::string>{"B", "a"}));
  for (const auto& p : *points) {
    // The replay consumes the generator in the order sample uses: one alias draw, then one draw
    // for each parameter from the same kernel k.
    const std::size_t k = m.alias_table().sample(replay);
    const double b = *draw_from_kernel(m.families()[0], k, replay);
    const double a = *draw_from_kernel(m.families()[1], k, replay);
    EXPECT_EQ(p, (ParamMap{{"B", b}, {"a", a}}));
  }
  // Equal next outputs show that sample took no draws beyond the replayed ones, so no fallback or
  // retry consumed the generator.
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

TEST(ParzenEstimator, ZeroWeightsLeaveOnlyThePrior) {
  auto e = ParzenEstimator::create({{"x", {0.1, 0.15}}}, kUnit, std::vector<double>{0.0, 0.0}, 1.0);
  // Zero weights become ln 0 = -inf, and the prior alone holds the whole weight.
  EXPECT_EQ(e.mixture().log_weights(), (std::vector<double>{-kInf, -kInf, 0.0}));
  auto rng = ChaCha12Rng::from_seed(2);
  auto replay = ChaCha12Rng::from_seed(2);
  auto points = e.sample(rng, 50);
  ASSERT_TRUE(points.has_value());
  for (const auto& p : *points) {
    // Every alias draw lands on kernel 2, the prior, because the other kernels have weight 0.
    EXPECT_EQ(e.mixture().alias_table().sample(replay), 2u);
    EXPECT_EQ(p.at("x"), *draw_from_kernel(e.mixture().families()[0], 2, replay));
  }

  // With the prior weight 0 as well, every weight is 0, and the alias table refuses to build.
  EXPECT_EQ(program_error_text([] {
              ParzenEstimator::create({{"x", {0.1, 0.15}}}, kUnit, std::vector<double>{0.0, 0.0},
                                      0.0);
            }).rfind("weights must be non-empty and non-negative: ", 0),
            0u);
}

TEST(ParzenEstimator, CategoricalRows) {
  const DistributionMap space = {{"c", Distribution::categorical(3)}};
  // With n = 2 each row starts at 1/3 per choice, plus 1 at the observed choice, and sums to 2.
  // Normalising gives 2/3 for the observed choice and 1/6 for the others, while the prior row
  // stays uniform.
  auto e = ParzenEstimator::create({{"c", {0.0, 2.0}}}, space, std::vector<double>{1.0, 1.0}, 1.0);
  const auto& f = family<CategoricalDistributions>(e);
  ASSERT_EQ(f.n_rows, 3u);
  const double third = 1.0 / 3.0;
  const std::vector<std::vector<double>> expected = {
      {2.0 / 3.0, 1.0 / 6.0, 1.0 / 6.0}, {1.0 / 6.0, 1.0 / 6.0, 2.0 / 3.0}, {third, third, third}};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(f.row(r)[j], expected[r][j], 1e-15);
  }
  // Without observations there is a single row, the uniform prior.
  auto none = ParzenEstimator::create({}, space, {}, 1.0);
  const auto& g = family<CategoricalDistributions>(none);
  ASSERT_EQ(g.n_rows, 1u);
  EXPECT_EQ(g.probabilities, (std::vector<double>{third, third, third}));
}

TEST(ParzenEstimator, CategoricalWithoutChoicesFailsCleanly) {
  const DistributionMap space = {{"c", Distribution::categorical(0)}};
  // Indices 0 and 1 at cardinality 0 raise no range error, because that check only applies to a
  // non-zero cardinality. Both cases fail the same way when sampling.
  for (const auto& obs : {Observations{}, Observations{{"c", {0.0, 1.0}}}}) {
    // Weights must match the observation count: two when the list is present, none otherwise.
    const std::vector<double> weights(obs.empty() ? 0 : 2, 1.0);
    auto e = ParzenEstimator::create(obs, space, weights, 1.0);
    auto rng = ChaCha12Rng::from_seed(1);
    auto points = e.sample(rng, 1);
    ASSERT_FALSE(points.has_value());
    EXPECT_EQ(points.error().kind, ErrorKind::SamplerError);
    EXPECT_EQ(points.error().message,
              "Categorical distribution has non-positive total probability for param c");
    EXPECT_EQ(e.log_pdf({{"c", 0.0}}), -kInf);
  }
}

TEST(ParzenEstimator, ProgramErrors) {
  const DistributionMap cat = {{"c", Distribution::categorical(3)}};
  struct Case {
    std::function<void()> run;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[] {
         // "y" is not in kUnit, yet its empty list still fails the length check against x's single
         // value.
         ParzenEstimator::create({{"x", {0.1}}, {"y", {}}}, kUnit, std::vector<double>{1.0}, 1.0);
       },
       "Observations have inconsistent lengths"},
      {[] {
         const DistributionMap two = {{"x", Distribution::float_range(0.0, 1.0)},
                                      {"z", Distribution::float_range(0.0, 1.0)}};
         // "z" belongs to the search space but has no list while x holds one value, which counts
         // as an unequal length.
         ParzenEstimator::create({{"x", {0.1}}}, two, std::vector<double>{1.0}, 1.0);
       },
       "Observations have inconsistent lengths"},
      {[] { ParzenEstimator::create({{"x", {0.1, 0.2}}}, kUnit, std::vector<double>{1.0}, 1.0); },
       "Number of observations and length of weights must be equal (observations: 2, weights: 1)"},
      {[&] { ParzenEstimator::create({{"c", {3.0}}}, cat, std::vector<double>{1.0}, 1.0); },
       "Observed index 3 out of range (cardinality = 3)"},
      {[&] {
         // Each builder is handed the other kind of distribution, which is the unreachable path.
         DefaultNumericalDistributionBuilder().calculate_numerical_distribution({}, cat.at("c"));
       },
       "internal error: entered unreachable code: Invalid distribution type for numerical "
       "calculation"},
      {[] {
         DefaultCategoricalDistributionBuilder().calculate_categorical_distribution(
             {}, Distribution::float_range(0.0, 1.0));
       },
       "internal error: entered unreachable code: Invalid distribution type for categorical "
       "calculation"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_error_text(c.run), c.text);
}

TEST(ParzenEstimator, LogPdfOfIncompletePointsIsMinusInfinity) {
  const DistributionMap space = {{"x", Distribution::float_range(0.0, 1.0)},
                                 {"y", Distribution::float_range(-1.0, 1.0)}};
  auto e = ParzenEstimator::create({{"x", {0.4}}, {"y", {0.0}}}, space, std::vector<double>{1.0},
                                   1.0);
  EXPECT_TRUE(std::isfinite(e.log_pdf({{"x", 0.5}, {"y", 0.5}})));
  // Names outside the search space, such as a and z, are ignored.
  EXPECT_TRUE(std::isfinite(e.log_pdf({{"a", 9.0}, {"x", 0.5}, {"y", 0.5}, {"z", 9.0}})));
  EXPECT_EQ(e.log_pdf({{"x", 0.5}}), -kInf);
  EXPECT_EQ(e.log_pdf({{"y", 0.5}}), -kInf);
  EXPECT_EQ(e.log_pdf({}), -kInf);
  // 1.5 lies outside [0, 1], where every truncated kernel has density 0.
  EXPECT_EQ(e.log_pdf({{"x", 1.5}, {"y", 0.5}}), -kInf);
  // A NaN value gives density 0 in a continuous family, so the log density is -inf.
  EXPECT_EQ(e.log_pdf({{"x", kNaN}, {"y", 0.5}}), -kInf);
}

TEST(ParzenEstimator, EmptySearchSpace) {
  auto e = ParzenEstimator::create({}, {}, {}, 1.0);
  auto rng = ChaCha12Rng::from_seed(4);
  auto replay = ChaCha12Rng::from_seed(4);
  auto points = e.sample(rng, 3);
  ASSERT_TRUE(points.has_value());
  // Every point is an empty map, but each one still takes one alias draw, as the replay below
  // confirms.
  EXPECT_EQ(*points, (std::vector<ParamMap>(3)));
  for (int i = 0; i < 3; ++i) e.mixture().alias_table().sample(replay);
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
  // Each kernel's product over no parameters is 1, and the weights sum to 1, so the density is 1
  // and its log is 0.
  EXPECT_NEAR(e.log_pdf({{"anything", 1.0}}), 0.0, 1e-15);
}

TEST(ParzenEstimator, NanObservationIsLeftOut) {
  const DistributionMap space = {{"x", Distribution::float_range(0.0, 1.0)},
                                 {"c", Distribution::categorical(2)}};
  const Observations obs = {{"x", {0.2, kNaN, 0.8, 0.5}}, {"c", {0.0, 1.0, 1.0, kNaN}}};
  // Observation 1 (x is NaN, weight 5) and observation 3 (c is NaN, weight 7) are dropped. That
  // leaves exactly the observations and weights 1 and 2 of the model built without them.
  auto with_nan = ParzenEstimator::create(obs, space, std::vector<double>{1.0, 5.0, 2.0, 7.0}, 1.0);
  auto without = ParzenEstimator::create({{"x", {0.2, 0.8}}, {"c", {0.0, 1.0}}}, space,
                                         std::vector<double>{1.0, 2.0}, 1.0);
  EXPECT_EQ(with_nan.mixture().log_weights(), without.mixture().log_weights());
  for (double x : {0.0, 0.3, 0.9}) {
    for (double c : {0.0, 1.0}) {
      const ParamMap p = {{"c", c}, {"x", x}};
      EXPECT_TRUE(std::isfinite(with_nan.log_pdf(p)));
      // Exact equality shows the dropped rows leave no trace, not even in rounding.
      EXPECT_EQ(with_nan.log_pdf(p), without.log_pdf(p));
    }
  }
  // A negative value of a log-scaled parameter has a NaN logarithm: left out the same way.
  const DistributionMap log_space = {
      {"lr", Distribution::float_range(1.0, 10.0, std::nullopt, true)}};
  auto negative = ParzenEstimator::create({{"lr", {2.0, -1.0}}}, log_space,
                                          std::vector<double>{1.0, 1.0}, 1.0);
  // Only 2.0 survives, plus the prior, which makes two kernels.
  EXPECT_EQ(negative.mixture().n_kernels(), 2u);
  EXPECT_TRUE(std::isfinite(negative.log_pdf({{"lr", 3.0}})));

  // Every observation NaN: only the prior is left.
  auto all_nan = ParzenEstimator::create({{"x", {kNaN}}}, kUnit, std::vector<double>{1.0}, 1.0);
  EXPECT_EQ(all_nan.mixture().n_kernels(), 1u);
}

TEST(ParzenEstimator, KernelsOutsideTheRangeFallBackToThePrior) {
  // Observations from an earlier, wider range: their kernels hold no mass inside [0, 1].
  const std::vector<std::pair<const char*, Distribution>> spaces = {
      {"float", Distribution::float_range(0.0, 1.0)},
      {"log", Distribution::float_range(1.0, 2.0, std::nullopt, true)},
      {"stepped", Distribution::float_range(0.0, 1.0, 0.25)},
      {"int", Distribution::int_range(0, 3)},
      {"int log", Distribution::int_range(1, 4, 1, true)},
  };
  for (const auto& [label, dist] : spaces) {
    const DistributionMap space = {{"x", dist}};
    // Weight 10 on each far-away observation against prior weight 1 means the alias draw almost
    // always picks a kernel that cannot be drawn from, so nearly every value has to come from the
    // prior fallback.
    auto e = ParzenEstimator::create({{"x", {500.0, 900.0}}}, space, std::vector<double>{10.0, 10.0},
                                     1.0);
    auto rng = ChaCha12Rng::from_seed(9);
    auto points = e.sample(rng, 200);
    ASSERT_TRUE(points.has_value()) << label << ": " << points.error().to_string();
    // numerical_bounds reports the unwidened bounds, which are also the limits every sampled value
    // must respect.
    const double low = detail::numerical_bounds(dist)->low;
    const double high = detail::numerical_bounds(dist)->high;
    for (const auto& p : *points) {
      EXPECT_GE(p.at("x"), low) << label;
      EXPECT_LE(p.at("x"), high) << label;
    }
  }
}

TEST(ParzenEstimator, UnusableRangeGivesErrorsNotCrashes) {
  // Low above high, a NaN bound, an integer range 5..1, and a log range starting at 0.
  const std::vector<Distribution> bad = {
      Distribution::float_range(1.0, 0.0),
      Distribution::float_range(kNaN, 1.0),
      Distribution::int_range(5, 1),
      Distribution::float_range(0.0, 1.0, std::nullopt, true),  // ln 0
  };
  for (const auto& dist : bad) {
    const DistributionMap space = {{"x", dist}};
    for (const auto& obs : {Observations{}, Observations{{"x", {0.5}}},
                            Observations{{"x", {0.5, 0.7, 0.1}}}}) {
      // One weight per observation, using the length of the single list.
      const std::vector<double> weights(obs.empty() ? 0 : obs.begin()->second.size(), 1.0);
      auto e = ParzenEstimator::create(obs, space, weights, 1.0);
      auto rng = ChaCha12Rng::from_seed(1);
      auto points = e.sample(rng, 1);
      ASSERT_FALSE(points.has_value()) << dist.debug_string();
      EXPECT_EQ(points.error().kind, ErrorKind::SamplerError);
      // The message names the parameter and the kernel draw failure, whatever its detail.
      EXPECT_EQ(points.error().message.rfind("Cannot sample param x from its kernel: ", 0), 0u)
          << points.error().message;
      EXPECT_EQ(e.log_pdf({{"x", 0.5}}), -kInf) << dist.debug_string();
    }
  }
}

// A step of at least twice low would widen a log range down to 0 or below; the range then starts
// at low, so the kernels stay usable and the grid keeps all the mass.
TEST(ParzenEstimator, SteppedLogRangeReachingZeroStartsAtLow) {
  struct Case {
    Distribution dist;
    std::vector<double> grid;
  };
  std::vector<double> odd;
  // The grid of int_range(1, 99, 2) holds the odd numbers 1, 3, ..., 99.
  for (int v = 1; v <= 99; v += 2) odd.push_back(v);
  const std::vector<Case> cases = {
      {Distribution::int_range(1, 99, 2, true), odd},
      {Distribution::float_range(0.1, 0.85, 0.25, true), {0.1, 0.35, 0.6, 0.85}},
  };
  for (const auto& c : cases) {
    const DistributionMap space = {{"x", c.dist}};
    const auto b = *detail::numerical_bounds(c.dist);
    // Only the upper end is widened: for the integer case lo = ln 1 = 0 and hi = ln (99 + 1), and
    // for the float case lo = ln 0.1 and hi = ln 0.975.
    const double lo = std::log(b.low), hi = std::log(b.high + *b.step / 2.0);
    const std::vector<double> obs = {c.grid[1], c.grid[2], c.grid.back()};
    auto e = ParzenEstimator::create({{"x", obs}}, space, std::vector<double>(3, 1.0), 1.0);
    const auto& f = family<DiscreteTruncLogNormDistributions>(e);
    // The prior kernel is the last one: its centre is the midpoint of [lo, hi] on the ln scale and
    // its scale is the width.
    EXPECT_EQ(f.mus.back(), (hi + lo) * 0.5) << c.dist.debug_string();
    EXPECT_EQ(f.sigmas.back(), hi - lo) << c.dist.debug_string();

    double total = 0.0;
    for (double v : c.grid) total += std::exp(e.log_pdf({{"x", v}}));
    // Summing the grid's probabilities to about 1 shows that no mass is lost below low.
    EXPECT_NEAR(total, 1.0, 1e-9) << c.dist.debug_string();

    auto rng = ChaCha12Rng::from_seed(4);
    auto points = e.sample(rng, 300);
    ASSERT_TRUE(points.has_value()) << points.error().to_string();
    for (const auto& p : *points) {
      const double x = p.at("x");
      // Sampled values must match a grid point to within 1e-12.
      EXPECT_TRUE(std::ranges::any_of(c.grid, [&](double g) { return std::fabs(g - x) < 1e-12; }))
          << c.dist.debug_string() << " gave " << x;
    }
  }
}

// Finite bounds further apart than the largest float: the width counts as the largest float, so
// the kernels stay usable instead of all getting an infinite scale.
TEST(ParzenEstimator, RangeWiderThanTheLargestFloatStaysUsable) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // The width, 2e308, overflows a double and counts as the largest float, so the prior centre is 0
  // and its scale is kMax.
  const DistributionMap space = {{"x", Distribution::float_range(-1e308, 1e308)}};
  for (const auto& obs : {std::vector<double>{}, std::vector<double>{9e307},
                          std::vector<double>{-5e307, 0.0, 9e307, 1e308}}) {
    auto e = ParzenEstimator::create({{"x", obs}}, space, std::vector<double>(obs.size(), 1.0), 1.0);
    const auto& f = family<TruncNormDistributions>(e);
    EXPECT_EQ(f.mus.back(), 0.0);
    EXPECT_EQ(f.sigmas.back(), kMax);
    // The scale floor is range / min(n + 2, 100); with at most four observations that is kMax / 6.
    for (double s : f.sigmas) EXPECT_TRUE(s >= kMax / 6 && s <= kMax) << s;
    auto rng = ChaCha12Rng::from_seed(3);
    auto points = e.sample(rng, 100);
    ASSERT_TRUE(points.has_value()) << points.error().to_string();
    for (const auto& p : *points) {
      EXPECT_GE(p.at("x"), -1e308);
      EXPECT_LE(p.at("x"), 1e308);
    }
    EXPECT_TRUE(std::isfinite(e.log_pdf({{"x", 0.0}})));
  }
  // Gaps that overflow are lowered to that width as well.
  const std::vector<double> centres = {-1e308, 1e308};
  // n = 2 with both centres in range takes the bucket method. The overflowing gap of 2e308 is
  // lowered to kMax, like the range.
  EXPECT_EQ(detail::neighbour_gap_scales(centres, -1e308, 1e308),
            (std::vector<double>{kMax, kMax, kMax}));
}

// Observations at infinity give kernels whose scale is NaN; they hold no mass and must not turn
// the density of every point into NaN.
TEST(ParzenEstimator, KernelsOfInfiniteObservationsHaveNoDensity) {
  const DistributionMap spaces[] = {
      {{"x", Distribution::float_range(0.0, 10.0)}},
      {{"x", Distribution::float_range(1.0, 10.0, std::nullopt, true)}},
  };
  for (const auto& space : spaces) {
    // Two of the four kernels (weights 1, 1, 1 and prior 1) sit at infinity and hold no mass.
    auto e = ParzenEstimator::create({{"x", {kInf, kInf, 2.0}}}, space,
                                     std::vector<double>{1.0, 1.0, 1.0}, 1.0);
    // The same kernels with the two empty ones weighted 0.
    auto rest = ParzenEstimator::create({{"x", {kInf, kInf, 2.0}}}, space,
                                        std::vector<double>{0.0, 0.0, 1.0}, 1.0);
    for (double x : {1.0, 1.5, 2.0}) {
      const double got = e.log_pdf({{"x", x}});
      ASSERT_TRUE(std::isfinite(got)) << x;
      // Two of the four kernels are empty: the other two carry half of the total weight.
      EXPECT_NEAR(got, rest.log_pdf({{"x", x}}) + std::log(0.5), 1e-12) << x;
    }
  }
}

TEST(NeighbourGapScales, BucketMethodMatchesSortedMethod) {
  std::mt19937_64 gen(12345);
  for (int round = 0; round < 300; ++round) {
    // Sizes 2 to 151, so the bucket method always applies.
    const std::size_t n = 2 + gen() % 150;
    const double lo = -3.0, hi = 5.0;
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> centres(n);
    for (auto& c : centres) {
      c = u(gen);
      // Repeated values and the bounds themselves.
      if (gen() % 10 == 0) c = centres[gen() % n];
      if (gen() % 50 == 0) c = gen() % 2 ? lo : hi;
    }
    // The two methods must agree bit for bit on every round.
    EXPECT_EQ(detail::neighbour_gap_scales(centres, lo, hi),
              detail::sorted_gap_scales(centres, lo, hi))
        << "n=" << n;
  }
}

// Each centre's scale is the larger of its gaps to the neighbouring centres or bounds, clamped
// into [floor, 1]. Scales come back in the centres' input order and end with the prior's.
TEST(NeighbourGapScales, SortedMethodCases) {
  struct Case {
    std::vector<double> centres;
    std::vector<double> expected;
  };
  // Range [0, 1]; scales clamped into [1 / min(n + 2, 100), 1].
  const std::vector<Case> cases = {
      {{}, {1.0}},
      {{0.9}, {0.9, 1.0}},
      {{2.0}, {1.0, 1.0}},             // outside: larger distance to a bound, lowered to the range
      {{0.5, 0.5}, {0.25, 0.25, 1.0}},  // equal values: gap 0, raised to the floor
      {{0.0, 0.1, 3.0}, {0.2, 1.0, 1.0, 1.0}},
      {{kNaN, 0.2, 0.6}, {kNaN, 0.4, 0.4, 1.0}},  // NaN sorts last; its gap to the last is NaN
  };
  for (const auto& c : cases) {
    // These cases go through neighbour_gap_scales; the ones with fewer than two centres, or a
    // centre outside [0, 1] or NaN, take the sorted path.
    auto got = detail::neighbour_gap_scales(c.centres, 0.0, 1.0);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else {
        EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << "case size " << c.centres.size() << " i=" << i;
      }
    }
  }
}

TEST(ParzenEstimator, LogPdfFromSeveralThreads) {
  auto e = ParzenEstimator::create({{"x", {0.1, 0.4, 0.45, 0.9}}}, kUnit,
                                   std::vector<double>{1.0, 1.0, 1.0, 1.0}, 1.0);
  std::vector<double> expected;
  // Reference values are computed on a single thread before any thread starts.
  for (int i = 0; i <= 100; ++i) expected.push_back(e.log_pdf({{"x", i / 100.0}}));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread counts only into its own slot of mismatches, so the threads share nothing but
    // the estimator. Any difference from the single-thread value, however small, counts as a
    // mismatch.
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep) {
        for (int i = 0; i <= 100; ++i) {
          if (e.log_pdf({{"x", i / 100.0}}) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined before the counts are read.
  EXPECT_EQ(mismatches, (std::vector<int>(4, 0)));
}

}  // namespace
}  // namespace kavelin_core::parzen_estimator
