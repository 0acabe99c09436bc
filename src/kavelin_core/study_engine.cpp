#include "kavelin_core/study_engine.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelin_core/multi_objective/nds.hpp"
#include "kavelin_core/string_interner.hpp"

namespace kavelin_core {

namespace {

// A lock that gave no guard: poisoned, or its wait refused (a storage written in Python says why).
std::string poisoned(std::string_view phrase, const PoisonError& refused) {
  std::string out(phrase);
  out += ": ";
  out += refused.to_string();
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

// What became of a queued id: its trial started, it can never run here (its entry goes), or it
// belongs to another study sharing the queue (its entry stays).
struct Resumed {
  enum class Outcome { Started, Dropped, OtherStudy } outcome = Outcome::Dropped;
  StartedTrial started;
};

// A storage's own text of a failure to start a waiting trial, with the trial it concerns: the
// same failure comes back at every ask while the trial waits. The domain kinds keep their fixed
// texts.
Error starting_waiting_trial(Error error, std::uint32_t trial_id,
                             std::optional<std::uint32_t> number) {
  if (error.kind != ErrorKind::StorageError && error.kind != ErrorKind::Unexpected) return error;
  std::string context = "Failed to start waiting trial ";
  if (number) {
    context += std::to_string(*number);
    context += " (trial id ";
    context += std::to_string(trial_id);
    context += ")";
  } else {
    context += "with trial id ";
    context += std::to_string(trial_id);
  }
  error.message = error.message.empty() ? std::move(context) : context + ": " + error.message;
  return error;
}

// Tries to resume a queued id; a transient error is returned as such, naming the trial.
Result<Resumed> try_resume(const Study& study, std::uint32_t trial_id) {
  using Outcome = Resumed::Outcome;
  auto guard = study.storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
  std::optional<std::uint32_t> number;
  // A trial never changes study, so a copy the storage holds already tells another study's trial
  // apart; a fresh read may re-read all of that study's trials.
  if (auto held = (*guard)->get_cached_trial(trial_id); held) {
    if ((*held)->study_id != study.study_id) return Resumed{Outcome::OtherStudy, {}};
    number = (*held)->number;
  }
  auto record = (*guard)->get_trial(trial_id);
  if (!record) {
    if (never_resumable(record.error().kind)) return Resumed{Outcome::Dropped, {}};
    return std::unexpected(starting_waiting_trial(std::move(record.error()), trial_id, number));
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
  // The storage lets only one writer move the trial from WAITING; a worker that loses (the record
  // read above may be older than the file) moves on.
  auto set = (*guard)->set_trial_state_values(trial_id, TrialStateValues::running());
  if (!set) {
    if (never_resumable(set.error().kind)) return Resumed{Outcome::Dropped, {}};
    return std::unexpected(
        starting_waiting_trial(std::move(set.error()), trial_id, started.number));
  }
  return Resumed{Outcome::Started, std::move(started)};
}

// Runs `op` on the queue under its write lock.
template <class Op>
auto with_queue(const Study& study, Op&& op) -> std::invoke_result_t<Op&, TrialQueue&> {
  auto guard = study.trial_queue->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kQueueGuard, guard.error()));
  return op(**guard);
}

// A new running trial of the study, made under the storage lock the caller holds.
Result<StartedTrial> create_new(Storage& storage, std::uint32_t study_id) {
  auto record = storage.create_new_trial(study_id);
  if (!record) return std::unexpected(std::move(record.error()));
  const PersistedTrial& trial = **record;
  return StartedTrial{trial.trial_id, trial.number, trial.datetime_start, trial.datetime_complete,
                      {}};
}

// After the queue held nothing of this study: its first trial that waits in the storage, else a
// new trial. A waiting trial need not be queued: a process killed between storing an enqueued
// trial and queuing its id leaves it so, and so do trials stored waiting by other means. One that
// is lost to another worker meanwhile is passed over; the ids listed are tried once, so a storage
// that keeps listing a trial it will not start cannot hold ask up.
Result<StartedTrial> start_waiting_or_new(const Study& study) {
  using Outcome = Resumed::Outcome;
  std::vector<std::uint32_t> waiting;
  {
    auto guard = study.storage->write();
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
    // The common case, nothing waits: created in the same hold. A failed look is the ask's error:
    // it reads the storage as the creation would (a study gone, a busy file), and a failure passed
    // over could be an interrupt of a storage written in Python, which must reach the caller.
    auto ids = (*guard)->get_waiting_trial_ids(study.study_id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->empty()) return create_new(**guard, study.study_id);
    waiting = std::move(*ids);
  }
  for (std::uint32_t trial_id : waiting) {
    // Nothing to put back on a failure: the trial still waits in the storage.
    auto resumed = try_resume(study, trial_id);  // storage lock released on return
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    if (resumed->outcome == Outcome::Started) return std::move(resumed->started);
  }
  auto guard = study.storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
  return create_new(**guard, study.study_id);
}

// Puts a queued id back after a transient resume failure and returns the error ask reports.
Error put_back(const Study& study, std::uint32_t trial_id, Error resume_error) {
  auto guard = study.trial_queue->write();
  if (!guard) return Error(ErrorKind::Unexpected, poisoned("Failed to acquire queue guard for recovery", guard.error()));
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

// How many ids of unknown study one look into a queue collects before they are read from the
// storage. A look costs as much as the entries it passes, so taking one unknown id per look would
// make the first ask over a long queue of another study's entries quadratic.
constexpr std::size_t kLookAhead = 32;

// Takes this study's first waiting trial from a queue that can peek, or creates a new trial. Nothing
// of another study is ever taken out: its entries are looked past.
Result<StartedTrial> start_peeking(const Study& study) {
  using Outcome = Resumed::Outcome;
  ForeignTrialIds& foreign = *study.foreign_trial_ids;
  const std::shared_ptr<const ForeignTrialIds::Set> known = foreign.snapshot();
  ForeignTrialIds::Set learned;  // other studies' ids met by this ask
  for (;;) {
    ForeignTrialIds::Set passed;        // known ids this look went past
    std::vector<std::uint32_t> unknown;  // the others, in queue order
    auto peeked = with_queue(study, [&](TrialQueue& queue) {
      return queue.peek([&](std::uint32_t id) {
        if (known->contains(id) || learned.contains(id)) {
          passed.insert(id);
          return true;
        }
        unknown.push_back(id);
        return unknown.size() < kLookAhead;
      });
    });
    if (!peeked && peeked.error().kind != ErrorKind::TrialQueueEmpty) {
      foreign.add(learned);
      return std::unexpected(std::move(peeked.error()));
    }
    if (unknown.empty()) {
      // The look went through the whole queue: ids it did not meet are no longer queued.
      if (passed.size() != known->size() || !learned.empty()) foreign.keep_only(std::move(passed));
      return start_waiting_or_new(study);
    }
    // The first of them that is not another study's decides; the ones before it are learned.
    for (std::uint32_t trial_id : unknown) {
      auto resumed = try_resume(study, trial_id);  // storage lock released on return
      if (!resumed) {
        foreign.add(learned);  // the entry stays where it is
        return std::unexpected(std::move(resumed.error()));
      }
      if (resumed->outcome == Outcome::OtherStudy) {
        learned.insert(trial_id);
        continue;
      }
      // The entry goes only now that the trial runs (or never can): a process killed before this
      // leaves an entry whose trial no longer waits, which the next look removes.
      auto removed = with_queue(study, [&](TrialQueue& queue) { return queue.remove(trial_id); });
      if (resumed->outcome == Outcome::Started) {
        // The trial runs whatever the removal says; an entry left behind goes the same way.
        foreign.add(learned);
        return std::move(resumed->started);
      }
      if (!removed) {
        foreign.add(learned);
        return std::unexpected(std::move(removed.error()));
      }
      break;  // the queue has changed: look again
    }
  }
}

// A queue that only hands out its front can be looked past only by taking everything out and
// queuing it again, in one hold of the queue lock so that no other thread sees an entry missing.

// Takes every id out, in order. A failure queues the ids taken so far again.
Result<std::vector<std::uint32_t>> drain(TrialQueue& queue) {
  std::vector<std::uint32_t> ids;
  for (;;) {
    auto id = queue.dequeue();
    if (id) {
      ids.push_back(*id);
      continue;
    }
    if (id.error().kind == ErrorKind::TrialQueueEmpty) return ids;
    for (std::uint32_t taken : ids) (void)queue.enqueue(taken);
    return std::unexpected(std::move(id.error()));
  }
}

// Queues the ids again, in order. A failure names every id it could not queue, and `also_lost`
// (an id taken out meanwhile that the caller will not get).
Result<void> refill(TrialQueue& queue, std::span<const std::uint32_t> ids,
                    std::optional<std::uint32_t> also_lost = std::nullopt) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto ok = queue.enqueue(ids[i]);
    if (ok) continue;
    std::vector<std::uint32_t> lost(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end());
    if (also_lost) lost.push_back(*also_lost);
    std::string message = "Failed to put queued trials back (";
    for (std::size_t j = 0; j < lost.size(); ++j) {
      if (j > 0) message += ", ";
      message += std::to_string(lost[j]);
    }
    message += "): ";
    message += ok.error().to_string();
    return fail(ErrorKind::Unexpected, std::move(message));
  }
  return {};
}

// An id taken out of a front-only queue, and the ids that were ahead of it.
struct TakenFromFront {
  std::uint32_t trial_id = 0;
  std::vector<std::uint32_t> ahead;
};

// Takes out the first id not known to be another study's; the others keep their order. Nothing
// when every queued id is another study's.
Result<std::optional<TakenFromFront>> take_first_unknown(
    TrialQueue& queue, const std::function<bool(std::uint32_t)>& known) {
  auto first = queue.dequeue();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!known(*first)) return TakenFromFront{*first, {}};
  auto rest = drain(queue);
  if (!rest) {
    (void)queue.enqueue(*first);
    return std::unexpected(std::move(rest.error()));
  }
  std::vector<std::uint32_t> ids{*first};
  ids.insert(ids.end(), rest->begin(), rest->end());
  const auto found = std::find_if_not(ids.begin(), ids.end(), known);
  std::optional<TakenFromFront> taken;
  if (found != ids.end()) {
    taken = TakenFromFront{*found, std::vector<std::uint32_t>(ids.begin(), found)};
    ids.erase(found);
  }
  auto ok = refill(queue, ids, taken ? std::optional(taken->trial_id) : std::nullopt);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return taken;
}

// Queues an id of another study again where it was: behind the ids that were ahead of it, or at the
// front when none of them is queued any more.
Result<void> put_back_in_place(TrialQueue& queue, const TakenFromFront& taken) {
  auto ids = drain(queue);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::size_t at = 0;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (std::find(taken.ahead.begin(), taken.ahead.end(), (*ids)[i]) != taken.ahead.end()) at = i + 1;
  }
  ids->insert(ids->begin() + static_cast<std::ptrdiff_t>(at), taken.trial_id);
  return refill(queue, *ids);
}

// Takes this study's first waiting trial from a queue that only hands out its front, or creates a
// new trial. The front id is taken as dequeue gives it; ids of other studies known already are
// looked past without changing their order, and one learned now goes back where it was.
Result<StartedTrial> start_from_front(const Study& study) {
  using Outcome = Resumed::Outcome;
  ForeignTrialIds& foreign = *study.foreign_trial_ids;
  const std::shared_ptr<const ForeignTrialIds::Set> known = foreign.snapshot();
  ForeignTrialIds::Set learned;  // other studies' ids met by this ask
  const std::function<bool(std::uint32_t)> is_known = [&](std::uint32_t id) {
    return known->contains(id) || learned.contains(id);
  };
  for (;;) {
    auto taken = with_queue(study, [&](TrialQueue& queue) { return take_first_unknown(queue, is_known); });
    if (!taken || !*taken) {
      foreign.add(learned);
      if (taken || taken.error().kind == ErrorKind::TrialQueueEmpty) {
        return start_waiting_or_new(study);
      }
      return std::unexpected(std::move(taken.error()));
    }
    const std::uint32_t trial_id = (*taken)->trial_id;
    auto resumed = try_resume(study, trial_id);  // storage lock released on return
    if (!resumed) {
      foreign.add(learned);
      return std::unexpected(put_back(study, trial_id, std::move(resumed.error())));
    }
    if (resumed->outcome == Outcome::Started) {
      foreign.add(learned);
      return std::move(resumed->started);
    }
    if (resumed->outcome == Outcome::OtherStudy) {
      learned.insert(trial_id);
      auto back = with_queue(study, [&](TrialQueue& queue) { return put_back_in_place(queue, **taken); });
      if (!back) {
        foreign.add(learned);
        return std::unexpected(std::move(back.error()));
      }
    }
  }
}

}  // namespace

std::shared_ptr<const ForeignTrialIds::Set> ForeignTrialIds::snapshot() const {
  auto guard = ids_.lock();
  if (!guard) return std::make_shared<const Set>();
  return **guard;
}

void ForeignTrialIds::add(const Set& ids) {
  if (ids.empty()) return;
  auto guard = ids_.lock();
  if (!guard) return;
  auto grown = std::make_shared<Set>(***guard);
  grown->insert(ids.begin(), ids.end());
  **guard = std::move(grown);
}

void ForeignTrialIds::keep_only(Set ids) {
  auto guard = ids_.lock();
  if (!guard) return;
  **guard = std::make_shared<const Set>(std::move(ids));
}

Result<Study> create_study_with_arc(std::string name, StorageHandle storage, SamplerHandle sampler,
                                    std::vector<Direction> directions) {
  if (!storage) throw ProgramError("create_study_with_arc: null storage handle");
  if (!sampler) throw ProgramError("create_study_with_arc: null sampler handle");
  std::uint32_t study_id;
  {
    auto guard = storage->write();
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
    auto created = (*guard)->create_new_study(name, directions);
    if (!created) return std::unexpected(std::move(created.error()));
    study_id = (*created)->study_id;
  }
  return Study{std::move(name), std::move(directions), std::move(storage), std::move(sampler),
               make_in_memory_trial_queue(), study_id};
}

Result<Trial> Study::ask(std::optional<std::uint32_t>* started_number) const {
  require_handles(*this);
  if (!foreign_trial_ids) throw ProgramError("Study: null foreign trial ids");
  auto peeks = with_queue(*this, [](TrialQueue& queue) -> Result<bool> { return queue.can_peek(); });
  if (!peeks) return std::unexpected(std::move(peeks.error()));
  auto taken = *peeks ? start_peeking(*this) : start_from_front(*this);
  if (!taken) return std::unexpected(std::move(taken.error()));
  StartedTrial started = std::move(*taken);
  if (started_number != nullptr) *started_number = started.number;

  const SamplerContext context{study_id, started.number, started.trial_id, directions};
  if (auto r = sampler->before_trial(context, storage); !r) {
    return std::unexpected(std::move(r.error()));
  }

  RelativeParamMap relative;
  if (sampler->support_joint_sampling()) {
    Result<DistributionMap> space = [&]() -> Result<DistributionMap> {
      auto guard = storage->write();
      if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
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
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
    auto id = (*guard)->get_trial_id_from_study_id_trial_number(study_id, number);
    if (!id) return std::unexpected(std::move(id.error()));
    trial_id = *id;
  }

  const SamplerContext context{study_id, number, trial_id, directions};
  Result<void> told = sampler->after_trial(context, storage, state_values);

  auto guard = storage->write();
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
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
    if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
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
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kQueueGuard, guard.error()));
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
  if (!guard) return fail(ErrorKind::Unexpected, poisoned(kStorageGuard, guard.error()));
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
  if (!guard) return fail(ErrorKind::StorageError, poisoned(kStorageGuard, guard.error()));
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

namespace {

// The front of one objective: every record holding the best value (one scan to find it, one to
// collect them), in the records' order. The records passed validate_trials: one value each, no NaN.
std::vector<std::uint32_t> best_value_front(std::span<const PersistedTrial* const> complete,
                                            Direction direction) {
  std::vector<std::uint32_t> front;
  if (complete.empty()) return front;
  const bool maximize = direction == Direction::Maximize;
  double best = complete.front()->state_values.values()[0];
  for (const PersistedTrial* t : complete) {
    const double v = t->state_values.values()[0];
    if (maximize ? v > best : v < best) best = v;
  }
  for (const PersistedTrial* t : complete) {
    if (t->state_values.values()[0] == best) front.push_back(t->number);  // -0.0 == 0.0
  }
  return front;
}

}  // namespace

Result<std::vector<std::uint32_t>> get_pareto_front(const Study& study) {
  if (!study.storage) throw ProgramError("Study: null storage handle");
  const std::size_t m = study.directions.size();
  // The values are copied out under the lock and ranked after it is released, so other threads'
  // writes wait only for the copy. Every objective is minimised there: maximised ones are negated.
  std::vector<std::uint32_t> numbers;
  std::vector<double> values;
  {
    auto guard = study.storage->write();
    if (!guard) return fail(ErrorKind::StorageError, poisoned(kStorageGuard, guard.error()));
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
    if (m == 1) return best_value_front(complete, study.directions[0]);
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
