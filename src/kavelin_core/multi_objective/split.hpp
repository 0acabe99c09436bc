// Division of a multi-objective study's observations into a good (below) and a bad (above) group.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kavelin_core/multi_objective/nds.hpp"
#include "kavelin_core/study.hpp"

namespace kavelin_core::multi_objective {

// Observation indices of the two groups; together they hold every index once.
struct ObservationSplit {
  std::vector<std::uint64_t> below;
  std::vector<std::uint64_t> above;
};

// `values` holds each observation's objective values as reported (one per direction; maximised
// ones are negated here), `feasibles_violations` whether it is feasible and, if not, by how much
// its constraints are violated. Below gets exactly n_below observations: feasible ones first, by
// non-domination rank, the front that does not fit thinned by hypervolume subset selection (rows
// with -inf first, rows with +inf last); then the infeasible ones of smallest violation.
// ProgramError: "values and feasibles_violations must have the same length", "gamma must be less
// than or equal to the number of trials" (n_below > n).
ObservationSplit split_observation_indices_for_multi_objective(
    std::span<const Row> values, std::span<const std::pair<bool, double>> feasibles_violations,
    std::span<const Direction> directions, std::uint64_t n_below);
ObservationSplit split_observation_indices_for_multi_objective(
    const std::vector<std::vector<double>>& values,
    std::span<const std::pair<bool, double>> feasibles_violations,
    std::span<const Direction> directions, std::uint64_t n_below);

// (observation index, violation) pairs; below gets the k of smallest violation (by a linear-time
// selection, which reorders `items`), above the rest. ProgramError: "gamma must be less than or
// equal to the number of trials" (k > items), "constraint is non-Nan value" (a NaN violation when a
// selection is needed).
ObservationSplit split_infeasible_observation_indices(
    std::vector<std::pair<std::uint64_t, double>>& items, std::uint64_t k);

}  // namespace kavelin_core::multi_objective
