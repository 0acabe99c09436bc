// Parent selection of the NSGA-II sampler: constrained domination, the sort into fronts, crowding
// distances and the choice of the elite. Pure functions over records; no storage, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_sampler::nsgaii {

enum class DominanceStatus : std::uint8_t { NotComplete, Feasible, Infeasible };

// One population member as the selection sees it.
struct DominanceRecord {
  std::vector<double> values;  // meaningful only when the member is COMPLETE
  DominanceStatus status = DominanceStatus::NotComplete;
  double violation = 0.0;  // sum of the positive constraint values (infeasible members)
};

// A COMPLETE trial gets its values, feasible when every constraint is at most 0, its violation the
// sum of the positive constraint values. Any other state is NotComplete. An unreadable constraint
// text fails with the trial's Unexpected error.
kavelin_core::Result<DominanceRecord> make_dominance_record(
    const kavelin_core::PersistedTrial& trial);

// Whether a dominates b: a complete member dominates an incomplete one; a feasible one an
// infeasible one; of two infeasible ones the smaller violation wins; two feasible ones compare
// their values over the objectives both hold (and the directions name), a being nowhere worse and
// somewhere different. A NaN value is neither worse nor equal.
bool constrained_dominates(const DominanceRecord& a, const DominanceRecord& b,
                           std::span<const kavelin_core::Direction> directions);

// Sorts the records into fronts of positions. Pairs are compared once each; a front is the members
// of the remaining list whose count of dominators left is zero, in scan order (a found member is
// replaced by the list's last element, which is examined next). Should no remaining member be free
// of dominators (a cycle, which constrained domination over NaN-free values cannot form), the rest
// is emitted as one last front so the sort always ends.
std::vector<std::vector<std::size_t>> fast_non_dominated_sort(
    std::span<const DominanceRecord> records, std::span<const kavelin_core::Direction> directions);

// Crowding distance of each member of a front, given each member's objective values (NaN for
// members that are not COMPLETE). The direction plays no part. A member with a NaN value gets
// distance NaN (chosen last) and the others are measured without it. An objective without any
// finite value uses width 1.
std::vector<double> calc_crowding_distance(std::span<const std::vector<double>> values,
                                           std::size_t n_objectives);

// Positions 0..n-1 ordered by distance, largest first; equal distances keep their order, NaN last.
std::vector<std::size_t> crowding_distance_sort(std::span<const double> distances);

// The elite of a population: whole fronts while they fit, then the boundary front's members by
// crowding distance until population_size members are chosen. Positions into `records`, in
// selection order. When every front fits, the whole population in front order.
std::vector<std::size_t> select_elite(std::span<const DominanceRecord> records,
                                      std::span<const kavelin_core::Direction> directions,
                                      std::size_t population_size);

}  // namespace kavelin_sampler::nsgaii
