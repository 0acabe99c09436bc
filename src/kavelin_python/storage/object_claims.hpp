// What the adapters over one storage object written in Python (ToNativeStorage, CachedStorage over a
// Python backend; each load_study over the object makes its own) settle between them in this
// process while a step is under way. The object has the last word: it starts only a waiting trial,
// in one step, and refuses a write to a finished trial (the contract README.md states). A claim
// only orders the steps of this process's adapters that are on their way into the object.
//
// Invariants:
// - An entry lives exactly as long as the guard of its step: a trial's start or finish, a value of
//   a parameter name the adapter has not seen recorded (from before its read of the study to the
//   end of its write). Nothing is kept after a step; what the object reports decides.
// - Of two first values of a name in one study that do not fit each other (kind, or the labels of
//   a categorical), written through this process's adapters, one is refused: their steps overlap,
//   or the later one's read of the study comes after the earlier one's write and shows it.
// - A trial has at most one start and at most one finish under way in the process, and no start
//   while its finish is under way.
// - A write to a trial whose finish is under way is refused; a write that passed before the finish
//   was claimed reaches the object, which stores it before the finish or refuses it after.
// - Claims are taken and given under a mutex held for the claim alone, never across a call into
//   Python, and nothing waits for a claim: a thread never waits on an adapter it is not using.
// - The claims of an object are found by its address while an adapter holds both; an adapter lets
//   go of the claims before the object, so a new object at that address gets claims of its own.
// - Fork: the fork handlers hold every claims mutex across fork; in the child the claims of the
//   parent's other threads are gone (those threads are).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"

namespace kavelin {

class ObjectClaims {
 public:
  // The claims of the object: the same for every caller while any holder of them lives.
  static std::shared_ptr<ObjectClaims> of(PyObject* object);

  // Entries held by the claims of every object (for tests: none once no step is under way).
  static std::size_t held_everywhere();

  // A start or a finish of a trial, claimed until the guard goes.
  class TrialStep {
   public:
    TrialStep(TrialStep&& other) noexcept;
    TrialStep& operator=(TrialStep&&) = delete;
    ~TrialStep();

   private:
    friend class ObjectClaims;
    TrialStep(ObjectClaims* claims, bool finish, std::uint32_t trial_id)
        : claims_(claims), finish_(finish), trial_id_(trial_id) {}
    ObjectClaims* claims_;
    bool finish_;
    std::uint32_t trial_id_;
  };

  // A start (WAITING to RUNNING): none while another start or a finish of the trial is under way.
  // The caller must still check that the object holds the trial waiting before it writes.
  std::optional<TrialStep> claim_start(std::uint32_t trial_id);
  // A finish: TrialAlreadyFinished while another finish of the trial is under way.
  kavelin_core::Result<TrialStep> claim_finish(std::uint32_t trial_id);
  // Any other write to a trial: TrialAlreadyFinished while its finish is under way.
  kavelin_core::Result<void> check_write(std::uint32_t trial_id) const;

  // A value of a parameter name the adapter has not seen recorded in the study. The adapter watches
  // the name (watch_param) before it reads the study again and claims the value (claim_param) after
  // the read; the guard holds the watch, then the claim, until the value's write ended. Every first
  // value of the name that another adapter claims while the watch is held is noted against it: its
  // write may come after this adapter's read, which then missed it. So another adapter of the
  // process either claims while this one is held (and one of the two is refused, or both fit) or
  // ended its write before this one watched, and this one's read shows it.
  class ParamClaim {
   public:
    ParamClaim() = default;
    ParamClaim(ParamClaim&& other) noexcept;
    ParamClaim& operator=(ParamClaim&&) = delete;
    ~ParamClaim();

   private:
    friend class ObjectClaims;
    ParamClaim(ObjectClaims* claims, std::uint32_t study_id, std::string name, std::uint64_t serial)
        : claims_(claims), study_id_(study_id), name_(std::move(name)), serial_(serial) {}
    ObjectClaims* claims_ = nullptr;
    std::uint32_t study_id_ = 0;
    std::string name_;
    std::uint64_t serial_ = 0;
  };
  // Before the study is read again for `name`: never refused, nothing waits.
  ParamClaim watch_param(std::uint32_t study_id, std::string_view name);
  // After that read, with `recorded` what it shows under the name (null: nothing). Refused, with
  // the native storages' errors, when `distribution` does not fit what is recorded, or any first
  // value noted against the watch (one in flight when it began, or claimed since), or when its
  // labels are not those of such a value: a refusal rests on this read, or on a value whose own
  // read showed nothing. Otherwise, with nothing recorded, the value is a first one, in flight
  // until the guard goes; with something recorded, the watch ends and the guard is empty. A watch
  // refuses no one: only values in flight do.
  kavelin_core::Result<void> claim_param(
      ParamClaim& watched, const kavelin_core::Distribution& distribution,
      const std::optional<std::vector<kavelin_core::CategoryLabel>>& labels,
      const kavelin_core::Distribution* recorded);
  // A value of a name the adapter has seen recorded as a distribution `distribution` fits: refused
  // when it does not fit a first value of the name in flight, or its labels are not that value's.
  kavelin_core::Result<void> check_param(
      std::uint32_t study_id, std::string_view name, const kavelin_core::Distribution& distribution,
      const std::optional<std::vector<kavelin_core::CategoryLabel>>& labels) const;
  // A first value of the name is on its way into the object: its labels count as held.
  bool param_in_flight(std::uint32_t study_id, std::string_view name) const;

 private:
  using ThreadId = std::thread::id;
  struct FirstValue {
    kavelin_core::Distribution distribution;
    std::optional<std::vector<kavelin_core::CategoryLabel>> labels;
  };
  // One adapter's value of a name: watched while `in_flight` is null, then a first value.
  struct ParamStep {
    std::uint64_t serial;
    ThreadId thread;
    std::shared_ptr<const FirstValue> in_flight;
    // The first values in flight at the watch or claimed since, while the value was not claimed.
    std::vector<std::shared_ptr<const FirstValue>> met;
  };
  using ParamSteps = std::map<std::string, std::vector<ParamStep>, std::less<>>;

  void end_step(bool finish, std::uint32_t trial_id);
  void end_param(std::uint32_t study_id, const std::string& name, std::uint64_t serial);
  // The steps of the name (null: none). Under mutex_.
  const std::vector<ParamStep>* param_steps(std::uint32_t study_id, std::string_view name) const;
  std::vector<ParamStep>* param_steps(std::uint32_t study_id, std::string_view name);
  // The name's entry goes with its last step, the study's with its last name. Under mutex_.
  void forget_if_empty(std::uint32_t study_id, std::string_view name);
  // In a forked child: the claims of threads other than this one go.
  void forget_other_threads() noexcept;
  std::size_t held() const;

  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

  mutable std::mutex mutex_;
  // The trials being started and finished, each by the thread that claimed it.
  std::unordered_map<std::uint32_t, ThreadId> starting_;
  std::unordered_map<std::uint32_t, ThreadId> finishing_;
  std::unordered_map<std::uint32_t, ParamSteps> params_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace kavelin
