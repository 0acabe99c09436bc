// The CMA-ES sampler: steers the numeric parameters of a single-objective study with an outside
// CMA-ES optimizer, one asked point per trial, a whole generation told at once.
//
// The optimizer itself (its update rule, resampling, default population size) is not ours: it is
// reached through CmaEsOptimizer, built by a factory on the first joint sampling that needs it. The
// Python module supplies a factory that drives the `cmaes` package; tests supply their own.
//
// Categorical parameters, and every parameter the optimizer does not cover, are drawn by an inner
// random sampler (sample_independent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/random.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/sync.hpp"
#include "kavelin_core/transform.hpp"

namespace kavelin_sampler {

// One evaluated point: its coordinates in the unit box and its objective value (minimised).
struct CmaEsSolution {
  std::vector<double> point;
  double value = 0.0;
};

// A built optimizer working in the unit box. Only ever called under the sampler's state mutex.
class CmaEsOptimizer {
 public:
  virtual ~CmaEsOptimizer() = default;
  // The next candidate point (one coordinate per parameter).
  virtual kavelin_core::Result<std::vector<double>> ask() = 0;
  // The solutions of one generation, in the given order.
  virtual kavelin_core::Result<void> tell(std::span<const CmaEsSolution> solutions) = 0;
};

// What the optimizer is built with.
struct CmaEsOptimizerConfig {
  std::vector<double> mean;                          // 0.5 per parameter
  double sigma = 1.0 / 6.0;                          // one sixth of the unit box
  std::vector<std::pair<double, double>> bounds;     // (0, 1) per parameter
  std::uint64_t n_max_resampling = 0;                // 10 per parameter
  std::optional<std::uint64_t> seed;                 // only passed on when set
  std::optional<std::uint64_t> population_size;      // only passed on when set
};

struct BuiltCmaEsOptimizer {
  std::unique_ptr<CmaEsOptimizer> optimizer;
  std::uint64_t population_size = 0;  // as the optimizer reports it: solutions told per generation
};

// Builds an optimizer: MissingDependency when its backend cannot be loaded, SamplerError for any
// other failure. Called under the sampler's state mutex.
using CmaEsOptimizerFactory =
    std::function<kavelin_core::Result<BuiltCmaEsOptimizer>(const CmaEsOptimizerConfig&)>;

class CmaEsSampler final : public kavelin_core::Sampler {
 public:
  // `independent` draws what joint sampling does not cover. Nothing is built yet.
  CmaEsSampler(const kavelin_core::ChaCha12Rng& independent, std::optional<std::uint64_t> seed,
               std::optional<std::uint64_t> popsize, CmaEsOptimizerFactory factory);

  // The inner random sampler's draw; does not wait for a joint sampling in progress.
  kavelin_core::Result<double> sample_independent(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      std::string_view name, const kavelin_core::Distribution& distribution) override;

  bool support_joint_sampling() const override { return true; }

  // The numeric part of the search space from the optimizer (empty when that part is empty or
  // differs from the space the optimizer was built for). Tells a generation once `population_size`
  // of its trials are complete with one value, then hands its trials to discard_trials of their own
  // storage, all but those still running or waiting and the best trial of their study so far
  // (whether or not the storage applies discards), and starts the next generation. A generation is told once: it is ended before the discards, whose failure
  // is reported by that one call only (which then asks for no point).
  // Each recorded trial is read back from the storage and study it was sampled for, so studies that
  // share the sampler, and ids reused by a re-created study, never stand for one another; a
  // recorded trial that its storage no longer knows (deleted study, discarded, storage gone) is
  // dropped from the generation.
  // Errors: UnsupportedMultiObjective (more than one direction), the factory's, the optimizer's,
  // the storage's unchanged, and SamplerError for a poisoned lock.
  kavelin_core::Result<kavelin_core::ParamMap> sample_joint(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::DistributionMap& search_space) override;

  // What the state holds, for tests and diagnostics.
  struct Snapshot {
    bool built = false;
    std::optional<std::uint64_t> population_size;
    std::vector<std::uint32_t> generation_trial_ids;
    std::optional<kavelin_core::DistributionMap> numeric_search_space;
  };
  kavelin_core::Result<Snapshot> snapshot();

 private:
  // A trial that received a joint sample in the current generation, and where it lives.
  struct Member {
    std::weak_ptr<kavelin_core::StorageLock> storage;  // identity; locked only to read it back
    std::uint32_t study_id = 0;
    std::uint32_t trial_id = 0;
    bool maximize = false;
    // Tells the trial from a later one that reuses its id; absent when it could not be read.
    std::optional<std::string> datetime_start;
  };
  struct State {
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> popsize;
    std::optional<std::uint64_t> population_size;
    std::unique_ptr<CmaEsOptimizer> optimizer;
    std::vector<Member> generation;
    std::optional<kavelin_core::SearchSpaceTransform> transform;
    std::optional<kavelin_core::DistributionMap> numeric_search_space;
  };

  static kavelin_core::Result<const kavelin_core::PersistedTrial*> read_member(
      const kavelin_core::Storage& storage, const Member& member);
  static bool same_study(const Member& a, const Member& b);
  // The finished part of the generation, up to `population_size` solutions; members that no longer
  // name their trial are removed from `state.generation`.
  kavelin_core::Result<std::vector<CmaEsSolution>> collect(State& state);
  // Hands the told generation's trials to their storages for discarding.
  static kavelin_core::Result<void> discard_told(const std::vector<Member>& told);

  kavelin_core::RandomSampler independent_;
  kavelin_core::Mutex<State> state_;
  CmaEsOptimizerFactory factory_;
};

}  // namespace kavelin_sampler
