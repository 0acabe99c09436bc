// What the adapters over one storage object written in Python (ToNativeStorage, CachedStorage over a
// Python backend; each load_study over the object makes its own) must decide alike in this process,
// shared so that none of them decides apart from the others.
//
// The object has the last word. A claim only settles a race between adapters of this process while
// the steps it orders are under way: a start or a finish on its way into the object, a write in
// flight to a trial, a first value of a parameter name. Once the object took a step, what it
// reports decides. The one fact kept after its step is that a trial was finished (through an
// adapter of the process, or read finished), so that an adapter whose copy still holds the trial
// running refuses writes to it before the object is called; that fact goes when a read that began
// after it reports the trial waiting or running (another client handed its id out again), or when
// the trial's study goes.
//
// A finish and the writes to its trial are ordered: a write registers before its object call and
// clears after it; a finish first marks the trial finishing, which refuses every later write, then
// waits for the writes in flight to end. So a write lands before the finish, or is refused and never
// reaches the object.
//
// Every claim is taken and given under a mutex held only for the claim itself, never across a call
// into Python. The one wait (a finish behind writes in flight) gives the interpreter lock up, hears
// Ctrl-C every tenth of a second and ends after 10 minutes (adapter_lock.hpp's bound). A thread that
// finishes a trial while it has a write to that trial in flight itself (the object's method finishes
// it through another adapter) is refused at once rather than waiting for itself.
//
// Fork: the fork handlers hold every claims mutex across fork; in the child the claims in flight of
// the parent's other threads are gone (those threads are), so nothing there waits for them.
#pragma once

#include <Python.h>

#include <condition_variable>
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
#include "kavelin_core/trial.hpp"

namespace kavelin {

class ObjectClaims {
 public:
  // The claims of the object: the same for every caller while any holder of them lives. Keyed by
  // the object's identity, which a holder keeps alive by holding a reference to the object.
  static std::shared_ptr<ObjectClaims> of(PyObject* object);

  // --- a trial's start and finish ---

  // A start (WAITING to RUNNING): true when no adapter of this process is starting the trial and
  // none finished it; the caller then owns the start until end_start, and must check the object
  // holds the trial waiting before it writes.
  bool claim_start(std::uint32_t trial_id);
  void end_start(std::uint32_t trial_id);

  // A finish (to COMPLETE, PRUNED or FAIL) of a trial of the study (when known): TrialAlreadyFinished when an
  // adapter of this process finished the trial or is finishing it; otherwise the trial is marked
  // finishing (writes are refused from now on) and the writes in flight to it are waited for. A
  // failed wait (interrupt, deadline) and a write in flight on this very thread give an error and
  // leave no mark. The caller then writes the finish and ends the claim, telling whether the object
  // took it.
  kavelin_core::Result<void> claim_finish(std::optional<std::uint32_t> study_id,
                                          std::uint32_t trial_id);
  void end_finish(std::uint32_t trial_id, bool taken);

  // Finished (or being finished) through an adapter of this process, or read finished.
  bool finished(std::uint32_t trial_id) const;

  // --- writes to a trial ---

  // A write in flight, registered until the object call ended (the guard goes).
  class Write {
   public:
    Write(Write&& other) noexcept;
    Write& operator=(Write&&) = delete;
    ~Write();

   private:
    friend class ObjectClaims;
    Write(ObjectClaims* claims, std::uint32_t trial_id) : claims_(claims), trial_id_(trial_id) {}
    ObjectClaims* claims_;
    std::uint32_t trial_id_;
  };
  // TrialAlreadyFinished when the trial is finished or being finished; otherwise the write is in
  // flight until the guard goes.
  kavelin_core::Result<Write> begin_write(std::uint32_t trial_id);

  // --- what the object reported ---

  // Taken before a read's object call, and handed to follow_read with what it reported.
  std::uint64_t read_began() const;
  // The object reported the trial of the study in `state`. Finished: the fact is kept. Waiting or
  // running, by a read that began after this process last took the trial finished: the object
  // handed the id out again (or another client holds it otherwise), and the fact goes.
  void follow_read(std::uint32_t study_id, std::uint32_t trial_id, kavelin_core::TrialState state,
                   std::uint64_t began);
  // The object created a trial under this id: nothing kept for the id before counts.
  void new_trial(std::uint32_t trial_id);

  // --- a parameter name's first value ---

  // The distribution (and the labels of a categorical one) a first value of a name is being
  // written with, held until the guard goes.
  struct Param {
    kavelin_core::Distribution distribution;
    std::optional<std::vector<kavelin_core::CategoryLabel>> labels;
  };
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

  // The study was deleted or replaced: everything kept for it goes.
  void forget_study(std::uint32_t study_id);

  // An adapter holds the study in its copy (hold), or no longer does (release: it forgot the
  // study, or the adapter goes). What was kept for a study no adapter of the process holds goes
  // with the last release: nothing is left to refuse a write through a stale copy.
  void hold_study(std::uint32_t study_id);
  void release_study(std::uint32_t study_id);

 private:
  using ThreadId = std::thread::id;
  struct TrialClaims {
    std::optional<std::uint32_t> study_id;  // when known
    std::uint64_t finished_at = 0;  // the read_began() count when it was taken finished; 0: not
    std::optional<ThreadId> starting;
    std::optional<ThreadId> finishing;
    std::vector<ThreadId> writes;  // one per write in flight
    bool empty() const { return finished_at == 0 && !starting && !finishing && writes.empty(); }
  };
  struct ParamInFlight {
    Param param;
    std::vector<ThreadId> writers;
  };

  void end_write(std::uint32_t trial_id);
  // Drops what was kept for the study's trials after their steps. Under mutex_.
  void forget_kept(std::uint32_t study_id);
  void end_param(std::uint32_t study_id, const std::string& name);
  // Erases the trial's entry once it holds nothing. Under mutex_.
  void drop_if_empty(std::unordered_map<std::uint32_t, TrialClaims>::iterator entry);
  // In a forked child: the claims of threads other than this one go.
  void forget_other_threads() noexcept;

  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable writes_ended_;
  std::uint64_t count_ = 0;  // steps taken finished so far
  std::unordered_map<std::uint32_t, TrialClaims> trials_;
  std::unordered_map<std::uint32_t, std::map<std::string, ParamInFlight, std::less<>>> params_;
  std::unordered_map<std::uint32_t, std::uint32_t> holders_;  // adapters holding each study
};

}  // namespace kavelin
