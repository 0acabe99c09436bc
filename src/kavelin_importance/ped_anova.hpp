// PED-ANOVA parameter importance.
//
// For each parameter, the distribution of its values among the best trials (the target set) is
// compared with its distribution over a wider set of good trials (the region set), or with the
// uniform distribution over its range, as a Pearson divergence on a grid of cells. Both are kernel
// density estimates over grid-cell indices (Scott bandwidths), so every kind of parameter is
// compared on a finite set of points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/parzen_estimator/model.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_importance/common.hpp"

namespace kavelin_importance {

// The settings of one evaluator. Immutable once made; one record may serve any number of
// evaluations at once. Every evaluation relies on 0 < target_quantile < region_quantile <= 1.
class PedAnovaImportanceEvaluator final : public ImportanceEvaluator {
 public:
  // Fraction of the usable trials that forms the target set.
  double target_quantile = 0.1;
  // Fraction that forms the region set.
  double region_quantile = 1.0;
  // Upper bound on the cells of a numerical parameter's grid.
  std::size_t max_grid_size = 50;
  // Prior weight of every grid estimator.
  double prior_weight = 1.0;
  // A distribution group is evaluated only with at least this many region trials.
  std::size_t min_trials_per_distribution = 2;
  // true: compare with the region estimate; false: with the uniform distribution over the grid.
  bool evaluate_on_local = true;

  // The defaults: 0.1, 1.0, true.
  PedAnovaImportanceEvaluator() = default;

  // A record with those settings and the fixed ones (50 cells, prior weight 1, 2 trials per
  // distribution). ImportanceEvaluatorError "condition 0.0 < `target_quantile` < `region_quantile`
  // <= 1.0 must be satisfied" unless they hold (NaN fails them).
  static kavelin_core::Result<PedAnovaImportanceEvaluator> create(double target_quantile,
                                                                  double region_quantile,
                                                                  bool evaluate_on_local);

  // The importance map. Errors: get_filtered_trials' ones; ImportanceEvaluatorError "Study must
  // contain at least one completed trial for each specified parameter. Missing parameters: [...]."
  // for requested names that no usable trial carries. Fewer than two usable trials give 0.0 for
  // every requested name.
  kavelin_core::Result<ImportanceMap> evaluate_with(
      const kavelin_core::Study& study, const std::optional<std::vector<std::string>>& params,
      const TargetFn& target) const override;

  // The best `quantile` (0 < quantile <= 1) of completed trials: by one score (a single objective,
  // or any study with a target), or by non-domination thinned by hypervolume subset selection on
  // the boundary front. Single score: every trial scoring at most the ceil(quantile * n)-th best,
  // ties included, in input order. Multi-objective: exactly ceil(quantile * n) trials, whole fronts
  // by rank (each in input order) then the chosen boundary rows. quantile 1.0 gives every trial in
  // input order without scoring any. The result points into `trials`.
  static std::vector<const kavelin_core::PersistedTrial*> get_top_quantile_trials(
      std::span<const kavelin_core::Direction> directions,
      std::span<const kavelin_core::PersistedTrial> trials, double quantile, const TargetFn& target);
};

// A kernel density estimator over the grid cells of one parameter, and the number of cells G.
struct GridEstimator {
  kavelin_core::parzen_estimator::ParzenEstimator estimator;
  std::size_t grid_size;
};

// Counts the trials' values of parameter `name` per grid cell (each value to its nearest cell,
// the lower one when halfway) and builds the Scott-rule estimator over the occupied cells, weighted
// by their counts. Every trial must carry the parameter, and a categorical value must be a valid
// index (program errors otherwise).
GridEstimator build_parzen_estimator_on_grid(std::string_view name,
                                             const kavelin_core::Distribution& distribution,
                                             std::span<const kavelin_core::PersistedTrial* const> trials,
                                             double prior_weight, std::size_t max_grid_size);

// The number of grid cells of a distribution: its cardinality for a categorical, otherwise the
// points of its step grid (bounded by max_grid_size), max_grid_size for a float without step and
// for a step of 0. At least 1 for every numerical distribution.
std::size_t grid_size(const kavelin_core::Distribution& distribution, std::size_t max_grid_size);

// The cell of a numerical value on a grid of `grid_size` cells over the distribution's range.
std::size_t grid_cell(const kavelin_core::Distribution& distribution, std::size_t grid_size, double x);

// Whether the distribution admits one value as far as importance is concerned (its contribution is
// then 0): equal bounds, a stepped float range within 1e-12 of one step, an integer range below one
// step, one choice.
bool is_single_valued(const kavelin_core::Distribution& distribution);

}  // namespace kavelin_importance
