#include "kavelin_core/storage.hpp"

#include <string>

namespace kavelin_core {

Error incompatible_distribution_error(std::string_view name, const Distribution& held,
                                      const Distribution& requested) {
  std::string message = "The parameter '";
  message += name;
  message += "' is held as ";
  message += held.debug_string();
  message += " in this study, so it cannot take ";
  message += requested.debug_string();
  message += ".";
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
  for (const std::optional<PersistedTrial>& slot : **slots) {
    if (slot && slot->state() == TrialState::WAITING) ids.push_back(slot->trial_id);
  }
  return ids;
}

Result<void> check_against_recorded(const TrialSlots& slots, const DistributionMap& distributions) {
  for (const auto& [name, dist] : distributions) {
    const Distribution* held = find_recorded_distribution(slots, name);
    if (held != nullptr && !held->check_compatibility(dist)) {
      return std::unexpected(incompatible_distribution_error(name, *held, dist));
    }
  }
  return {};
}

}  // namespace kavelin_core
