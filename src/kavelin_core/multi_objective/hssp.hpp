// Greedy hypervolume subset selection (every objective minimised).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kavelin_core/multi_objective/nds.hpp"

namespace kavelin_core::multi_objective {

// Chooses min(subset_size, n) of the rows, one at a time, each time the row with the largest
// hypervolume contribution to the rows already chosen, and returns their `indices` in order of
// choice. Rows holding a NaN come only after every row without one; a NaN in the reference point
// returns the first subset_size indices. Each thread keeps its last computed answer and returns it
// again for bit-identical inputs. Rows and indices of different counts are a ProgramError; callers
// pass rows of exactly reference_point.size() >= 1 values.
std::vector<std::uint64_t> hypervolume_subset_selection(std::span<const Row> rows,
                                                        std::span<const std::uint64_t> indices,
                                                        std::span<const double> reference_point,
                                                        std::uint64_t subset_size);
std::vector<std::uint64_t> hypervolume_subset_selection(const std::vector<std::vector<double>>& rows,
                                                        std::span<const std::uint64_t> indices,
                                                        std::span<const double> reference_point,
                                                        std::uint64_t subset_size);

// The inputs and answer of the last computed selection of a thread.
struct HssCacheEntry {
  std::vector<double> points;  // every row's values, row after row
  std::vector<std::uint64_t> indices;
  std::vector<double> reference_point;
  std::vector<std::uint64_t> result;
  std::uint64_t subset_size = 0;
};

// A copy of the calling thread's cache entry, and how many calls of this thread were answered from
// it (for tests and diagnostics).
std::optional<HssCacheEntry> hssp_thread_cache_entry();
std::uint64_t hssp_thread_cache_hits();

// The two-objective greedy on rectangle contributions (reads the first two values of every row and
// of the reference point). Requires subset_size <= n (ProgramError otherwise).
std::vector<std::uint64_t> solve_hssp_2d(std::span<const Row> rows, std::span<const std::uint64_t> indices,
                                         std::span<const double> reference_point,
                                         std::uint64_t subset_size);

}  // namespace kavelin_core::multi_objective
