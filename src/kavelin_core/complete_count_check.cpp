/*
 * Asks the store for its COMPLETE count, then the copy's held count, and answers true only when
 * both exist and are equal; an error from either call returns immediately.
 */
#include "kavelin_core/complete_count_check.hpp"

namespace kavelin_core {

Result<bool> same_complete_count(const CountTrialsFn& count, const HeldCompleteFn& held) {
  static constexpr TrialState kComplete[] = {TrialState::COMPLETE};
  auto counted = count(std::span<const TrialState>(kComplete));
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto holds = held();
  if (!holds) return std::unexpected(std::move(holds.error()));
  return holds->has_value() && *counted == **holds;
}

}  // namespace kavelin_core
