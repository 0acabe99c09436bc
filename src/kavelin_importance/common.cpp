#include "kavelin_importance/common.hpp"

#include <cmath>
#include <string>

namespace kavelin_importance {

using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::ProgramError;
using kavelin_core::TrialState;

double default_target(const PersistedTrial& trial) {
  if (trial.state() != TrialState::COMPLETE) {
    throw ProgramError(
        "internal error: entered unreachable code: Only completed trials should be evaluated.");
  }
  const auto& values = trial.state_values.values();
  if (values.empty()) {
    throw ProgramError("index out of bounds: the len is 0 but the index is 0");
  }
  return values[0];
}

namespace {

// A trial whose parameters cannot be placed on their grids (a distribution without its value, a
// categorical value that names none of the choices) is left out: one such record, which some
// storages accept, must not stop the evaluation of the whole study.
bool readable(const PersistedTrial& trial) {
  for (const auto& [name, distribution] : trial.distributions) {
    auto it = trial.params.find(name);
    if (it == trial.params.end()) return false;
    if (const auto* categorical = distribution.as_categorical()) {
      const double index = it->second;
      if (!(index >= 0.0 && index < static_cast<double>(categorical->cardinality))) return false;
    }
  }
  return true;
}

bool usable(const PersistedTrial& trial, std::size_t n_directions, const TargetFn& target) {
  if (trial.state() != TrialState::COMPLETE || !readable(trial)) return false;
  if (target) return std::isfinite(target(trial));
  const auto& values = trial.state_values.values();
  // Too few values cannot be scored (no first value) nor ranked (rows of unequal length).
  if (values.empty() || values.size() < n_directions) return false;
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

kavelin_core::Result<std::vector<PersistedTrial>> get_filtered_trials(const kavelin_core::Study& study,
                                                                     const TargetFn& target) {
  auto guard = study.storage->write();
  if (!guard) {
    return kavelin_core::fail(ErrorKind::Unexpected,
                              "Failed to acquire storage guard: " + guard.error().to_string());
  }
  auto slots = (*guard)->get_trials(study.study_id);
  if (!slots) return std::unexpected(std::move(slots.error()));
  std::vector<PersistedTrial> kept;
  for (const auto& slot : **slots) {
    if (slot && usable(*slot, study.directions.size(), target)) kept.push_back(*slot);
  }
  return kept;
}

ImportanceMap normalize_importances(ImportanceMap importances) {
  double sum = -0.0;
  for (const auto& [name, value] : importances) sum += value;
  if (sum == 0.0) {
    const double share = 1.0 / static_cast<double>(importances.size());
    for (auto& [name, value] : importances) value = share;
  } else {
    for (auto& [name, value] : importances) value /= sum;
  }
  return importances;
}

}  // namespace kavelin_importance
