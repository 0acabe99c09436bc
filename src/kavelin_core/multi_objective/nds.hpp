// Non-dominated sorting of loss rows (every objective minimised).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavelin_core::multi_objective {

// A read-only loss vector, one value per objective.
using Row = std::span<const double>;

// Views over a list of owned rows, for the overloads that take spans.
std::vector<Row> row_views(const std::vector<std::vector<double>>& rows);

// Key of the IEEE 754 total order: comparing keys as signed integers orders the doubles as
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Total order key in which -0.0 and +0.0 are the same value, so that rows equal under ordinary
// comparison sort together (dominance treats the two zeros as equal).
inline std::int64_t row_order_key(double x) { return total_order_key(x == 0.0 ? 0.0 : x); }

// Indices 0..n-1 ordered lexicographically by their rows over the first m values (m = length of
// row 0), each value by `row_order_key`. Unstable: rows with equal keys come in any order.
std::vector<std::size_t> lex_sort_indices(std::span<const Row> rows);
std::vector<std::size_t> lex_sort_indices(const std::vector<std::vector<double>>& rows);

// Marks the first front of the rows that `order` lists (normally in lexicographic order): front[i]
// is true when row order[i] is on it. A row is only ever removed by an earlier front row: one that
// covers it (drop_duplicates) or strictly dominates it. `front` and `alive` are resized and
// overwritten; `alive` holds no result. `order` must be non-empty and every listed row must have
// at least as many values as row order[0] (ProgramError otherwise).
void lex_pareto_mark(std::span<const Row> rows, std::span<const std::size_t> order,
                     std::vector<bool>& front, std::vector<bool>& alive, bool drop_duplicates);

// Non-domination rank of every row (0 = first front). Exact for every row with two objectives;
// otherwise exact until at least min(n, n_below) rows are ranked, after which every remaining row
// shares the next rank. Rows holding a NaN rank after all others. Rows of different lengths are a
// ProgramError.
std::vector<std::uint64_t> fast_non_dominated_sort_partial(std::span<const Row> rows,
                                                           std::uint64_t n_below);
std::vector<std::uint64_t> fast_non_dominated_sort_partial(
    const std::vector<std::vector<double>>& rows, std::uint64_t n_below);

}  // namespace kavelin_core::multi_objective
