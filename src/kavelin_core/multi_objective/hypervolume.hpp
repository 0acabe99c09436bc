// Exact hypervolume of a set of loss rows (every objective minimised) against a reference point.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kavelin_core/multi_objective/nds.hpp"

namespace kavelin_core::multi_objective {

// Volume of the union of the boxes between each row and the reference point; always >= 0 (and
// +inf when one box is unbounded). Rows holding a NaN are left out. With `assume_pareto` the
// caller promises that no row dominates another and the first-front filter is skipped.
// ProgramError: empty reference point ("reference_point must be non-empty"), a NaN in it
// ("reference_point[i] is NaN"), a row whose length differs from it ("dim mismatch: ...").
// No rows give 0.0 before any check.
double compute_hypervolume_with(std::span<const Row> loss_vals, std::span<const double> reference_point,
                                bool assume_pareto);
double compute_hypervolume_with(const std::vector<std::vector<double>>& loss_vals,
                                std::span<const double> reference_point, bool assume_pareto);

// The same over n rows packed one after another (n * reference_point.size() values), for callers
// that build their sets in one buffer.
double compute_hypervolume_packed(std::span<const double> points, std::size_t n,
                                  std::span<const double> reference_point, bool assume_pareto);

// Volume of one row's box: the product over k of max(reference_point[k] - row[k], 0), a NaN
// difference counting as 0. An empty box is 0 even when another side is infinite. An empty
// reference point or a row shorter than it is a ProgramError.
double inclusive_hv(Row row, std::span<const double> reference_point);

// Plane sweep over three objectives: `sorted[0..count)` lists rows in lexicographic order, each
// strictly below the reference point and finite. Order m^2 time, order m memory.
double compute_hypervolume_3d_sorted(std::span<const Row> rows, std::span<const std::size_t> sorted,
                                     std::size_t count, std::span<const double> reference_point);

}  // namespace kavelin_core::multi_objective
