// What the adapters over one storage object written in Python (ToNativeStorage, CachedStorage over a
// Python backend; each load_study over the object makes its own) settle between them in this
// process while a step is under way. The object has the last word: it starts only a waiting trial,
// in one step, and refuses a write to a finished trial (the contract README.md states). A claim
// only orders the steps of this process's adapters that are on their way into the object.
//
// Invariants:
// - An entry lives exactly as long as the guard of its step: a trial's start or finish, a first
//   value of a parameter name. Nothing is kept after a step; what the object reports decides.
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

  // A first value of a parameter name, held until the guard goes with the distribution (and the
  // labels of a categorical one) it is written with.
  class ParamClaim {
   public:
    ParamClaim() = default;
    ParamClaim(ParamClaim&& other) noexcept;
    ParamClaim& operator=(ParamClaim&&) = delete;
    ~ParamClaim();

   private:
    friend class ObjectClaims;
    ParamClaim(ObjectClaims* claims, std::uint32_t study_id, std::string name)
        : claims_(claims), study_id_(study_id), name_(std::move(name)) {}
    ObjectClaims* claims_ = nullptr;
    std::uint32_t study_id_ = 0;
    std::string name_;
  };
  // What every adapter decides before it writes a value of `name` in the study: `recorded` is what
  // the adapter read the study to record under the name (null: nothing). Refused, with the native
  // storages' errors, when `distribution` does not fit what is recorded or what another adapter is
  // writing as a first value, or when its labels are not those of that write. Otherwise, with
  // nothing recorded, the value is a first one and holds the name until the guard goes; with
  // something recorded, an empty guard.
  kavelin_core::Result<ParamClaim> claim_param(
      std::uint32_t study_id, std::string_view name, const kavelin_core::Distribution& distribution,
      const std::optional<std::vector<kavelin_core::CategoryLabel>>& labels,
      const kavelin_core::Distribution* recorded);
  // A first value of the name is on its way into the object: its labels count as held.
  bool param_in_flight(std::uint32_t study_id, std::string_view name) const;

 private:
  using ThreadId = std::thread::id;
  struct ParamInFlight {
    kavelin_core::Distribution distribution;
    std::optional<std::vector<kavelin_core::CategoryLabel>> labels;
    std::vector<ThreadId> writers;
  };

  void end_step(bool finish, std::uint32_t trial_id);
  void end_param(std::uint32_t study_id, const std::string& name);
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
  std::unordered_map<std::uint32_t, std::map<std::string, ParamInFlight, std::less<>>> params_;
};

}  // namespace kavelin
