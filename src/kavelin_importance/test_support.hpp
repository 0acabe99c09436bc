// A study over an in-memory storage that tests fill with finished trials directly. Unit tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_importance::testing {

// One parameter of a trial: its distribution and internal value.
struct Param {
  std::string name;
  kavelin_core::Distribution distribution;
  double value;
};

class StudyFixture {
 public:
  explicit StudyFixture(std::vector<kavelin_core::Direction> directions = {kavelin_core::Direction::Minimize},
                        bool apply_discard = false) {
    study.name = "s";
    study.directions = directions;
    study.storage = kavelin_core::make_storage_handle(
        std::make_unique<kavelin_core::InMemoryStorage>(apply_discard));
    auto guard = study.storage->write();
    study.study_id = (*guard)->create_new_study("s", std::move(directions)).value()->study_id;
  }

  // Stores a trial in that state with those values and parameters; gives its trial id.
  std::uint32_t add(kavelin_core::TrialStateValues state, const std::vector<Param>& params) {
    kavelin_core::PersistedTrial trial;
    trial.state_values = std::move(state);
    for (const auto& p : params) {
      trial.params.insert_or_assign(p.name, p.value);
      trial.distributions.insert_or_assign(p.name, p.distribution);
    }
    auto guard = study.storage->write();
    return (*guard)->create_new_trial_from_template(study.study_id, trial).value()->trial_id;
  }

  std::uint32_t complete(std::vector<double> values, const std::vector<Param>& params = {}) {
    return add(kavelin_core::TrialStateValues::complete(std::move(values)), params);
  }

  kavelin_core::Study study;
};

// Completed trial records (not stored) with those values, ids 0, 1, 2, ...
inline std::vector<kavelin_core::PersistedTrial> records(const std::vector<std::vector<double>>& values) {
  std::vector<kavelin_core::PersistedTrial> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto t = kavelin_core::PersistedTrial::make(static_cast<std::uint32_t>(i), 0,
                                                static_cast<std::uint32_t>(i));
    t.state_values = kavelin_core::TrialStateValues::complete(values[i]);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kavelin_importance::testing
