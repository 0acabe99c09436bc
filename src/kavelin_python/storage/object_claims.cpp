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
  for (auto* steps : {&starting_, &finishing_}) {
    std::erase_if(*steps, [&](const auto& entry) { return entry.second != me; });
  }
  for (auto& [study, names] : params_) {
    for (auto& [name, param] : names) {
      std::erase_if(param.writers, [&](ThreadId id) { return id != me; });
    }
    std::erase_if(names, [](const auto& entry) { return entry.second.writers.empty(); });
  }
  std::erase_if(params_, [](const auto& entry) { return entry.second.empty(); });
}

std::size_t ObjectClaims::held() const {
  std::lock_guard guard(mutex_);
  std::size_t count = starting_.size() + finishing_.size();
  for (const auto& [study, names] : params_) count += names.size();
  return count;
}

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
  if (claims_ != nullptr) claims_->end_step(finish_, trial_id_);
}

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
  auto study = params_.find(study_id);
  if (study != params_.end()) {
    if (auto found = study->second.find(name); found != study->second.end()) {
      const ParamInFlight& other = found->second;
      if (auto refused = clash(other.distribution)) return std::unexpected(std::move(*refused));
      if (labels && other.labels && !kavelin_core::stored_alike(*other.labels, *labels)) {
        return std::unexpected(kavelin_core::different_choices_error(name));
      }
    }
  }
  if (recorded != nullptr) return ParamClaim();
  auto& names = params_[study_id];
  auto found = names.try_emplace(std::string(name), ParamInFlight{distribution, labels, {}}).first;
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

}  // namespace kavelin
