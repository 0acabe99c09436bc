// ToNativeSampler: a sampler written in Python (any object following the sampler protocol:
// before_trial, sample_independent, sample_joint, after_trial and the attribute
// support_joint_sampling) serving the study engine as a native Sampler.
//
// Every call builds new argument objects (a SamplerContext, a ToPythonStorage over the study's
// live storage, Distribution and TrialState objects) and calls the method of that name on the
// object. Python exceptions become SamplerError "{type}: {str}".
//
// Locking: the study's storage lock is taken and released before the Python code runs (so the
// sampler may use the storage object it is given); then the object mutex, which serialises all
// calls into one Python object; then the interpreter lock. The adapter never waits for a lock while
// holding the interpreter lock: a caller that holds it gets it released for the wait.
#pragma once

#include <Python.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "kavelin_core/sampler.hpp"
#include "kavelin_core/sync.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

class ToNativeSampler final : public kavelin_core::Sampler {
 public:
  // Holds a new reference to the object. Needs the interpreter lock.
  explicit ToNativeSampler(PyObject* object);
  // Drops the reference, taking the interpreter lock for it.
  ~ToNativeSampler() override;
  ToNativeSampler(const ToNativeSampler&) = delete;
  ToNativeSampler& operator=(const ToNativeSampler&) = delete;

  kavelin_core::Result<void> before_trial(const kavelin_core::SamplerContext& context,
                                          const kavelin_core::StorageHandle& storage) override;
  kavelin_core::Result<double> sample_independent(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      std::string_view name, const kavelin_core::Distribution& distribution) override;
  // The object's attribute support_joint_sampling when it is a bool; false for anything else, for
  // a failed read and for a poisoned object mutex.
  bool support_joint_sampling() const override;
  kavelin_core::Result<kavelin_core::ParamMap> sample_joint(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::DistributionMap& search_space) override;
  kavelin_core::Result<void> after_trial(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::TrialStateValues& state_values) override;

  // The Python object (borrowed).
  PyObject* object() const noexcept { return object_.get(); }

 private:
  struct Serial {};  // what the object mutex guards: the right to call into the object

  class Use;
  // Takes the object mutex (releasing the interpreter lock for the wait when the caller holds it).
  // SamplerError when it is poisoned or already held by this thread (a sampler method that makes
  // the same sampler sample again would otherwise wait for itself).
  kavelin_core::Result<Use> use() const;

  py::Ref object_;
  mutable kavelin_core::Mutex<Serial> mutex_;
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace kavelin
