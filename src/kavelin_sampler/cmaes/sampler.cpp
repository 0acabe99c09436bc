#include "kavelin_sampler/cmaes/sampler.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kavelin_sampler {

using kavelin_core::Direction;
using kavelin_core::DistributionKind;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::ParamMap;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::SearchSpaceTransform;
using kavelin_core::StorageHandle;
using kavelin_core::TrialState;

namespace {

std::string poisoned(std::string_view what) {
  std::string message = "Failed to acquire ";
  message += what;
  message += ": ";
  message += kavelin_core::kPoisonedLockText;
  return message;
}

}  // namespace

CmaEsSampler::CmaEsSampler(const kavelin_core::ChaCha12Rng& independent,
                           std::optional<std::uint64_t> seed, std::optional<std::uint64_t> popsize,
                           CmaEsOptimizerFactory factory)
    : independent_(independent),
      state_(std::in_place, State{seed, popsize, std::nullopt, nullptr, {}, std::nullopt,
                                  std::nullopt}),
      factory_(std::move(factory)) {
  if (!factory_) throw kavelin_core::ProgramError("CmaEsSampler: no optimizer factory");
}

Result<double> CmaEsSampler::sample_independent(const SamplerContext& context,
                                                const StorageHandle& storage,
                                                std::string_view name,
                                                const kavelin_core::Distribution& distribution) {
  return independent_.sample_independent(context, storage, name, distribution);
}

Result<ParamMap> CmaEsSampler::sample_joint(const SamplerContext& context,
                                            const StorageHandle& storage,
                                            const DistributionMap& search_space) {
  // A poisoned state or storage lock is reported like every other poisoned lock: turning it into a
  // program error would poison the state mutex for good on the way out.
  auto locked = state_.lock();
  if (!locked) return kavelin_core::fail(ErrorKind::SamplerError, poisoned("CMA-ES state guard"));
  State* state = locked->get();

  DistributionMap numeric;
  for (const auto& [name, distribution] : search_space) {
    if (distribution.kind() != DistributionKind::Categorical) numeric.emplace(name, distribution);
  }
  if (numeric.empty()) return ParamMap{};
  if (context.directions.size() != 1) {
    return kavelin_core::fail(ErrorKind::UnsupportedMultiObjective);
  }

  if (!state->optimizer) {
    auto transform = SearchSpaceTransform::make(numeric);
    if (!transform) return std::unexpected(std::move(transform.error()));
    const std::size_t n = transform->names().size();
    CmaEsOptimizerConfig config;
    config.mean.assign(n, 0.5);
    config.sigma = 1.0 / 6.0;
    config.bounds = transform->unit_bounds();
    config.n_max_resampling = 10 * static_cast<std::uint64_t>(n);
    config.seed = state->seed;
    config.population_size = state->popsize;
    auto built = factory_(config);
    if (!built) return std::unexpected(std::move(built.error()));
    if (!built->optimizer) throw kavelin_core::ProgramError("CMA-ES factory built no optimizer");
    state->optimizer = std::move(built->optimizer);
    state->population_size = built->population_size;
    state->numeric_search_space = numeric;
    state->transform = std::move(*transform);
  }

  // A built optimizer is never rebuilt: a changed numeric space leaves joint sampling to others.
  if (numeric != *state->numeric_search_space) return ParamMap{};

  const std::uint64_t population_size = *state->population_size;
  const bool maximize = context.directions.front() == Direction::Maximize;
  std::vector<CmaEsSolution> solutions;
  solutions.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(population_size, state->generation_trial_ids.size())));
  {
    auto guard = storage->read();
    if (!guard) {
      return kavelin_core::fail(ErrorKind::SamplerError, poisoned("storage guard"));
    }
    for (std::uint32_t trial_id : state->generation_trial_ids) {
      if (solutions.size() >= population_size) break;
      auto trial = (*guard)->get_cached_trial(trial_id);
      if (!trial) return std::unexpected(std::move(trial.error()));
      const PersistedTrial& t = **trial;
      if (t.state() != TrialState::COMPLETE || t.state_values.values().size() != 1) continue;
      auto point = state->transform->transform(t.params);
      if (!point) continue;
      const double value = t.state_values.values().front();
      solutions.push_back(CmaEsSolution{std::move(*point), maximize ? -value : value});
    }
  }

  if (solutions.size() == population_size) {
    if (auto told = state->optimizer->tell(solutions); !told) {
      return std::unexpected(std::move(told.error()));
    }
    auto guard = storage->write();
    if (!guard) {
      return kavelin_core::fail(ErrorKind::SamplerError, poisoned("storage guard"));
    }
    // A trial of the generation that another worker is still running is kept: discarding it would
    // lose its result and fail that worker's next suggest or tell. Every other id goes to the
    // storage, which reports unknown ones.
    std::vector<std::uint32_t> finished;
    finished.reserve(state->generation_trial_ids.size());
    for (std::uint32_t trial_id : state->generation_trial_ids) {
      auto trial = (*guard)->get_cached_trial(trial_id);
      if (trial && kavelin_core::is_updatable((*trial)->state())) continue;
      finished.push_back(trial_id);
    }
    if (auto discarded = (*guard)->discard_trials(finished); !discarded) {
      return std::unexpected(std::move(discarded.error()));
    }
    guard->unlock();
    state->generation_trial_ids.clear();
  }

  auto point = state->optimizer->ask();
  if (!point) return std::unexpected(std::move(point.error()));
  state->generation_trial_ids.push_back(context.trial_id);
  return state->transform->untransform(*point);
}

Result<CmaEsSampler::Snapshot> CmaEsSampler::snapshot() {
  auto locked = state_.lock();
  if (!locked) return kavelin_core::fail(ErrorKind::SamplerError, poisoned("CMA-ES state guard"));
  const State* state = locked->get();
  return Snapshot{state->optimizer != nullptr, state->population_size,
                  state->generation_trial_ids, state->numeric_search_space};
}

}  // namespace kavelin_sampler
