/*
 * Implements the stateless TPE helpers. The good-group size is ceil(n * 0.1), capped at 25 for one
 * objective; the single-objective split picks that many rows with nth_element under a total order,
 * the multi-objective one hands the work to the core split, and both return ascending row lists
 * into the view. build_parzen_estimator weights such a list in ascending row (trial-number) order,
 * drops rows that cannot form a kernel with their weights, and passes one value column per
 * parameter to ParzenEstimator::create. best_candidate_index is an argmax over scores.
 */
#include "kavelin_sampler/tpe/estimators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kavelin_core/multi_objective/split.hpp"

namespace kavelin_sampler::tpe {

using kavelin_core::Direction;
using kavelin_core::DistributionMap;
using kavelin_core::parzen_estimator::Observations;
using kavelin_core::parzen_estimator::ParzenEstimator;

namespace {

// Computed in double: for n = 251, ceil(25.1) = 26.
std::uint64_t ceil_tenth(std::size_t n) {
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * 0.1));
}

}  // namespace

std::uint64_t n_below_single_objective(std::size_t n) {
  return std::min<std::uint64_t>(kFullWeightCount, ceil_tenth(n));
}

std::uint64_t n_below_multi_objective(std::size_t n) { return ceil_tenth(n); }

// Example m = 35: n_ramp = 10 and slope = (1 - 1/35) / 9, so weights 0..9 run from 1/35 up to 1/35
// + 9 * slope = 1, and weights 10..34 stay 1.
std::vector<double> ramp_weights(std::size_t m) {
  std::vector<double> weights(m, 1.0);
  if (m <= kFullWeightCount) return weights;
  const double md = static_cast<double>(m);
  const std::size_t n_ramp = m - kFullWeightCount;
  if (n_ramp == 1) {
    // The ramp's slope would be 0 / 0 here; its only weight is its start.
    weights[0] = 1.0 / md;
    return weights;
  }
  // m - 26 equals n_ramp - 1, the number of steps from the first ramp weight to the last, so the
  // last ramp weight reaches 1 up to rounding.
  const double slope = (1.0 - 1.0 / md) / static_cast<double>(m - 26);
  for (std::size_t i = 0; i < n_ramp; ++i) weights[i] = static_cast<double>(i) * slope + 1.0 / md;
  return weights;
}

RowGroups split_rows_for_single_objective(const TpeObservationView& view, Direction direction) {
  const std::size_t n = view.n_rows();
  const std::size_t n_below = static_cast<std::size_t>(n_below_single_objective(n));
  RowGroups groups;
  // The good group takes every row just for n = 0 and n = 1; the bad group stays empty.
  if (n_below == n) {
    groups.below.resize(n);
    std::iota(groups.below.begin(), groups.below.end(), std::size_t{0});
    return groups;
  }
  const bool maximize = direction == Direction::Maximize;
  // Strict weak order; -0.0 and +0.0 compare equal, values are never NaN (such rows are not usable)
  // and violations never NaN (NaN constraints add nothing to them).
  auto before = [&](std::size_t a, std::size_t b) {
    const auto& [fa, va] = view.feasibles_violations[a];
    const auto& [fb, vb] = view.feasibles_violations[b];
    // With fa != fb, returning fa is true exactly when a is the feasible row.
    if (fa != fb) return fa;
    if (fa) {
      // Values are row-major with n_objectives per row, so this reads each row's first objective.
      const double xa = view.values[a * view.n_objectives];
      const double xb = view.values[b * view.n_objectives];
      if (xa != xb) return maximize ? xa > xb : xa < xb;
    } else if (va != vb) {
      return va < vb;
    }
    // Ending on the row index makes the order total, so ties go to the earlier row and the chosen
    // set never depends on how nth_element permutes equal elements.
    return a < b;
  };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_below), order.end(),
                   before);
  groups.below.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_below));
  groups.above.assign(order.begin() + static_cast<std::ptrdiff_t>(n_below), order.end());
  // Re-sorted because RowGroups lists are ascending and build_parzen_estimator reads ascending
  // indices as trial-number order.
  std::sort(groups.below.begin(), groups.below.end());
  std::sort(groups.above.begin(), groups.above.end());
  return groups;
}

RowGroups split_rows_for_multi_objective(const TpeObservationView& view,
                                         std::span<const Direction> directions) {
  const std::size_t n = view.n_rows();
  std::vector<kavelin_core::multi_objective::Row> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back(view.row_values(i));
  auto split = kavelin_core::multi_objective::split_observation_indices_for_multi_objective(
      rows, view.feasibles_violations, directions, n_below_multi_objective(n));
  RowGroups groups;
  groups.below.assign(split.below.begin(), split.below.end());
  groups.above.assign(split.above.begin(), split.above.end());
  std::sort(groups.below.begin(), groups.below.end());
  std::sort(groups.above.begin(), groups.above.end());
  return groups;
}

ParzenEstimator build_parzen_estimator(const TpeObservationView& view,
                                       std::span<const std::size_t> rows,
                                       const DistributionMap& search_space, bool ramp) {
  // Rows are in trial-number order when their indices are ascending.
  std::vector<std::size_t> sorted(rows.begin(), rows.end());
  // Sorting before weighting makes weights[k] the weight of the k-th oldest row, whatever order
  // the caller used.
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  const std::vector<double> weights =
      ramp ? ramp_weights(sorted.size()) : std::vector<double>(sorted.size(), 1.0);

  // Per parameter (name order, as the view's columns): the largest index a categorical accepts.
  std::vector<double> choice_limit;
  choice_limit.reserve(search_space.size());
  // NaN marks a non-categorical parameter; the index p lines up with view.columns only because the
  // view's columns follow the search space's name order.
  for (const auto& [name, dist] : search_space) {
    (void)name;
    const auto* c = dist.as_categorical();
    choice_limit.push_back(c ? static_cast<double>(c->cardinality)
                             : std::numeric_limits<double>::quiet_NaN());
  }

  std::vector<std::size_t> kept;
  std::vector<double> kept_weights;
  kept.reserve(sorted.size());
  kept_weights.reserve(sorted.size());
  // Filtering after weighting lets a dropped row take its own weight away without shifting the
  // others' weights.
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const std::size_t r = sorted[k];
    bool complete = true;
    for (std::size_t p = 0; p < view.columns.size() && complete; ++p) {
      const ParamColumn* column = view.columns[p];
      // A null column drops every row, leaving only the prior kernel.
      if (column == nullptr || !(*column)[r]) {
        complete = false;
      } else if (!std::isnan(choice_limit[p])) {
        // A stored index outside the choices (written by another process or by hand) cannot be a
        // kernel of this categorical.
        const double v = *(*column)[r];
        // With cardinality 3, indices 0 and 2 pass while 3, -1 and NaN fail, since every
        // comparison with NaN is false.
        complete = v >= 0.0 && v < choice_limit[p];
      }
    }
    if (complete) {
      kept.push_back(r);
      kept_weights.push_back(weights[k]);
    }
  }

  Observations observations;
  std::size_t p = 0;
  for (const auto& [name, dist] : search_space) {
    (void)dist;
    std::vector<double> column_values;
    column_values.reserve(kept.size());
    // A null column dropped every row above, so this column stays empty; otherwise every kept row
    // holds a value here.
    if (view.columns[p] != nullptr) {
      for (std::size_t r : kept) column_values.push_back(*(*view.columns[p])[r]);
    }
    observations.emplace(name, std::move(column_values));
    ++p;
  }
  return ParzenEstimator::create(observations, search_space, kept_weights, 1.0);
}

std::size_t best_candidate_index(std::span<const double> scores) {
  std::size_t best = 0;
  // Starting at -inf with a strict > keeps the first of tied scores, never lets NaN win, and
  // returns 0 when nothing is above -inf or scores is empty.
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  }
  return best;
}

}  // namespace kavelin_sampler::tpe
