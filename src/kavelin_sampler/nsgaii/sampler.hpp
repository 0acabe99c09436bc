// The NSGA-II sampler: a genetic algorithm for single- and multi-objective studies.
//
// Trials are grouped into generations of population_size members (trial system attribute
// "generation"). A trial of generation g >= 1 inherits its parameters from two members of g's
// parent population, bred by uniform crossover and thinned by mutation; dropped parameters and
// every parameter of generation 0 are drawn at random by sample_independent. A generation's parents
// are the elite of the previous generation plus its parents, chosen by constrained non-dominated
// sorting and crowding distance, and are cached in the study system attribute
// "NSGAIISampler:parent:<g>" (a JSON array of trial ids) shared by every process working on the
// study.
//
// Locking: sample_joint and after_trial take the storage lock first, then the generation-index
// lock, then the generator mutex; sample_independent takes the generator mutex alone. The generator
// mutex is held for one draw at a time.
//
// The generation index is kept per (storage, study), so one sampler may serve several studies and
// storages; it is rebuilt from the storage whenever a study's index is empty.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/random.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/sync.hpp"

namespace kavelin_sampler {

struct NSGAIISamplerConfig {
  std::optional<std::uint64_t> seed;  // none: the all-zero key, the same sequence in every run
  std::uint64_t population_size = 50;
  std::optional<double> mutation_prob;  // none: 1 / max(number of inherited parameters, 1)
  double crossover_prob = 0.9;
  double swapping_prob = 0.5;
};

// Refuses, with SamplerError and a sentence naming the argument, a population_size below 2 and a
// probability outside [0, 1] or NaN. The Python class raises it as ValueError.
kavelin_core::Result<void> validate_config(const NSGAIISamplerConfig& config);

class NSGAIISampler final : public kavelin_core::Sampler {
 public:
  // Every random draw the sampler makes. Production draws come from a ChaCha12 generator; tests
  // substitute a recording source to check the draw order.
  class Draws {
   public:
    virtual ~Draws() = default;
    // k distinct positions of 0..n-1, in the order chosen.
    virtual kavelin_core::Result<std::vector<std::uint64_t>> choose_distinct(std::uint64_t n,
                                                                             std::uint64_t k) = 0;
    virtual kavelin_core::Result<bool> bernoulli(double p) = 0;
    // One value of a drawable distribution that is not single-valued (as the random sampler draws).
    virtual double draw(const kavelin_core::Distribution& distribution) = 0;
  };

  // A sampler for a valid configuration (see validate_config), or that refusal.
  static kavelin_core::Result<std::shared_ptr<NSGAIISampler>> create(
      const NSGAIISamplerConfig& config);
  // The same with a draw source of the caller's (tests).
  static kavelin_core::Result<std::shared_ptr<NSGAIISampler>> create_with_draws(
      const NSGAIISamplerConfig& config, std::unique_ptr<Draws> draws);

  // Does not validate; create() does. Program error for a null draw source.
  NSGAIISampler(const NSGAIISamplerConfig& config, std::unique_ptr<Draws> draws);

  // Draws uniformly by the random sampler's rules. A single-valued distribution gives its value
  // without drawing; one that admits no draw is refused with SamplerError before the generator is
  // locked.
  kavelin_core::Result<double> sample_independent(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      std::string_view name, const kavelin_core::Distribution& distribution) override;

  bool support_joint_sampling() const override { return true; }

  // Assigns the trial to its generation (stored as its "generation" attribute), brings the parent
  // cache up to date and, for a generation above 0, breeds the inherited parameters. Only the names
  // of the search space are used, in ascending byte order; a name that a chosen parent does not
  // hold is not inherited.
  kavelin_core::Result<kavelin_core::ParamMap> sample_joint(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::DistributionMap& search_space) override;

  // Registers a COMPLETE trial in the generation its "generation" attribute names. A trial that is
  // already finished in the storage (so the state change will be refused) is not registered, nor
  // is a trial twice.
  kavelin_core::Result<void> after_trial(
      const kavelin_core::SamplerContext& context, const kavelin_core::StorageHandle& storage,
      const kavelin_core::TrialStateValues& state_values) override;

  const NSGAIISamplerConfig& config() const { return config_; }

  // The members registered for a generation of a study, or none (diagnostics and tests).
  std::optional<std::vector<std::uint32_t>> generation_members(
      const kavelin_core::StorageHandle& storage, std::uint32_t study_id, std::uint32_t generation);

 private:
  // Generation -> member trial numbers, in registration order.
  using GenerationLists = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

  struct StudyKey {
    std::weak_ptr<kavelin_core::StorageLock> storage;  // identity only; never locked through it
    std::uint32_t study_id;
  };
  struct StudyKeyLess {
    bool operator()(const StudyKey& a, const StudyKey& b) const {
      if (a.storage.owner_before(b.storage)) return true;
      if (b.storage.owner_before(a.storage)) return false;
      return a.study_id < b.study_id;
    }
  };
  // A registered member as it was when registered. Finished trials never change, so a slot that
  // no longer holds it means the study was replaced under its id (or the member was discarded).
  struct Witness {
    std::uint32_t number = 0;
    std::uint32_t trial_id = 0;
    std::optional<std::string> datetime_start;
  };
  struct StudyGenerations {
    GenerationLists lists;
    std::optional<Witness> witness;  // set whenever lists is not empty
  };
  using GenerationIndex = std::map<StudyKey, StudyGenerations, StudyKeyLess>;

  struct ParentStart {
    std::uint32_t generation;
    std::vector<std::uint32_t> numbers;
  };
  struct ParentPopulation {
    std::vector<std::uint32_t> numbers;
    kavelin_core::AttrMap cache_entries;
  };

  kavelin_core::Result<kavelin_core::Mutex<Draws>::Guard> lock_draws();

  kavelin_core::Result<void> refresh_generation_index(const StudyKey& key,
                                                      const kavelin_core::TrialSlots& trials,
                                                      bool may_omit_trials);
  kavelin_core::Result<std::uint32_t> child_generation(const StudyKey& key);
  // A study system attribute by key: its text, nothing when the study has none of that key.
  using StudyAttrLookup =
      std::function<kavelin_core::Result<std::optional<std::string>>(const kavelin_core::AttrKey&)>;
  kavelin_core::Result<std::optional<ParentStart>> load_parent_cache(
      const StudyAttrLookup& study_attr, std::uint32_t generation,
      const kavelin_core::Storage& storage, std::uint32_t study_id) const;
  kavelin_core::Result<ParentPopulation> parent_population(
      const kavelin_core::SamplerContext& context, const StudyKey& key,
      const kavelin_core::TrialSlots& trials, std::uint32_t generation,
      std::optional<ParentStart> start);
  kavelin_core::Result<kavelin_core::ParamMap> crossover(const kavelin_core::ParamMap& parent1,
                                                         const kavelin_core::ParamMap& parent2);

  NSGAIISamplerConfig config_;
  kavelin_core::Mutex<Draws> draws_;
  kavelin_core::RwLock<GenerationIndex> generations_;
};

}  // namespace kavelin_sampler
