// The Sampler interface: chooses parameter values.
//
// A sampler is held through a SamplerHandle (shared pointer, no outer lock). Its operations are
// called concurrently from several threads and must guard the sampler's own mutable state with
// locks of its own (Mutex / RwLock of sync.hpp). The storage handle argument is the study's storage;
// the caller holds no lock on it, and the sampler takes the storage lock itself when it reads or
// writes through it (never together with one of its own locks unless its own docs fix that order).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {

// What a sampler is told about the trial at hand.
struct SamplerContext {
  std::uint32_t study_id = 0;
  std::uint32_t trial_number = 0;
  std::uint32_t trial_id = 0;
  std::vector<Direction> directions;  // a copy of the study's directions
  // For a categorical suggestion, the caller's choices (the study may not hold them as labels yet);
  // empty otherwise.
  std::vector<CategoryLabel> choices = {};

  bool operator==(const SamplerContext&) const = default;
};

class Sampler {
 public:
  virtual ~Sampler() = default;

  // 0. Once per ask, before any sampling for the trial. Default: nothing.
  virtual Result<void> before_trial(const SamplerContext& context, const StorageHandle& storage) {
    (void)context;
    (void)storage;
    return {};
  }
  // 1. The internal value of one parameter that has neither a fixed nor a usable relative value.
  virtual Result<double> sample_independent(const SamplerContext& context,
                                            const StorageHandle& storage, std::string_view name,
                                            const Distribution& distribution) = 0;
  // 2. Whether ask should call sample_joint. Never fails.
  virtual bool support_joint_sampling() const = 0;
  // 3. Internal values drawn together over the study's joint search space; every returned name must
  //    belong to the search space.
  virtual Result<ParamMap> sample_joint(const SamplerContext& context, const StorageHandle& storage,
                                        const DistributionMap& search_space) = 0;
  // 4. Called by tell before the final state is stored. Default: nothing.
  virtual Result<void> after_trial(const SamplerContext& context, const StorageHandle& storage,
                                   const TrialStateValues& state_values) {
    (void)context;
    (void)storage;
    (void)state_values;
    return {};
  }
};

// The shared sampler handle.
using SamplerHandle = std::shared_ptr<Sampler>;

}  // namespace kavelin_core
