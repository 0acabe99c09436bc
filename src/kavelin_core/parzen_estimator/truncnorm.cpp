/*
 * Standard-normal helpers for the truncated normal: an erf approximation, the CDF built on it, a
 * rational quantile function, and the log of the mass between two standardised bounds.
 * rvs_cdf_range runs the validation for the header's rvs template before any draw. Failures come
 * back as TruncNormError alternatives, and to_string renders them as "Name(x, y)" text.
 */
#include "kavelin_core/parzen_estimator/truncnorm.hpp"

#include <cmath>
#include <limits>

#include "kavelin_core/text.hpp"

namespace kavelin_core::parzen_estimator::truncnorm {

namespace {

// Shared by the three alternatives that carry two values, giving, for example, "NanBounds(-inf,
// inf)".
std::string two_values(const char* name, double x, double y) {
  std::string out(name);
  out += '(';
  out += format_f64_debug(x);
  out += ", ";
  out += format_f64_debug(y);
  out += ')';
  return out;
}

}  // namespace

std::string to_string(const TruncNormError& error) {
  // One overload per alternative. A new alternative without an overload makes std::visit fail to
  // compile.
  struct Visitor {
    std::string operator()(const InvalidScale& e) const {
      return "InvalidScale(" + format_f64_debug(e.scale) + ")";
    }
    std::string operator()(const InvalidBounds& e) const {
      return two_values("InvalidBounds", e.a, e.b);
    }
    std::string operator()(const TinyProbabilityMass& e) const {
      return two_values("TinyProbabilityMass", e.first, e.second);
    }
    std::string operator()(const NanBounds& e) const { return two_values("NanBounds", e.a, e.b); }
  };
  return std::visit(Visitor{}, error);
}

double erf_approx(double c) {
  const double d = std::fabs(c);
  // Every branch is odd in c, which keeps normal_cdf(x) + normal_cdf(-x) at 1 up to rounding.
  if (d <= 0.5) {
    // Maclaurin series through the c^11 term.
    const double c2 = c * c;
    return (c * 1.1283791670955126) *
           (1.0 + c2 * (-0.3333333333333333 +
                        c2 * (0.1 + c2 * (-0.023809523809523808 +
                                          c2 * (0.004629629629629629 + c2 / -1320.0)))));
  }
  if (d < 6.0) {
    constexpr double p = 0.3275911;
    constexpr double a1 = 0.254829592;
    constexpr double a2 = -0.284496736;
    constexpr double a3 = 1.421413741;
    constexpr double a4 = -1.453152027;
    constexpr double a5 = 1.061405429;
    const double t = 1.0 / (1.0 + p * d);
    // q approximates 1 - erf(d) for d >= 0. The sign of c then picks erf(d) or -erf(d).
    const double q = std::exp(-d * d) * t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5))));
    return c >= 0.0 ? 1.0 - q : q - 1.0;
  }
  // Saturated; NaN lands here too and counts as negative.
  return c >= 0.0 ? 1.0 : -1.0;
}

// erf_approx returns -1 for NaN, so a NaN argument gives 0, the same as -infinity.
double normal_cdf(double x) { return (1.0 + erf_approx(x * 0.7071067811865476)) * 0.5; }

double normal_ppf(double u) {
  constexpr double a1 = -3.969683028665376e+01;
  constexpr double a2 = 2.209460984245205e+02;
  constexpr double a3 = -2.759285104469687e+02;
  constexpr double a4 = 1.383577518672690e+02;
  constexpr double a5 = -3.066479806614716e+01;
  constexpr double a6 = 2.506628277459239e+00;
  constexpr double b1 = -5.447609879822406e+01;
  constexpr double b2 = 1.615858368580409e+02;
  constexpr double b3 = -1.556989798598866e+02;
  constexpr double b4 = 6.680131188771972e+01;
  constexpr double b5 = -1.328068155288572e+01;
  constexpr double c1 = -7.784894002430293e-03;
  constexpr double c2 = -3.223964580411365e-01;
  constexpr double c3 = -2.400758277161838e+00;
  constexpr double c4 = -2.549732539343734e+00;
  constexpr double c5 = 4.374664141464968e+00;
  constexpr double c6 = 2.938163982698783e+00;
  constexpr double d1 = 7.784695709041462e-03;
  constexpr double d2 = 3.224671290700398e-01;
  constexpr double d3 = 2.445134137142996e+00;
  constexpr double d4 = 3.754408661907416e+00;
  constexpr double kLow = 0.02425;
  constexpr double kHigh = 1.0 - kLow;

  // The ends map to infinities instead of reaching log(0) in the tail branches.
  if (u <= 0.0) return -std::numeric_limits<double>::infinity();
  if (u >= 1.0) return std::numeric_limits<double>::infinity();
  // The lower tail works in q = sqrt(-2 ln u), the centre in a rational of (u - 0.5)^2, and the
  // upper tail mirrors the lower on 1 - u with the sign flipped.
  if (u < kLow) {
    const double q = std::sqrt(-2.0 * std::log(u));
    return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
  }
  if (u <= kHigh) {
    const double q = u - 0.5;
    const double r = q * q;
    return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
           (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
  }
  const double q = std::sqrt(-2.0 * std::log(1.0 - u));
  return -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
         ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

std::expected<double, TruncNormError> log_diff_cdf(double a, double b) {
  // Equal bounds pass this check and fail just below as TinyProbabilityMass, because pa >= pb.
  if (a > b) return std::unexpected(InvalidBounds{a, b});
  const double pa = normal_cdf(a);
  const double pb = normal_cdf(b);
  // Also catches bounds that both saturate, such as 9 and 10 (both 1), and a NaN upper bound,
  // whose CDF is 0.
  if (pa >= pb) return std::unexpected(TinyProbabilityMass{a, b});
  const double m = pb - pa;
  const double o = 1.0 - m;
  // Nearly all the mass: ln(1 - o) by its first two terms.
  if (o < 0.0005) return -0.5 * o * o - o;
  // The difference is trusted only while it keeps a useful share of pb's digits.
  if (m > 1e-12 * pb) return std::log(m);
  // The difference has cancelled; work from the logs of the two CDF values.
  if (pa == 0.0) return std::log(pb);
  // ln(pb - pa) = ln pb + ln(1 - pa / pb), with the ratio formed from logs.
  return std::log(pb) + std::log1p(-std::exp(std::log(pa) - std::log(pb)));
}

std::expected<CdfRange, TruncNormError> rvs_cdf_range(double a, double b, double scale) {
  // The negated test also rejects a NaN scale. The checks run as scale, NaN bounds, order, then
  // mass, and the tests depend on that order.
  if (!(scale > 0.0 && std::isfinite(scale))) return std::unexpected(InvalidScale{scale});
  if (std::isnan(a) || std::isnan(b)) return std::unexpected(NanBounds{a, b});
  // Unlike log_diff_cdf, equal bounds are rejected here as InvalidBounds.
  if (a >= b) return std::unexpected(InvalidBounds{a, b});
  const double pa = normal_cdf(a);
  const double pb = normal_cdf(b);
  // This error carries the CDF values, not the bounds.
  if (pb - pa <= 0.0) return std::unexpected(TinyProbabilityMass{pa, pb});
  return CdfRange{pa, pb};
}

}  // namespace kavelin_core::parzen_estimator::truncnorm
