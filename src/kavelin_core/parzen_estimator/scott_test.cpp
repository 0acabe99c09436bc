/*
 * Checks the Scott builder's bandwidths, prior kernel and error texts on small hand-traced inputs.
 * family_of builds from counts and observations and pulls out the family type each test expects.
 * The last test runs ParzenEstimator::with_scott end to end and checks that probabilities on a
 * grid sum to one.
 */
#include "kavelin_core/parzen_estimator/scott.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core::parzen_estimator {
namespace {

// Same literal as the builder's floor, so tests can compare sigmas with EXPECT_EQ.
constexpr double kFloor = 0.3048780487804878;  // 0.5 / 1.64

template <class F>
F family_of(const std::vector<double>& counts, const std::vector<double>& obs,
            const Distribution& dist) {
  // The builder keeps a span into counts, which stays alive for the whole call.
  const ScottNumericalDistributionBuilder builder(counts);
  // std::get throws std::bad_variant_access if the builder returned another family, which fails
  // the test.
  return std::get<F>(builder.calculate_numerical_distribution(obs, dist));
}

TEST(ScottBuilder, EvenCountsOnAnIntegerGrid) {
  const auto f = family_of<DiscreteTruncNormDistributions>({1, 1, 1, 1}, {0, 1, 2, 3},
                                                           Distribution::int_range(0, 3));
  // Mean 1.5, squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5, divided by total - 1 = 3.
  const double sd = std::sqrt(5.0 / 3.0);
  // Quartile indices t = 0 and u = 3 span the whole grid.
  const double iqr = 3.0 / 1.34;
  const double sigma = std::fmax(std::pow(4.0, -0.2) * 1.059 * std::fmin(sd, iqr), kFloor);
  // sd is about 1.29 and iqr about 2.24, so sd sets sigma. The prior scale is 3 - 0 + 1.
  EXPECT_EQ(f.sigmas, (std::vector<double>{sigma, sigma, sigma, sigma, 4.0}));
  EXPECT_EQ(f.mus, (std::vector<double>{0, 1, 2, 3, 1.5}));
  // No half-step widening: the grid family keeps the distribution's own bounds.
  EXPECT_EQ(f.low, 0.0);
  EXPECT_EQ(f.high, 3.0);
  EXPECT_EQ(f.step, 1.0);
}

TEST(ScottBuilder, InterquartileRangeWinsOverAWideSpread) {
  // Quartile cells: P = 1..6, t = first P >= floor(1.5) = index 0, u = first P > floor(4.5) =
  // index 4, so iqr = (1.4 - 0) / 1.34, far below the standard deviation that 10 inflates.
  const std::vector<double> obs = {0, 1, 1.2, 1.3, 1.4, 10};
  const auto f = family_of<TruncNormDistributions>({1, 1, 1, 1, 1, 1}, obs,
                                                   Distribution::float_range(0, 10));
  const double sigma = std::pow(6.0, -0.2) * 1.059 * (1.4 / 1.34);
  EXPECT_DOUBLE_EQ(f.sigmas[0], sigma);
  // The prior kernel is centred at (0 + 10) / 2 with scale 10 - 0 + 1.
  EXPECT_EQ(f.sigmas.back(), 11.0);
  EXPECT_EQ(f.mus.back(), 5.0);
}

TEST(ScottBuilder, CountsWeighTheSpread) {
  // total 22, mean 1.5, ss = 2 * 10 * 2.25 + 2 * 0.25 = 45.5
  const auto f = family_of<DiscreteTruncNormDistributions>({10, 1, 1, 10}, {0, 1, 2, 3},
                                                           Distribution::int_range(0, 3));
  // Prefix 10, 11, 12, 22: q1 = 5 gives t = 0 and q3 = 16 gives u = 3, so iqr is 3 / 1.34 and the
  // smaller sd of about 1.47 wins.
  const double sd = std::sqrt(45.5 / 21.0);
  EXPECT_DOUBLE_EQ(f.sigmas[0], std::pow(22.0, -0.2) * 1.059 * std::fmin(sd, 3.0 / 1.34));
}

TEST(ScottBuilder, BandwidthHasAFloor) {
  // One count of 5 leaves sd and iqr at zero, so sigma is the floor. The prior scale is 4 - 0 + 1.
  const auto f = family_of<DiscreteTruncNormDistributions>({5}, {2}, Distribution::int_range(0, 4));
  EXPECT_EQ(f.sigmas, (std::vector<double>{kFloor, 5.0}));
}

TEST(ScottBuilder, LogParameterWorksOnLogarithms) {
  const auto f = family_of<TruncLogNormDistributions>(
      {1, 1}, {2.0, 8.0}, Distribution::float_range(1.0, 16.0, std::nullopt, true));
  // log(1) = 0, so the prior centre is half of log(16) and its scale is log(16) + 1.
  EXPECT_EQ(f.mus, (std::vector<double>{std::log(2.0), std::log(8.0), std::log(16.0) * 0.5}));
  EXPECT_EQ(f.sigmas.back(), std::log(16.0) + 1.0);
  // The family keeps the bounds on the parameter's own scale, not their logarithms.
  EXPECT_EQ(f.low, 1.0);
  EXPECT_EQ(f.high, 16.0);
}

TEST(ScottBuilder, ProgramErrors) {
  const std::vector<double> none;
  try {
    // Empty counts leave t = u = 0, which the range check rejects for zero observations.
    ScottNumericalDistributionBuilder(none).calculate_numerical_distribution(
        none, Distribution::int_range(0, 3));
    ADD_FAILURE() << "no observations accepted";
  } catch (const ProgramError& e) {
    EXPECT_EQ(std::string(e.what()), "index 0 out of range for 0 observations");
  }
  try {
    // The bounds check comes first, so the categorical case fails before any index check.
    ScottNumericalDistributionBuilder(none).calculate_numerical_distribution(
        none, Distribution::categorical(2));
    ADD_FAILURE() << "categorical accepted";
  } catch (const ProgramError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unsupported distribution type for ScottNumericalDistributionBuilder");
  }
}

TEST(ScottEstimator, GridProbabilitiesSumToOne) {
  // As the importance evaluator uses it: occupied cell indices in ascending order, counts as
  // weights, the integer grid of G cells.
  const int g = 20;
  const DistributionMap space = {{"p", Distribution::int_range(0, g - 1)}};
  const std::vector<double> counts = {3, 1, 7, 2};
  auto e = ParzenEstimator::with_scott({{"p", {0, 4, 5, 17}}}, space, counts, 1.0);
  // Four occupied cells plus the prior kernel.
  EXPECT_EQ(std::get<DiscreteTruncNormDistributions>(e.mixture().families()[0]).sigmas.size(), 5u);
  double total = 0.0;
  // Sums the probability of every one of the 20 integer cells.
  for (int i = 0; i < g; ++i) total += std::exp(e.log_pdf({{"p", double(i)}}));
  EXPECT_NEAR(total, 1.0, 1e-12);
  // Categorical parameters use the default categorical rows.
  const DistributionMap cat = {{"c", Distribution::categorical(3)}};
  auto c = ParzenEstimator::with_scott({{"c", {0, 2}}}, cat, std::vector<double>{4, 1}, 1.0);
  double cat_total = 0.0;
  for (int i = 0; i < 3; ++i) cat_total += std::exp(c.log_pdf({{"c", double(i)}}));
  EXPECT_NEAR(cat_total, 1.0, 1e-12);
}

}  // namespace
}  // namespace kavelin_core::parzen_estimator
