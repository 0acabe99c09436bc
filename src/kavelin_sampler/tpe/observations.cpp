#include "kavelin_sampler/tpe/observations.hpp"

#include <bit>
#include <cmath>

namespace kavelin_sampler::tpe {

using kavelin_core::DistributionMap;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;

TpeObservationView TpeObservationSet::view(const DistributionMap& search_space) const {
  TpeObservationView v;
  v.columns.reserve(search_space.size());
  // DistributionMap iterates in ascending byte order of the names.
  for (const auto& [name, dist] : search_space) {
    (void)dist;
    auto it = params.find(name);
    v.columns.push_back(it == params.end() ? nullptr : &it->second);
  }
  v.numbers = numbers;
  v.values = values;
  v.feasibles_violations = feasibles_violations;
  v.n_objectives = n_objectives;
  return v;
}

bool is_usable_trial(const PersistedTrial& trial, std::uint64_t n_objectives) {
  if (trial.state() != TrialState::COMPLETE) return false;
  const auto& values = trial.state_values.values();
  if (values.size() != n_objectives) return false;
  for (double v : values) {
    if (std::isnan(v)) return false;
  }
  return true;
}

namespace {

// Same values bit for bit: a reused row must carry exactly what the trial holds.
bool same_values(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The base row holds exactly the trial's parameters, names and values bit for bit. Both sides are
// in ascending name order, so one merged walk compares them.
bool same_params(const TpeObservationSet& base, std::size_t row,
                 const kavelin_core::ParamMap& params) {
  auto it = params.begin();
  for (const auto& [name, column] : base.params) {
    const std::optional<double>& cell = column[row];
    if (!cell) continue;
    if (it == params.end() || it->first != name ||
        std::bit_cast<std::uint64_t>(*cell) != std::bit_cast<std::uint64_t>(it->second)) {
      return false;
    }
    ++it;
  }
  return it == params.end();
}

FeasibleViolation feasibility_of(const kavelin_core::ConstraintMap& constraints) {
  return {kavelin_core::constraints_feasible(constraints),
          kavelin_core::constraints_violation(constraints)};
}

// The trial's constraints give what the row holds; an unreadable constraint never matches (the
// trial is staged again and reports it).
bool same_feasibility(const FeasibleViolation& row, const PersistedTrial& trial) {
  auto constraints = trial.constraints();
  if (!constraints) return false;
  const FeasibleViolation now = feasibility_of(*constraints);
  return now.first == row.first &&
         std::bit_cast<std::uint64_t>(now.second) == std::bit_cast<std::uint64_t>(row.second);
}

Result<StagedRow> stage(const PersistedTrial& trial) {
  auto constraints = trial.constraints();
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  StagedRow row;
  row.number = trial.number;
  row.trial_id = trial.trial_id;
  row.values = trial.state_values.values();
  row.feasible_violation = feasibility_of(*constraints);
  row.params.reserve(trial.params.size());
  for (const auto& [name, value] : trial.params) row.params.emplace_back(name, value);
  return row;
}

}  // namespace

Result<std::optional<SnapshotScan>> scan_trials(std::span<const PersistedTrial* const> trials,
                                                std::uint64_t n_objectives,
                                                std::uint64_t n_startup_trials,
                                                const TpeObservationSet* base) {
  std::uint64_t usable = 0;
  for (const PersistedTrial* trial : trials) {
    if (is_usable_trial(*trial, n_objectives)) ++usable;
  }
  if (usable < n_startup_trials) return std::optional<SnapshotScan>{};

  if (base != nullptr && base->n_objectives != n_objectives) base = nullptr;
  const std::size_t base_rows = base == nullptr ? 0 : base->n_rows();

  SnapshotScan scan;
  scan.rows.reserve(static_cast<std::size_t>(usable));
  bool dropped = false;
  std::size_t j = 0;  // next row of the base not yet matched
  for (const PersistedTrial* usable_trial : trials) {
    if (!is_usable_trial(*usable_trial, n_objectives)) continue;
    const PersistedTrial& trial = *usable_trial;
    // Base rows of smaller numbers whose trials are no longer usable (discarded) are dropped.
    while (j < base_rows && base->numbers[j] < trial.number) {
      ++j;
      dropped = true;
    }
    // Ids may be handed out again after a study is deleted (SQLite reuses the largest row ids),
    // so a row is reused only when everything it holds still matches, feasibility included.
    if (j < base_rows && base->numbers[j] == trial.number && base->trial_ids[j] == trial.trial_id &&
        same_values(std::span<const double>(base->values).subspan(j * n_objectives, n_objectives),
                    trial.state_values.values()) &&
        same_params(*base, j, trial.params) &&
        same_feasibility(base->feasibles_violations[j], trial)) {
      scan.rows.push_back({true, static_cast<std::uint32_t>(j)});
      ++j;
      continue;
    }
    auto row = stage(trial);
    if (!row) return std::unexpected(std::move(row.error()));
    scan.rows.push_back({false, static_cast<std::uint32_t>(scan.staged.size())});
    scan.staged.push_back(std::move(*row));
  }
  if (j < base_rows) dropped = true;
  scan.unchanged =
      base != nullptr && !dropped && scan.staged.empty() && scan.rows.size() == base_rows;
  return std::optional<SnapshotScan>(std::move(scan));
}

SharedObservationSet assemble_snapshot(SnapshotScan scan, const SharedObservationSet& base,
                                       std::uint64_t n_objectives) {
  if (scan.unchanged && base != nullptr && base->n_objectives == n_objectives) return base;

  const std::size_t n = scan.rows.size();
  auto set = std::make_shared<TpeObservationSet>();
  set->n_objectives = n_objectives;
  set->numbers.reserve(n);
  set->trial_ids.reserve(n);
  set->values.reserve(n * n_objectives);
  set->feasibles_violations.reserve(n);

  for (const RowSource& src : scan.rows) {
    if (src.from_base) {
      const std::size_t i = src.index;
      set->numbers.push_back(base->numbers[i]);
      set->trial_ids.push_back(base->trial_ids[i]);
      const auto row =
          std::span<const double>(base->values).subspan(i * n_objectives, n_objectives);
      set->values.insert(set->values.end(), row.begin(), row.end());
      set->feasibles_violations.push_back(base->feasibles_violations[i]);
    } else {
      const StagedRow& s = scan.staged[src.index];
      set->numbers.push_back(s.number);
      set->trial_ids.push_back(s.trial_id);
      set->values.insert(set->values.end(), s.values.begin(), s.values.end());
      set->feasibles_violations.push_back(s.feasible_violation);
    }
  }

  // Columns of the base, carried over row by row.
  if (base != nullptr) {
    for (const auto& [name, column] : base->params) {
      ParamColumn out(n);
      bool any = false;
      for (std::size_t r = 0; r < n; ++r) {
        const RowSource& src = scan.rows[r];
        if (src.from_base && column[src.index]) {
          out[r] = column[src.index];
          any = true;
        }
      }
      // A name held only by rows that are gone has no column any more.
      if (any) set->params.emplace(name, std::move(out));
    }
  }
  // Values of the new rows.
  for (std::size_t r = 0; r < n; ++r) {
    const RowSource& src = scan.rows[r];
    if (src.from_base) continue;
    for (const auto& [name, value] : scan.staged[src.index].params) {
      auto it = set->params.find(name);
      if (it == set->params.end()) it = set->params.emplace(name, ParamColumn(n)).first;
      it->second[r] = value;
    }
  }
  return set;
}

}  // namespace kavelin_sampler::tpe
