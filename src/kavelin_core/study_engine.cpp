#include "kavelin_core/study_engine.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "kavelin_core/multi_objective/nds.hpp"
#include "kavelin_core/string_interner.hpp"

namespace kavelin_core {

namespace {

std::string poisoned(std::string_view phrase) {
  std::string out(phrase);
  out += ": ";
  out += kPoisonedLockText;
  return out;
}

constexpr std::string_view kStorageGuard = "Failed to acquire a storage guard";
constexpr std::string_view kQueueGuard = "Failed to acquire a queue guard";

void require_handles(const Study& study) {
  if (!study.storage) throw ProgramError("Study: null storage handle");
  if (!study.sampler) throw ProgramError("Study: null sampler handle");
  if (!study.trial_queue) throw ProgramError("Study: null trial-queue handle");
}

// Errors after which a queued id can never be resumed: putting it back would only make every later
// ask fail on it again.
bool never_resumable(ErrorKind kind) {
  return kind == ErrorKind::TrialNotFound || kind == ErrorKind::TrialDiscarded ||
         kind == ErrorKind::StudyNotFound || kind == ErrorKind::TrialAlreadyFinished;
}

// What ask copies out of the storage about the trial it starts.
struct StartedTrial {
  std::uint32_t trial_id = 0;
  std::uint32_t number = 0;
  std::optional<std::string> datetime_start;
  std::optional<std::string> datetime_complete;
  FixedParamMap fixed_params;
};

// The fixed parameters of an enqueued trial: system attributes "fixed_params:" + name whose text is
// a label; unreadable texts are skipped.
FixedParamMap read_fixed_params(const AttrMap& attrs) {
  FixedParamMap fixed;
  for (const auto& [key, text] : attrs) {
    if (!key.is_system()) continue;
    const std::string_view attr_name = key.name.as_str();
    if (!attr_name.starts_with(kFixedParamsPrefix)) continue;
    if (auto label = CategoryLabel::deserialize(text)) {
      fixed.insert_or_assign(std::string(attr_name.substr(kFixedParamsPrefix.size())),
                             std::move(*label));
    }
  }
  return fixed;
}

// What became of a queued id: its trial started, it can never run anywhere (it is dropped), or it
// waits for another study sharing the queue (it goes back into the queue).
struct Resumed {
  enum class Outcome { Started, Dropped, OtherStudy } outcome = Outcome::Dropped;
  StartedTrial started;
};

// Tries to resume a queued id; a transient error is returned as such.
Result<Resumed> try_resume(const Study& study, std::uint32_t trial_id) {
  using Outcome = Resumed::Outcome;
  auto guard = study.storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
  auto record = (*guard)->get_trial(trial_id);
  if (!record) {
    if (never_resumable(record.error().kind)) return Resumed{Outcome::Dropped, {}};
    return std::unexpected(std::move(record.error()));
  }
  const PersistedTrial& trial = **record;
  // Another study's trial is never run (nor later finished) by this one; it stays queued for the
  // study it belongs to.
  if (trial.study_id != study.study_id) return Resumed{Outcome::OtherStudy, {}};
  // A trial that is no longer waiting was finished, or started by another queue holding its id,
  // and runs there only.
  if (trial.state() != TrialState::WAITING) return Resumed{Outcome::Dropped, {}};
  StartedTrial started{trial_id, trial.number, trial.datetime_start, trial.datetime_complete,
                       read_fixed_params(trial.attrs)};
  auto set = (*guard)->set_trial_state_values(trial_id, TrialStateValues::running());
  if (!set) {
    if (never_resumable(set.error().kind)) return Resumed{Outcome::Dropped, {}};
    return std::unexpected(std::move(set.error()));
  }
  return Resumed{Outcome::Started, std::move(started)};
}

// Puts the ids of other studies that ask passed over back into the queue, ahead of whatever is
// still queued, so each study still meets its own ids first in, first out. One hold of the queue
// lock: the ids still queued are taken out and queued again behind the passed-over ones.
Result<void> requeue_passed_over(const Study& study, const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return {};
  auto guard = study.trial_queue->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned("Failed to acquire queue guard for recovery"));
  std::vector<std::uint32_t> rest;
  for (;;) {
    auto id = (*guard)->dequeue();
    if (!id) {
      if (id.error().kind == ErrorKind::TrialQueueEmpty) break;
      // The rest stays where it is; the passed-over ids go behind it.
      break;
    }
    rest.push_back(*id);
  }
  for (const auto& list : {ids, rest}) {
    for (std::uint32_t id : list) {
      if (auto ok = (*guard)->enqueue(id); !ok) {
        std::string message = "Failed to put queued trial ";
        message += std::to_string(id);
        message += " of another study back: ";
        message += ok.error().to_string();
        return fail(ErrorKind::Unexpected, std::move(message));
      }
    }
  }
  return {};
}

Result<StartedTrial> create_new(const Study& study) {
  auto guard = study.storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
  auto record = (*guard)->create_new_trial(study.study_id);
  if (!record) return std::unexpected(std::move(record.error()));
  const PersistedTrial& trial = **record;
  return StartedTrial{trial.trial_id, trial.number, trial.datetime_start, trial.datetime_complete,
                      {}};
}

// Puts a queued id back after a transient resume failure and returns the error ask reports.
Error put_back(const Study& study, std::uint32_t trial_id, Error resume_error) {
  auto guard = study.trial_queue->write();
  if (!guard) return Error(ErrorKind::Unexpected, poisoned("Failed to acquire queue guard for recovery"));
  auto restored = (*guard)->enqueue(trial_id);
  if (restored) return resume_error;
  std::string message = "Failed to restore queued trial ";
  message += std::to_string(trial_id);
  message += " after ask error: ";
  message += restored.error().to_string();
  message += "; original error: ";
  message += resume_error.to_string();
  return Error(ErrorKind::Unexpected, std::move(message));
}

}  // namespace

Result<Study> create_study_with_arc(std::string name, StorageHandle storage, SamplerHandle sampler,
                                    std::vector<Direction> directions) {
  if (!storage) throw ProgramError("create_study_with_arc: null storage handle");
  if (!sampler) throw ProgramError("create_study_with_arc: null sampler handle");
  std::uint32_t study_id;
  {
    auto guard = storage->write();
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
    auto created = (*guard)->create_new_study(name, directions);
    if (!created) return std::unexpected(std::move(created.error()));
    study_id = (*created)->study_id;
  }
  return Study{std::move(name), std::move(directions), std::move(storage), std::move(sampler),
               make_in_memory_trial_queue(), study_id};
}

Result<Trial> Study::ask() const {
  require_handles(*this);
  StartedTrial started;
  // Ids of other studies sharing the queue, taken off while looking for one of this study's.
  std::vector<std::uint32_t> passed_over;
  auto requeue = [&] { return requeue_passed_over(*this, passed_over); };
  // Each pass takes one id off the queue; ids that can never run are dropped and other studies'
  // ids are put aside, so the loop ends when a trial starts, the queue runs dry, or an error is
  // returned.
  for (;;) {
    Result<std::uint32_t> dequeued = [&]() -> Result<std::uint32_t> {
      auto guard = trial_queue->write();
      if (!guard) return fail(ErrorKind::Unexpected, poisoned(kQueueGuard));
      return (*guard)->dequeue();
    }();
    if (!dequeued) {
      if (dequeued.error().kind != ErrorKind::TrialQueueEmpty) {
        (void)requeue();
        return std::unexpected(std::move(dequeued.error()));
      }
      auto created = create_new(*this);
      auto requeued = requeue();
      if (!created) return std::unexpected(std::move(created.error()));
      if (!requeued) return std::unexpected(std::move(requeued.error()));
      started = std::move(*created);
      break;
    }
    const std::uint32_t trial_id = *dequeued;
    auto resumed = try_resume(*this, trial_id);  // storage lock released on return
    if (!resumed) {
      Error error = put_back(*this, trial_id, std::move(resumed.error()));
      (void)requeue();
      return std::unexpected(std::move(error));
    }
    if (resumed->outcome == Resumed::Outcome::OtherStudy) {
      passed_over.push_back(trial_id);
    } else if (resumed->outcome == Resumed::Outcome::Started) {
      started = std::move(resumed->started);
      if (auto r = requeue(); !r) return std::unexpected(std::move(r.error()));
      break;
    }
  }

  const SamplerContext context{study_id, started.number, started.trial_id, directions};
  if (auto r = sampler->before_trial(context, storage); !r) {
    return std::unexpected(std::move(r.error()));
  }

  RelativeParamMap relative;
  if (sampler->support_joint_sampling()) {
    Result<DistributionMap> space = [&]() -> Result<DistributionMap> {
      auto guard = storage->write();
      if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
      return (*guard)->get_joint_search_space(study_id);
    }();
    if (!space) return std::unexpected(std::move(space.error()));
    auto drawn = sampler->sample_joint(context, storage, *space);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    for (const auto& [param, value] : *drawn) {
      // Names outside the search space are dropped.
      if (auto it = space->find(param); it != space->end()) {
        relative.insert_or_assign(param, RelativeParam{it->second, value});
      }
    }
  }

  return Trial(started.trial_id, study_id, started.number, std::move(started.datetime_start),
               std::move(started.datetime_complete), directions, storage, sampler,
               std::move(relative), std::move(started.fixed_params));
}

Result<void> Study::tell(std::uint32_t number, TrialStateValues state_values) const {
  require_handles(*this);
  if (state_values.state() == TrialState::COMPLETE &&
      state_values.values().size() != directions.size()) {
    std::string message = "The number of the values ";
    message += std::to_string(state_values.values().size());
    message += " did not match the number of the objectives ";
    message += std::to_string(directions.size());
    message += ".";
    return fail(ErrorKind::InvalidObjectiveValues, std::move(message));
  }

  std::uint32_t trial_id;
  {
    auto guard = storage->write();
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
    auto id = (*guard)->get_trial_id_from_study_id_trial_number(study_id, number);
    if (!id) return std::unexpected(std::move(id.error()));
    trial_id = *id;
  }

  const SamplerContext context{study_id, number, trial_id, directions};
  Result<void> told = sampler->after_trial(context, storage, state_values);

  auto guard = storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
  auto stored = (*guard)->set_trial_state_values(trial_id, std::move(state_values));
  guard->unlock();
  if (!stored) return stored;
  return told;
}

Result<void> Study::enqueue_trial(FixedParamMap fixed_params, std::optional<AttrMap> attrs) const {
  require_handles(*this);
  std::uint32_t trial_id;
  {
    auto guard = storage->write();
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
    PersistedTrial waiting = PersistedTrial::make(0, study_id, 0);
    waiting.state_values = TrialStateValues::waiting();
    for (const auto& [param, label] : fixed_params) {
      std::string attr_name(kFixedParamsPrefix);
      attr_name += param;
      waiting.attrs.insert_or_assign(AttrKey::system(attr_name), label.serialize());
    }
    if (attrs) {
      for (auto& [key, value] : *attrs) waiting.attrs.insert_or_assign(key, std::move(value));
    }
    auto created = (*guard)->create_new_trial_from_template(study_id, waiting);
    if (!created) return std::unexpected(std::move(created.error()));
    trial_id = (*created)->trial_id;
  }
  auto guard = trial_queue->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kQueueGuard));
  return (*guard)->enqueue(trial_id);
}

Result<void> Study::add_trial(PersistedTrial trial, std::span<const NamedChoices> choices) const {
  require_handles(*this);
  for (auto& [param, dist] : trial.distributions) dist = snap_high_to_grid(dist);
  if (auto valid = trial.validate(); !valid) return valid;
  if (trial.state() == TrialState::COMPLETE &&
      trial.state_values.values().size() != directions.size()) {
    std::string message = "The added trial has ";
    message += std::to_string(trial.state_values.values().size());
    message += " values, which is different from the number of objectives ";
    message += std::to_string(directions.size());
    message += " in the study.";
    return fail(ErrorKind::InvalidObjectiveValues, std::move(message));
  }
  auto guard = storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard));
  // One distribution kind per parameter in a study, as for suggest: checked in the same hold as the
  // write, so nothing of a refused trial is stored, whatever the storage checks itself.
  if (!trial.distributions.empty()) {
    auto slots = (*guard)->get_trials(study_id);
    if (!slots) return std::unexpected(std::move(slots.error()));
    if (auto ok = check_against_recorded(**slots, trial.distributions); !ok) return ok;
  }
  Storage& storage = **guard;
  return write_with_choices(storage, study_id, choices, std::nullopt, [&]() -> Result<void> {
    auto created = storage.create_new_trial_from_template(study_id, trial);
    if (!created) return std::unexpected(std::move(created.error()));
    return {};
  });
}

Result<std::uint32_t> get_best_trial(const Study& study) {
  if (study.directions.size() != 1) {
    return fail(ErrorKind::UnsupportedMultiObjective,
                "The best trial is not defined for a multi-objective study; use best_trials "
                "instead.");
  }
  if (!study.storage) throw ProgramError("Study: null storage handle");
  const bool maximize = study.directions[0] == Direction::Maximize;
  auto guard = study.storage->write();
  if (!guard) return fail(ErrorKind::StorageError, poisoned(kStorageGuard));
  auto slots = (*guard)->get_trials(study.study_id);
  if (!slots) return std::unexpected(std::move(slots.error()));

  std::optional<std::uint32_t> best_number;
  double best = 0.0;
  for (const std::optional<PersistedTrial>& slot : **slots) {
    if (!slot || slot->state() != TrialState::COMPLETE) continue;
    const std::vector<double>& values = slot->state_values.values();
    // A NaN value is not a result: it never becomes (or blocks) the best.
    if (values.empty() || std::isnan(values[0])) continue;
    const double v = values[0];
    if (!best_number || (maximize ? v > best : v < best)) {
      best_number = slot->number;
      best = v;
    }
  }
  if (!best_number) return fail(ErrorKind::NoCompletedTrial);
  return *best_number;
}

Result<void> validate_trials(std::span<const PersistedTrial* const> trials,
                             std::size_t n_directions) {
  std::optional<std::size_t> size;
  for (const PersistedTrial* t : trials) {
    if (t->state() != TrialState::COMPLETE) continue;
    const std::size_t n = t->state_values.values().size();
    if (!size) {
      size = n;
    } else if (*size != n) {
      return fail(ErrorKind::Unexpected, "Some completed trials' values have different sizes.");
    }
  }
  if (!size) return {};
  if (*size != n_directions) {
    return fail(ErrorKind::Unexpected,
                "Some completed trial's values has different size from directions.");
  }
  for (const PersistedTrial* t : trials) {
    if (t->state() != TrialState::COMPLETE) continue;
    for (double v : t->state_values.values()) {
      if (std::isnan(v)) return fail(ErrorKind::Unexpected, "Some trial's values contain f64::NAN.");
    }
  }
  return {};
}

Result<std::vector<std::uint32_t>> get_pareto_front(const Study& study) {
  if (!study.storage) throw ProgramError("Study: null storage handle");
  const std::size_t m = study.directions.size();
  // The values are copied out under the lock and ranked after it is released, so other threads'
  // writes wait only for the copy. Every objective is minimised there: maximised ones are negated.
  std::vector<std::uint32_t> numbers;
  std::vector<double> values;
  {
    auto guard = study.storage->write();
    if (!guard) return fail(ErrorKind::StorageError, poisoned(kStorageGuard));
    auto slots = (*guard)->get_trials(study.study_id);
    if (!slots) return std::unexpected(std::move(slots.error()));
    std::vector<const PersistedTrial*> complete;
    for (const std::optional<PersistedTrial>& slot : **slots) {
      if (slot && slot->state() == TrialState::COMPLETE) complete.push_back(&*slot);
    }
    // After this every record has m values, none of them NaN.
    if (auto valid = validate_trials(complete, m); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    numbers.reserve(complete.size());
    values.reserve(complete.size() * m);
    for (const PersistedTrial* t : complete) {
      numbers.push_back(t->number);
      const std::vector<double>& v = t->state_values.values();
      for (std::size_t k = 0; k < m; ++k) {
        values.push_back(study.directions[k] == Direction::Maximize ? -v[k] : v[k]);
      }
    }
  }

  std::vector<multi_objective::Row> rows;
  rows.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) rows.emplace_back(values.data() + i * m, m);
  // Rank 0 is exact whatever n_below; 1 stops the peeling after the first front.
  const std::vector<std::uint64_t> ranks =
      multi_objective::fast_non_dominated_sort_partial(std::span<const multi_objective::Row>(rows), 1);
  std::vector<std::uint32_t> front;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (ranks[i] == 0) front.push_back(numbers[i]);
  }
  return front;
}

}  // namespace kavelin_core
