/*
 * Computes PED-ANOVA importances from a study's usable trials. Trials are ranked into a target set
 * and a wider region set by quantile: single-score studies cut at the k-th best score, and
 * multi-objective ones take whole non-dominated fronts and thin the boundary front by hypervolume
 * subset selection. For each parameter, region trials are split by the distribution they recorded.
 * Each group's values become grid-cell counts, and Parzen estimators over cell indices are built
 * for its target and region trials. A Pearson divergence between them, or against a uniform grid,
 * is weighted by the group's shares and summed, then scaled by the squared ratio of target to
 * region size.
 */
#include "kavelin_importance/ped_anova.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "kavelin_core/multi_objective/hssp.hpp"
#include "kavelin_core/multi_objective/nds.hpp"
#include "kavelin_core/text.hpp"

namespace kavelin_importance {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::ProgramError;
using kavelin_core::Result;
using kavelin_core::TrialState;
using kavelin_core::parzen_estimator::ParzenEstimator;
namespace mo = kavelin_core::multi_objective;

namespace {

// Cap returned by the saturating conversions below.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturating float-to-count conversion: NaN and negatives give 0, values beyond the range the
// largest count.
std::uint64_t saturating_u64(double x) {
  // The negated comparison sends NaN down this path along with zero and negatives.
  if (!(x > 0.0)) return 0;
  // 2^64 is the first double that no longer fits, and casting it or anything larger would be
  // undefined, so the test compares against that exact value.
  if (x >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(x);
}

// Keeps a count plus one from wrapping round to 0.
std::uint64_t saturating_add_one(std::uint64_t x) { return x == kU64Max ? x : x + 1; }

// Clamps to the grid bound while still 64-bit, before narrowing to size_t.
std::size_t bounded(std::uint64_t cells, std::size_t max_grid_size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(cells, max_grid_size));
}

// ceil(quantile * n), saturating.
std::uint64_t kept_count(double quantile, std::size_t n) {
  // Examples: quantile 0.1 with 11 trials gives ceil(1.1) = 2, and with 10 trials gives 1. The
  // result is 0 only when quantile * n is not positive.
  return saturating_u64(std::ceil(quantile * static_cast<double>(n)));
}

// Names appear quoted in request order, duplicates included.
std::string missing_parameters_message(const std::vector<std::string>& missing) {
  std::string text =
      "Study must contain at least one completed trial for each specified parameter. Missing "
      "parameters: [";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += kavelin_core::debug_quote(missing[i]);
  }
  text += "].";
  return text;
}

// insert_or_assign collapses a name requested twice into one entry.
ImportanceMap zeros(const std::vector<std::string>& names) {
  ImportanceMap out;
  for (const auto& name : names) out.insert_or_assign(name, 0.0);
  return out;
}

// Region trials that recorded the parameter under one distribution (or did not record it).
struct DistributionGroup {
  // nullopt means the trial recorded no distribution for the parameter.
  std::optional<Distribution> key;
  std::vector<const PersistedTrial*> trials;
};

// A map key equal for two distributions exactly when they are equal field by field under ordinary
// float comparison (so -0.0 and +0.0 agree). None for a float key holding NaN, which equals nothing.
using GroupKey = std::tuple<int, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Tag 0 marks an absent distribution, 1 float, 2 int and 3 categorical. For a float, the last
// field packs a step-present bit (2) and a log bit (1), so a missing step is not confused with a
// step keyed as 0. A categorical is keyed by its cardinality alone.
std::optional<GroupKey> group_key(const std::optional<Distribution>& dist) {
  if (!dist) return GroupKey{0, 0, 0, 0, 0};
  if (const auto* f = dist->as_float()) {
    if (std::isnan(f->low) || std::isnan(f->high) || (f->step && std::isnan(*f->step))) {
      return std::nullopt;
    }
    // x == 0.0 also holds for -0.0, so both zeros map to the key of +0.0.
    auto key = [](double x) { return mo::total_order_key(x == 0.0 ? 0.0 : x); };
    return GroupKey{1, key(f->low), key(f->high), f->step ? key(*f->step) : 0,
                    (f->step ? 2 : 0) | (f->log ? 1 : 0)};
  }
  if (const auto* i = dist->as_int()) return GroupKey{2, i->low, i->high, i->step, i->log ? 1 : 0};
  const auto& c = *dist->as_categorical();
  return GroupKey{3, static_cast<std::int64_t>(c.cardinality), 0, 0, 0};
}

// The region trials split by the distribution each recorded for `name`, groups in the order of
// their first trial, each group's trials in region order.
std::vector<DistributionGroup> distribution_groups(
    std::string_view name, std::span<const PersistedTrial* const> region) {
  std::vector<DistributionGroup> groups;
  // Maps each seen key to its group's position in groups, so a later trial with an equal
  // distribution joins the existing group.
  std::map<GroupKey, std::size_t> index;
  for (const PersistedTrial* trial : region) {
    std::optional<Distribution> dist;
    // A trial lacking the parameter keeps dist empty and lands in the tag-0 group.
    if (auto it = trial->distributions.find(name); it != trial->distributions.end()) {
      dist = it->second;
    }
    auto key = group_key(dist);
    // A NaN float key never enters the index, so each such trial forms a group of its own.
    if (key) {
      auto [it, inserted] = index.try_emplace(*key, groups.size());
      if (!inserted) {
        groups[it->second].trials.push_back(trial);
        continue;
      }
    }
    groups.push_back(DistributionGroup{std::move(dist), {trial}});
  }
  return groups;
}

// Writes the cell index as the parameter's value into the shared point and exponentiates the log
// density. point must already hold name, because find's result is dereferenced unchecked.
double density(const ParzenEstimator& estimator, kavelin_core::ParamMap& point,
               const std::string& name, std::size_t cell) {
  point.find(name)->second = static_cast<double>(cell);
  return std::exp(estimator.log_pdf(point));
}

}  // namespace

// Float example: range 0..1 with step 1.0 gives (1 - 0) - 1 = 0 < 1e-12, so one value. A NaN step
// fails the comparison and yields false.
bool is_single_valued(const Distribution& distribution) {
  if (const auto* f = distribution.as_float()) {
    if (f->low == f->high) return true;
    return f->step && (f->high - f->low) - *f->step < 1e-12;
  }
  if (const auto* i = distribution.as_int()) {
    if (i->low == i->high) return true;
    // The 128-bit difference cannot overflow even for the full int64 range. Example: 0..4 with
    // step 5 gives 4 < 5, so one value; 0..5 with step 5 does not.
    return !i->log && static_cast<__int128>(i->high) - i->low < i->step;
  }
  return distribution.as_categorical()->cardinality == 1;
}

std::size_t grid_size(const Distribution& distribution, std::size_t max_grid_size) {
  // Every numerical grid keeps at least one cell, so that G - 1 never wraps.
  const std::size_t limit = std::max<std::size_t>(max_grid_size, 1);
  // Categorical grids ignore the bound: 80 choices give 80 cells.
  if (const auto* c = distribution.as_categorical()) return static_cast<std::size_t>(c->cardinality);
  if (const auto* f = distribution.as_float()) {
    if (!f->step) return limit;
    // s is the number of steps. Range 0..1 with step 0.1 gives round(10) = 10, so 11 cells. A NaN
    // step gives 0 steps and one cell. A zero or tiny step yields an infinite ratio that
    // saturates, and so reaches the bound.
    const std::uint64_t s = saturating_u64(std::round((f->high - f->low) / *f->step));
    return std::max<std::size_t>(bounded(saturating_add_one(s), limit), 1);
  }
  const auto& i = *distribution.as_int();
  if (i.log) {
    // Example: 1..1000 spans 1000 values; ceil(log2 1000) = 10 plus one gives 11 cells.
    const double span = static_cast<double>(static_cast<__int128>(i.high) - i.low + 1);
    const std::uint64_t c = saturating_u64(std::ceil(std::log2(span)));
    return std::max<std::size_t>(bounded(saturating_add_one(c), limit), 1);
  }
  // A stored step of 0 has no grid: the range is cut into the most cells, as for a float whose
  // step is 0.
  if (i.step == 0) return limit;
  // 128-bit: the distance between the bounds may not fit in 64 bits. A step pointing away from
  // high leaves no grid point beyond low: one cell.
  const __int128 cells = (static_cast<__int128>(i.high) - i.low) / i.step + 1;
  // Examples: 0..10 with step -1 gives -10 + 1 = -9, and with step -20 the division truncates to
  // 0, giving 1; both become one cell.
  if (cells < 1) return 1;
  return cells > static_cast<__int128>(limit) ? limit : static_cast<std::size_t>(cells);
}

// Maps x to the nearest of grid_size evenly spaced points over [low, high], in log space for log
// ranges.
std::size_t grid_cell(const Distribution& distribution, std::size_t grid_size, double x) {
  double lo = 0.0, hi = 0.0;
  bool log = false;
  if (const auto* f = distribution.as_float()) {
    lo = f->low;
    hi = f->high;
    log = f->log;
  } else if (const auto* i = distribution.as_int()) {
    lo = static_cast<double>(i->low);
    hi = static_cast<double>(i->high);
    log = i->log;
  } else {
    // Categorical values are already cell indices and never come here.
    throw ProgramError("grid_cell: categorical distribution");
  }
  // A non-positive x in log space becomes -inf or NaN, and is clamped to cell 0 below.
  if (log) {
    lo = std::log(lo);
    hi = std::log(hi);
    x = std::log(x);
  }
  // Checked before grid_size - 1 is formed, which would wrap for an empty grid.
  if (grid_size == 0) throw ProgramError("grid_cell: empty grid");
  const double last = static_cast<double>(grid_size - 1);
  // ceil(t - 0.5) rounds to nearest with halves going down. Example: int 0..10 has 11 cells of
  // width 1, so x = 2.5 gives ceil(2.0) = 2. On a one-cell grid the width is infinite or NaN,
  // which yields cell 0.
  const double cell = std::ceil((x - lo) / ((hi - lo) / last) - 0.5);
  // NaN fails this comparison, as do negatives, so it lands in cell 0.
  if (!(cell >= 0.0)) return 0;
  // Values above the range, +inf among them, go to the last cell.
  if (cell > last) return grid_size - 1;
  return static_cast<std::size_t>(cell);
}

GridEstimator build_parzen_estimator_on_grid(std::string_view name, const Distribution& distribution,
                                             std::span<const PersistedTrial* const> trials,
                                             double prior_weight, std::size_t max_grid_size) {
  const std::size_t g = grid_size(distribution, max_grid_size);
  const bool categorical = distribution.kind() == kavelin_core::DistributionKind::Categorical;
  // 32-bit per-cell counts of the trials' values.
  std::vector<std::uint32_t> counts(g, 0);
  for (const PersistedTrial* trial : trials) {
    auto it = trial->params.find(name);
    if (it == trial->params.end()) throw ProgramError("no entry found for key");
    std::size_t cell;
    if (categorical) {
      // The value is truncated to an index: 2.7 reads as 2, and NaN or negatives read as 0.
      const std::uint64_t index = saturating_u64(it->second);
      if (index >= g) {
        throw ProgramError("index out of bounds: the len is " + std::to_string(g) +
                           " but the index is " + std::to_string(index));
      }
      cell = static_cast<std::size_t>(index);
    } else {
      cell = grid_cell(distribution, g, it->second);
    }
    ++counts[cell];
  }

  // Only occupied cells become observations, each weighted by its count.
  std::vector<double> cells;
  std::vector<double> weights;
  for (std::size_t i = 0; i < g; ++i) {
    if (counts[i] == 0) continue;
    cells.push_back(static_cast<double>(i));
    weights.push_back(static_cast<double>(counts[i]));
  }
  kavelin_core::parzen_estimator::Observations observations;
  observations.emplace(std::string(name), std::move(cells));
  kavelin_core::DistributionMap space;
  if (categorical) {
    space.emplace(std::string(name), distribution);
  } else {
    // A numerical parameter is modelled on the integer cell indices 0..G-1. Equal cell counts
    // therefore give equal estimators whatever the original kind or range.
    space.emplace(std::string(name),
                  Distribution::int_range(0, static_cast<std::int64_t>(g) - 1, 1, false));
  }
  // G is returned so the caller can evaluate the estimator at every cell.
  return GridEstimator{ParzenEstimator::with_scott(observations, space, weights, prior_weight), g};
}

Result<PedAnovaImportanceEvaluator> PedAnovaImportanceEvaluator::create(double target_quantile,
                                                                        double region_quantile,
                                                                        bool evaluate_on_local) {
  // The negated conjunction also rejects NaN for either quantile. The grid bound, prior weight and
  // minimum group size keep their defaults.
  if (!(region_quantile <= 1.0 && target_quantile > 0.0 && target_quantile < region_quantile)) {
    return kavelin_core::fail(ErrorKind::ImportanceEvaluatorError,
                              "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must "
                              "be satisfied");
  }
  PedAnovaImportanceEvaluator evaluator;
  evaluator.target_quantile = target_quantile;
  evaluator.region_quantile = region_quantile;
  evaluator.evaluate_on_local = evaluate_on_local;
  return evaluator;
}

std::vector<const PersistedTrial*> PedAnovaImportanceEvaluator::get_top_quantile_trials(
    std::span<const Direction> directions, std::span<const PersistedTrial> trials, double quantile,
    const TargetFn& target) {
  const std::size_t n = trials.size();
  std::vector<const PersistedTrial*> all;
  // With quantile 1.0 the target function and default_target are not called at all.
  if (quantile == 1.0) {
    all.reserve(n);
    for (const auto& trial : trials) all.push_back(&trial);
    return all;
  }
  const std::uint64_t k = kept_count(quantile, n);

  // A single score decides when there is at most one direction or a target is given.
  if (directions.size() < 2 || target) {
    std::vector<double> scores(n);
    for (std::size_t i = 0; i < n; ++i) {
      scores[i] = target ? target(trials[i]) : default_target(trials[i]);
    }
    // Only the default score is negated for Maximize; a target is taken as lower-is-better as it
    // stands.
    if (!target && !directions.empty() && directions[0] == Direction::Maximize) {
      for (double& s : scores) s = -s;
    }
    // The threshold is the k-th smallest score. With n = 2 and quantile 1.5, k = 3 and idx = 2,
    // which throws; n = 0 throws as well.
    const std::uint64_t idx = k == 0 ? 0 : k - 1;
    if (idx >= n) {
      throw ProgramError("index out of bounds: the len is " + std::to_string(n) +
                         " but the index is " + std::to_string(idx));
    }
    // nth_element reorders a copy, so scores stay aligned with trials for the input-order pass
    // below.
    std::vector<double> order = scores;
    auto nth = order.begin() + static_cast<std::ptrdiff_t>(idx);
    std::nth_element(order.begin(), nth, order.end(), [](double a, double b) {
      return mo::total_order_key(a) < mo::total_order_key(b);
    });
    const double threshold = *nth;
    std::vector<const PersistedTrial*> out;
    for (std::size_t i = 0; i < n; ++i) {
      // Ties with the threshold are kept, so more than k trials may return. Example: scores 3, 1,
      // 2, 1 with quantile 0.25 give k = 1 and threshold 1, keeping trials 1 and 3. A NaN score
      // fails this comparison and is never kept.
      if (threshold >= scores[i]) out.push_back(&trials[i]);
    }
    return out;
  }

  // The multi-objective path reads values directly, so every trial must be complete.
  for (const auto& trial : trials) {
    if (trial.state() != TrialState::COMPLETE) {
      throw ProgramError(
          "internal error: entered unreachable code: Only completed trials are passed to this "
          "function");
    }
  }
  if (k > n) throw ProgramError("gamma must be less than or equal to the number of trials");
  // Taking all n trials needs no sorting.
  if (k == n) {
    for (const auto& trial : trials) all.push_back(&trial);
    return all;
  }

  // Rows are in minimisation form: maximised objectives are negated. Each row is cut to the
  // shorter of its values and the directions.
  std::vector<std::vector<double>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& values = trials[i].state_values.values();
    const std::size_t m = std::min(values.size(), directions.size());
    rows[i].reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
      rows[i].push_back(directions[j] == Direction::Maximize ? -values[j] : values[j]);
    }
  }
  // Each row gets a rank, and fronts gather row indices by rank in input order.
  const auto ranks = mo::fast_non_dominated_sort_partial(rows, k);
  std::uint64_t max_rank = 0;
  for (auto r : ranks) max_rank = std::max(max_rank, r);
  std::vector<std::vector<std::size_t>> fronts(n == 0 ? 0 : static_cast<std::size_t>(max_rank) + 1);
  for (std::size_t i = 0; i < n; ++i) fronts[static_cast<std::size_t>(ranks[i])].push_back(i);

  std::vector<std::size_t> selected;
  // Whole fronts are taken while they fit in k. The first front that does not fit is thinned to
  // the remaining slots, and the loop stops after it.
  for (const auto& front : fronts) {
    if (selected.size() + front.size() <= k) {
      selected.insert(selected.end(), front.begin(), front.end());
      continue;
    }
    std::uint64_t rest = k - selected.size();
    if (rest == 0) break;
    // Rows reaching -inf (or NaN) first, then the finite rows by hypervolume, then rows at +inf.
    std::vector<std::size_t> first, middle, last;
    for (std::size_t i : front) {
      const auto& row = rows[i];
      // !(x > -inf) holds for -inf and for NaN.
      if (std::any_of(row.begin(), row.end(), [](double x) {
            return !(x > -std::numeric_limits<double>::infinity());
          })) {
        first.push_back(i);
      } else if (std::all_of(row.begin(), row.end(), [](double x) {
                   return x < std::numeric_limits<double>::infinity();
                 })) {
        middle.push_back(i);
      } else {
        last.push_back(i);
      }
    }
    const std::size_t take_first = static_cast<std::size_t>(std::min<std::uint64_t>(rest, first.size()));
    selected.insert(selected.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(take_first));
    rest -= take_first;
    if (rest > 0 && !middle.empty()) {
      // Reference point beyond the worst middle row in every dimension. fmax of 1.1w and 0.9w
      // moves outward for either sign of w: worst values (2, -2) give (2.2, -1.8). A worst of 0
      // gives 0, replaced by 1e-12.
      const std::size_t dims = rows[middle[0]].size();
      std::vector<double> worst(dims, -std::numeric_limits<double>::infinity());
      for (std::size_t i : middle) {
        for (std::size_t j = 0; j < dims; ++j) worst[j] = std::max(worst[j], rows[i][j]);
      }
      std::vector<double> reference(dims);
      for (std::size_t j = 0; j < dims; ++j) {
        double r = std::fmax(1.1 * worst[j], 0.9 * worst[j]);
        reference[j] = r == 0.0 ? 1e-12 : r;
      }
      std::vector<mo::Row> middle_rows;
      std::vector<std::uint64_t> middle_indices;
      for (std::size_t i : middle) {
        middle_rows.emplace_back(rows[i]);
        middle_indices.push_back(i);
      }
      const std::uint64_t m = std::min<std::uint64_t>(rest, middle.size());
      // Picks m of the finite boundary rows by their indices, and the chosen indices are appended.
      const auto chosen = mo::hypervolume_subset_selection(middle_rows, middle_indices, reference, m);
      for (auto i : chosen) selected.push_back(static_cast<std::size_t>(i));
      rest -= m;
    }
    // Rows with +inf fill whatever slots remain, in front order.
    const std::size_t take_last = static_cast<std::size_t>(std::min<std::uint64_t>(rest, last.size()));
    selected.insert(selected.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(take_last));
    break;
  }
  std::vector<const PersistedTrial*> out;
  out.reserve(selected.size());
  for (std::size_t i : selected) out.push_back(&trials[i]);
  return out;
}

Result<ImportanceMap> PedAnovaImportanceEvaluator::evaluate_with(
    const kavelin_core::Study& study, const std::optional<std::vector<std::string>>& params,
    const TargetFn& target) const {
  auto filtered = get_filtered_trials(study, target);
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  const std::vector<PersistedTrial>& trials = *filtered;

  // Known names are the union of recorded distribution names; the ordered set makes the default
  // request sorted.
  std::set<std::string, std::less<>> known;
  for (const auto& trial : trials) {
    for (const auto& [name, dist] : trial.distributions) known.insert(name);
  }
  std::vector<std::string> requested;
  // An explicit request keeps its order and duplicates, and every unknown name is reported
  // together.
  if (params) {
    requested = *params;
    std::vector<std::string> missing;
    for (const auto& name : requested) {
      if (!known.contains(name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      return kavelin_core::fail(ErrorKind::ImportanceEvaluatorError,
                                missing_parameters_message(missing));
    }
  } else {
    requested.assign(known.begin(), known.end());
  }
  // With fewer than two usable trials, every requested name gets 0.0 and no selection is
  // attempted.
  if (trials.size() < 2) return zeros(requested);

  // Both sets come from the same trials, with target_quantile below region_quantile as create
  // enforces.
  const auto target_set =
      get_top_quantile_trials(study.directions, trials, target_quantile, target);
  const auto region_set =
      get_top_quantile_trials(study.directions, trials, region_quantile, target);
  if (target_set.empty()) return zeros(requested);

  const double n_target = static_cast<double>(target_set.size());
  const double n_region = static_cast<double>(region_set.size());
  // f is the target share of the region set; the final score is scaled by f².
  const double f = n_target / n_region;
  std::unordered_set<std::uint32_t> target_ids, region_ids;
  for (const auto* t : target_set) target_ids.insert(t->trial_id);
  for (const auto* t : region_set) region_ids.insert(t->trial_id);
  // The divergence assumes every target trial is also a region trial; otherwise a program error is
  // thrown.
  for (auto id : target_ids) {
    if (!region_ids.contains(id)) {
      throw ProgramError("assertion failed: target_trial_ids.is_subset(&region_trial_ids)");
    }
  }

  ImportanceMap result;
  for (const auto& name : requested) {
    // Starting at -0.0 leaves -0.0 when every group is skipped; any group that is evaluated adds
    // +0.0 or more, which turns the sum positive-signed.
    double sum = -0.0;
    for (const auto& group : distribution_groups(name, region_set)) {
      // Groups smaller than min_trials_per_distribution add nothing, not even +0.0.
      if (group.trials.size() < min_trials_per_distribution) continue;
      double contribution = 0.0;
      // The group without the parameter, or with a single-valued distribution, contributes +0.0.
      if (group.key && !is_single_valued(*group.key)) {
        std::vector<const PersistedTrial*> in_target;
        for (const auto* t : group.trials) {
          if (target_ids.contains(t->trial_id)) in_target.push_back(t);
        }
        // A group with no target trials also contributes +0.0.
        if (!in_target.empty()) {
          const auto local =
              build_parzen_estimator_on_grid(name, *group.key, in_target, prior_weight, max_grid_size);
          const std::size_t g = local.grid_size;
          kavelin_core::ParamMap point{{name, 0.0}};
          // Uniform baseline 1/G per cell unless the region estimate replaces it.
          std::vector<double> baseline(g, 1.0 / static_cast<double>(g));
          if (evaluate_on_local) {
            const auto region = build_parzen_estimator_on_grid(name, *group.key, group.trials,
                                                               prior_weight, max_grid_size);
            for (std::size_t i = 0; i < g; ++i) {
              // The 1e-12 keeps each baseline cell positive for the division below.
              baseline[i] = density(region.estimator, point, name, i) + 1e-12;
            }
          }
          double divergence = -0.0;
          for (std::size_t i = 0; i < g; ++i) {
            const double p = density(local.estimator, point, name, i) + 1e-12;
            // Pearson divergence: the sum over cells of b * (p / b - 1)².
            const double r = p / baseline[i] - 1.0;
            divergence += r * r * baseline[i];
          }
          // a is the group's share of target trials and w its share of region trials. Example: a
          // group holding all 3 of 3 target trials and 6 of 11 region trials has a = 1 and w =
          // 6/11.
          const double a = static_cast<double>(in_target.size()) / n_target;
          const double w = static_cast<double>(group.trials.size()) / n_region;
          contribution = (a * a / w) * divergence;
        }
      }
      sum += contribution;
    }
    // insert_or_assign writes a repeated name once, with the same value.
    result.insert_or_assign(name, sum * (f * f));
  }
  return result;
}

}  // namespace kavelin_importance
