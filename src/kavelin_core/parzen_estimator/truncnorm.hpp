// The normal distribution cut to an interval: the log of the mass a standard normal puts on an
// interval, and one variate drawn by inverting the CDF. Bounds are standardised: a bound x on the
// parameter's scale is passed as (x - mu) / sigma.
//
// Every formula and constant is fixed, so seeded draws and densities repeat bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "kavelin_core/random.hpp"

namespace kavelin_core::parzen_estimator::truncnorm {

struct InvalidScale {
  double scale;
};
struct InvalidBounds {
  double a;
  double b;
};
// log_diff_cdf carries the bounds a, b; rvs carries the CDF values Phi(a), Phi(b).
struct TinyProbabilityMass {
  double first;
  double second;
};
struct NanBounds {
  double a;
  double b;
};

using TruncNormError = std::variant<InvalidScale, InvalidBounds, TinyProbabilityMass, NanBounds>;

// "InvalidBounds(1.0, 0.5)": the alternative's name and its values in the float debug text.
std::string to_string(const TruncNormError& error);

// erf by a short series near 0, the 7.1.26 rational approximation up to |c| < 6, and +-1 beyond
// (a NaN argument gives -1).
double erf_approx(double c);

// Standard normal CDF: (1 + erf(x / sqrt 2)) * 0.5. A NaN argument gives 0.
double normal_cdf(double x);

// Standard normal quantile by Acklam's rational approximation without refinement. u <= 0 gives -inf,
// u >= 1 gives +inf.
double normal_ppf(double u);

// ln(Phi(b) - Phi(a)).
std::expected<double, TruncNormError> log_diff_cdf(double a, double b);

// The checks of rvs, in order, and the CDF range [Phi(a), Phi(b)) to draw from. Takes no draw.
struct CdfRange {
  double low;
  double high;
};
std::expected<CdfRange, TruncNormError> rvs_cdf_range(double a, double b, double scale);

// One variate loc + scale * x, x a standard normal cut to [a, b]. Takes exactly one uniform draw in
// [Phi(a), Phi(b)) when it succeeds and none when it fails. The result may lie outside
// [loc + a * scale, loc + b * scale] by the rounding of the approximations; callers that need the
// closed range clamp.
template <RandomSource G>
std::expected<double, TruncNormError> rvs(G& rng, double a, double b, double loc, double scale) {
  auto range = rvs_cdf_range(a, b, scale);
  if (!range) return std::unexpected(range.error());
  const double u = uniform_f64(rng, range->low, range->high);
  return loc + scale * normal_ppf(u);
}

}  // namespace kavelin_core::parzen_estimator::truncnorm
