// The TPE sampler's snapshot of a study's usable trials, and how it is built from the storage.
//
// A snapshot is immutable once built and shared by reference count. Finished trials never change,
// so a new snapshot of the same study reuses the rows of the previous one: the study's trials are
// walked (cheap pointer and state checks) and only trials not seen before are copied out of the
// storage. When nothing changed the previous snapshot itself is handed out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_sampler::tpe {

// Whether a trial is feasible, and by how much its constraints are violated (0 when feasible).
using FeasibleViolation = std::pair<bool, double>;

// One parameter's observations: per row the trial's internal value, or nothing when the trial does
// not hold the parameter.
using ParamColumn = std::vector<std::optional<double>>;

// A borrowed view of a snapshot for one search space, valid while the snapshot is held.
struct TpeObservationView {
  // One per search-space parameter, in ascending byte order of the names; null when no usable trial
  // holds a parameter of that name.
  std::vector<const ParamColumn*> columns;
  std::span<const std::uint32_t> numbers;
  std::span<const double> values;  // n_objectives per row, row after row
  std::span<const FeasibleViolation> feasibles_violations;
  std::uint64_t n_objectives = 0;

  std::size_t n_rows() const { return numbers.size(); }
  // The objective values of row i.
  std::span<const double> row_values(std::size_t i) const {
    return values.subspan(i * n_objectives, n_objectives);
  }
};

// The usable trials of a study when a trial was asked for, one row per trial in trial-number order.
struct TpeObservationSet {
  std::vector<std::uint32_t> numbers;  // ascending
  std::vector<double> values;          // n_objectives per row
  std::vector<FeasibleViolation> feasibles_violations;
  // Every parameter name any usable trial holds; each column is exactly as long as `numbers`.
  std::map<std::string, ParamColumn, std::less<>> params;
  std::uint64_t n_objectives = 0;
  // The storage's id of each row's trial: how the next snapshot recognises rows it can reuse.
  std::vector<std::uint32_t> trial_ids;

  std::size_t n_rows() const { return numbers.size(); }

  // The columns of the search space's names (by name only, whatever distribution the trials
  // recorded), with the other lists borrowed.
  TpeObservationView view(const kavelin_core::DistributionMap& search_space) const;
};

using SharedObservationSet = std::shared_ptr<const TpeObservationSet>;

// Whether a trial is an observation: COMPLETE with exactly one value per objective and no NaN
// value. A COMPLETE trial whose values are missing or of another count is left out rather than
// stopping every later snapshot of the study.
bool is_usable_trial(const kavelin_core::PersistedTrial& trial, std::uint64_t n_objectives);

// A usable trial not in the previous snapshot, copied out of the storage.
struct StagedRow {
  std::uint32_t number = 0;
  std::uint32_t trial_id = 0;
  std::vector<double> values;
  FeasibleViolation feasible_violation{true, 0.0};
  std::vector<std::pair<std::string, double>> params;  // ascending names
};

// Where each row of the new snapshot comes from.
struct RowSource {
  bool from_base = false;
  std::uint32_t index = 0;  // a row of the previous snapshot, or an entry of `staged`
};

// The result of walking a study's trials: what the new snapshot is made of. Holds no reference into
// the storage, so it outlives the storage lock.
struct SnapshotScan {
  std::vector<RowSource> rows;
  std::vector<StagedRow> staged;
  bool unchanged = false;  // exactly the rows of the previous snapshot
};

// Walks the study's trials, in ascending number, under the storage lock: those that are not
// usable are passed over, so the COMPLETE trials alone (Storage::get_complete_trials) give the
// snapshot that all the study's slots give. Absent while fewer than n_startup_trials trials are
// usable. `base` is the previous snapshot of the same study, or null; its rows are reused when the
// trial of the same number is still usable with the same id, values and parameters. The
// constraints of new rows are read here; an unreadable constraint fails the walk with that error.
kavelin_core::Result<std::optional<SnapshotScan>> scan_trials(
    std::span<const kavelin_core::PersistedTrial* const> trials, std::uint64_t n_objectives,
    std::uint64_t n_startup_trials, const TpeObservationSet* base);

// Builds the snapshot a scan describes (no storage lock needed). Returns `base` itself when the
// scan found nothing changed.
SharedObservationSet assemble_snapshot(SnapshotScan scan, const SharedObservationSet& base,
                                       std::uint64_t n_objectives);

}  // namespace kavelin_sampler::tpe
