#include "kavelin_python/storage/object_claims.hpp"

#include <pthread.h>

#include <utility>

namespace kavelin {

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

}  // namespace

std::shared_ptr<ObjectClaims> ObjectClaims::of(PyObject* object) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(&ObjectClaims::before_fork, &ObjectClaims::after_fork,
                   &ObjectClaims::after_fork);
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

void ObjectClaims::after_fork() noexcept {
  if (forking != nullptr) {
    for (auto& claims : *forking) claims->mutex_.unlock();
    delete std::exchange(forking, nullptr);
  }
  registry_mutex().unlock();
}

bool ObjectClaims::claim_start(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  TrialClaims& trial = trials_[trial_id];
  if (trial.starting || trial.finished) return false;
  trial.starting = true;
  return true;
}

void ObjectClaims::drop_start(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  if (auto found = trials_.find(trial_id); found != trials_.end()) found->second.starting = false;
}

bool ObjectClaims::claim_finish(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  TrialClaims& trial = trials_[trial_id];
  if (trial.finished) return false;
  trial.finished = true;
  return true;
}

void ObjectClaims::drop_finish(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  if (auto found = trials_.find(trial_id); found != trials_.end()) found->second.finished = false;
}

void ObjectClaims::note_finished(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  trials_[trial_id].finished = true;
}

bool ObjectClaims::finished(std::uint32_t trial_id) const {
  std::lock_guard guard(mutex_);
  auto found = trials_.find(trial_id);
  return found != trials_.end() && found->second.finished;
}

void ObjectClaims::note_written(std::uint32_t trial_id, Adapter writer) {
  std::lock_guard guard(mutex_);
  TrialClaims& trial = trials_[trial_id];
  if (trial.writer == nullptr) {
    trial.writer = writer;
  } else if (trial.writer != writer) {
    trial.several_writers = true;
  }
}

bool ObjectClaims::written_by_other(std::uint32_t trial_id, Adapter reader) const {
  std::lock_guard guard(mutex_);
  auto found = trials_.find(trial_id);
  if (found == trials_.end()) return false;
  const TrialClaims& trial = found->second;
  return trial.several_writers || (trial.writer != nullptr && trial.writer != reader);
}

void ObjectClaims::new_trial(std::uint32_t trial_id) {
  std::lock_guard guard(mutex_);
  trials_.erase(trial_id);
}

ObjectClaims::Recorded ObjectClaims::claim_distribution(
    std::uint32_t study_id, std::string_view name, const kavelin_core::Distribution& distribution,
    std::optional<std::vector<kavelin_core::CategoryLabel>> labels) {
  std::lock_guard guard(mutex_);
  auto& names = names_[study_id];
  if (auto found = names.find(name); found != names.end()) return found->second;
  Recorded claimed{distribution, std::move(labels)};
  names.emplace(std::string(name), claimed);
  return claimed;
}

void ObjectClaims::follow_labels(std::uint32_t study_id, std::string_view name,
                                 std::vector<kavelin_core::CategoryLabel> labels) {
  std::lock_guard guard(mutex_);
  auto& names = names_[study_id];
  if (auto found = names.find(name); found != names.end()) found->second.labels = std::move(labels);
}

std::optional<ObjectClaims::Recorded> ObjectClaims::recorded(std::uint32_t study_id,
                                                             std::string_view name) const {
  std::lock_guard guard(mutex_);
  auto study = names_.find(study_id);
  if (study == names_.end()) return std::nullopt;
  auto found = study->second.find(name);
  if (found == study->second.end()) return std::nullopt;
  return found->second;
}

void ObjectClaims::drop_distribution(std::uint32_t study_id, std::string_view name) {
  std::lock_guard guard(mutex_);
  if (auto study = names_.find(study_id); study != names_.end()) {
    if (auto found = study->second.find(name); found != study->second.end()) {
      study->second.erase(found);
    }
  }
}

void ObjectClaims::forget_study(std::uint32_t study_id) {
  std::lock_guard guard(mutex_);
  names_.erase(study_id);
}

}  // namespace kavelin
