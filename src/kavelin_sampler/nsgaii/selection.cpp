/*
 * Picks survivors from a set of trials in the NSGA-II manner. make_dominance_record reduces each
 * trial to its objective values, a feasibility status and a summed constraint violation.
 * fast_non_dominated_sort uses constrained_dominates on those records to split them into ranked
 * fronts. select_elite takes whole fronts in rank order while they fit, then fills the leftover
 * room from the first front that does not fit, ordering that front by calc_crowding_distance
 * through crowding_distance_sort.
 */
#include "kavelin_sampler/nsgaii/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kavelin_sampler::nsgaii {

using kavelin_core::Direction;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Descending with NaN after every number.
bool descending_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

// True when a is nowhere worse than b and differs in at least one of the first n objectives;
// identical vectors give false, and a NaN pair counts as a difference but never as worse.
bool feasible_dominates(const DominanceRecord& a, const DominanceRecord& b,
                        std::span<const Direction> directions) {
  const std::size_t n = std::min({a.values.size(), b.values.size(), directions.size()});
  bool all_equal = true;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = a.values[k];
    const double y = b.values[k];
    const bool worse = directions[k] == Direction::Minimize ? x > y : x < y;
    if (worse) return false;
    if (!(x == y)) all_equal = false;
  }
  return !all_equal;
}

}  // namespace

Result<DominanceRecord> make_dominance_record(const PersistedTrial& trial) {
  DominanceRecord record;
  // Trials that are not COMPLETE keep the default record and their constraints are never read.
  if (trial.state() != TrialState::COMPLETE) return record;
  auto constraints = trial.constraints();
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  record.values = trial.state_values.values();
  bool feasible = true;
  double violation = -0.0;
  // A trial passes only if every constraint is at most zero, and an empty list passes. Only
  // positive amounts are summed: constraints {0.5, -2, 1} give Infeasible with violation 1.5.
  for (const auto& [name, c] : *constraints) {
    if (!(c <= 0.0)) feasible = false;  // NaN is infeasible too
    if (c > 0.0) violation += c;
  }
  record.status = feasible ? DominanceStatus::Feasible : DominanceStatus::Infeasible;
  record.violation = violation;
  return record;
}

bool constrained_dominates(const DominanceRecord& a, const DominanceRecord& b,
                           std::span<const Direction> directions) {
  const bool a_complete = a.status != DominanceStatus::NotComplete;
  const bool b_complete = b.status != DominanceStatus::NotComplete;
  // A complete record beats an incomplete one, and two incomplete records never dominate each
  // other.
  if (!a_complete || !b_complete) return a_complete && !b_complete;
  const bool a_feasible = a.status == DominanceStatus::Feasible;
  const bool b_feasible = b.status == DominanceStatus::Feasible;
  if (a_feasible && b_feasible) return feasible_dominates(a, b, directions);
  if (a_feasible != b_feasible) return a_feasible;
  // Between two infeasible records the smaller total violation wins, and equal totals give no
  // dominance either way.
  return a.violation < b.violation;
}

std::vector<std::vector<std::size_t>> fast_non_dominated_sort(
    std::span<const DominanceRecord> records, std::span<const Direction> directions) {
  const std::size_t n = records.size();
  std::vector<std::vector<std::size_t>> dominated(n);
  std::vector<std::size_t> dominators(n, 0);
  // Tests every unordered pair in both directions, so the cost is quadratic in the record count.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (constrained_dominates(records[i], records[j], directions)) {
        dominated[i].push_back(j);
        ++dominators[j];
      }
      if (constrained_dominates(records[j], records[i], directions)) {
        dominated[j].push_back(i);
        ++dominators[i];
      }
    }
  }

  std::vector<std::vector<std::size_t>> fronts;
  std::vector<std::size_t> remaining(n);
  std::iota(remaining.begin(), remaining.end(), std::size_t{0});
  while (!remaining.empty()) {
    std::vector<std::size_t> front;
    std::size_t k = 0;
    // Swap-removal leaves k unchanged so the element moved into slot k is tested too. Member order
    // within a front is therefore not index order.
    while (k < remaining.size()) {
      if (dominators[remaining[k]] == 0) {
        front.push_back(remaining[k]);
        remaining[k] = remaining.back();
        remaining.pop_back();
      } else {
        ++k;
      }
    }
    if (front.empty()) {
      // Every remaining member still has a dominator: the relation has a cycle. Ending here keeps
      // the sort finite; the cycle's members share the last front.
      front.swap(remaining);
    }
    // Counts are lowered only after the whole front is collected, so a front holds exactly the
    // records that had no dominator left when its pass began.
    for (std::size_t member : front) {
      for (std::size_t loser : dominated[member]) {
        if (dominators[loser] > 0) --dominators[loser];
      }
    }
    fronts.push_back(std::move(front));
  }
  return fronts;
}

std::vector<double> calc_crowding_distance(std::span<const std::vector<double>> values,
                                           std::size_t n_objectives) {
  const std::size_t n = values.size();
  std::vector<double> distance(n, 0.0);

  std::vector<std::pair<std::size_t, double>> sorted;
  std::vector<double> extended;
  for (std::size_t k = 0; k < n_objectives; ++k) {
    // A member without a value here cannot be placed between its neighbours: it gets NaN, and the
    // others are measured among themselves.
    sorted.clear();
    // A member missing any objective ends with NaN, because later additions to NaN stay NaN.
    for (std::size_t i = 0; i < n; ++i) {
      const double v = k < values[i].size() ? values[i][k] : kNaN;
      if (std::isnan(v)) {
        distance[i] = kNaN;
      } else {
        sorted.emplace_back(i, v);
      }
    }
    if (sorted.empty()) continue;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // An objective where all measured members are equal, including a single member, adds nothing.
    if (sorted.front().second == sorted.back().second) continue;

    const std::size_t m = sorted.size();
    extended.assign(m + 2, 0.0);
    extended.front() = -kInf;
    extended.back() = kInf;
    // The infinite sentinels give the lowest and highest members an infinite distance. Values 1,
    // 2, 4 become -inf, 1, 2, 4, inf with width 3, so the middle member gets (4 - 1) / 3 = 1.
    for (std::size_t i = 0; i < m; ++i) extended[i + 1] = sorted[i].second;

    // The sentinels are skipped, so the width spans only the finite values present.
    auto first_finite =
        std::find_if(extended.begin(), extended.end(), [](double v) { return std::isfinite(v); });
    auto last_finite =
        std::find_if(extended.rbegin(), extended.rend(), [](double v) { return std::isfinite(v); });
    // Without any finite value the objective still ranks the ends by their infinite gaps.
    const double lo = first_finite == extended.end() ? 0.0 : *first_finite;
    const double hi = last_finite == extended.rend() ? 0.0 : *last_finite;
    // A width that overflows would turn the infinite end gaps into NaN; measure at half scale then
    // (exact for magnitudes this large).
    const double scale = std::isfinite(hi - lo) ? 1.0 : 0.5;
    double width = hi * scale - lo * scale;
    // A width of zero or less, such as a single finite value, falls back to 1.
    if (!(width > 0.0)) width = 1.0;

    for (std::size_t i = 0; i < m; ++i) {
      const double below = extended[i];
      const double above = extended[i + 2];
      // Equal neighbours give a zero gap, which also avoids inf - inf producing NaN when two
      // infinite values sit side by side.
      const double gap = above == below ? 0.0 : above * scale - below * scale;
      distance[sorted[i].first] += gap / width;
    }
  }
  return distance;
}

// Returns indices by decreasing distance, with NaN last and ties kept in index order.
std::vector<std::size_t> crowding_distance_sort(std::span<const double> distances) {
  std::vector<std::size_t> order(distances.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return descending_nan_last(distances[a], distances[b]);
  });
  return order;
}

std::vector<std::size_t> select_elite(std::span<const DominanceRecord> records,
                                      std::span<const Direction> directions,
                                      std::size_t population_size) {
  std::vector<std::size_t> selected;
  for (const auto& front : fast_non_dominated_sort(records, directions)) {
    if (selected.size() + front.size() <= population_size) {
      selected.insert(selected.end(), front.begin(), front.end());
      continue;
    }
    std::vector<std::vector<double>> values;
    values.reserve(front.size());
    for (std::size_t member : front) {
      const DominanceRecord& r = records[member];
      // Incomplete members get all-NaN values, so they have NaN distance and are chosen last.
      values.push_back(r.status == DominanceStatus::NotComplete
                           ? std::vector<double>(directions.size(), kNaN)
                           : r.values);
    }
    const auto distances = calc_crowding_distance(values, directions.size());
    const auto order = crowding_distance_sort(distances);
    const std::size_t room = population_size - selected.size();
    for (std::size_t i = 0; i < room; ++i) selected.push_back(front[order[i]]);
    break;
  }
  return selected;
}

}  // namespace kavelin_sampler::nsgaii
