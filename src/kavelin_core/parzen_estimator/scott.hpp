// Scott's rule of thumb for the bandwidth of numerical kernels, with the weights as observation
// counts. Used by the importance evaluator, which hands in grid-cell indices in ascending order.
#pragma once

#include <span>

#include "kavelin_core/parzen_estimator/model.hpp"

namespace kavelin_core::parzen_estimator {

// One bandwidth for every observation: 1.059 * total^(-1/5) * min(sd, iqr / 1.34), at least 0.5 / 1.64;
// the prior kernel sits at the middle of the range with scale range + 1. The counts are borrowed and
// must outlive the builder.
class ScottNumericalDistributionBuilder final : public NumericalDistributionBuilder {
 public:
  explicit ScottNumericalDistributionBuilder(std::span<const double> counts) : counts_(counts) {}

  // Observations in ascending order, at least one. None, or a categorical distribution, is a program
  // error.
  Distributions calculate_numerical_distribution(std::span<const double> observations,
                                                 const Distribution& dist) const override;

 private:
  std::span<const double> counts_;
};

}  // namespace kavelin_core::parzen_estimator
