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
      b = d->log ? std::pair{std::log(low - w), std::log(high + w)} : std::pair{low - w, high + w};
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
      } else {
        const double step = static_cast<double>(d->step);
        v = clamp_keep_nan(std::rint((m - low) / step) * step + low, low, high);
      }
    } else {
      const FloatDistribution& f = *dist.as_float();
      if (f.log) {
        const double e = std::exp(m);
        v = dist.is_single() ? e : clamp_keep_nan(e, f.low, below(f.high));
      } else if (f.step) {
        const double step = *f.step;
        v = clamp_keep_nan(std::rint((m - f.low) / step) * step + f.low, f.low, f.high);
      } else {
        v = f.low == f.high ? m : clamp_keep_nan(m, f.low, below(f.high));
      }
    }
    out.emplace(names_[i], v);
  }
  return out;
}

}  // namespace kavelin_core
