// Maps a numeric search space to the unit box and back, for optimizers that work in [0, 1]^d.
//
// Parameters are laid out in ascending byte order of their names. Log-scaled parameters go through
// the natural logarithm; stepped and integer parameters get half a step of margin at both ends, so
// every grid point owns an equal share of the box.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {

class SearchSpaceTransform {
 public:
  // UnsupportedSearchSpace for an empty space ("Cannot transform an empty search space") or one
  // holding a categorical ("Categorical distribution is not supported: {first such name}").
  static Result<SearchSpaceTransform> make(const DistributionMap& search_space);

  // One number per name in order: (u - lo) / (hi - lo) with u the value (its logarithm when
  // log-scaled), 0.5 when lo equals hi. Not clamped. Unexpected "Parameter configuration is
  // missing: {name}" for the first name the configuration lacks; other entries are ignored.
  Result<std::vector<double>> transform(const ParamMap& params) const;

  // Internal values back from a point of the box, clamped into each distribution; stepped values
  // (log-scaled ones included) land on their grid, the top point reachable. Unexpected
  // "Expected {names} transformed parameters, got {length}" when the length differs.
  // A range whose low lies above its high has no value to clamp into; it gives the upper end of
  // its clamp (high, or the largest float below high where high itself is excluded).
  Result<ParamMap> untransform(std::span<const double> x) const;

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Distribution>& distributions() const { return distributions_; }
  // The range of each parameter in the transformed (log and margin) scale.
  const std::vector<std::pair<double, double>>& bounds() const { return bounds_; }
  // (0, 1) for every parameter: the box handed to the optimizer.
  const std::vector<std::pair<double, double>>& unit_bounds() const { return unit_bounds_; }

 private:
  SearchSpaceTransform() = default;

  std::vector<std::string> names_;
  std::vector<Distribution> distributions_;
  std::vector<std::pair<double, double>> bounds_;
  std::vector<std::pair<double, double>> unit_bounds_;
};

}  // namespace kavelin_core
