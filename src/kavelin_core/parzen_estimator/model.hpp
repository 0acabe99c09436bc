// A kernel density estimator over a search space of named parameters: one kernel on every observation
// and one prior kernel covering the whole range of every parameter. The TPE sampler builds two per
// sampling step and scores candidates with both; the importance evaluator builds them with Scott-rule
// bandwidths and reads densities.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/parzen_estimator/probability_distributions.hpp"
#include "kavelin_core/random.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core::parzen_estimator {

// Parameter name -> observed internal values; every list has the same length n (one per observation).
using Observations = std::map<std::string, std::vector<double>, std::less<>>;

// How the numerical kernels of one parameter are placed and sized. The result has n + 1 kernels: one
// per observation, then the prior kernel.
class NumericalDistributionBuilder {
 public:
  virtual ~NumericalDistributionBuilder() = default;
  virtual Distributions calculate_numerical_distribution(std::span<const double> observations,
                                                         const Distribution& dist) const = 0;
};

// How the categorical kernels of one parameter are built: n + 1 rows, or one row when n = 0.
class CategoricalDistributionBuilder {
 public:
  virtual ~CategoricalDistributionBuilder() = default;
  virtual Distributions calculate_categorical_distribution(std::span<const double> observations,
                                                           const Distribution& dist) const = 0;
};

// Kernel scales from the gaps between neighbouring observations, clamped into
// [range / min(n + 2, 100), range]. Stepped parameters widen the range by half a step each side;
// log parameters work on ln values (a stepped one whose widened lower end would reach 0 or below
// starts at low instead).
//
// A range that is negative or NaN (low above high, NaN bounds) has no usable scale: every scale is
// NaN, so every kernel is empty, log_pdf gives -inf and sampling reports an error.
class DefaultNumericalDistributionBuilder final : public NumericalDistributionBuilder {
 public:
  // A categorical distribution is a program error.
  Distributions calculate_numerical_distribution(std::span<const double> observations,
                                                 const Distribution& dist) const override;
};

// Rows of 1 / (n + 1) with 1 added at the observed choice, each normalised; the prior row is uniform.
// A categorical without choices gives empty rows (nothing can be drawn from them and every density is
// 0) whatever was observed.
class DefaultCategoricalDistributionBuilder final : public CategoricalDistributionBuilder {
 public:
  // A numerical distribution, or an observed index at or beyond a non-zero cardinality, is a program
  // error.
  Distributions calculate_categorical_distribution(std::span<const double> observations,
                                                   const Distribution& dist) const override;
};

namespace detail {

// Bounds of a numerical distribution as floats: an Int is always stepped. Empty for a categorical.
struct NumericalBounds {
  double low;
  double high;
  std::optional<double> step;
  bool log;
};
std::optional<NumericalBounds> numerical_bounds(const Distribution& dist);

// The family for centres and scales (on the ln scale for log parameters), by step and log flag; low,
// high and step on the natural scale.
Distributions make_numerical_family(std::vector<double> centres, std::vector<double> scales,
                                    const NumericalBounds& bounds);

// The n + 1 scales of the default builder for centres mu_0 .. mu_{n-1} on [lo, hi] (already on the
// ln scale and widened for steps). Linear in n when every centre lies in [lo, hi] and n >= 2 (bucket
// method); otherwise by sorting. Finite bounds whose distance overflows count as the largest float
// apart.
std::vector<double> neighbour_gap_scales(std::span<const double> centres, double lo, double hi);

// The sorted method alone, clamped, for any centres (exposed so tests can compare both methods).
std::vector<double> sorted_gap_scales(std::span<const double> centres, double lo, double hi);

}  // namespace detail

class ParzenEstimator {
 public:
  // observations: name -> values (the same length n for every name; a name outside the search space
  // is ignored); search_space: name -> distribution; weights: one per observation; prior_weight: the
  // prior kernel's weight. Kernel weights are the weights and the prior weight, normalised.
  //
  // An observation with a NaN value for some parameter of the search space (or a negative value for a
  // log-scaled one, whose logarithm is NaN) is left out together with its weight: one such kernel
  // would make every density NaN.
  //
  // Program errors: lists of unequal length ("Observations have inconsistent lengths", also when a
  // search-space parameter has no list while others hold values), a weight count other than n
  // ("Number of observations and length of weights must be equal"), weights the mixture refuses, and
  // the builders' own.
  static ParzenEstimator create(const Observations& observations, const DistributionMap& search_space,
                                std::span<const double> weights, double prior_weight);

  // The same with Scott-rule bandwidths for numerical parameters, the weights serving as counts.
  // Observations of each parameter must be in ascending order and non-empty.
  static ParzenEstimator with_scott(const Observations& observations,
                                    const DistributionMap& search_space,
                                    std::span<const double> weights, double prior_weight);

  // n points drawn from the mixture: per point one kernel drawn by weight, then per parameter in name
  // order one value from that kernel. Stepped and integer values lie on their grid and inside the
  // bounds; continuous values inside [low, high].
  //
  // A kernel without probability mass inside the range (observations from an earlier, wider range)
  // cannot be drawn from; the parameter is then drawn from the prior kernel instead. When the prior
  // kernel cannot be drawn from either (an unusable range, a categorical without choices) the call
  // fails with SamplerError.
  template <RandomSource G>
  Result<std::vector<ParamMap>> sample(G& rng, std::size_t n) const;

  // ln of the density at point (every parameter of the search space must be present; other names are
  // ignored). -inf for density 0 and for a missing parameter. A NaN value reads as each family
  // converts it (choice 0 of a categorical, the whole mass of a grid family, density 0 of a
  // continuous one); samples never hold one. Safe to call from several threads at once.
  double log_pdf(const ParamMap& point) const;

  const MixtureOfProductDistribution& mixture() const { return mixture_; }

 private:
  explicit ParzenEstimator(MixtureOfProductDistribution mixture) : mixture_(std::move(mixture)) {}

  static ParzenEstimator build(const Observations& observations, const DistributionMap& search_space,
                               std::span<const double> weights, double prior_weight, bool scott);

  static Error draw_failure(const std::string& name, const KernelDrawError& error);

  MixtureOfProductDistribution mixture_;
};

template <RandomSource G>
Result<std::vector<ParamMap>> ParzenEstimator::sample(G& rng, std::size_t n) const {
  const auto& names = mixture_.names();
  const auto& families = mixture_.families();
  const std::size_t prior = static_cast<std::size_t>(mixture_.n_kernels()) - 1;
  std::vector<ParamMap> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = mixture_.alias_table().sample(rng);
    ParamMap point;
    for (std::size_t p = 0; p < names.size(); ++p) {
      // A failed draw takes nothing from the generator, so falling back keeps the sequence fixed.
      auto value = draw_from_kernel(families[p], k, rng);
      if (!value && k != prior) value = draw_from_kernel(families[p], prior, rng);
      if (!value) return std::unexpected(draw_failure(names[p], value.error()));
      point.emplace_hint(point.end(), names[p], *value);
    }
    out.push_back(std::move(point));
  }
  return out;
}

}  // namespace kavelin_core::parzen_estimator
