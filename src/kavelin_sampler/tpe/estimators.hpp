// The pieces of TPE sampling that hold no state: the size of the good group, the single-objective
// split, the weights of a group, the Parzen estimator of a group and the choice among scored
// candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/parzen_estimator/model.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_sampler/tpe/observations.hpp"

namespace kavelin_sampler::tpe {

// Candidates drawn from the good estimator per sampling step.
inline constexpr std::size_t kCandidateCount = 24;
// Group size from which the oldest trials weigh less, and the count of trailing full weights.
inline constexpr std::size_t kFullWeightCount = 25;

// The good group's size for n rows: ceil(n * 0.1) in floating point, at most 25 with one objective.
std::uint64_t n_below_single_objective(std::size_t n);
std::uint64_t n_below_multi_objective(std::size_t n);

// Weights of a group of m rows in trial-number order. Up to 25 rows: all ones. From 26 rows the
// first m - 25 rise evenly from 1/m to 1 (a single weight 1/m for m = 26), followed by 25 ones.
std::vector<double> ramp_weights(std::size_t m);

// Row indices of the good and the bad group, each ascending.
struct RowGroups {
  std::vector<std::size_t> below;
  std::vector<std::size_t> above;
};

// Single objective: feasible rows before infeasible ones; feasible ones by value (ascending for
// Minimize, descending for Maximize), infeasible ones by violation; rows equal under that order by
// trial number. The first n_below_single_objective(n) rows are the good group, found by partial
// selection.
RowGroups split_rows_for_single_objective(const TpeObservationView& view,
                                          kavelin_core::Direction direction);

// Several objectives: the multi-objective split over the rows' values, turned into ascending row
// lists.
RowGroups split_rows_for_multi_objective(const TpeObservationView& view,
                                         std::span<const kavelin_core::Direction> directions);

// The estimator of one group. `rows` are indices into the view (any order); the view's columns must
// be those of `search_space`. Weights (ramped or all ones) are computed over all rows of the group
// in trial-number order; then rows that miss a parameter (or hold a categorical index outside the
// choices) are left out with their weights. Prior weight 1.
kavelin_core::parzen_estimator::ParzenEstimator build_parzen_estimator(
    const TpeObservationView& view, std::span<const std::size_t> rows,
    const kavelin_core::DistributionMap& search_space, bool ramp);

// The index of the first strictly greatest score above -inf (NaN never wins); 0 when none is above
// -inf.
std::size_t best_candidate_index(std::span<const double> scores);

}  // namespace kavelin_sampler::tpe
