// What every importance evaluator shares: the interface, the score of a trial, the reading of a
// study's usable trials and the normalisation of importances.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_importance {

// Parameter name -> importance. Sorted by name, so that sums over it (normalisation) and the
// results handed to Python come out the same on every run.
using ImportanceMap = std::map<std::string, double, std::less<>>;

// Replaces the objective values when importance is evaluated: a completed trial to a score, lower
// being better. One evaluation may call it several times for one trial and relies on equal answers;
// it may run while the study's storage lock is held, so it must not touch the storage. An empty
// function means "no target": default_target scores the trials.
using TargetFn = std::function<double(const kavelin_core::PersistedTrial&)>;

class ImportanceEvaluator {
 public:
  virtual ~ImportanceEvaluator() = default;

  // The importance of every requested parameter of the study (every parameter its usable trials
  // carry when `params` is absent; order and repetitions of `params` are kept).
  virtual kavelin_core::Result<ImportanceMap> evaluate_with(
      const kavelin_core::Study& study, const std::optional<std::vector<std::string>>& params,
      const TargetFn& target) const = 0;
};

// The first objective value. Program error for a trial that is not COMPLETE or has no values.
double default_target(const kavelin_core::PersistedTrial& trial);

// Copies of the study's usable trials in trial-number order: COMPLETE, not discarded, and
//  - with a target: its value for the trial is finite;
//  - without one: one finite value for each of the study's directions at least (a trial with fewer
//    values could not be ranked and is left out like one with a NaN value).
// The storage's write lock is held for the reading, the filtering (target calls included) and the
// copying only.
// Errors: Unexpected "Failed to acquire storage guard: {}" for a poisoned lock; get_trials' own.
kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> get_filtered_trials(
    const kavelin_core::Study& study, const TargetFn& target);

// Each importance divided by their sum (summed in the map's order from -0.0); 1/n each when the sum
// is zero; NaN everywhere when the sum is NaN. An empty map stays empty.
ImportanceMap normalize_importances(ImportanceMap importances);

}  // namespace kavelin_importance
