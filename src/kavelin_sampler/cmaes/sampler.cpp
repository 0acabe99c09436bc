#include "kavelin_sampler/cmaes/sampler.hpp"

#include <algorithm>
#include <cmath>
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

// The best trial of a single-objective study as the study engine finds it: the first COMPLETE
// trial with the smallest (largest) first value, NaN never counting.
std::optional<std::uint32_t> best_trial_id(const kavelin_core::TrialSlots& slots, bool maximize) {
  std::optional<std::uint32_t> best_id;
  double best = 0.0;
  for (const auto& slot : slots) {
    if (!slot || slot->state() != TrialState::COMPLETE) continue;
    const std::vector<double>& values = slot->state_values.values();
    if (values.empty() || std::isnan(values[0])) continue;
    if (!best_id || (maximize ? values[0] > best : values[0] < best)) {
      best_id = slot->trial_id;
      best = values[0];
    }
  }
  return best_id;
}

}  // namespace

// The member's trial; null when the storage no longer knows it as that trial (an unknown or
// discarded id, a deleted study, or an id now held by another study's or a later trial).
Result<const PersistedTrial*> CmaEsSampler::read_member(const kavelin_core::Storage& storage,
                                                        const Member& member) {
  auto trial = storage.get_cached_trial(member.trial_id);
  if (!trial) {
    switch (trial.error().kind) {
      case ErrorKind::TrialNotFound:
      case ErrorKind::TrialDiscarded:
      case ErrorKind::StudyNotFound:
        return nullptr;
      default:
        return std::unexpected(std::move(trial.error()));
    }
  }
  const PersistedTrial* t = *trial;
  if (t->study_id != member.study_id) return nullptr;
  if (member.datetime_start && t->datetime_start != member.datetime_start) return nullptr;
  return t;
}

bool CmaEsSampler::same_study(const Member& a, const Member& b) {
  return a.study_id == b.study_id && !a.storage.owner_before(b.storage) &&
         !b.storage.owner_before(a.storage);
}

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

  auto solutions = collect(*state);
  if (!solutions) return std::unexpected(std::move(solutions.error()));
  if (solutions->size() == *state->population_size) {
    if (auto told = state->optimizer->tell(*solutions); !told) {
      return std::unexpected(std::move(told.error()));
    }
    // Told: the generation ends here, whatever the discards below meet, so it is never told
    // again. A failed discard is reported by this call alone; its trial gets no point (the failed
    // ask leaves it out of every generation) and the next ask starts the next generation.
    if (auto discarded = discard_told(std::exchange(state->generation, {})); !discarded) {
      return std::unexpected(std::move(discarded.error()));
    }
  }

  auto point = state->optimizer->ask();
  if (!point) return std::unexpected(std::move(point.error()));
  Member member{storage, context.study_id, context.trial_id,
                context.directions.front() == Direction::Maximize, std::nullopt};
  {
    auto guard = storage->read();
    if (!guard) return kavelin_core::fail(ErrorKind::SamplerError, poisoned("storage guard"));
    if (auto trial = (*guard)->get_cached_trial(context.trial_id); trial) {
      member.datetime_start = (*trial)->datetime_start;
    }
  }
  state->generation.push_back(std::move(member));
  return state->transform->untransform(*point);
}

Result<std::vector<CmaEsSolution>> CmaEsSampler::collect(State& state) {
  const std::uint64_t population_size = *state.population_size;
  std::vector<CmaEsSolution> solutions;
  solutions.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(population_size, state.generation.size())));
  std::vector<bool> gone(state.generation.size(), false);
  for (std::size_t i = 0; i < state.generation.size(); ++i) {
    if (solutions.size() >= population_size) break;
    const Member& member = state.generation[i];
    auto handle = member.storage.lock();
    if (!handle) {
      gone[i] = true;
      continue;
    }
    auto guard = handle->read();
    if (!guard) return kavelin_core::fail(ErrorKind::SamplerError, poisoned("storage guard"));
    auto trial = read_member(**guard, member);
    if (!trial) return std::unexpected(std::move(trial.error()));
    if (*trial == nullptr) {
      gone[i] = true;
      continue;
    }
    const PersistedTrial& t = **trial;
    if (t.state() != TrialState::COMPLETE || t.state_values.values().size() != 1) continue;
    auto point = state.transform->transform(t.params);
    if (!point) continue;
    const double value = t.state_values.values().front();
    solutions.push_back(CmaEsSolution{std::move(*point), member.maximize ? -value : value});
  }
  std::vector<Member> kept;
  kept.reserve(state.generation.size());
  for (std::size_t i = 0; i < state.generation.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(state.generation[i]));
  }
  state.generation = std::move(kept);
  return solutions;
}

Result<void> CmaEsSampler::discard_told(const std::vector<Member>& told) {
  Result<void> outcome;
  // One discard call per study, in the order the studies first appear.
  std::vector<bool> taken(told.size(), false);
  for (std::size_t i = 0; i < told.size(); ++i) {
    if (taken[i]) continue;
    const Member& first = told[i];
    std::vector<const Member*> group;
    for (std::size_t j = i; j < told.size(); ++j) {
      if (!taken[j] && same_study(told[j], first)) {
        taken[j] = true;
        group.push_back(&told[j]);
      }
    }
    auto handle = first.storage.lock();
    if (!handle) continue;
    auto guard = handle->write();
    if (!guard) return kavelin_core::fail(ErrorKind::SamplerError, poisoned("storage guard"));
    kavelin_core::Storage& st = **guard;
    // The study's best trial so far must stay readable, whichever generation it came from. Asked
    // whatever may_omit_trials() answers: a storage may start applying discards later (a journal
    // does from its first applied discard), and one that does not apply them still records them
    // for readers that do.
    auto slots = st.get_trials(first.study_id);
    if (!slots) {
      if (outcome) outcome = std::unexpected(std::move(slots.error()));
      continue;
    }
    const std::optional<std::uint32_t> keep = best_trial_id(**slots, first.maximize);
    // A trial another worker is still running is kept too: discarding it would lose its result.
    std::vector<std::uint32_t> ids;
    ids.reserve(group.size());
    for (const Member* m : group) {
      if (keep == m->trial_id) continue;
      auto trial = read_member(st, *m);
      if (!trial || *trial == nullptr || kavelin_core::is_updatable((*trial)->state())) continue;
      ids.push_back(m->trial_id);
    }
    if (auto done = st.discard_trials(ids); !done && outcome) outcome = std::move(done);
  }
  return outcome;
}

Result<CmaEsSampler::Snapshot> CmaEsSampler::snapshot() {
  auto locked = state_.lock();
  if (!locked) return kavelin_core::fail(ErrorKind::SamplerError, poisoned("CMA-ES state guard"));
  const State* state = locked->get();
  std::vector<std::uint32_t> ids;
  for (const Member& m : state->generation) ids.push_back(m.trial_id);
  return Snapshot{state->optimizer != nullptr, state->population_size, std::move(ids),
                  state->numeric_search_space};
}

}  // namespace kavelin_sampler
