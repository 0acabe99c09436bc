#include "kavelin_core/transform.hpp"

#include <cmath>
#include <limits>

namespace kavelin_core {

namespace {

// Raises a value below a to a, then lowers one above b to b; NaN stays NaN. Unlike std::clamp it is
// defined for a > b (the result is then b).
double clamp_keep_nan(double v, double a, double b) {
  if (v < a) v = a;
  if (v > b) v = b;
  return v;
}

double below(double high) { return std::nextafter(high, -std::numeric_limits<double>::infinity()); }

// The lower bound of a log-scaled integer in the log scale: half a step below low, taken before the
// logarithm. A step of twice low or more would put that at or below 0 (an infinite or NaN bound);
// the margin is then half the distance from low to the next grid point in the log scale.
double log_int_lower_bound(double low, double step) {
  const double widened = low - step / 2.0;
  if (widened > 0.0) return std::log(widened);
  return std::log(low) - 0.5 * std::log1p(step / low);
}

// Stepped linear float: the grid point rint((m - low) / step) kept inside the grid, by the grid rule
// every sampler shares; without a countable grid, the plain rounding clamped into [low, high].
double untransform_stepped_float(const FloatDistribution& f, double m) {
  const double step = *f.step;
  const double q = std::rint((m - f.low) / step);
  const auto last = float_grid_last_index(f.low, f.high, step);
  if (!last || std::isnan(q)) return clamp_keep_nan(q * step + f.low, f.low, f.high);
  std::uint64_t k = 0;
  if (q >= static_cast<double>(*last)) {
    k = *last;
  } else if (q > 0.0) {
    k = static_cast<std::uint64_t>(q);
  }
  return float_grid_point(f.low, f.high, step, k, *last);
}

// Stepped log-scaled float: exp m moved to the nearest grid point, as the random sampler's stepped
// log draw does, so the top point is reached and nothing lands between points; without a countable
// grid, exp m clamped into [low, high].
double untransform_stepped_log_float(const FloatDistribution& f, double m) {
  const double e = std::exp(m);
  const auto last = float_grid_last_index(f.low, f.high, *f.step);
  if (!last || std::isnan(e)) return clamp_keep_nan(e, f.low, f.high);
  return float_grid_nearest(f.low, f.high, *f.step, *last, e);
}

}  // namespace

Result<SearchSpaceTransform> SearchSpaceTransform::make(const DistributionMap& search_space) {
  if (search_space.empty()) {
    return fail(ErrorKind::UnsupportedSearchSpace, "Cannot transform an empty search space");
  }
  SearchSpaceTransform t;
  // The map is ordered by the bytes of the names already.
  for (const auto& [name, dist] : search_space) {
    std::pair<double, double> b;
    if (const FloatDistribution* f = dist.as_float()) {
      const double lo = f->log ? std::log(f->low) : f->low;
      const double hi = f->log ? std::log(f->high) : f->high;
      const double w = f->step ? *f->step / 2.0 : 0.0;
      b = {lo - w, hi + w};
    } else if (const IntDistribution* d = dist.as_int()) {
      const double low = static_cast<double>(d->low);
      const double high = static_cast<double>(d->high);
      const double w = static_cast<double>(d->step) / 2.0;
      b = d->log ? std::pair{log_int_lower_bound(low, static_cast<double>(d->step)),
                             std::log(high + w)}
                 : std::pair{low - w, high + w};
    } else {
      return fail(ErrorKind::UnsupportedSearchSpace,
                  "Categorical distribution is not supported: " + name);
    }
    t.names_.push_back(name);
    t.distributions_.push_back(dist);
    t.bounds_.push_back(b);
    t.unit_bounds_.emplace_back(0.0, 1.0);
  }
  return t;
}

Result<std::vector<double>> SearchSpaceTransform::transform(const ParamMap& params) const {
  std::vector<double> out;
  out.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    auto it = params.find(names_[i]);
    if (it == params.end()) {
      return fail(ErrorKind::Unexpected, "Parameter configuration is missing: " + names_[i]);
    }
    const Distribution& dist = distributions_[i];
    const FloatDistribution* f = dist.as_float();
    const bool log = f ? f->log : dist.as_int()->log;
    const double u = log ? std::log(it->second) : it->second;
    const auto [lo, hi] = bounds_[i];
    out.push_back(lo == hi ? 0.5 : (u - lo) / (hi - lo));
  }
  return out;
}

Result<ParamMap> SearchSpaceTransform::untransform(std::span<const double> x) const {
  if (x.size() != names_.size()) {
    return fail(ErrorKind::Unexpected, "Expected " + std::to_string(names_.size()) +
                                           " transformed parameters, got " +
                                           std::to_string(x.size()));
  }
  ParamMap out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const auto [lo, hi] = bounds_[i];
    const double m = (hi - lo) * x[i] + lo;
    const Distribution& dist = distributions_[i];
    double v;
    if (const IntDistribution* d = dist.as_int()) {
      const double low = static_cast<double>(d->low);
      const double high = static_cast<double>(d->high);
      if (d->log) {
        v = clamp_keep_nan(std::rint(std::exp(m)), low, high);
        // A step above 1 keeps the value on its grid.
        if (d->step > 1 && !std::isnan(v)) v = static_cast<double>(int_grid_value(*d, v));
      } else {
        const double step = static_cast<double>(d->step);
        const double k = std::rint((m - low) / step);
        if (d->low <= d->high && d->step > 0 && !std::isnan(k)) {
          v = static_cast<double>(int_grid_point(*d, k));
        } else {
          v = clamp_keep_nan(k * step + low, low, high);
        }
      }
    } else {
      const FloatDistribution& f = *dist.as_float();
      if (f.log && f.step) {
        v = untransform_stepped_log_float(f, m);
      } else if (f.log) {
        // exp(ln low) may miss low by an ulp: a single value is low itself.
        const double e = std::exp(m);
        v = clamp_keep_nan(e, f.low, f.low == f.high ? f.high : below(f.high));
      } else if (f.step) {
        v = untransform_stepped_float(f, m);
      } else {
        v = f.low == f.high ? m : clamp_keep_nan(m, f.low, below(f.high));
      }
    }
    out.emplace(names_[i], v);
  }
  return out;
}

}  // namespace kavelin_core
