/*
 * Builds Parzen estimators, mixtures with one product kernel per kept observation plus a prior
 * kernel, and evaluates their log density. build checks the observation lists against each other
 * and against the weights, drops observations that would give NaN centres, and asks a numerical
 * builder (the default one or Scott's) or the categorical builder for each parameter's kernel
 * family. It then normalises the kernel weights together with the prior weight. The default
 * numerical builder works in log space for log parameters, centres the prior at the midpoint, and
 * sets scales from neighbour gaps, through fixed-width buckets when all centres lie inside finite
 * bounds and a sorted pass otherwise. log_pdf merges the per-family log densities by log-sum-exp.
 */
#include "kavelin_core/parzen_estimator/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include "kavelin_core/parzen_estimator/scott.hpp"

namespace kavelin_core::parzen_estimator {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNegInf = -kInf;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A key whose signed order is the IEEE 754 total order (negative NaN first, -0 before +0, positive
// NaN last).
std::int64_t total_order_key(double x) {
  // For negative values the arithmetic shift gives all ones and the unsigned shift clears the top
  // bit, so the lower 63 bits flip: -2.0 then keys below -1.0, while non-negative values keep
  // their bits.
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// hi - lo, except that finite bounds further apart than the largest float count as that far apart:
// an infinite width would make every scale infinite and no kernel could be drawn from.
double usable_width(double lo, double hi) {
  const double range = hi - lo;
  if (range == kInf && std::isfinite(lo) && std::isfinite(hi)) {
    return std::numeric_limits<double>::max();
  }
  return range;
}

// Raises to k_min, lowers to range; NaN stays NaN.
void clamp_scales(std::vector<double>& scales, double k_min, double range) {
  for (double& s : scales) {
    if (s < k_min) {
      s = k_min;
    } else if (s > range) {
      s = range;
    }
  }
}

// Approximates nearest-gap scales with min(n,98)+2 equal buckets. width equals the k_min of
// sorted_gap_scales, so every scale starts at that floor, and only a bucket's extreme centres can
// grow to the gap reaching the next used bucket.
std::vector<double> bucket_gap_scales(std::span<const double> centres, double lo, double range) {
  const std::size_t n = centres.size();
  const std::size_t n_buckets = std::min<std::size_t>(n, 98) + 2;
  const double width = range / static_cast<double>(n_buckets);

  struct Bucket {
    bool used = false;
    double min_value = 0.0;
    double max_value = 0.0;
    std::size_t min_index = 0;
    std::size_t max_index = 0;
  };
  std::vector<Bucket> buckets(n_buckets);
  for (std::size_t i = 0; i < n; ++i) {
    const double mu = centres[i];
    // Negative q goes to bucket 0, and q at or past the last bucket's start goes to the last
    // bucket.
    const double q = (mu - lo) / width;
    std::size_t b = 0;
    if (q >= static_cast<double>(n_buckets - 1)) {
      b = n_buckets - 1;
    } else if (q >= 0.0) {
      b = static_cast<std::size_t>(q);
    }
    Bucket& bucket = buckets[b];
    if (!bucket.used) {
      bucket = Bucket{true, mu, mu, i, i};
      continue;
    }
    // On ties min_index keeps the first index and max_index moves to the last, so duplicate edge
    // centres widen different kernels.
    if (mu < bucket.min_value) {
      bucket.min_value = mu;
      bucket.min_index = i;
    }
    if (mu >= bucket.max_value) {
      bucket.max_value = mu;
      bucket.max_index = i;
    }
  }

  std::vector<double> scales(n, width);
  const Bucket* previous = nullptr;
  // The forward pass raises each bucket's lowest centre to its gap from the previous bucket, and
  // the backward pass raises the highest centre to its gap to the next bucket. Centres {0, 1, 10}
  // on [0, 10] give 5 buckets of width 2, with buckets 0 and 4 used, and scales {2, 9, 9} plus the
  // prior's 10.
  for (const Bucket& bucket : buckets) {
    if (!bucket.used) continue;
    if (previous != nullptr) {
      const double gap = bucket.min_value - previous->max_value;
      if (gap > scales[bucket.min_index]) scales[bucket.min_index] = gap;
    }
    previous = &bucket;
  }
  const Bucket* next = nullptr;
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    if (!it->used) continue;
    if (next != nullptr) {
      const double gap = next->min_value - it->max_value;
      if (gap > scales[it->max_index]) scales[it->max_index] = gap;
    }
    next = &*it;
  }
  scales.push_back(range);
  return scales;
}

}  // namespace

namespace detail {

// Only float and int distributions yield bounds, with integer fields converted to double; anything
// else gives nullopt.
std::optional<NumericalBounds> numerical_bounds(const Distribution& dist) {
  if (const auto* f = dist.as_float()) return NumericalBounds{f->low, f->high, f->step, f->log};
  if (const auto* i = dist.as_int()) {
    return NumericalBounds{static_cast<double>(i->low), static_cast<double>(i->high),
                           static_cast<double>(i->step), i->log};
  }
  return std::nullopt;
}

Distributions make_numerical_family(std::vector<double> centres, std::vector<double> scales,
                                    const NumericalBounds& b) {
  if (b.step && b.log) {
    return DiscreteTruncLogNormDistributions::create(std::move(centres), std::move(scales), b.low,
                                                     b.high, *b.step);
  }
  if (b.step) {
    return DiscreteTruncNormDistributions::create(std::move(centres), std::move(scales), b.low,
                                                  b.high, *b.step);
  }
  if (b.log) {
    return TruncLogNormDistributions::create(std::move(centres), std::move(scales), b.low, b.high);
  }
  return TruncNormDistributions::create(std::move(centres), std::move(scales), b.low, b.high);
}

std::vector<double> sorted_gap_scales(std::span<const double> centres, double lo, double hi) {
  const std::size_t n = centres.size();
  const double range = usable_width(lo, hi);
  // A NaN or negative range gives every kernel, prior included, a NaN scale; with no centres only
  // the prior's range is returned.
  if (!(range >= 0.0)) return std::vector<double>(n + 1, kNaN);
  if (n == 0) return {range};

  std::vector<double> scales(n);
  // A lone centre takes its distance to the farther bound, and fmax ignores a NaN side.
  if (n == 1) {
    scales[0] = std::fmax(hi - centres[0], centres[0] - lo);
  } else {
    // Indices are sorted stably by total order, and each centre takes the larger gap to its sorted
    // neighbours; the two ends have one neighbour each. Centres {3, 1, 2} on [0, 10] give gaps of
    // 1, raised to k_min = 10 / 5 = 2, so {2, 2, 2, 10}.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return total_order_key(centres[a]) < total_order_key(centres[b]);
    });
    for (std::size_t r = 0; r < n; ++r) {
      const double mu = centres[order[r]];
      if (r == 0) {
        scales[order[r]] = centres[order[1]] - mu;
      } else if (r == n - 1) {
        scales[order[r]] = mu - centres[order[r - 1]];
      } else {
        scales[order[r]] = std::fmax(mu - centres[order[r - 1]], centres[order[r + 1]] - mu);
      }
    }
  }
  scales.push_back(range);
  // k_min is the range over n + 2, with the divisor capped at 100. Infinite gaps, such as next to
  // a -inf centre, are lowered to range, while NaN ones stay NaN.
  const double k_min = range / static_cast<double>(std::min<std::size_t>(n + 2, 100));
  clamp_scales(scales, k_min, range);
  return scales;
}

std::vector<double> neighbour_gap_scales(std::span<const double> centres, double lo, double hi) {
  const double range = hi - lo;
  // Low above high or NaN bounds: no scale fits, so every kernel is left without mass.
  if (!(range >= 0.0)) return std::vector<double>(centres.size() + 1, kNaN);
  // Centres outside the bounds, including -inf from log(0), send the work to the sorted method.
  const bool all_inside = std::all_of(centres.begin(), centres.end(),
                                      [&](double mu) { return mu >= lo && mu <= hi; });
  // A width that overflows has no buckets; the sorted method measures it with the largest float.
  if (centres.size() >= 2 && all_inside && range != kInf) {
    return bucket_gap_scales(centres, lo, range);
  }
  return sorted_gap_scales(centres, lo, hi);
}

}  // namespace detail

Distributions DefaultNumericalDistributionBuilder::calculate_numerical_distribution(
    std::span<const double> observations, const Distribution& dist) const {
  auto bounds = detail::numerical_bounds(dist);
  if (!bounds) {
    throw ProgramError(
        "internal error: entered unreachable code: Invalid distribution type for numerical "
        "calculation");
  }
  double low = bounds->low, high = bounds->high;
  // Discrete bounds widen by half a step on each side, so an int parameter 1..5 with step 1 covers
  // 0.5..5.5.
  if (bounds->step) {
    low -= *bounds->step / 2.0;
    high += *bounds->step / 2.0;
    // A step of at least twice low puts the lowest grid point's lower half cell at or below 0,
    // whose logarithm would leave no usable scale at all; the range then starts at low itself.
    if (bounds->log && low <= 0.0) low = bounds->low;
  }
  const std::size_t n = observations.size();
  std::vector<double> centres(n + 1);
  double lo = low, hi = high;
  // An observation of 0 gives a -inf centre, because build drops only negative and NaN values.
  if (bounds->log) {
    lo = std::log(low);
    hi = std::log(high);
    for (std::size_t i = 0; i < n; ++i) centres[i] = std::log(observations[i]);
  } else {
    std::copy(observations.begin(), observations.end(), centres.begin());
  }
  // The extra centre is the prior kernel at the midpoint of the transformed range, so log bounds
  // 1..100 put it at log 10; it takes no part in the gap computation.
  centres[n] = (hi + lo) * 0.5;
  auto scales = detail::neighbour_gap_scales(std::span<const double>(centres).first(n), lo, hi);
  // The family receives the original bounds, not the widened or logged ones.
  return detail::make_numerical_family(std::move(centres), std::move(scales), *bounds);
}

Distributions DefaultCategoricalDistributionBuilder::calculate_categorical_distribution(
    std::span<const double> observations, const Distribution& dist) const {
  const auto* cat = dist.as_categorical();
  if (cat == nullptr) {
    throw ProgramError(
        "internal error: entered unreachable code: Invalid distribution type for categorical "
        "calculation");
  }
  const std::size_t n = observations.size();
  CategoricalDistributions out;
  // There is one row per observation plus a prior row, or only the prior row when there are no
  // observations.
  out.n_rows = n == 0 ? 1 : n + 1;
  // Without choices there is nothing to count and nothing to draw; every row stays empty.
  if (cat->cardinality == 0) return out;

  const auto c = static_cast<std::size_t>(cat->cardinality);
  out.n_choices = c;
  if (n == 0) {
    out.probabilities.assign(c, 1.0 / static_cast<double>(c));
    return out;
  }
  // Each row starts at 1/(n+1) per choice, observation i adds 1 at its choice, and every row is
  // then divided by its sum. With n = 2, 3 choices and observations 0 and 2, row 0 goes from {4/3,
  // 1/3, 1/3} to {2/3, 1/6, 1/6}, and the prior row becomes uniform 1/3.
  out.probabilities.assign(out.n_rows * c, 1.0 / static_cast<double>(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t j = detail::saturating_index(observations[i]);
    if (j >= cat->cardinality) {
      throw ProgramError("Observed index " + std::to_string(j) + " out of range (cardinality = " +
                         std::to_string(cat->cardinality) + ")");
    }
    out.probabilities[i * c + j] += 1.0;
  }
  for (std::size_t r = 0; r < out.n_rows; ++r) {
    double* row = out.probabilities.data() + r * c;
    double sum = 0.0;
    for (std::size_t j = 0; j < c; ++j) sum += row[j];
    const double divisor = sum == 0.0 ? 1.0 : sum;
    for (std::size_t j = 0; j < c; ++j) row[j] /= divisor;
  }
  return out;
}

ParzenEstimator ParzenEstimator::create(const Observations& observations,
                                        const DistributionMap& search_space,
                                        std::span<const double> weights, double prior_weight) {
  return build(observations, search_space, weights, prior_weight, false);
}

ParzenEstimator ParzenEstimator::with_scott(const Observations& observations,
                                            const DistributionMap& search_space,
                                            std::span<const double> weights,
                                            double prior_weight) {
  return build(observations, search_space, weights, prior_weight, true);
}

ParzenEstimator ParzenEstimator::build(const Observations& observations,
                                       const DistributionMap& search_space,
                                       std::span<const double> weights, double prior_weight,
                                       bool scott) {
  // Every observation list must have one length n that matches the number of weights; empty
  // observations give n = 0.
  std::size_t n = 0;
  for (auto it = observations.begin(); it != observations.end(); ++it) {
    if (it == observations.begin()) {
      n = it->second.size();
    } else if (it->second.size() != n) {
      throw ProgramError("Observations have inconsistent lengths");
    }
  }
  if (n != weights.size()) {
    throw ProgramError(
        "Number of observations and length of weights must be equal (observations: " +
        std::to_string(n) + ", weights: " + std::to_string(weights.size()) + ")");
  }

  // The observation list of each search-space parameter, in name order.
  std::vector<std::span<const double>> lists;
  lists.reserve(search_space.size());
  for (const auto& [name, dist] : search_space) {
    auto it = observations.find(name);
    if (it == observations.end()) {
      // A parameter without observations is accepted only when n is 0, and it then gets an empty
      // list.
      if (n > 0) throw ProgramError("Observations have inconsistent lengths");
      lists.emplace_back();
    } else {
      lists.emplace_back(it->second);
    }
  }

  // Leave out observations whose kernel centre would be NaN in some parameter.
  std::vector<bool> keep(n, true);
  std::size_t kept = n;
  {
    std::size_t p = 0;
    for (const auto& [name, dist] : search_space) {
      auto bounds = detail::numerical_bounds(dist);
      const bool log = bounds && bounds->log;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = lists[p][i];
        // An observation is dropped if any parameter is NaN or a log parameter is negative, whose
        // log would be NaN; a value of 0 is kept.
        if (keep[i] && (std::isnan(x) || (log && x < 0.0))) {
          keep[i] = false;
          --kept;
        }
      }
      ++p;
    }
  }
  std::vector<std::vector<double>> filtered;
  std::vector<double> kept_weights;
  if (kept != n) {
    filtered.resize(lists.size());
    for (std::size_t p = 0; p < lists.size(); ++p) {
      filtered[p].reserve(kept);
      for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) filtered[p].push_back(lists[p][i]);
      }
      // lists[p] now views filtered[p], and weights views kept_weights, so neither vector may be
      // resized while the builders below use them.
      lists[p] = filtered[p];
    }
    kept_weights.reserve(kept);
    for (std::size_t i = 0; i < n; ++i) {
      if (keep[i]) kept_weights.push_back(weights[i]);
    }
    weights = kept_weights;
    n = kept;
  }

  const DefaultNumericalDistributionBuilder default_numerical;
  // The Scott builder gets the weights after filtering, so it is built only after the block above.
  const ScottNumericalDistributionBuilder scott_numerical(weights);
  const NumericalDistributionBuilder& numerical =
      scott ? static_cast<const NumericalDistributionBuilder&>(scott_numerical)
            : static_cast<const NumericalDistributionBuilder&>(default_numerical);
  const DefaultCategoricalDistributionBuilder categorical;

  std::map<std::string, Distributions> families;
  {
    std::size_t p = 0;
    for (const auto& [name, dist] : search_space) {
      if (dist.kind() == DistributionKind::Categorical) {
        families.emplace(name, categorical.calculate_categorical_distribution(lists[p], dist));
      } else {
        families.emplace(name, numerical.calculate_numerical_distribution(lists[p], dist));
      }
      ++p;
    }
  }

  double sum = 0.0;
  for (double w : weights) sum += w;
  const double t = sum + prior_weight;
  // Weights {1, 1, 2} with prior 1 give kernel weights {0.2, 0.2, 0.4, 0.2}; a zero total divides
  // by n + 1 instead.
  const double divisor = t == 0.0 ? static_cast<double>(n + 1) : t;
  std::vector<double> kernel_weights;
  kernel_weights.reserve(n + 1);
  for (double w : weights) kernel_weights.push_back(w / divisor);
  kernel_weights.push_back(prior_weight / divisor);

  return ParzenEstimator(
      MixtureOfProductDistribution::create(std::move(kernel_weights), std::move(families)));
}

// Truncated-normal draw errors keep their own text, and any other error is reported as a
// categorical row without positive probability.
Error ParzenEstimator::draw_failure(const std::string& name, const KernelDrawError& error) {
  if (const auto* e = std::get_if<truncnorm::TruncNormError>(&error)) {
    return Error(ErrorKind::SamplerError,
                 "Cannot sample param " + name + " from its kernel: " + truncnorm::to_string(*e));
  }
  return Error(ErrorKind::SamplerError,
               "Categorical distribution has non-positive total probability for param " + name);
}

double ParzenEstimator::log_pdf(const ParamMap& point) const {
  const std::size_t k_count = static_cast<std::size_t>(mixture_.n_kernels());
  // No kernels, or an empty point for a mixture that has parameters, gives zero density.
  if (k_count == 0) return kNegInf;
  const auto& names = mixture_.names();
  const auto& families = mixture_.families();
  if (!names.empty() && point.empty()) return kNegInf;

  // One accumulator per kernel, reused across calls on this thread.
  thread_local std::vector<double> scratch;
  scratch.assign(k_count, 0.0);
  std::span<double> acc(scratch);

  // Both sides are in ascending byte order of the names: walk them together.
  auto it = point.begin();
  // Point entries whose names the mixture lacks are skipped. A parameter absent from the point, or
  // a family that rejects its value, ends with -inf.
  for (std::size_t p = 0; p < names.size(); ++p) {
    while (it != point.end() && it->first < names[p]) ++it;
    if (it == point.end() || it->first != names[p]) return kNegInf;
    if (!accumulate_log_pdf(families[p], it->second, acc)) return kNegInf;
  }

  const auto& log_weights = mixture_.log_weights();
  double m = kNegInf;
  for (std::size_t k = 0; k < k_count; ++k) {
    // A zero-weight kernel is forced to -inf so it adds nothing, even where its density term is
    // +inf and adding the weight would give NaN.
    acc[k] = log_weights[k] == kNegInf ? kNegInf : acc[k] + log_weights[k];
    if (acc[k] > m) m = acc[k];  // NaN entries never win
  }
  // Log-sum-exp around the largest term m: terms {-1, -3} give -1 + log(1 + e^-2), about -0.873,
  // before the mixture's log_weight_sum is subtracted.
  if (m == kNegInf) return kNegInf;
  double sum = 0.0;
  for (std::size_t k = 0; k < k_count; ++k) sum += std::exp(acc[k] - m);
  return m + std::log(sum) - mixture_.log_weight_sum();
}

}  // namespace kavelin_core::parzen_estimator
