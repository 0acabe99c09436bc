/*
 * Builds the kernel family for one numerical parameter, with one bandwidth shared by every
 * observation and each observation weighted by its entry in counts_. For log parameters the
 * observations and bounds move to log space first. The code forms a count-weighted mean and sum of
 * squares, finds two quartile indices from running sums of the counts, and takes the smaller of
 * the standard deviation and the interquartile spread divided by 1.34. It then appends a prior
 * kernel and hands centres, scales and the original bounds to detail::make_numerical_family.
 */
#include "kavelin_core/parzen_estimator/scott.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core::parzen_estimator {

Distributions ScottNumericalDistributionBuilder::calculate_numerical_distribution(
    std::span<const double> observations, const Distribution& dist) const {
  // Only numerical distributions have bounds; a categorical one ends here with the error text the
  // tests expect.
  auto bounds = detail::numerical_bounds(dist);
  if (!bounds) {
    throw ProgramError("Unsupported distribution type for ScottNumericalDistributionBuilder");
  }
  const std::size_t n = observations.size();
  // The extra slot is for the prior kernel's centre, filled after the quartile lookups have read
  // centres[0..n-1].
  std::vector<double> centres(n + 1);
  double lo = bounds->low, hi = bounds->high;
  if (bounds->log) {
    lo = std::log(lo);
    hi = std::log(hi);
    for (std::size_t i = 0; i < n; ++i) centres[i] = std::log(observations[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) centres[i] = observations[i];
  }

  // prefix[j] holds the running count up to cell j. With no counts, total is 1 so the later
  // divisions stay finite.
  const std::size_t h = counts_.size();
  std::vector<double> prefix(h);
  double running = 0.0;
  for (std::size_t j = 0; j < h; ++j) {
    running += counts_[j];
    prefix[j] = running;
  }
  const double total = h == 0 ? 1.0 : prefix[h - 1];

  const std::size_t m = std::min(h, n);
  double weighted = 0.0;
  for (std::size_t i = 0; i < m; ++i) weighted += centres[i] * counts_[i];
  const double mean = weighted / total;
  double ss = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = centres[i] - mean;
    ss += d * d * counts_[i];
  }

  std::size_t t = 0, u = 0;
  if (h > 0) {
    // Example: counts {1, 1, 1, 1} give prefix 1..4 and total 4, so q1 = 1 makes t = 0 and q3 = 3
    // makes upper = 3.
    const double q1 = std::floor(0.25 * total);
    const double q3 = std::floor(3.0 * total * 0.25);
    t = static_cast<std::size_t>(
        std::partition_point(prefix.begin(), prefix.end(), [&](double p) { return p < q1; }) -
        prefix.begin());
    const std::size_t upper = static_cast<std::size_t>(
        std::partition_point(prefix.begin(), prefix.end(), [&](double p) { return p <= q3; }) -
        prefix.begin());
    // With observations present, u is capped at the last observation; t is not capped and is
    // caught by the range check.
    u = n == 0 ? upper : std::min(upper, n - 1);
  }
  if (t >= n || u >= n) {
    throw ProgramError("index " + std::to_string(std::max(t, u)) + " out of range for " +
                       std::to_string(n) + " observations");
  }

  // The divisor never falls below 1, so a single count of 1 does not divide by zero.
  const double sd = std::sqrt(ss / std::fmax(total - 1.0, 1.0));
  const double iqr = (centres[u] - centres[t]) / 1.34;
  const double s = std::fmin(sd, iqr);
  // The floor is 0.5 / 1.64; one observation gives sd = iqr = 0, so sigma is exactly the floor.
  const double sigma = std::fmax(std::pow(total, -0.2) * 1.059 * s, 0.3048780487804878);

  // For int_range(0, 3) the prior kernel has centre 1.5 and scale 4.
  centres[n] = (lo + hi) * 0.5;
  std::vector<double> scales(n, sigma);
  scales.push_back(hi - lo + 1.0);
  return detail::make_numerical_family(std::move(centres), std::move(scales), *bounds);
}

}  // namespace kavelin_core::parzen_estimator
