// What the adapters over one storage object written in Python (ToNativeStorage, CachedStorage over a
// Python backend; each load_study over the object makes its own) have settled about the object in
// this process, shared so that none of them decides apart from the others: a trial started, a trial
// finished, the distribution a study records under a parameter name, and which adapter wrote to a
// trial. Each claim is made before the write it guards reaches the object, so of two adapters that
// would decide the same thing at once, one claims it and the other is refused or follows the claim,
// whatever the object checks itself.
//
// Every claim is taken and given under a mutex held only for the claim itself, never across a call
// into Python or a wait: adapters' calls into the object run beside each other, and the object's
// methods may use any adapter over it. Across processes only the object can decide (README).
//
// Trials and studies are keyed by the ids the object reports. Facts only accumulate (a finished
// trial stays finished; a name's first distribution stays its kind), except that a trial id the
// object hands out for a new trial starts afresh, and a study deleted or replaced is forgotten.
//
// Fork: the fork handlers hold every claims mutex across fork, so a child finds them consistent
// and free.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"

namespace kavelin {

class ObjectClaims {
 public:
  // The claims of the object: the same for every caller while any holder of them lives. Keyed by
  // the object's identity, which a holder keeps alive by holding a reference to the object.
  static std::shared_ptr<ObjectClaims> of(PyObject* object);

  // Who makes a claim: any distinct address per adapter.
  using Adapter = const void*;

  // --- trials ---

  // A start (WAITING to RUNNING): true when no adapter of this process has started the trial or
  // is starting it; the caller then owns the start until it drops it (the object refused or
  // failed) or writes it.
  bool claim_start(std::uint32_t trial_id);
  void drop_start(std::uint32_t trial_id);

  // A finish (to COMPLETE, PRUNED or FAIL): true when no adapter of this process has finished the
  // trial, or is finishing it. A finish the object did not take is dropped again.
  bool claim_finish(std::uint32_t trial_id);
  void drop_finish(std::uint32_t trial_id);
  // The trial was read finished from the object.
  void note_finished(std::uint32_t trial_id);
  // Finished (or being finished) through an adapter of this process, or read finished.
  bool finished(std::uint32_t trial_id) const;

  // `writer` wrote to the trial (a parameter, attributes, intermediate values, its start).
  void note_written(std::uint32_t trial_id, Adapter writer);
  // Whether an adapter other than `reader` wrote to the trial: `reader`'s copy may lack that.
  bool written_by_other(std::uint32_t trial_id, Adapter reader) const;

  // The object created a trial under this id: whatever was claimed for the id before is gone.
  void new_trial(std::uint32_t trial_id);

  // --- a study's parameter names ---

  // The distribution the study records under the name, as first claimed in this process (with the
  // choice labels of a categorical one): `distribution` and `labels` when none was claimed, which
  // are then the claim. A caller whose own is incompatible with what comes back must not write it.
  struct Recorded {
    kavelin_core::Distribution distribution;
    std::optional<std::vector<kavelin_core::CategoryLabel>> labels;
  };
  Recorded claim_distribution(std::uint32_t study_id, std::string_view name,
                              const kavelin_core::Distribution& distribution,
                              std::optional<std::vector<kavelin_core::CategoryLabel>> labels);
  // The object holds other labels for the name than were claimed (it replaced them): they are the
  // claim from now on.
  void follow_labels(std::uint32_t study_id, std::string_view name,
                     std::vector<kavelin_core::CategoryLabel> labels);
  // The write a claim was made for failed and no trial records the name: the claim goes, so that
  // the next one rests on what the object holds.
  void drop_distribution(std::uint32_t study_id, std::string_view name);
  // What was claimed under the name, if anything.
  std::optional<Recorded> recorded(std::uint32_t study_id, std::string_view name) const;

  // The study was deleted or replaced: its names' claims go.
  void forget_study(std::uint32_t study_id);

 private:
  struct TrialClaims {
    bool starting = false;
    bool finished = false;
    Adapter writer = nullptr;     // the one adapter that wrote to it so far
    bool several_writers = false;  // more than one did
  };

  static void before_fork() noexcept;
  static void after_fork() noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, TrialClaims> trials_;
  std::unordered_map<std::uint32_t, std::map<std::string, Recorded, std::less<>>> names_;
};

}  // namespace kavelin
