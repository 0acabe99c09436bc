/*
 * Splits a multi-objective study's observation indices into a below group of exactly n_below and
 * an above group. Feasible and infeasible indices are kept apart in ascending order. When feasible
 * ones outnumber n_below, their loss rows (maximised objectives sign-flipped) go to
 * select_feasible, which takes whole non-domination fronts and then thins the front that does not
 * fit. Remaining slots go to the infeasible indices of smallest violation, chosen by
 * split_infeasible_observation_indices, which reorders its argument.
 */
#include "kavelin_core/multi_objective/split.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kavelin_core/error.hpp"
#include "kavelin_core/multi_objective/hssp.hpp"

namespace kavelin_core::multi_objective {

namespace {

constexpr char kGammaMessage[] = "gamma must be less than or equal to the number of trials";

double negated(double v) {
  // Flip the sign bit, so 0.0 becomes -0.0 and NaN stays NaN.
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63));
}

// Positions 0..|F|-1 of the n_below best feasible rows, in the order they are taken.
std::vector<std::size_t> select_feasible(const std::vector<std::vector<double>>& losses,
                                         std::size_t m, std::uint64_t n_below) {
  // fronts[r] lists the positions of rank r in ascending order, and every later step keeps that
  // order; rows of unequal length make the sort throw ProgramError.
  const auto views = row_views(losses);
  const auto ranks = fast_non_dominated_sort_partial(std::span<const Row>(views), n_below);
  std::uint64_t max_rank = 0;
  for (auto r : ranks) max_rank = std::max(max_rank, r);
  std::vector<std::vector<std::size_t>> fronts(ranks.empty() ? 0 : max_rank + 1);
  for (std::size_t p = 0; p < ranks.size(); ++p) fronts[ranks[p]].push_back(p);

  std::vector<std::size_t> selected;
  selected.reserve(n_below);
  // boundary is the first front that would overflow n_below, or fronts.size() when all fit. With
  // {1,4},{2,2},{4,1},{3,3},{5,5} and n_below 4, fronts of sizes 3 and 1 fit and needed ends at 0.
  std::size_t boundary = fronts.size();
  for (std::size_t r = 0; r < fronts.size(); ++r) {
    if (selected.size() + fronts[r].size() > n_below) {
      boundary = r;
      break;
    }
    selected.insert(selected.end(), fronts[r].begin(), fronts[r].end());
  }
  std::uint64_t needed = n_below - selected.size();
  if (needed == 0 || boundary == fronts.size()) return selected;

  // The boundary front is split in position order into a (any -inf), c (+inf but no -inf) and b
  // (the rest, finite or NaN), then drawn from a, b and c in turn, so +inf rows only fill what b
  // leaves.
  std::vector<std::size_t> a, b, c;
  for (std::size_t p : fronts[boundary]) {
    const auto& row = losses[p];
    if (std::any_of(row.begin(), row.end(), [](double v) { return v == -std::numeric_limits<double>::infinity(); })) {
      a.push_back(p);
    } else if (std::any_of(row.begin(), row.end(), [](double v) { return v == std::numeric_limits<double>::infinity(); })) {
      c.push_back(p);
    } else {
      b.push_back(p);
    }
  }
  for (std::size_t i = 0; i < a.size() && needed > 0; ++i, --needed) selected.push_back(a[i]);

  if (needed > 0 && !b.empty()) {
    const std::uint64_t take = std::min<std::uint64_t>(b.size(), needed);
    // Worst point of the finite rows; an objective where every row holds NaN has none.
    std::vector<double> worst(m, -std::numeric_limits<double>::infinity());
    std::vector<bool> set(m, false);
    for (std::size_t p : b) {
      const auto& row = losses[p];
      // Loss rows were cut to at most m values, so a row shorter than the number of directions
      // throws here.
      if (row.size() < m) {
        throw ProgramError("index out of range: the len is " + std::to_string(row.size()) +
                           " but the index is " + std::to_string(row.size()));
      }
      for (std::size_t d = 0; d < m; ++d) {
        if (row[d] > worst[d]) {
          worst[d] = row[d];
          set[d] = true;
        }
      }
    }
    // An objective with no non-NaN value in b leaves set false and so has no reference coordinate;
    // the first take rows of b are then used in position order.
    if (std::find(set.begin(), set.end(), false) != set.end()) {
      selected.insert(selected.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    } else {
      // Each coordinate is the larger of 1.1w and 0.9w, ten percent past the worst value away from
      // zero: w = 4 gives 4.4, w = -1 gives -0.9, and w = 0 gives 1e-12.
      std::vector<double> reference(m);
      for (std::size_t d = 0; d < m; ++d) {
        const double hi = 1.1 * worst[d];
        const double lo = 0.9 * worst[d];
        double r = std::isnan(hi) ? lo : std::isnan(lo) ? hi : std::max(hi, lo);
        if (r == 0.0) r = 1e-12;
        reference[d] = r;
      }
      std::vector<Row> rows;
      std::vector<std::uint64_t> positions;
      rows.reserve(b.size());
      positions.reserve(b.size());
      for (std::size_t p : b) {
        rows.emplace_back(losses[p]);
        positions.push_back(p);
      }
      // The result holds entries of positions, which are indices into losses; for the five-row
      // study with n_below 2 it is 1 then 0.
      const auto chosen = hypervolume_subset_selection(std::span<const Row>(rows), positions, reference, take);
      selected.insert(selected.end(), chosen.begin(), chosen.end());
    }
    needed -= std::min<std::uint64_t>(needed, take);
  }
  for (std::size_t i = 0; i < c.size() && needed > 0; ++i, --needed) selected.push_back(c[i]);
  return selected;
}

}  // namespace

ObservationSplit split_observation_indices_for_multi_objective(
    std::span<const Row> values, std::span<const std::pair<bool, double>> feasibles_violations,
    std::span<const Direction> directions, std::uint64_t n_below) {
  const std::size_t n = values.size();
  if (n != feasibles_violations.size()) {
    throw ProgramError("values and feasibles_violations must have the same length");
  }
  if (n_below > n) throw ProgramError(kGammaMessage);

  ObservationSplit out;
  if (n == 0) return out;
  // Every index goes below in index order, and neither feasibility nor objectives are looked at.
  if (n_below == n) {
    out.below.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.below[i] = i;
    return out;
  }

  std::vector<std::uint64_t> feasible;
  std::vector<std::pair<std::uint64_t, double>> infeasible;
  for (std::size_t i = 0; i < n; ++i) {
    if (feasibles_violations[i].first) {
      feasible.push_back(i);
    } else {
      infeasible.emplace_back(i, feasibles_violations[i].second);
    }
  }

  // Every feasible index goes below, and the shortfall comes from the infeasible ones, which
  // number at least n_below minus the feasible count because n_below <= n.
  if (feasible.size() <= n_below) {
    out.below = feasible;
  } else {
    const std::size_t m = directions.size();
    std::vector<std::vector<double>> losses(feasible.size());
    for (std::size_t p = 0; p < feasible.size(); ++p) {
      const Row row = values[feasible[p]];
      const std::size_t len = std::min(row.size(), m);
      losses[p].resize(len);
      for (std::size_t d = 0; d < len; ++d) {
        losses[p][d] = directions[d] == Direction::Maximize ? negated(row[d]) : row[d];
      }
    }
    const auto selected = select_feasible(losses, m, n_below);
    std::vector<bool> taken(feasible.size(), false);
    out.below.reserve(n_below);
    for (std::size_t p : selected) {
      taken[p] = true;
      out.below.push_back(feasible[p]);
    }
    for (std::size_t p = 0; p < feasible.size(); ++p) {
      if (!taken[p]) out.above.push_back(feasible[p]);
    }
  }

  // rest is 0 once select_feasible has filled below, which sends every infeasible index above;
  // with 2 feasible of 4 and n_below 3 it is 1.
  const std::uint64_t rest = n_below > out.below.size() ? n_below - out.below.size() : 0;
  auto infeasible_split = split_infeasible_observation_indices(infeasible, rest);
  out.below.insert(out.below.end(), infeasible_split.below.begin(), infeasible_split.below.end());
  out.above.insert(out.above.end(), infeasible_split.above.begin(), infeasible_split.above.end());
  return out;
}

ObservationSplit split_observation_indices_for_multi_objective(
    const std::vector<std::vector<double>>& values,
    std::span<const std::pair<bool, double>> feasibles_violations,
    std::span<const Direction> directions, std::uint64_t n_below) {
  const auto views = row_views(values);
  return split_observation_indices_for_multi_objective(std::span<const Row>(views), feasibles_violations,
                                                       directions, n_below);
}

ObservationSplit split_infeasible_observation_indices(
    std::vector<std::pair<std::uint64_t, double>>& items, std::uint64_t k) {
  const std::size_t c = items.size();
  if (c < k) throw ProgramError(kGammaMessage);
  ObservationSplit out;
  if (c == 0) return out;
  auto ids = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint64_t> v;
    v.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) v.push_back(items[i].first);
    return v;
  };
  if (k == 0) {
    out.above = ids(0, c);
    return out;
  }
  if (k == c) {
    out.below = ids(0, c);
    return out;
  }
  // A selection compares every item at least once, so any NaN violation would meet a comparison.
  for (const auto& item : items) {
    if (std::isnan(item.second)) throw ProgramError("constraint is non-Nan value");
  }
  // nth_element puts the k smallest violations, in no set order, before position k; equal
  // violations at the cut may land on either side.
  std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), items.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  out.below = ids(0, k);
  out.above = ids(k, c);
  return out;
}

}  // namespace kavelin_core::multi_objective
