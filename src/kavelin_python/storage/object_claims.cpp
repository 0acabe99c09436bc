#include "kavelin_python/storage/object_claims.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "kavelin_core/storage.hpp"
#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/storage/adapter_lock.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"

namespace kavelin {

using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::Result;

namespace {

// Never freed: adapters may outlive module teardown.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::unordered_map<PyObject*, std::weak_ptr<ObjectClaims>>& registry() {
  static auto* map = new std::unordered_map<PyObject*, std::weak_ptr<ObjectClaims>>();
  return *map;
}

// The claims whose mutex the forking thread holds across fork.
std::vector<std::shared_ptr<ObjectClaims>>* forking = nullptr;

void erase_one(std::vector<std::thread::id>& ids, std::thread::id id) {
  if (auto found = std::find(ids.begin(), ids.end(), id); found != ids.end()) ids.erase(found);
}

}  // namespace

std::shared_ptr<ObjectClaims> ObjectClaims::of(PyObject* object) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(&ObjectClaims::before_fork, &ObjectClaims::after_fork_in_parent,
                   &ObjectClaims::after_fork_in_child);
  });
  std::lock_guard guard(registry_mutex());
  auto& all = registry();
  if (auto found = all.find(object); found != all.end()) {
    if (auto held = found->second.lock()) return held;
  }
  // The entries of objects no adapter holds any more go as new ones come.
  std::erase_if(all, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<ObjectClaims>();
  all.insert_or_assign(object, made);
  return made;
}

void ObjectClaims::before_fork() noexcept {
  registry_mutex().lock();
  try {
    forking = new std::vector<std::shared_ptr<ObjectClaims>>();
    for (auto& [object, weak] : registry()) {
      if (auto claims = weak.lock()) forking->push_back(std::move(claims));
    }
  } catch (...) {
    // Out of memory: a child forked while another thread held a claims mutex could wait on it.
  }
  if (forking != nullptr) {
    for (auto& claims : *forking) claims->mutex_.lock();
  }
}

void ObjectClaims::after_fork_in_parent() noexcept {
  if (forking != nullptr) {
    for (auto& claims : *forking) claims->mutex_.unlock();
    delete std::exchange(forking, nullptr);
  }
  registry_mutex().unlock();
}

void ObjectClaims::after_fork_in_child() noexcept {
  if (forking != nullptr) {
    for (auto& claims : *forking) {
      claims->forget_other_threads();
      claims->mutex_.unlock();
    }
    delete std::exchange(forking, nullptr);
  }
  registry_mutex().unlock();
}

void ObjectClaims::forget_other_threads() noexcept {
  const ThreadId me = std::this_thread::get_id();
  for (auto entry = trials_.begin(); entry != trials_.end();) {
    TrialClaims& trial = entry->second;
    if (trial.starting && *trial.starting != me) trial.starting.reset();
    if (trial.finishing && *trial.finishing != me) trial.finishing.reset();
    std::erase_if(trial.writes, [&](ThreadId id) { return id != me; });
    entry = trial.empty() ? trials_.erase(entry) : std::next(entry);
  }
  for (auto& [study, names] : params_) {
    for (auto& [name, param] : names) {
      std::erase_if(param.writers, [&](ThreadId id) { return id != me; });
    }
    std::erase_if(names, [](const auto& entry) { return entry.second.writers.empty(); });
  }
  std::erase_if(params_, [](const auto& entry) { return entry.second.empty(); });
  // Its waiters were other threads: a fresh one, the old one never destroyed (destroying or
  // notifying it could wait for them).
  new (&writes_ended_) std::condition_variable();
}

void ObjectClaims::drop_if_empty(std::unordered_map<std::uint32_t, TrialClaims>::iterator entry) {
  if (entry != trials_.end() && entry->second.empty()) trials_.erase(entry);
}

// --- starts and finishes ---------------------------------------------------------------------

bool ObjectClaims::claim_start(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  TrialClaims& trial = trials_[trial_id];
  if (trial.starting || trial.finishing || trial.finished_at != 0) return false;
  trial.starting = std::this_thread::get_id();
  return true;
}

void ObjectClaims::end_start(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  auto found = trials_.find(trial_id);
  if (found == trials_.end()) return;
  found->second.starting.reset();
  drop_if_empty(found);
}

Result<void> ObjectClaims::claim_finish(std::optional<std::uint32_t> study_id,
                                        std::uint32_t trial_id) {
  const ThreadId me = std::this_thread::get_id();
  const auto writes_ended = [&] {
    auto found = trials_.find(trial_id);
    return found == trials_.end() || found->second.writes.empty();
  };
  {
    std::lock_guard guard(mutex_);
    TrialClaims& trial = trials_[trial_id];
    if (trial.finishing || trial.finished_at != 0) {
      return kavelin_core::fail(ErrorKind::TrialAlreadyFinished);
    }
    if (std::find(trial.writes.begin(), trial.writes.end(), me) != trial.writes.end()) {
      // Waiting would wait for this thread's own write, which cannot end first.
      return kavelin_core::fail(ErrorKind::StorageError,
                                "Trial " + std::to_string(trial_id) +
                                    " cannot be finished while this thread is writing to it");
    }
    if (study_id) trial.study_id = study_id;
    trial.finishing = me;
    if (writes_ended()) return {};
  }
  const auto give_up = [&] {
    std::lock_guard guard(mutex_);
    auto found = trials_.find(trial_id);
    if (found == trials_.end()) return;
    found->second.finishing.reset();
    drop_if_empty(found);
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kAdapterWaitDeadline;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    bool ended = false;
    {
      // The interpreter lock is given up before the mutex is taken and taken back after it is
      // let go: a thread holding the interpreter lock may be waiting for the mutex.
      py::AllowThreadsIfHeld released;
      std::unique_lock guard(mutex_);
      ended = writes_ended_.wait_for(guard, kSlice, writes_ended);
    }
    if (ended) return {};
    if (auto go_on = stop_wait_on_signal("Interrupted while waiting for a write to the trial");
        !go_on) {
      give_up();
      return go_on;
    }
    if (Clock::now() >= deadline) {
      give_up();
      return kavelin_core::fail(ErrorKind::StorageError,
                                "Timed out after 10 minutes waiting for a write to the trial");
    }
  }
}

void ObjectClaims::end_finish(std::uint32_t trial_id, bool taken) {
  std::lock_guard guard(mutex_);
  auto found = trials_.find(trial_id);
  if (found == trials_.end()) return;
  found->second.finishing.reset();
  if (taken) found->second.finished_at = ++count_;
  drop_if_empty(found);
}

bool ObjectClaims::finished(std::uint32_t trial_id) const {
  std::lock_guard guard(mutex_);
  auto found = trials_.find(trial_id);
  return found != trials_.end() && (found->second.finishing || found->second.finished_at != 0);
}

// --- writes ----------------------------------------------------------------------------------------

ObjectClaims::Write::Write(Write&& other) noexcept
    : claims_(std::exchange(other.claims_, nullptr)), trial_id_(other.trial_id_) {}

ObjectClaims::Write::~Write() {
  if (claims_ != nullptr) claims_->end_write(trial_id_);
}

Result<ObjectClaims::Write> ObjectClaims::begin_write(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  TrialClaims& trial = trials_[trial_id];
  if (trial.finishing || trial.finished_at != 0) {
    return kavelin_core::fail(ErrorKind::TrialAlreadyFinished);
  }
  trial.writes.push_back(std::this_thread::get_id());
  return Write(this, trial_id);
}

void ObjectClaims::end_write(std::uint32_t trial_id) {
  {
    std::lock_guard guard(mutex_);
    auto found = trials_.find(trial_id);
    if (found == trials_.end()) return;
    erase_one(found->second.writes, std::this_thread::get_id());
    if (!found->second.writes.empty()) return;
    const bool awaited = found->second.finishing.has_value();
    drop_if_empty(found);
    if (!awaited) return;
  }
  writes_ended_.notify_all();
}

// --- reads -----------------------------------------------------------------------------------------

std::uint64_t ObjectClaims::read_began() const {
  std::lock_guard guard(mutex_);
  return count_;
}

void ObjectClaims::follow_read(std::uint32_t study_id, std::uint32_t trial_id,
                               kavelin_core::TrialState state, std::uint64_t began) {
  std::lock_guard guard(mutex_);
  if (kavelin_core::is_finished(state)) {
    TrialClaims& trial = trials_[trial_id];
    trial.study_id = study_id;
    if (trial.finished_at == 0) trial.finished_at = ++count_;
    return;
  }
  auto found = trials_.find(trial_id);
  if (found == trials_.end()) return;
  // Taken finished before this read began, and the object reports it otherwise: its word holds.
  if (found->second.finished_at != 0 && found->second.finished_at <= began) {
    found->second.finished_at = 0;
    drop_if_empty(found);
  }
}

void ObjectClaims::new_trial(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  auto found = trials_.find(trial_id);
  if (found == trials_.end()) return;
  found->second.finished_at = 0;
  drop_if_empty(found);
}

// --- parameter names -------------------------------------------------------------------------------

ObjectClaims::ParamClaim::ParamClaim(ParamClaim&& other) noexcept
    : claims_(std::exchange(other.claims_, nullptr)),
      study_id_(other.study_id_),
      name_(std::move(other.name_)) {}

ObjectClaims::ParamClaim::~ParamClaim() {
  if (claims_ != nullptr) claims_->end_param(study_id_, name_);
}

Result<ObjectClaims::ParamClaim> ObjectClaims::claim_param(
    std::uint32_t study_id, std::string_view name, const Distribution& distribution,
    const std::optional<std::vector<kavelin_core::CategoryLabel>>& labels,
    const Distribution* recorded) {
  const auto clash = [&](const Distribution& held) -> std::optional<kavelin_core::Error> {
    if (held.check_compatibility(distribution)) return std::nullopt;
    return kavelin_core::incompatible_distribution_error(name, held, distribution);
  };
  if (recorded != nullptr) {
    if (auto refused = clash(*recorded)) return std::unexpected(std::move(*refused));
  }
  std::lock_guard guard(mutex_);
  auto& names = params_[study_id];
  auto found = names.find(name);
  if (found != names.end()) {
    const Param& other = found->second.param;
    if (auto refused = clash(other.distribution)) return std::unexpected(std::move(*refused));
    if (labels && other.labels && !kavelin_core::stored_alike(*other.labels, *labels)) {
      return std::unexpected(kavelin_core::different_choices_error(name));
    }
  }
  if (recorded != nullptr) {
    if (names.empty()) params_.erase(study_id);
    return ParamClaim();
  }
  if (found == names.end()) {
    found = names.emplace(std::string(name), ParamInFlight{Param{distribution, labels}, {}}).first;
  }
  found->second.writers.push_back(std::this_thread::get_id());
  return ParamClaim(this, study_id, std::string(name));
}

void ObjectClaims::end_param(std::uint32_t study_id, const std::string& name) {
  std::lock_guard guard(mutex_);
  auto study = params_.find(study_id);
  if (study == params_.end()) return;
  auto found = study->second.find(name);
  if (found == study->second.end()) return;
  erase_one(found->second.writers, std::this_thread::get_id());
  if (found->second.writers.empty()) study->second.erase(found);
  if (study->second.empty()) params_.erase(study);
}

bool ObjectClaims::param_in_flight(std::uint32_t study_id, std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto study = params_.find(study_id);
  return study != params_.end() && study->second.find(name) != study->second.end();
}

void ObjectClaims::forget_kept(std::uint32_t study_id) {
  // Claims in flight stay (their guards end them); what was kept after its step goes.
  for (auto entry = trials_.begin(); entry != trials_.end();) {
    TrialClaims& trial = entry->second;
    if (trial.study_id == study_id) trial.finished_at = 0;
    entry = trial.empty() ? trials_.erase(entry) : std::next(entry);
  }
}

void ObjectClaims::forget_study(std::uint32_t study_id) {
  std::lock_guard guard(mutex_);
  params_.erase(study_id);
  forget_kept(study_id);
}

void ObjectClaims::hold_study(std::uint32_t study_id) {
  std::lock_guard guard(mutex_);
  ++holders_[study_id];
}

void ObjectClaims::release_study(std::uint32_t study_id) {
  std::lock_guard guard(mutex_);
  auto found = holders_.find(study_id);
  if (found == holders_.end() || --found->second != 0) return;
  holders_.erase(found);
  forget_kept(study_id);
}

}  // namespace kavelin
