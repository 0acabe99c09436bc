// The sampler based on Parzen estimators (TPE), the default sampler of a study.
//
// Per study it works in two phases. While the study has fewer than n_startup_trials usable trials
// (COMPLETE, one value per objective, none NaN), every parameter is drawn by an inner random
// sampler. Afterwards the usable trials are split into a good and a bad group, one Parzen estimator
// is built on each, 24 candidates are drawn from the good one and the candidate with the largest
// log-density ratio good / bad wins.
//
// before_trial takes a snapshot of the usable trials and caches it under the trial until
// after_trial, so every sampling call of one trial sees the same observations. Caches are keyed by
// storage and study, so one sampler may serve several studies and storages at once.
//
// Locks: the storage lock is taken only while the snapshot walks the study's trials, and never
// together with one of the sampler's own locks (generator, split cache, observations cache).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/random.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/sync.hpp"
#include "kavelin_sampler/tpe/estimators.hpp"
#include "kavelin_sampler/tpe/observations.hpp"

namespace kavelin_sampler {

// The construction arguments of a TPE sampler. Nothing is validated.
struct TpeSamplerConfig {
  // Seed of the generator; absent means the all-zero key (every unseeded sampler repeats the same
  // sequence).
  std::optional<std::uint64_t> seed{};
  // Usable trials a study needs before TPE sampling starts.
  std::uint64_t n_startup_trials = 10;
  // Joint sampling on or off; unset means on for single-objective studies only.
  std::optional<bool> multivariate{};
};

// Identifies a study across storages: the storage handle (compared by owner, so a storage freed and
// another allocated at the same place never match) and the study id.
struct StudyScope {
  std::weak_ptr<kavelin_core::StorageLock> storage;
  std::uint32_t study_id = 0;

  bool same_as(const StudyScope& other) const {
    return study_id == other.study_id && !storage.owner_before(other.storage) &&
           !other.storage.owner_before(storage);
  }
};

class TpeSampler final : public kavelin_core::Sampler {
 public:
  // The generator is keyed by the seed (or the zero key); its first 64-bit output seeds the inner
  // random sampler and TPE sampling goes on from the next one. Never fails. For a sampler handle:
  // std::make_shared<TpeSampler>(config).
  explicit TpeSampler(const TpeSamplerConfig& config);
  static TpeSampler from_config(const TpeSamplerConfig& config) { return TpeSampler(config); }

  TpeSampler(const TpeSampler&) = delete;
  TpeSampler& operator=(const TpeSampler&) = delete;

  // Snapshots the study's usable trials (none in the start-up phase) and caches the snapshot under
  // the trial; at most 64 trials are cached, the one of the smallest trial id evicted first.
  // Errors: Unexpected "Failed to acquire storage guard: {}"; SamplerError "Failed to acquire
  // observations cache guard: {}"; the storage's (get_trials, unreadable constraints) unchanged.
  kavelin_core::Result<void> before_trial(const kavelin_core::SamplerContext& context,
                                          const kavelin_core::StorageHandle& storage) override;

  // A single-valued distribution gives its value at once. A distribution that admits no draw is
  // refused with SamplerError. In the start-up phase (or for a study without directions) the inner
  // random sampler draws; otherwise TPE samples this one parameter.
  // Errors: the snapshot's, SamplerError "Failed to acquire split cache guard: {}", "Failed to
  // acquire RNG guard: {}", the inner random sampler's.
  kavelin_core::Result<double> sample_independent(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      std::string_view name, const kavelin_core::Distribution& distribution) override;

  // False only when multivariate was set to false.
  bool support_joint_sampling() const override { return multivariate_ != false; }

  // When joint sampling applies (multivariate true, or unset with exactly one direction) and the
  // start-up phase is over, samples the whole space by TPE; otherwise an empty map. Single-valued
  // parameters get their value; parameters whose distribution admits no draw are left out (they are
  // sampled, or refused, one by one later) so that one odd stored distribution cannot stop every
  // ask.
  kavelin_core::Result<kavelin_core::ParamMap> sample_joint(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::DistributionMap& search_space) override;

  // Drops the trial's cached snapshot. Error: SamplerError "Failed to acquire observations cache
  // guard: {}".
  kavelin_core::Result<void> after_trial(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::TrialStateValues& state_values) override;

  // The study's usable trials now; absent (null) in the start-up phase. Rows already held by the
  // study's previous snapshot are reused. A null storage handle is a program error.
  kavelin_core::Result<std::optional<tpe::SharedObservationSet>> snapshot_from_storage(
      std::uint64_t n_objectives, std::uint32_t study_id,
      const kavelin_core::StorageHandle& storage);

  // The trial's cached snapshot if before_trial cached one for as many directions (absent value
  // included), else a fresh one that is not cached under the trial.
  kavelin_core::Result<std::optional<tpe::SharedObservationSet>> observations_for_trial(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage);

  // TPE over one view of a snapshot: a value for every name of the search space (whose
  // distributions must be drawable and not single-valued). `scope` keys the multi-objective split
  // cache. Needs at least one direction, and one value per direction in every row of the view
  // (program error).
  kavelin_core::Result<kavelin_core::ParamMap> sample(
      const StudyScope& scope, std::span<const kavelin_core::Direction> directions,
      const tpe::TpeObservationView& view, const kavelin_core::DistributionMap& search_space);

  // The good and bad rows of a multi-objective view, memoised for the last (storage, study,
  // directions, trial numbers, objective values, feasibilities, n_below) seen. Error: SamplerError "Failed to acquire split cache
  // guard: {}".
  kavelin_core::Result<tpe::RowGroups> multi_objective_groups(
      const StudyScope& scope, std::span<const kavelin_core::Direction> directions,
      const tpe::TpeObservationView& view);

  std::uint64_t n_startup_trials() const { return n_startup_trials_; }
  std::optional<bool> multivariate() const { return multivariate_; }

  // Inspection and fault injection for tests.
  kavelin_core::Mutex<kavelin_core::ChaCha12Rng>& rng_mutex() { return rng_; }
  std::size_t cached_trial_count();
  bool has_cached_trial(const StudyScope& scope, std::uint32_t trial_id);
  void poison_observations_cache() { observations_cache_.poison(); }
  void poison_split_cache() { split_cache_.poison(); }

  static constexpr std::size_t kMaxCachedTrials = 64;
  // Studies whose latest snapshot is kept for reuse.
  static constexpr std::size_t kMaxCachedStudies = 16;

 private:
  struct Seeded;
  TpeSampler(const TpeSamplerConfig& config, Seeded seeded);

  struct TrialEntry {
    StudyScope scope;
    std::uint32_t trial_id = 0;
    std::uint64_t n_objectives = 0;  // of the context the snapshot was taken for
    std::uint64_t sequence = 0;
    tpe::SharedObservationSet snapshot;  // null: the study was in its start-up phase
  };
  struct StudyEntry {
    StudyScope scope;
    std::uint64_t last_use = 0;
    tpe::SharedObservationSet latest;
  };
  struct ObservationsCache {
    std::vector<TrialEntry> trials;
    std::vector<StudyEntry> studies;
    std::uint64_t clock = 0;
  };
  struct SplitEntry {
    StudyScope scope;
    std::vector<kavelin_core::Direction> directions;
    std::vector<std::uint32_t> numbers;
    // What the split is computed from: equal inputs give the equal split, whichever study (or
    // study re-created under the same id) they come from.
    std::vector<double> values;
    std::vector<tpe::FeasibleViolation> feasibles_violations;
    std::uint64_t n_below = 0;
    tpe::RowGroups groups;
  };
  struct SplitCache {
    std::optional<SplitEntry> entry;
  };

  kavelin_core::Mutex<kavelin_core::ChaCha12Rng> rng_;
  kavelin_core::RandomSampler random_sampler_;
  kavelin_core::RwLock<SplitCache> split_cache_;
  kavelin_core::RwLock<ObservationsCache> observations_cache_;
  std::uint64_t n_startup_trials_;
  std::optional<bool> multivariate_;
};

}  // namespace kavelin_sampler
