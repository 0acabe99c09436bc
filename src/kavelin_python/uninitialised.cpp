/*
 * Supplies one never-initialised object each for storage, sampler and trial queue. In these
 * classes every Result-returning operation fails with the same Unexpected error, which explains
 * that __init__ did not run. Each kind has a single process-wide handle, made on the first call to
 * its accessor and never destroyed. A Python object whose __init__ never ran can hold one of these
 * handles, so any use of it reports the error instead of acting on nothing. is_uninitialised tells
 * such an object apart by comparing its handle with the shared one.
 */
#include "kavelin_python/uninitialised.hpp"

#include <memory>

namespace kavelin {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::IntermediateValueMap;
using kavelin_core::ParamMap;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

// Shortens each override below to a single return; a fresh error object is built on each call.
std::unexpected<kavelin_core::Error> never_initialised() {
  return std::unexpected(never_initialised_error());
}

class UninitialisedStorage final : public kavelin_core::Storage {
 public:
  Result<const PersistedStudy*> create_new_study(std::string, std::vector<Direction>) override {
    return never_initialised();
  }
  Result<void> delete_study(std::uint32_t) override { return never_initialised(); }
  Result<const PersistedTrial*> create_new_trial(std::uint32_t) override {
    return never_initialised();
  }
  Result<const PersistedTrial*> create_new_trial_from_template(std::uint32_t,
                                                               const PersistedTrial&) override {
    return never_initialised();
  }
  Result<void> set_trial_param(std::uint32_t, std::string_view, const Distribution&,
                               double) override {
    return never_initialised();
  }
  Result<void> set_trial_state_values(std::uint32_t, TrialStateValues) override {
    return never_initialised();
  }
  Result<void> set_trial_intermediate_values(std::uint32_t, IntermediateValueMap) override {
    return never_initialised();
  }
  Result<const std::vector<PersistedStudy>*> get_studies() override { return never_initialised(); }
  Result<const PersistedStudy*> get_study(std::uint32_t) override { return never_initialised(); }
  Result<std::string> get_study_attr(std::uint32_t, const AttrKey&) override {
    return never_initialised();
  }
  Result<const TrialSlots*> get_trials(std::uint32_t) override { return never_initialised(); }
  Result<const PersistedTrial*> get_trial(std::uint32_t) override { return never_initialised(); }
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t) const override {
    return never_initialised();
  }
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t) override {
    return never_initialised();
  }
  Result<void> set_category_labels(std::uint32_t, std::string_view,
                                   std::vector<CategoryLabel>) override {
    return never_initialised();
  }
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(std::uint32_t,
                                                                        std::string_view,
                                                                        std::uint64_t) override {
    return never_initialised();
  }
  Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t,
                                                                std::uint32_t) override {
    return never_initialised();
  }
  Result<void> set_study_attrs(std::uint32_t, AttrMap, bool) override {
    return never_initialised();
  }
  Result<void> set_trial_attrs(std::uint32_t, AttrMap, bool) override {
    return never_initialised();
  }
  Result<DistributionMap> get_joint_search_space(std::uint32_t) override {
    return never_initialised();
  }
  Result<std::uint32_t> get_n_trials(std::uint32_t,
                                     std::optional<std::span<const TrialState>>) override {
    return never_initialised();
  }
  Result<void> discard_trials(std::span<const std::uint32_t>) override {
    return never_initialised();
  }
  // Returns a plain bool and has no Result to carry the error, so it answers false; only the
  // Result-returning calls report it.
  bool may_omit_trials() const override { return false; }
};

class UninitialisedSampler final : public kavelin_core::Sampler {
 public:
  Result<void> before_trial(const SamplerContext&, const StorageHandle&) override {
    return never_initialised();
  }
  Result<double> sample_independent(const SamplerContext&, const StorageHandle&, std::string_view,
                                    const Distribution&) override {
    return never_initialised();
  }
  // A plain bool with no way to fail, so it answers false; the error comes from the
  // Result-returning methods.
  bool support_joint_sampling() const override { return false; }
  Result<ParamMap> sample_joint(const SamplerContext&, const StorageHandle&,
                                const DistributionMap&) override {
    return never_initialised();
  }
  Result<void> after_trial(const SamplerContext&, const StorageHandle&,
                           const TrialStateValues&) override {
    return never_initialised();
  }
};

// A queue object of a registered class holds this queue until its __init__ runs, so enqueue or
// dequeue on such an object raises this error through the binding.
class UninitialisedTrialQueue final : public kavelin_core::TrialQueue {
 public:
  Result<void> enqueue(std::uint32_t) override { return never_initialised(); }
  Result<std::uint32_t> dequeue() override { return never_initialised(); }
};

}  // namespace

kavelin_core::Error never_initialised_error() {
  // The text names the usual cause, so that a subclass author knows to call super().__init__. Its
  // kind, Unexpected, is not TrialQueueEmpty, so the binding's dequeue raises it instead of
  // returning None.
  return kavelin_core::fail(ErrorKind::Unexpected,
                            "this object was never initialised: its __init__ did not run (a "
                            "subclass's __init__ must call super().__init__(...))")
      .error();
}

// Never freed: objects holding them may outlive module teardown.
const kavelin_core::StorageHandle& uninitialised_storage() {
  // A function-local static is initialised once, even when threads reach it together, so every
  // caller gets the same handle object, the one that is_uninitialised compares against.
  static const auto* handle = new kavelin_core::StorageHandle(
      kavelin_core::make_storage_handle(std::make_unique<UninitialisedStorage>()));
  return *handle;
}

const kavelin_core::SamplerHandle& uninitialised_sampler() {
  // Made once, like the storage handle, but built straight from std::make_shared.
  static const auto* handle =
      new kavelin_core::SamplerHandle(std::make_shared<UninitialisedSampler>());
  return *handle;
}

const kavelin_core::TrialQueueHandle& uninitialised_trial_queue() {
  static const auto* handle = new kavelin_core::TrialQueueHandle(
      kavelin_core::make_trial_queue_handle(std::make_unique<UninitialisedTrialQueue>()));
  return *handle;
}

// Compares handles with ==, not behaviour: an object whose handle equals the one from
// uninitialised_storage counts as uninitialised.
bool is_uninitialised(const kavelin_core::StorageHandle& handle) {
  return handle == uninitialised_storage();
}
bool is_uninitialised(const kavelin_core::SamplerHandle& handle) {
  return handle == uninitialised_sampler();
}
// The same test that is_blank_trial_queue_object in binding.hpp applies to queue objects.
bool is_uninitialised(const kavelin_core::TrialQueueHandle& handle) {
  return handle == uninitialised_trial_queue();
}

}  // namespace kavelin
