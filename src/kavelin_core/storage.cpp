/*
 * Supplies the error values used for parameter conflicts, the checks of distributions against what
 * a study has recorded, and default Storage operations built on the virtual lookups.
 * get_waiting_trial_ids and get_complete_trials filter get_trials by state. set_categorical_param
 * checks the study's stored category labels and only then goes through set_trial_param. Like every
 * storage operation, these run under the caller's write lock.
 */
#include "kavelin_core/storage.hpp"

#include <string>

namespace kavelin_core {

Error incompatible_distribution_error(std::string_view name, const Distribution& held,
                                      const Distribution& requested) {
  // For a parameter "lr" this reads "The parameter 'lr' is held as X in this study, so it cannot
  // take Y." X and Y are the two distributions' debug_string texts.
  std::string message = "The parameter '";
  message += name;
  message += "' is held as ";
  message += held.debug_string();
  message += " in this study, so it cannot take ";
  message += requested.debug_string();
  message += ".";
  return Error(ErrorKind::IncompatibleDistribution, std::move(message));
}

Error different_choices_error(std::string_view name) {
  std::string message = "The choices of the categorical parameter '";
  message += name;
  message += "' differ from those the study already holds for it.";
  return Error(ErrorKind::IncompatibleDistribution, std::move(message));
}

std::unexpected<Error> trial_not_waiting(std::uint32_t trial_id, Location where) {
  return fail(ErrorKind::TrialAlreadyFinished,
              "Trial " + std::to_string(trial_id) + " is not waiting, so it cannot be set running",
              where);
}

Result<std::vector<std::uint32_t>> Storage::get_waiting_trial_ids(std::uint32_t study_id) {
  auto slots = get_trials(study_id);
  if (!slots) return std::unexpected(std::move(slots.error()));
  std::vector<std::uint32_t> ids;
  // Slot k is trial number k, so ids come out by ascending number. Empty slots are discarded
  // trials and are skipped.
  for (const std::optional<PersistedTrial>& slot : **slots) {
    if (slot && slot->state() == TrialState::WAITING) ids.push_back(slot->trial_id);
  }
  return ids;
}

// The pointers refer to the slots the storage holds, so they are valid only while the caller keeps
// the lock.
Result<std::vector<const PersistedTrial*>> Storage::get_complete_trials(std::uint32_t study_id) {
  auto slots = get_trials(study_id);
  if (!slots) return std::unexpected(std::move(slots.error()));
  std::vector<const PersistedTrial*> trials;
  for (const std::optional<PersistedTrial>& slot : **slots) {
    if (slot && slot->state() == TrialState::COMPLETE) trials.push_back(&*slot);
  }
  return trials;
}

// Stops at the first incompatible name in the map's order. Names no trial has recorded pass, and
// each name is compared with the latest trial's distribution.
Result<void> check_against_recorded(const TrialSlots& slots, const DistributionMap& distributions) {
  for (const auto& [name, dist] : distributions) {
    const Distribution* held = find_recorded_distribution(slots, name);
    if (held != nullptr && !held->check_compatibility(dist)) {
      return std::unexpected(incompatible_distribution_error(name, *held, dist));
    }
  }
  return {};
}

void require_categorical_over(const Distribution& distribution, std::span<const CategoryLabel> labels) {
  const CategoricalDistribution* categorical = distribution.as_categorical();
  // A null result means the distribution is not categorical. The count of labels must equal its
  // cardinality exactly.
  if (categorical == nullptr || categorical->cardinality != labels.size()) {
    throw ProgramError("set_categorical_param: the distribution is not categorical over the labels");
  }
}

Result<void> Storage::set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                           const Distribution& distribution, double value,
                                           std::span<const CategoryLabel> labels) {
  require_categorical_over(distribution, labels);
  // A trial's study never changes: the copy held will do when there is one.
  auto trial = get_cached_trial(trial_id);
  // A trial that is not cached falls back to get_trial. If that also fails, its lookup error is
  // the one returned.
  if (!trial) trial = get_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  // Reads only labels 0 to labels.size() − 1 of the trial's study.
  auto stored = get_category_labels((*trial)->study_id, name, labels.size());
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Refused when nothing is stored for the name or when any stored label differs.
  if (!stored->has_value() || !stored_alike(**stored, labels)) {
    // The trial's own refusal (finished, gone) comes first: set_trial_param gives it and writes
    // nothing.
    auto now = get_trial(trial_id);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!is_updatable((*now)->state())) return set_trial_param(trial_id, name, distribution, value);
    return std::unexpected(different_choices_error(name));
  }
  // The labels match, so this write still goes through set_trial_param's compatibility check
  // against the recorded distribution.
  return set_trial_param(trial_id, name, distribution, value);
}

}  // namespace kavelin_core
