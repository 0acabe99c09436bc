// Trial states and the stored trial record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"

namespace kavelin_core {

// Codes are fixed (stored in files and databases).
enum class TrialState : std::uint8_t { RUNNING = 0, COMPLETE = 1, PRUNED = 2, WAITING = 3, FAIL = 4 };

inline constexpr int kTrialStateCount = 5;

// COMPLETE, PRUNED and FAIL.
constexpr bool is_finished(TrialState s) {
  return s == TrialState::COMPLETE || s == TrialState::PRUNED || s == TrialState::FAIL;
}
// RUNNING and WAITING: only such a trial may change its state, params, values or attributes.
constexpr bool is_updatable(TrialState s) { return !is_finished(s); }

// "RUNNING", "COMPLETE", "PRUNED", "WAITING", "FAIL"
std::string_view trial_state_name(TrialState s);

// A trial's state with its objective values. Only COMPLETE carries values (one per objective,
// possibly none); every other state carries none.
class TrialStateValues {
 public:
  TrialStateValues() = default;  // RUNNING
  // Values given with a state other than COMPLETE are dropped.
  TrialStateValues(TrialState state, std::vector<double> values = {})
      : state_(state), values_(state == TrialState::COMPLETE ? std::move(values) : std::vector<double>{}) {}

  static TrialStateValues running() { return TrialStateValues(TrialState::RUNNING); }
  static TrialStateValues complete(std::vector<double> values) {
    return TrialStateValues(TrialState::COMPLETE, std::move(values));
  }
  static TrialStateValues pruned() { return TrialStateValues(TrialState::PRUNED); }
  static TrialStateValues waiting() { return TrialStateValues(TrialState::WAITING); }
  static TrialStateValues fail() { return TrialStateValues(TrialState::FAIL); }

  TrialState state() const { return state_; }
  // The objective values; always empty unless COMPLETE.
  const std::vector<double>& values() const { return values_; }

  bool operator==(const TrialStateValues&) const = default;

 private:
  TrialState state_ = TrialState::RUNNING;
  std::vector<double> values_;
};

// Parameter name -> internal value, in ascending byte order of the names.
using ParamMap = std::map<std::string, double, std::less<>>;
// Step -> intermediate value, in ascending step order.
using IntermediateValueMap = std::map<std::uint32_t, double>;
// Constraint name -> value, in ascending byte order of the names.
using ConstraintMap = std::map<std::string, double, std::less<>>;

// The record every storage keeps for a trial. Owns all its contents; a copy is a deep copy.
// Invariants kept by the storages, not by the record: params and distributions have the same names,
// each value lies in its distribution.
struct PersistedTrial {
  std::uint32_t trial_id = 0;  // storage-wide id
  std::uint32_t study_id = 0;
  std::uint32_t number = 0;    // position in the study: 0, 1, 2, ... in creation order
  TrialStateValues state_values;
  ParamMap params;               // internal values
  DistributionMap distributions;  // the distribution each parameter was set under
  IntermediateValueMap intermediate_values;
  AttrMap attrs;                 // user and system attributes
  std::optional<std::string> datetime_start;     // naive UTC stamp
  std::optional<std::string> datetime_complete;  // naive UTC stamp of becoming finished

  // RUNNING without values, empty maps, no stamps.
  static PersistedTrial make(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number) {
    PersistedTrial t;
    t.trial_id = trial_id;
    t.study_id = study_id;
    t.number = number;
    return t;
  }

  TrialState state() const { return state_values.state(); }

  // Checks a hand-made record before it is stored; the first problem found, as StorageError:
  //  "values should not contain NaN." (COMPLETE with a NaN value);
  //  "The number of parameters {} and distributions {} don't match.";
  //  "Parameter '{}' is not found in distributions.";
  //  "The value {plain} of parameter '{}' isn't contained in the distribution {debug}."
  // Parameters are checked in ascending name order.
  Result<void> validate() const;

  // The constraints: every system attribute "constraints:" + name, its text read as a decimal float.
  // An unreadable text fails the whole call with Unexpected
  // "Failed to parse constraint as f64 : {parse error}".
  Result<ConstraintMap> constraints() const;
};

// Feasible when every constraint value c satisfies c <= 0 (NaN is infeasible; no constraints is
// feasible).
bool constraints_feasible(const ConstraintMap& constraints);

// The sum of the positive constraint values in ascending name order (NaN and non-positive values add
// nothing); 0 for a feasible trial.
double constraints_violation(const ConstraintMap& constraints);

// The name prefix of constraint attributes.
inline constexpr std::string_view kConstraintsPrefix = "constraints:";
// The name prefix of the fixed parameters of an enqueued trial.
inline constexpr std::string_view kFixedParamsPrefix = "fixed_params:";
// The name prefix of category-label attributes.
inline constexpr std::string_view kCategoryLabelsPrefix = "category_labels:";

}  // namespace kavelin_core
