// Test doubles for the study engine and the core trial: a storage that wraps the in-memory storage
// and can be made to fail, a scripted sampler, a scripted trial queue, and a probe that tells whether
// a lock is free. Used only by the unit tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/trial_queue.hpp"

namespace kavelin_core::testing {

// Whether another thread can take the lock's write side now. A probe that cannot get it within the
// timeout is kept (not waited for) until the LockProbe is destroyed, so the caller that holds the
// lock is never blocked by its own check.
class LockProbe {
 public:
  template <class T>
  bool is_free(const std::shared_ptr<RwLock<T>>& lock) {
    auto probe = std::async(std::launch::async, [lock] { return lock->write().has_value(); });
    if (probe.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) {
      std::lock_guard hold(mutex_);
      pending_.push_back(std::move(probe));
      return false;
    }
    return probe.get();
  }
  ~LockProbe() { pending_.clear(); }

 private:
  std::mutex mutex_;
  std::vector<std::future<bool>> pending_;
};

// Wraps an InMemoryStorage: records every operation's name, can fail chosen operations with a
// chosen error, can run a hook before an operation, and can check that a queue lock is free while
// any operation runs.
class ScriptedStorage final : public Storage {
 public:
  explicit ScriptedStorage(bool apply_discard = false) : inner(apply_discard) {}

  InMemoryStorage inner;
  std::vector<std::string> calls;
  std::map<std::string, Error, std::less<>> failures;  // operation name -> error returned
  std::function<void(std::string_view)> hook;          // runs before each operation
  TrialQueueHandle queue_to_check;                     // must be unlocked during every operation
  LockProbe* probe = nullptr;
  int queue_held_violations = 0;
  mutable std::size_t cached_reads = 0;  // get_cached_trial calls (a read-only operation)

  Result<const PersistedStudy*> create_new_study(std::string name,
                                                 std::vector<Direction> directions) override {
    if (auto e = enter("create_new_study")) return std::unexpected(*e);
    return inner.create_new_study(std::move(name), std::move(directions));
  }
  Result<void> delete_study(std::uint32_t study_id) override {
    if (auto e = enter("delete_study")) return std::unexpected(*e);
    return inner.delete_study(study_id);
  }
  Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) override {
    if (auto e = enter("create_new_trial")) return std::unexpected(*e);
    return inner.create_new_trial(study_id);
  }
  Result<const PersistedTrial*> create_new_trial_from_template(
      std::uint32_t study_id, const PersistedTrial& template_trial) override {
    if (auto e = enter("create_new_trial_from_template")) return std::unexpected(*e);
    return inner.create_new_trial_from_template(study_id, template_trial);
  }
  Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                               const Distribution& distribution, double value) override {
    if (auto e = enter("set_trial_param")) return std::unexpected(*e);
    return inner.set_trial_param(trial_id, name, distribution, value);
  }
  Result<void> set_trial_state_values(std::uint32_t trial_id, TrialStateValues sv) override {
    if (auto e = enter("set_trial_state_values")) return std::unexpected(*e);
    return inner.set_trial_state_values(trial_id, std::move(sv));
  }
  Result<void> set_trial_intermediate_values(std::uint32_t trial_id,
                                             IntermediateValueMap values) override {
    if (auto e = enter("set_trial_intermediate_values")) return std::unexpected(*e);
    return inner.set_trial_intermediate_values(trial_id, std::move(values));
  }
  Result<const std::vector<PersistedStudy>*> get_studies() override {
    if (auto e = enter("get_studies")) return std::unexpected(*e);
    return inner.get_studies();
  }
  Result<const PersistedStudy*> get_study(std::uint32_t study_id) override {
    if (auto e = enter("get_study")) return std::unexpected(*e);
    return inner.get_study(study_id);
  }
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override {
    if (auto e = enter("get_study_attr")) return std::unexpected(*e);
    return inner.get_study_attr(study_id, key);
  }
  Result<const TrialSlots*> get_trials(std::uint32_t study_id) override {
    if (auto e = enter("get_trials")) return std::unexpected(*e);
    return inner.get_trials(study_id);
  }
  Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) override {
    if (auto e = enter("get_trial")) return std::unexpected(*e);
    return inner.get_trial(trial_id);
  }
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) const override {
    ++cached_reads;
    return inner.get_cached_trial(trial_id);
  }
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override {
    if (auto e = enter("get_trial_number_from_id")) return std::unexpected(*e);
    return inner.get_trial_number_from_id(trial_id);
  }
  Result<void> set_category_labels(std::uint32_t study_id, std::string_view name,
                                   std::vector<CategoryLabel> labels) override {
    if (auto e = enter("set_category_labels")) return std::unexpected(*e);
    return inner.set_category_labels(study_id, name, std::move(labels));
  }
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(
      std::uint32_t study_id, std::string_view name, std::uint64_t n) override {
    if (auto e = enter("get_category_labels")) return std::unexpected(*e);
    return inner.get_category_labels(study_id, name, n);
  }
  Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                std::uint32_t number) override {
    if (auto e = enter("get_trial_id_from_study_id_trial_number")) return std::unexpected(*e);
    return inner.get_trial_id_from_study_id_trial_number(study_id, number);
  }
  Result<void> set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool refuse) override {
    if (auto e = enter("set_study_attrs")) return std::unexpected(*e);
    return inner.set_study_attrs(study_id, std::move(attrs), refuse);
  }
  Result<void> set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool refuse) override {
    if (auto e = enter("set_trial_attrs")) return std::unexpected(*e);
    return inner.set_trial_attrs(trial_id, std::move(attrs), refuse);
  }
  Result<DistributionMap> get_joint_search_space(std::uint32_t study_id) override {
    if (auto e = enter("get_joint_search_space")) return std::unexpected(*e);
    return inner.get_joint_search_space(study_id);
  }
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     std::optional<std::span<const TrialState>> states) override {
    if (auto e = enter("get_n_trials")) return std::unexpected(*e);
    return inner.get_n_trials(study_id, states);
  }
  Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override {
    if (auto e = enter("discard_trials")) return std::unexpected(*e);
    return inner.discard_trials(trial_ids);
  }
  bool may_omit_trials() const override { return inner.may_omit_trials(); }
  Result<std::vector<std::uint32_t>> get_waiting_trial_ids(std::uint32_t study_id) override {
    if (auto e = enter("get_waiting_trial_ids")) return std::unexpected(*e);
    return inner.get_waiting_trial_ids(study_id);
  }

  std::size_t count(std::string_view op) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == op ? 1 : 0;
    return n;
  }

 private:
  std::optional<Error> enter(std::string_view op) {
    calls.emplace_back(op);
    if (hook) hook(op);
    if (queue_to_check && probe != nullptr && !probe->is_free(queue_to_check)) {
      ++queue_held_violations;
    }
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return std::nullopt;
  }
};

// A sampler whose answers are set by the test. Records the contexts it is called with and checks,
// when a probe is given, that the storage lock is free during every call.
class ScriptedSampler final : public Sampler {
 public:
  bool joint = false;
  std::vector<double> independent_values;  // consumed in order; 0.5 when exhausted
  std::optional<Error> before_error, independent_error, joint_error, after_error;
  ParamMap joint_values;
  std::function<void()> before_hook;  // runs inside before_trial
  std::function<void()> after_hook;   // runs inside after_trial

  LockProbe* probe = nullptr;
  int storage_held_violations = 0;
  std::vector<SamplerContext> before_contexts, independent_contexts, joint_contexts, after_contexts;
  std::vector<Distribution> independent_distributions;
  std::vector<DistributionMap> joint_spaces;
  std::vector<TrialStateValues> after_states;

  Result<void> before_trial(const SamplerContext& context, const StorageHandle& storage) override {
    check(storage);
    before_contexts.push_back(context);
    if (before_hook) before_hook();
    if (before_error) return std::unexpected(*before_error);
    return {};
  }
  Result<double> sample_independent(const SamplerContext& context, const StorageHandle& storage,
                                    std::string_view, const Distribution& distribution) override {
    check(storage);
    independent_contexts.push_back(context);
    independent_distributions.push_back(distribution);
    if (independent_error) return std::unexpected(*independent_error);
    if (next_ < independent_values.size()) return independent_values[next_++];
    return 0.5;
  }
  bool support_joint_sampling() const override { return joint; }
  Result<ParamMap> sample_joint(const SamplerContext& context, const StorageHandle& storage,
                                const DistributionMap& space) override {
    check(storage);
    joint_contexts.push_back(context);
    joint_spaces.push_back(space);
    if (joint_error) return std::unexpected(*joint_error);
    return joint_values;
  }
  Result<void> after_trial(const SamplerContext& context, const StorageHandle& storage,
                           const TrialStateValues& state_values) override {
    check(storage);
    after_contexts.push_back(context);
    after_states.push_back(state_values);
    if (after_hook) after_hook();
    if (after_error) return std::unexpected(*after_error);
    return {};
  }

 private:
  void check(const StorageHandle& storage) {
    if (probe != nullptr && !probe->is_free(storage)) ++storage_held_violations;
  }
  std::size_t next_ = 0;
};

// An in-memory FIFO that can fail chosen operations and check that a storage lock is free. It
// hands out only its front unless `peeks` is set.
class ScriptedQueue final : public TrialQueue {
 public:
  std::deque<std::uint32_t> ids;
  bool peeks = false;
  std::optional<Error> enqueue_error, dequeue_error, peek_error, remove_error;
  StorageHandle storage_to_check;
  LockProbe* probe = nullptr;
  int storage_held_violations = 0;
  std::size_t dequeues = 0, peek_calls = 0, removals = 0;

  Result<void> enqueue(std::uint32_t trial_id) override {
    check();
    if (enqueue_error) return std::unexpected(*enqueue_error);
    ids.push_back(trial_id);
    return {};
  }
  Result<std::uint32_t> dequeue() override {
    check();
    if (dequeue_error) return std::unexpected(*dequeue_error);
    if (ids.empty()) return fail(ErrorKind::TrialQueueEmpty);
    ++dequeues;
    const std::uint32_t id = ids.front();
    ids.pop_front();
    return id;
  }
  bool can_peek() const override { return peeks; }
  Result<std::uint32_t> peek(const SkipTrialId& skip) override {
    check();
    ++peek_calls;
    if (peek_error) return std::unexpected(*peek_error);
    for (std::uint32_t id : ids) {
      if (!skip(id)) return id;
    }
    return fail(ErrorKind::TrialQueueEmpty);
  }
  Result<bool> remove(std::uint32_t trial_id) override {
    check();
    if (remove_error) return std::unexpected(*remove_error);
    auto it = std::find(ids.begin(), ids.end(), trial_id);
    if (it == ids.end()) return false;
    ++removals;
    ids.erase(it);
    return true;
  }

 private:
  void check() {
    if (storage_to_check && probe != nullptr && !probe->is_free(storage_to_check)) {
      ++storage_held_violations;
    }
  }
};

}  // namespace kavelin_core::testing
