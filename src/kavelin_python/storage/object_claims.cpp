/*
 * Keeps one ObjectClaims per Python object address in a process-wide registry of weak pointers, so
 * every adapter over the same object shares one set of claims while any adapter holds them. Trial
 * steps and parameter claims are move-only guards whose destructors remove their entries under the
 * claims mutex. A parameter value goes watch_param, then claim_param after the study is read
 * again, then guard destruction; check_param and param_in_flight only read the first values in
 * flight. Fork handlers, installed by the first of(), hold the registry mutex and every live
 * claims mutex across fork.
 */
#include "kavelin_python/storage/object_claims.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "kavelin_core/storage.hpp"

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
  // Keys are bare addresses and values weak pointers: an entry keeps neither the object nor its
  // claims alive.
  static auto* map = new std::unordered_map<PyObject*, std::weak_ptr<ObjectClaims>>();
  return *map;
}

// The claims whose mutex the forking thread holds across fork.
std::vector<std::shared_ptr<ObjectClaims>>* forking = nullptr;

}  // namespace

std::shared_ptr<ObjectClaims> ObjectClaims::of(PyObject* object) {
  static std::once_flag fork_handlers;
  // Installed once per process, on the first of(), so the handlers are in place before any claims
  // mutex exists to be held across a fork.
  std::call_once(fork_handlers, [] {
    pthread_atfork(&ObjectClaims::before_fork, &ObjectClaims::after_fork_in_parent,
                   &ObjectClaims::after_fork_in_child);
  });
  std::lock_guard guard(registry_mutex());
  auto& all = registry();
  if (auto found = all.find(object); found != all.end()) {
    // An expired entry counts as missing, because the address may now belong to another object.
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
  // If the snapshot could not be allocated, forking stays null and only the registry mutex is
  // held.
  if (forking != nullptr) {
    for (auto& claims : *forking) claims->mutex_.lock();
  }
}

void ObjectClaims::after_fork_in_parent() noexcept {
  if (forking != nullptr) {
    for (auto& claims : *forking) claims->mutex_.unlock();
    // Resetting forking to null lets the next fork start from a fresh snapshot.
    delete std::exchange(forking, nullptr);
  }
  registry_mutex().unlock();
}

// Only the forking thread lives on in the child, so entries of other threads would never be
// released; they are dropped before the mutexes open.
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

// A surviving step may still list in met the values of erased steps; those stay valid through
// their shared pointers.
void ObjectClaims::forget_other_threads() noexcept {
  const ThreadId me = std::this_thread::get_id();
  for (auto* steps : {&starting_, &finishing_}) {
    std::erase_if(*steps, [&](const auto& entry) { return entry.second != me; });
  }
  for (auto& [study, names] : params_) {
    for (auto& [name, steps] : names) {
      std::erase_if(steps, [&](const ParamStep& step) { return step.thread != me; });
    }
    std::erase_if(names, [](const auto& entry) { return entry.second.empty(); });
  }
  std::erase_if(params_, [](const auto& entry) { return entry.second.empty(); });
}

std::size_t ObjectClaims::held() const {
  std::lock_guard guard(mutex_);
  std::size_t count = starting_.size() + finishing_.size();
  for (const auto& [study, names] : params_) {
    for (const auto& [name, steps] : names) count += steps.size();
  }
  return count;
}

// Live claims are copied under the registry mutex and counted after it is released, so this never
// holds the registry mutex and a claims mutex together.
std::size_t ObjectClaims::held_everywhere() {
  std::vector<std::shared_ptr<ObjectClaims>> all;
  {
    std::lock_guard guard(registry_mutex());
    for (auto& [object, weak] : registry()) {
      if (auto claims = weak.lock()) all.push_back(std::move(claims));
    }
  }
  std::size_t count = 0;
  for (const auto& claims : all) count += claims->held();
  return count;
}

// --- starts and finishes ---------------------------------------------------------------------

ObjectClaims::TrialStep::TrialStep(TrialStep&& other) noexcept
    : claims_(std::exchange(other.claims_, nullptr)),
      finish_(other.finish_),
      trial_id_(other.trial_id_) {}

ObjectClaims::TrialStep::~TrialStep() {
  // A moved-from guard has a null claims_, so each claim ends exactly once.
  if (claims_ != nullptr) claims_->end_step(finish_, trial_id_);
}

// For example, while one thread holds a start of trial 7, a second claim_start(7) returns nullopt
// until that guard goes; a start under way does not block a finish.
std::optional<ObjectClaims::TrialStep> ObjectClaims::claim_start(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  if (finishing_.contains(trial_id)) return std::nullopt;
  if (!starting_.try_emplace(trial_id, std::this_thread::get_id()).second) return std::nullopt;
  return TrialStep(this, false, trial_id);
}

Result<ObjectClaims::TrialStep> ObjectClaims::claim_finish(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  if (!finishing_.try_emplace(trial_id, std::this_thread::get_id()).second) {
    return kavelin_core::fail(ErrorKind::TrialAlreadyFinished);
  }
  return TrialStep(this, true, trial_id);
}

// Starts under way do not block writes; only finishes do.
Result<void> ObjectClaims::check_write(std::uint32_t trial_id) const {
  std::lock_guard guard(mutex_);
  if (finishing_.contains(trial_id)) return kavelin_core::fail(ErrorKind::TrialAlreadyFinished);
  return {};
}

void ObjectClaims::end_step(bool finish, std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  (finish ? finishing_ : starting_).erase(trial_id);
}

// --- parameter names -------------------------------------------------------------------------------

ObjectClaims::ParamClaim::ParamClaim(ParamClaim&& other) noexcept
    : claims_(std::exchange(other.claims_, nullptr)),
      study_id_(other.study_id_),
      name_(std::move(other.name_)),
      serial_(other.serial_) {}

ObjectClaims::ParamClaim::~ParamClaim() {
  if (claims_ != nullptr) claims_->end_param(study_id_, name_, serial_);
}

const std::vector<ObjectClaims::ParamStep>* ObjectClaims::param_steps(std::uint32_t study_id,
                                                                     std::string_view name) const {
  auto study = params_.find(study_id);
  if (study == params_.end()) return nullptr;
  auto found = study->second.find(name);
  return found == study->second.end() ? nullptr : &found->second;
}

std::vector<ObjectClaims::ParamStep>* ObjectClaims::param_steps(std::uint32_t study_id,
                                                               std::string_view name) {
  return const_cast<std::vector<ParamStep>*>(std::as_const(*this).param_steps(study_id, name));
}

namespace {

using Labels = std::optional<std::vector<kavelin_core::CategoryLabel>>;

// Why `distribution` (with `labels`) may not be written beside `held` (with `held_labels`, if any
// are known), if it may not.
std::optional<kavelin_core::Error> clash(std::string_view name, const Distribution& distribution,
                                         const Labels& labels, const Distribution& held,
                                         const Labels* held_labels) {
  // Kind is compared first; labels are compared only when both sides have them, so a check against
  // a recorded distribution (held_labels null) compares only kind.
  if (!held.check_compatibility(distribution)) {
    return kavelin_core::incompatible_distribution_error(name, held, distribution);
  }
  if (labels && held_labels != nullptr && *held_labels &&
      !kavelin_core::stored_alike(**held_labels, *labels)) {
    return kavelin_core::different_choices_error(name);
  }
  return std::nullopt;
}

}  // namespace

ObjectClaims::ParamClaim ObjectClaims::watch_param(std::uint32_t study_id, std::string_view name) {
  std::lock_guard guard(mutex_);
  auto& steps = params_[study_id].try_emplace(std::string(name)).first->second;
  // The first serial is 1, leaving 0 for an empty guard. Only values already in flight are noted;
  // steps that are only watched are not.
  ParamStep step{++next_serial_, std::this_thread::get_id(), nullptr, {}};
  for (const ParamStep& other : steps) {
    if (other.in_flight) step.met.push_back(other.in_flight);
  }
  steps.push_back(std::move(step));
  return ParamClaim(this, study_id, std::string(name), next_serial_);
}

Result<void> ObjectClaims::claim_param(
    ParamClaim& watched, const Distribution& distribution,
    const std::optional<std::vector<kavelin_core::CategoryLabel>>& labels,
    const Distribution* recorded) {
  const std::string_view name = watched.name_;
  if (recorded != nullptr) {
    if (auto refused = clash(name, distribution, labels, *recorded, nullptr)) {
      return std::unexpected(std::move(*refused));
    }
  }
  // The first value is built before the mutex is taken, and only when nothing is recorded.
  std::shared_ptr<const FirstValue> value;
  if (recorded == nullptr) {
    value = std::make_shared<const FirstValue>(FirstValue{distribution, labels});
  }
  std::lock_guard guard(mutex_);
  // A guard from other claims, or one already emptied, finds no step and throws ProgramError.
  auto* steps = watched.claims_ == this ? param_steps(watched.study_id_, name) : nullptr;
  auto mine = steps == nullptr ? std::vector<ParamStep>::iterator{}
                               : std::ranges::find(*steps, watched.serial_, &ParamStep::serial);
  if (steps == nullptr || mine == steps->end()) {
    throw kavelin_core::ProgramError("claim_param: the name is not watched");
  }
  for (const auto& met : mine->met) {
    if (auto refused = clash(name, distribution, labels, met->distribution, &met->labels)) {
      return std::unexpected(std::move(*refused));
    }
  }
  if (!value) {
    // Something recorded: not a first value, nothing to hold.
    steps->erase(mine);
    forget_if_empty(watched.study_id_, name);
    // Emptying the guard makes its destructor do nothing, since its step is already erased.
    watched.claims_ = nullptr;
    return {};
  }
  // A first value: the other watches of the name note it.
  mine->in_flight = value;
  mine->met.clear();
  for (ParamStep& other : *steps) {
    if (!other.in_flight) other.met.push_back(value);
  }
  return {};
}

Result<void> ObjectClaims::check_param(
    std::uint32_t study_id, std::string_view name, const Distribution& distribution,
    const std::optional<std::vector<kavelin_core::CategoryLabel>>& labels) const {
  std::lock_guard guard(mutex_);
  const auto* steps = param_steps(study_id, name);
  // With no steps for the name, nothing is in flight and the value is accepted.
  if (steps == nullptr) return {};
  for (const ParamStep& step : *steps) {
    if (!step.in_flight) continue;
    if (auto refused = clash(name, distribution, labels, step.in_flight->distribution,
                             &step.in_flight->labels)) {
      return std::unexpected(std::move(*refused));
    }
  }
  return {};
}

void ObjectClaims::end_param(std::uint32_t study_id, const std::string& name,
                             std::uint64_t serial) {
  std::lock_guard guard(mutex_);
  auto* steps = param_steps(study_id, name);
  if (steps == nullptr) return;
  // Other steps' met keep their own pointer to this value, so a watch that noted it still checks
  // against it after it ends.
  std::erase_if(*steps, [&](const ParamStep& step) { return step.serial == serial; });
  forget_if_empty(study_id, name);
}

// Callers hold mutex_.
void ObjectClaims::forget_if_empty(std::uint32_t study_id, std::string_view name) {
  auto study = params_.find(study_id);
  if (study == params_.end()) return;
  if (auto found = study->second.find(name);
      found != study->second.end() && found->second.empty()) {
    study->second.erase(found);
  }
  // The study entry goes once it has no names left, even if the name was not found.
  if (study->second.empty()) params_.erase(study);
}

// Counts in-flight values of every thread, the caller's own included.
bool ObjectClaims::param_in_flight(std::uint32_t study_id, std::string_view name) const {
  std::lock_guard guard(mutex_);
  const auto* steps = param_steps(study_id, name);
  return steps != nullptr && std::ranges::any_of(*steps, [](const ParamStep& step) {
           return step.in_flight != nullptr;
         });
}

}  // namespace kavelin
