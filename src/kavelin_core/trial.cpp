/*
 * Implements trial-state names, the check of a stored trial record, and the reading and judging of
 * its constraints. validate stops at the first problem it finds and reports it as StorageError.
 * constraints builds a name-to-value map from system attributes that carry the constraint prefix;
 * that map is what constraints_feasible and constraints_violation take.
 */
#include "kavelin_core/trial.hpp"

#include <cmath>

#include "kavelin_core/text.hpp"

namespace kavelin_core {

std::string_view trial_state_name(TrialState s) {
  switch (s) {
    case TrialState::RUNNING: return "RUNNING";
    case TrialState::COMPLETE: return "COMPLETE";
    case TrialState::PRUNED: return "PRUNED";
    case TrialState::WAITING: return "WAITING";
    case TrialState::FAIL: return "FAIL";
  }
  // Reached only for a value outside the five enumerators, such as a cast from a stored code of 5.
  throw ProgramError("invalid trial state");
}

Result<void> PersistedTrial::validate() const {
  if (state() == TrialState::COMPLETE) {
    for (double v : state_values.values()) {
      if (std::isnan(v)) return fail(ErrorKind::StorageError, "values should not contain NaN.");
    }
  }
  // The counts are compared first: when they are equal and every parameter name is found, the two
  // maps hold exactly the same names.
  if (params.size() != distributions.size()) {
    return fail(ErrorKind::StorageError, "The number of parameters " + std::to_string(params.size()) +
                                             " and distributions " +
                                             std::to_string(distributions.size()) + " don't match.");
  }
  for (const auto& [name, value] : params) {
    auto it = distributions.find(name);
    if (it == distributions.end()) {
      return fail(ErrorKind::StorageError, "Parameter '" + name + "' is not found in distributions.");
    }
    if (!it->second.contains(value)) {
      return fail(ErrorKind::StorageError, "The value " + format_f64_plain(value) + " of parameter '" +
                                               name + "' isn't contained in the distribution " +
                                               it->second.debug_string() + ".");
    }
  }
  return {};
}

Result<ConstraintMap> PersistedTrial::constraints() const {
  ConstraintMap out;
  for (const auto& [key, text] : attrs) {
    // User attributes are skipped even when their names start with the constraint prefix.
    if (!key.is_system()) continue;
    std::string_view name = key.name.as_str();
    if (!name.starts_with(kConstraintsPrefix)) continue;
    auto value = parse_f64(text);
    if (!value) {
      return fail(ErrorKind::Unexpected, "Failed to parse constraint as f64 : " + value.error());
    }
    // The prefix is cut off: the key "constraints:c1" with text "0.5" gives c1 -> 0.5.
    out.insert_or_assign(std::string(name.substr(kConstraintsPrefix.size())), *value);
  }
  return out;
}

bool constraints_feasible(const ConstraintMap& constraints) {
  for (const auto& [name, c] : constraints) {
    if (!(c <= 0.0)) return false;  // NaN is infeasible
  }
  return true;
}

double constraints_violation(const ConstraintMap& constraints) {
  double sum = 0.0;
  for (const auto& [name, c] : constraints) {
    // NaN fails c > 0 and adds nothing. Example: {a: 0.5, b: -1, c: 2} gives 2.5.
    if (c > 0.0) sum += c;
  }
  return sum;
}

}  // namespace kavelin_core
