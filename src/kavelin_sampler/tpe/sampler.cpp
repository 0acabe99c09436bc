/*
 * TPE sampling over a study's finished trials. Snapshots of observations are built by scan_trials
 * under the storage write lock, then assembled after that lock is released. Each study's latest
 * snapshot is cached so the next scan can reuse its rows; this cache is bounded by
 * kMaxCachedStudies and evicts the least recently used entry. before_trial pins a snapshot for a
 * trial id until after_trial drops it, so every draw for that trial sees the same observations.
 * sample splits rows into a below group and an above group, builds a Parzen estimator on each,
 * draws candidates from the below one and keeps the best by log-density ratio. The multi-objective
 * split is memoised in a one-entry cache.
 */
#include "kavelin_sampler/tpe/sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kavelin_sampler {

using kavelin_core::ChaCha12Rng;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::ParamMap;
using kavelin_core::PoisonError;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialStateValues;
using tpe::SharedObservationSet;

namespace {

// Wraps a poisoned-lock error as "<phrase>: <poison description>"; the kind defaults to
// SamplerError.
std::unexpected<kavelin_core::Error> poisoned(
    std::string_view phrase, const PoisonError& e,
    kavelin_core::ErrorKind kind = ErrorKind::SamplerError,
    kavelin_core::Location loc = kavelin_core::Location::here()) {
  std::string msg(phrase);
  msg += ": ";
  msg += e.to_string();
  return fail(kind, std::move(msg), loc);
}

// The estimators count an integer grid from the floats of its bounds, which past 2^53 are not the
// bounds: the point they give is moved onto the integer grid itself.
void onto_int_grids(ParamMap& values, const DistributionMap& search_space) {
  // Only names in the search space with an integer distribution are moved; NaN values and other
  // names are left as they are.
  for (auto& [name, value] : values) {
    auto dist = search_space.find(name);
    if (dist == search_space.end() || std::isnan(value)) continue;
    if (const kavelin_core::IntDistribution* d = dist->second.as_int()) {
      value = static_cast<double>(kavelin_core::int_grid_value(*d, value));
    }
  }
}

constexpr std::string_view kObservationsGuard = "Failed to acquire observations cache guard";
constexpr std::string_view kSplitGuard = "Failed to acquire split cache guard";
constexpr std::string_view kRngGuard = "Failed to acquire RNG guard";
constexpr std::string_view kStorageGuard = "Failed to acquire storage guard";

// Unlike ==, this separates 0.0 from -0.0 and treats NaNs with identical bits as equal, so a cache
// hit means the exact same inputs.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return std::ranges::equal(a, b, [](double x, double y) { return same_bits(x, y); });
}

StudyScope scope_of(const StorageHandle& storage, std::uint32_t study_id) {
  return StudyScope{storage, study_id};
}

}  // namespace

struct TpeSampler::Seeded {
  ChaCha12Rng rng;
  std::uint64_t inner_seed;

  // The random sampler's seed is the first u64 drawn from the main generator, so both streams
  // follow from the one configured seed.
  static Seeded from(std::optional<std::uint64_t> seed) {
    ChaCha12Rng rng = seed ? ChaCha12Rng::from_seed(*seed) : ChaCha12Rng::zero_key();
    const std::uint64_t inner = rng.next_u64();
    return Seeded{rng, inner};
  }
};

TpeSampler::TpeSampler(const TpeSamplerConfig& config)
    : TpeSampler(config, Seeded::from(config.seed)) {}

TpeSampler::TpeSampler(const TpeSamplerConfig& config, Seeded seeded)
    : rng_(std::in_place, seeded.rng),
      random_sampler_(ChaCha12Rng::from_seed(seeded.inner_seed)),
      n_startup_trials_(config.n_startup_trials),
      multivariate_(config.multivariate) {}

// ---------------------------------------------------------------------------------------------
// Snapshots and the observations cache.

Result<std::optional<SharedObservationSet>> TpeSampler::snapshot_from_storage(
    std::uint64_t n_objectives, std::uint32_t study_id, const StorageHandle& storage) {
  // A null handle is a caller's programming error, reported by exception rather than as a Result.
  if (!storage) throw kavelin_core::ProgramError("TpeSampler: null storage handle");
  const StudyScope scope = scope_of(storage, study_id);

  // The study's previous snapshot, whose rows the new one reuses. A poisoned cache only costs the
  // reuse here; the operations that need the cache report it.
  SharedObservationSet base;
  // If the read lock fails, base stays null and the snapshot is simply rebuilt from scratch.
  if (auto cache = observations_cache_.read()) {
    for (const StudyEntry& e : (*cache)->studies) {
      if (e.scope.same_as(scope)) {
        base = e.latest;
        break;
      }
    }
  }

  std::optional<tpe::SnapshotScan> scan;
  {
    // A write guard, even though the storage is only read here. A poisoned storage lock is
    // reported as Unexpected, not as a sampler error.
    auto guard = storage->write();
    if (!guard) return poisoned(kStorageGuard, guard.error(), ErrorKind::Unexpected);
    // The COMPLETE trials alone: the waiting and running ones are no observations.
    auto complete = (*guard)->get_complete_trials(study_id);
    if (!complete) return std::unexpected(std::move(complete.error()));
    // scan_trials copies out everything the snapshot needs, so nothing refers into the storage
    // once the guard is dropped.
    auto scanned = tpe::scan_trials(*complete, n_objectives, n_startup_trials_, base.get());
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    scan = std::move(*scanned);
  }  // the storage lock is released before any cache lock is taken
  // Still in the start-up phase: absent, and the cache is left alone.
  if (!scan) return std::optional<SharedObservationSet>{};

  SharedObservationSet set = tpe::assemble_snapshot(std::move(*scan), base, n_objectives);
  // assemble_snapshot returns base itself when nothing changed, so the cache is only written when
  // there is a new set.
  if (set != base) {
    if (auto cache = observations_cache_.write()) {
      ObservationsCache& c = **cache;
      // A logical clock, advanced on each write, used as the recency stamp for eviction.
      const std::uint64_t now = ++c.clock;
      // Snapshots of storages that are gone can never be reused.
      std::erase_if(c.studies, [](const StudyEntry& e) { return e.scope.storage.expired(); });
      auto it = std::find_if(c.studies.begin(), c.studies.end(),
                             [&](const StudyEntry& e) { return e.scope.same_as(scope); });
      if (it != c.studies.end()) {
        it->latest = set;
        it->last_use = now;
      } else {
        // When the cache is full, the entry with the smallest last_use, the least recently updated
        // study, makes room for the new one.
        if (c.studies.size() >= kMaxCachedStudies) {
          auto oldest = std::min_element(
              c.studies.begin(), c.studies.end(),
              [](const StudyEntry& a, const StudyEntry& b) { return a.last_use < b.last_use; });
          c.studies.erase(oldest);
        }
        c.studies.push_back(StudyEntry{scope, now, set});
      }
    }
  }
  return std::optional<SharedObservationSet>(std::move(set));
}

// The trial's pinned snapshot is used when before_trial stored one for the same id, objective
// count and study scope. Otherwise a snapshot is built, and cached per study, right away.
Result<std::optional<SharedObservationSet>> TpeSampler::observations_for_trial(
    const SamplerContext& context, const StorageHandle& storage) {
  const StudyScope scope = scope_of(storage, context.study_id);
  {
    auto cache = observations_cache_.read();
    if (!cache) return poisoned(kObservationsGuard, cache.error());
    for (const TrialEntry& e : (*cache)->trials) {
      if (e.trial_id == context.trial_id && e.n_objectives == context.directions.size() &&
          e.scope.same_as(scope)) {
        // A pinned null means the trial started during the start-up phase, so it stays absent even
        // if more trials have finished since.
        if (!e.snapshot) return std::optional<SharedObservationSet>{};
        return std::optional<SharedObservationSet>(e.snapshot);
      }
    }
  }
  return snapshot_from_storage(context.directions.size(), context.study_id, storage);
}

Result<void> TpeSampler::before_trial(const SamplerContext& context, const StorageHandle& storage) {
  // Built before the cache write lock is taken; snapshot_from_storage itself takes the storage
  // lock and then a cache lock.
  auto snapshot = snapshot_from_storage(context.directions.size(), context.study_id, storage);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  SharedObservationSet set = snapshot->value_or(nullptr);

  auto cache = observations_cache_.write();
  if (!cache) return poisoned(kObservationsGuard, cache.error());
  ObservationsCache& c = **cache;
  const StudyScope scope = scope_of(storage, context.study_id);
  const std::uint64_t now = ++c.clock;
  std::erase_if(c.trials, [](const TrialEntry& e) { return e.scope.storage.expired(); });
  auto it = std::find_if(c.trials.begin(), c.trials.end(), [&](const TrialEntry& e) {
    return e.trial_id == context.trial_id && e.scope.same_as(scope);
  });
  // A trial id seen again in the same scope gets its snapshot, objective count and stamp refreshed
  // instead of a second entry.
  if (it != c.trials.end()) {
    it->snapshot = std::move(set);
    it->n_objectives = context.directions.size();
    it->sequence = now;
  } else {
    c.trials.push_back(
        TrialEntry{scope, context.trial_id, context.directions.size(), now, std::move(set)});
  }
  // Trials that were never told leave their entries behind; the oldest ids go first. Among equal
  // trial ids (other studies or storages) the smaller study id, then the older entry.
  while (c.trials.size() > kMaxCachedTrials) {
    auto victim = std::min_element(c.trials.begin(), c.trials.end(),
                                   [](const TrialEntry& a, const TrialEntry& b) {
                                     if (a.trial_id != b.trial_id) return a.trial_id < b.trial_id;
                                     if (a.scope.study_id != b.scope.study_id) {
                                       return a.scope.study_id < b.scope.study_id;
                                     }
                                     return a.sequence < b.sequence;
                                   });
    c.trials.erase(victim);
  }
  return {};
}

// Drops the trial's pinned snapshot; any later draw for this id builds a fresh one.
Result<void> TpeSampler::after_trial(const SamplerContext& context, const StorageHandle& storage,
                                     const TrialStateValues& state_values) {
  (void)state_values;
  auto cache = observations_cache_.write();
  if (!cache) return poisoned(kObservationsGuard, cache.error());
  const StudyScope scope = scope_of(storage, context.study_id);
  auto& trials = (*cache)->trials;
  std::erase_if(trials, [&](const TrialEntry& e) {
    return e.trial_id == context.trial_id && e.scope.same_as(scope);
  });
  return {};
}

std::size_t TpeSampler::cached_trial_count() {
  auto cache = observations_cache_.read();
  // A poisoned cache reports 0 entries instead of an error.
  return cache ? (*cache)->trials.size() : 0;
}

bool TpeSampler::has_cached_trial(const StudyScope& scope, std::uint32_t trial_id) {
  auto cache = observations_cache_.read();
  if (!cache) return false;
  for (const TrialEntry& e : (*cache)->trials) {
    if (e.trial_id == trial_id && e.scope.same_as(scope)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Sampling.

Result<tpe::RowGroups> TpeSampler::multi_objective_groups(const StudyScope& scope,
                                                          std::span<const Direction> directions,
                                                          const tpe::TpeObservationView& view) {
  // The below-group size depends only on the row count, so it is part of the cache key.
  const std::uint64_t n_below = tpe::n_below_multi_objective(view.n_rows());
  // A hit needs the same scope, directions, numbers, objective values and feasibility, with
  // doubles compared by bits.
  auto matches = [&](const SplitEntry& e) {
    return e.n_below == n_below && e.scope.same_as(scope) &&
           std::ranges::equal(e.directions, directions) &&
           std::ranges::equal(e.numbers, view.numbers) && same_bits(e.values, view.values) &&
           std::ranges::equal(e.feasibles_violations, view.feasibles_violations,
                              [](const tpe::FeasibleViolation& a, const tpe::FeasibleViolation& b) {
                                return a.first == b.first && same_bits(a.second, b.second);
                              });
  };
  {
    auto cache = split_cache_.read();
    if (!cache) return poisoned(kSplitGuard, cache.error());
    if ((*cache)->entry && matches(*(*cache)->entry)) return (*cache)->entry->groups;
  }
  // Two threads missing at once both compute; the later insertion wins.
  tpe::RowGroups groups = tpe::split_rows_for_multi_objective(view, directions);
  SplitEntry entry{scope,
                   std::vector<Direction>(directions.begin(), directions.end()),
                   std::vector<std::uint32_t>(view.numbers.begin(), view.numbers.end()),
                   std::vector<double>(view.values.begin(), view.values.end()),
                   std::vector<tpe::FeasibleViolation>(view.feasibles_violations.begin(),
                                                       view.feasibles_violations.end()),
                   n_below,
                   groups};
  // The single entry is overwritten, so alternating between two studies recomputes the split each
  // time.
  auto cache = split_cache_.write();
  if (!cache) return poisoned(kSplitGuard, cache.error());
  (*cache)->entry = std::move(entry);
  return groups;
}

Result<ParamMap> TpeSampler::sample(const StudyScope& scope, std::span<const Direction> directions,
                                    const tpe::TpeObservationView& view,
                                    const DistributionMap& search_space) {
  // Both checks are contract violations thrown as ProgramError, not returned errors.
  if (directions.empty()) throw kavelin_core::ProgramError("TPE sampling needs a direction");
  if (view.n_objectives != directions.size()) {
    throw kavelin_core::ProgramError(
        "TPE sampling: observations hold another number of objectives");
  }
  tpe::RowGroups groups;
  // The below estimator gets ramp_good = true only for a single objective; the above estimator
  // always gets true.
  bool ramp_good = true;
  if (directions.size() > 1) {
    auto mo = multi_objective_groups(scope, directions, view);
    if (!mo) return std::unexpected(std::move(mo.error()));
    groups = std::move(*mo);
    ramp_good = false;
  } else {
    groups = tpe::split_rows_for_single_objective(view, directions[0]);
  }

  // Rows in the below group give the "good" estimator and rows in the above group the "bad" one.
  const auto good = tpe::build_parzen_estimator(view, groups.below, search_space, ramp_good);
  const auto bad = tpe::build_parzen_estimator(view, groups.above, search_space, true);

  Result<std::vector<ParamMap>> candidates = [&]() -> Result<std::vector<ParamMap>> {
    // The shared generator is locked only while drawing candidates; scoring runs without it.
    auto rng = rng_.lock();
    if (!rng) return poisoned(kRngGuard, rng.error());
    return good.sample(**rng, tpe::kCandidateCount);
  }();
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // No candidates gives an empty map rather than an error.
  if (candidates->empty()) return ParamMap{};

  std::vector<double> scores;
  scores.reserve(candidates->size());
  // Each score is log l(x) − log g(x); best_candidate_index chooses among these, and the chosen
  // candidate is moved out.
  for (const ParamMap& c : *candidates) scores.push_back(good.log_pdf(c) - bad.log_pdf(c));
  ParamMap best = std::move((*candidates)[tpe::best_candidate_index(scores)]);
  onto_int_grids(best, search_space);
  return best;
}

Result<ParamMap> TpeSampler::sample_joint(const SamplerContext& context,
                                          const StorageHandle& storage,
                                          const DistributionMap& search_space) {
  // multivariate_ set to true always samples jointly; left unset, it samples jointly only with one
  // objective; set to false, never.
  const bool joint = multivariate_ == true || (!multivariate_ && context.directions.size() == 1);
  if (!joint || search_space.empty() || context.directions.empty()) return ParamMap{};

  ParamMap fixed;
  DistributionMap space;
  for (const auto& [name, dist] : search_space) {
    // Single-valued distributions are answered directly, other drawable ones are learned, and
    // those that fail check_drawable are left out of the joint draw.
    if (dist.is_single()) {
      if (auto v = dist.single_value()) fixed.emplace(name, *v);
    } else if (kavelin_core::check_drawable(dist)) {
      space.emplace(name, dist);
    }
  }

  auto snapshot = observations_for_trial(context, storage);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Start-up phase: no joint values at all, not even the fixed ones.
  if (!*snapshot) return ParamMap{};
  // Only fixed values remain, so no estimator is needed.
  if (space.empty()) return fixed;

  const tpe::TpeObservationSet& set = ***snapshot;
  auto values =
      sample(scope_of(storage, context.study_id), context.directions, set.view(space), space);
  if (!values) return std::unexpected(std::move(values.error()));
  // Fixed and learned names never overlap, so merge moves every fixed value into the result.
  values->merge(fixed);
  return values;
}

Result<double> TpeSampler::sample_independent(const SamplerContext& context,
                                              const StorageHandle& storage, std::string_view name,
                                              const Distribution& distribution) {
  // A single-valued distribution needs neither observations nor a lock.
  if (distribution.is_single()) return distribution.single_value();
  // Refused before any lock is taken, so a bad distribution never poisons one.
  if (auto ok = kavelin_core::check_drawable(distribution); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Without directions there is nothing to learn from.
  if (context.directions.empty()) {
    return random_sampler_.sample_independent(context, storage, name, distribution);
  }

  auto snapshot = observations_for_trial(context, storage);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Start-up phase: the random sampler answers instead.
  if (!*snapshot) return random_sampler_.sample_independent(context, storage, name, distribution);

  DistributionMap space;
  // A one-name space, so the view has a single column, which is null when no observation holds the
  // name.
  space.emplace(std::string(name), distribution);
  const tpe::TpeObservationSet& set = ***snapshot;
  auto values =
      sample(scope_of(storage, context.study_id), context.directions, set.view(space), space);
  if (!values) return std::unexpected(std::move(values.error()));
  auto it = values->find(name);
  // sample should return every name of the space; a missing one is reported as a sampler error.
  if (it == values->end()) {
    return fail(ErrorKind::SamplerError,
                "TPE sampling gave no value for parameter '" + std::string(name) + "'");
  }
  return it->second;
}

}  // namespace kavelin_sampler
