/*
 * Chooses NSGA-II parameter values for a new trial from the elite of earlier generations.
 * sample_joint holds the storage write lock while it updates a per-study generation index and
 * finds the child's generation as the first one not yet full. It then rebuilds the parent
 * population, starting from the newest usable parent-cache study attribute or else from generation
 * 0, and writes back the cache entries it computed. Next it picks two distinct parents, may swap
 * values name by name, and leaves out each name with the mutation probability. after_trial adds
 * newly completed trials to an index that already exists. All randomness goes through the Draws
 * object behind a mutex, and the index, keyed by storage and study, sits behind a read-write lock.
 */
#include "kavelin_sampler/nsgaii/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/text.hpp"
#include "kavelin_sampler/nsgaii/parent_cache.hpp"
#include "kavelin_sampler/nsgaii/selection.hpp"

namespace kavelin_sampler {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::ParamMap;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::Storage;
using kavelin_core::StorageHandle;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

// Draws backed by its own copy of a ChaCha12 generator. Each call advances that copy, so the
// results depend on the order of calls made through lock_draws.
class ChaChaDraws final : public NSGAIISampler::Draws {
 public:
  explicit ChaChaDraws(const kavelin_core::ChaCha12Rng& rng) : rng_(rng) {}

  Result<std::vector<std::uint64_t>> choose_distinct(std::uint64_t n, std::uint64_t k) override {
    return kavelin_core::choose_distinct(rng_, n, k);
  }
  Result<bool> bernoulli(double p) override { return kavelin_core::bernoulli(rng_, p); }
  double draw(const Distribution& distribution) override {
    return kavelin_core::draw_value(rng_, distribution);
  }

 private:
  kavelin_core::ChaCha12Rng rng_;
};

// For example, check_probability("crossover_prob", 1.5) fails with "crossover_prob must be a
// probability within [0, 1], got " followed by p as format_f64_plain writes it.
Result<void> check_probability(std::string_view name, double p) {
  if (kavelin_core::is_probability(p)) return {};
  std::string msg(name);
  msg += " must be a probability within [0, 1], got ";
  msg += kavelin_core::format_f64_plain(p);
  return fail(ErrorKind::SamplerError, std::move(msg));
}

// The trial in a number's slot, or null when the slot is missing or empty (discarded).
const PersistedTrial* slot_trial(const TrialSlots& trials, std::uint32_t number) {
  if (number >= trials.size() || !trials[number]) return nullptr;
  return &*trials[number];
}

// A trial without the attribute, or whose text parse_generation refuses, has no generation and is
// left out of the index.
std::optional<std::uint32_t> trial_generation(const PersistedTrial& trial) {
  static const AttrKey key = AttrKey::system(nsgaii::kGenerationAttr);
  auto it = trial.attrs.find(key);
  if (it == trial.attrs.end()) return std::nullopt;
  return nsgaii::parse_generation(it->second);
}

std::unexpected<Error> index_poisoned() {
  return fail(ErrorKind::SamplerError, "Failed to acquire generation index guard: " +
                                           std::string(kavelin_core::kPoisonedLockText));
}

}  // namespace

// mutation_prob is checked only when set; when it is unset, sample_joint derives it from the
// number of inherited names.
Result<void> validate_config(const NSGAIISamplerConfig& config) {
  if (config.population_size < 2) {
    return fail(ErrorKind::SamplerError, "population_size must be at least 2, got " +
                                             std::to_string(config.population_size));
  }
  if (config.mutation_prob) {
    if (auto ok = check_probability("mutation_prob", *config.mutation_prob); !ok) return ok;
  }
  if (auto ok = check_probability("crossover_prob", config.crossover_prob); !ok) return ok;
  return check_probability("swapping_prob", config.swapping_prob);
}

// With a seed, the draws repeat from run to run. create_with_draws accepts any other Draws; both
// paths refuse an invalid config before building the sampler.
Result<std::shared_ptr<NSGAIISampler>> NSGAIISampler::create(const NSGAIISamplerConfig& config) {
  auto rng = config.seed ? kavelin_core::ChaCha12Rng::from_seed(*config.seed)
                         : kavelin_core::ChaCha12Rng::zero_key();
  return create_with_draws(config, std::make_unique<ChaChaDraws>(rng));
}

Result<std::shared_ptr<NSGAIISampler>> NSGAIISampler::create_with_draws(
    const NSGAIISamplerConfig& config, std::unique_ptr<Draws> draws) {
  if (auto ok = validate_config(config); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_shared<NSGAIISampler>(config, std::move(draws));
}

NSGAIISampler::NSGAIISampler(const NSGAIISamplerConfig& config, std::unique_ptr<Draws> draws)
    : config_(config), draws_(std::move(draws)) {}

// Each caller holds the guard only for its own draws, so draws from concurrent calls interleave
// one at a time.
Result<kavelin_core::Mutex<NSGAIISampler::Draws>::Guard> NSGAIISampler::lock_draws() {
  auto guard = draws_.lock();
  if (!guard) {
    return fail(ErrorKind::SamplerError,
                "Failed to acquire RNG guard: " + guard.error().to_string());
  }
  return std::move(*guard);
}

Result<double> NSGAIISampler::sample_independent(const SamplerContext& context,
                                                 const StorageHandle& storage,
                                                 std::string_view name,
                                                 const Distribution& distribution) {
  (void)context;
  (void)storage;
  (void)name;
  // A single-valued distribution returns its value without a draw, so the generator does not
  // advance.
  if (distribution.is_single()) return distribution.single_value();
  // Refused before locking, so a bad distribution leaves the generator usable.
  if (auto ok = kavelin_core::check_drawable(distribution); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto draws = lock_draws();
  if (!draws) return std::unexpected(std::move(draws.error()));
  return (*draws)->draw(distribution);
}

// For each study the index keeps lists of completed trial numbers by generation, plus a witness
// trial. A read-locked check returns early when the lists are filled, the storage does not omit
// trials and the witness still matches. Otherwise the write-locked part either rebuilds the lists
// from all COMPLETE trials or removes numbers whose slots are now empty.
Result<void> NSGAIISampler::refresh_generation_index(const StudyKey& key, const TrialSlots& trials,
                                                     bool may_omit_trials) {
  // The slot of the witness still holds the very trial it was taken from.
  const auto witness_holds = [&](const std::optional<Witness>& witness) {
    if (!witness) return true;
    const PersistedTrial* t = slot_trial(trials, witness->number);
    return t != nullptr && t->trial_id == witness->trial_id &&
           t->datetime_start == witness->datetime_start && t->state() == TrialState::COMPLETE;
  };
  {
    auto guard = generations_.read();
    if (!guard) return index_poisoned();
    const GenerationIndex& index = **guard;
    auto it = index.find(key);
    const bool filled = it != index.end() && !it->second.lists.empty();
    // When may_omit_trials is set, every call takes the write path, which at least removes
    // discarded members.
    if (filled && !may_omit_trials && witness_holds(it->second.witness)) return {};
  }
  auto index = generations_.write();
  if (!index) return index_poisoned();
  // Forget studies of storages that no longer exist.
  std::erase_if(**index, [](const auto& entry) { return entry.first.storage.expired(); });
  // operator[] creates an empty entry for a study seen for the first time, and the rebuild below
  // then fills it.
  StudyGenerations& entry = (**index)[key];
  // What was registered belongs to a study that is gone (or lost a member): read it all again.
  if (!witness_holds(entry.witness)) entry = StudyGenerations{};
  GenerationLists& lists = entry.lists;
  // The witness is the first COMPLETE trial, in slot order, that has a generation. If there is
  // none, the lists stay empty and the next call rebuilds again.
  if (lists.empty()) {
    entry.witness.reset();
    for (const auto& slot : trials) {
      if (!slot || slot->state() != TrialState::COMPLETE) continue;
      if (auto g = trial_generation(*slot)) {
        lists[*g].push_back(slot->number);
        if (!entry.witness) {
          entry.witness = Witness{slot->number, slot->trial_id, slot->datetime_start};
        }
      }
    }
    return {};
  }
  // Members discarded since they were registered no longer count.
  for (auto it = lists.begin(); it != lists.end();) {
    std::erase_if(it->second,
                  [&](std::uint32_t number) { return slot_trial(trials, number) == nullptr; });
    // Generations left empty are erased, so child_generation treats them as absent, not as full.
    it = it->second.empty() ? lists.erase(it) : std::next(it);
  }
  return {};
}

// Returns the smallest generation whose list is missing or shorter than population_size. For
// example, population_size 4 with lists {0: four numbers, 1: two numbers} gives 1, and an unknown
// study gives 0. A list longer than population_size also counts as full.
Result<std::uint32_t> NSGAIISampler::child_generation(const StudyKey& key) {
  auto guard = generations_.read();
  if (!guard) return index_poisoned();
  const GenerationIndex& index = **guard;
  auto it = index.find(key);
  if (it == index.end()) return 0u;
  const GenerationLists& lists = it->second.lists;
  std::uint32_t g = 0;
  for (;;) {
    auto list = lists.find(g);
    if (list == lists.end() || list->second.size() < config_.population_size) return g;
    // Without this check, ++g at UINT32_MAX would wrap back to 0.
    if (g == UINT32_MAX) return fail(ErrorKind::Unexpected, "NSGA-II generation overflow");
    ++g;
  }
}

// Searches from the child's generation down to 1 for a parent cache that can seed
// parent_population. An entry is skipped when it is absent, has the wrong length, repeats an id,
// or names a trial that is missing, discarded, in another study or not COMPLETE. Unreadable text
// and any other storage error end the search with an error. The cached trial ids come back as
// trial numbers.
Result<std::optional<NSGAIISampler::ParentStart>> NSGAIISampler::load_parent_cache(
    const StudyAttrLookup& study_attr, std::uint32_t generation, const Storage& storage,
    std::uint32_t study_id) const {
  for (std::uint32_t c = generation; c >= 1; --c) {
    auto key = AttrKey::find_system(nsgaii::parent_cache_attr_name(c));
    // A name that find_system has no key for is treated like an absent attribute.
    if (!key) continue;
    auto attr = study_attr(*key);
    if (!attr) return std::unexpected(std::move(attr.error()));
    if (!*attr) continue;
    auto ids = nsgaii::parse_u32_array(**attr);
    if (!ids) return fail(ErrorKind::StorageError, "Invalid NSGA-II parent cache: " + ids.error());

    // An entry of a different length, such as one written under another population_size, is
    // skipped in favour of an older generation.
    if (ids->size() != config_.population_size) continue;
    std::unordered_set<std::uint32_t> distinct(ids->begin(), ids->end());
    if (distinct.size() != ids->size()) continue;
    std::vector<std::uint32_t> numbers;
    numbers.reserve(ids->size());
    bool usable = true;
    for (std::uint32_t id : *ids) {
      auto trial = storage.get_cached_trial(id);
      if (!trial) {
        const ErrorKind kind = trial.error().kind;
        if (kind == ErrorKind::TrialNotFound || kind == ErrorKind::TrialDiscarded) {
          usable = false;
          break;
        }
        return std::unexpected(std::move(trial.error()));
      }
      if ((*trial)->study_id != study_id || (*trial)->state() != TrialState::COMPLETE) {
        usable = false;
        break;
      }
      numbers.push_back((*trial)->number);
    }
    if (usable) return ParentStart{c, std::move(numbers)};
  }
  return std::nullopt;
}

// Folds generations forward: the parents of generation m are the population_size elite chosen from
// the members of generation m-1 plus the parents of m-1. The fold starts just after the cache hit,
// or at m = 1 with no parents, and stops at the first m whose predecessor list is not yet full,
// returning the last parents reached. Each computed step adds a cache entry of trial ids for the
// caller to store. Example: generation 3 with a cache hit at 1 computes m = 2 and then m = 3.
Result<NSGAIISampler::ParentPopulation> NSGAIISampler::parent_population(
    const SamplerContext& context, const StudyKey& key, const TrialSlots& trials,
    std::uint32_t generation, std::optional<ParentStart> start) {
  ParentPopulation result;
  if (generation == 0) return result;
  if (start && start->generation == generation) {
    result.numbers = std::move(start->numbers);
    return result;
  }
  // 64-bit so that the loop ends after generation UINT32_MAX.
  std::uint64_t m = start ? std::uint64_t{start->generation} + 1 : 1;
  std::vector<std::uint32_t> parents =
      start ? std::move(start->numbers) : std::vector<std::uint32_t>{};

  // The read lock is held for the whole fold, so refresh_generation_index and after_trial cannot
  // change the lists meanwhile.
  auto guard = generations_.read();
  if (!guard) return index_poisoned();
  const GenerationIndex& index = **guard;
  auto lists_it = index.find(key);
  for (; m <= generation; ++m) {
    if (lists_it == index.end()) break;
    auto list = lists_it->second.lists.find(static_cast<std::uint32_t>(m - 1));
    // Breaking here leaves result.numbers as the parents from the last completed step, which can
    // be fewer than population_size.
    if (list == lists_it->second.lists.end() || list->second.size() < config_.population_size) {
      break;
    }

    // The previous generation, then its parents; members discarded meanwhile drop out.
    std::vector<std::uint32_t> population;
    std::vector<const PersistedTrial*> members;
    population.reserve(list->second.size() + parents.size());
    members.reserve(list->second.size() + parents.size());
    // select_elite returns positions that index both population and members, so both are filled in
    // the same order and skip the same discarded slots.
    const std::vector<std::uint32_t>* sources[] = {&list->second, &parents};
    for (const std::vector<std::uint32_t>* source : sources) {
      for (std::uint32_t number : *source) {
        const PersistedTrial* trial = slot_trial(trials, number);
        if (trial == nullptr) continue;
        population.push_back(number);
        members.push_back(trial);
      }
    }
    // The trials are checked against the context's objective count before dominance records are
    // built from them.
    if (auto ok = kavelin_core::validate_trials(members, context.directions.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    std::vector<nsgaii::DominanceRecord> records;
    records.reserve(members.size());
    for (const PersistedTrial* trial : members) {
      auto record = nsgaii::make_dominance_record(*trial);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    const auto elite = nsgaii::select_elite(records, context.directions,
                                            static_cast<std::size_t>(config_.population_size));

    std::vector<std::uint32_t> next;
    std::vector<std::uint32_t> ids;
    next.reserve(elite.size());
    ids.reserve(elite.size());
    for (std::size_t position : elite) {
      next.push_back(population[position]);
      ids.push_back(members[position]->trial_id);
    }
    // Stored as trial ids rather than numbers, so load_parent_cache can check each member's study
    // and state through get_cached_trial.
    result.cache_entries[AttrKey::system(nsgaii::parent_cache_attr_name(
        static_cast<std::uint32_t>(m)))] = nsgaii::format_u32_array(ids);
    parents = std::move(next);
  }
  result.numbers = std::move(parents);
  return result;
}

// For each name in parent1, a Bernoulli draw with swapping_prob decides whether parent2's value is
// taken instead. it2 is dereferenced unchecked; sample_joint builds both maps from the same names.
// The draws lock is taken per name, so other callers may draw in between.
Result<ParamMap> NSGAIISampler::crossover(const ParamMap& parent1, const ParamMap& parent2) {
  ParamMap child;
  for (const auto& [name, value1] : parent1) {
    auto it2 = parent2.find(name);  // both parents hold the same names
    auto draws = lock_draws();
    if (!draws) return std::unexpected(std::move(draws.error()));
    auto swap = (*draws)->bernoulli(config_.swapping_prob);
    if (!swap) return std::unexpected(std::move(swap.error()));
    child.emplace(name, *swap ? it2->second : value1);
  }
  return child;
}

// Throws ProgramError on a null handle and returns an error for every other failure. The storage
// write lock taken here is held through indexing, the cache lookup, the attribute writes and the
// reading of both parents' parameters, and is released before the crossover and mutation draws.
Result<ParamMap> NSGAIISampler::sample_joint(const SamplerContext& context,
                                             const StorageHandle& storage,
                                             const DistributionMap& search_space) {
  if (!storage) throw kavelin_core::ProgramError("NSGAIISampler: null storage handle");
  auto guard = storage->write();
  if (!guard) return fail(ErrorKind::Unexpected);
  Storage& st = **guard;
  // The key ties the index entry to both this storage handle and the study id.
  const StudyKey key{storage, context.study_id};

  auto trials = st.get_trials(context.study_id);
  if (!trials) return std::unexpected(std::move(trials.error()));
  if (auto ok = refresh_generation_index(key, **trials, st.may_omit_trials()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto generation = child_generation(key);
  if (!generation) return std::unexpected(std::move(generation.error()));
  const std::uint32_t g = *generation;

  // The cache entries are asked for one by one: a study read whole can cost a pass over its trials
  // (an SQLite study shows the labels kept in parameter documents as attributes). The newest
  // entry is usually there; after a few misses the study is read whole once.
  constexpr int kAttrLookups = 4;
  int lookups = 0;
  const kavelin_core::PersistedStudy* whole = nullptr;
  const StudyAttrLookup study_attr =
      [&](const AttrKey& key) -> Result<std::optional<std::string>> {
    // Example: after four misses on generations 9 down to 6, the request for 5 loads the whole
    // study once, and every later key is read from its attrs.
    if (whole == nullptr && lookups < kAttrLookups) {
      ++lookups;
      auto text = st.get_study_attr(context.study_id, key);
      if (text) return std::optional<std::string>(std::move(*text));
      // Only AttrNotFound means absent; any other error is returned as is.
      if (text.error().kind != ErrorKind::AttrNotFound) return std::unexpected(std::move(text.error()));
      return std::optional<std::string>{};
    }
    if (whole == nullptr) {
      auto study = st.get_study(context.study_id);
      if (!study) return std::unexpected(std::move(study.error()));
      whole = *study;
    }
    auto it = whole->attrs.find(key);
    if (it == whole->attrs.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  };

  std::optional<ParentStart> start;
  // Generation 0 has no parents, so no cache is read for it.
  if (g >= 1) {
    auto cached = load_parent_cache(study_attr, g, st, context.study_id);
    if (!cached) return std::unexpected(std::move(cached.error()));
    start = std::move(*cached);
  }

  // The trials are read again rather than reusing the first result, after the storage calls made
  // by the cache lookup.
  trials = st.get_trials(context.study_id);
  if (!trials) return std::unexpected(std::move(trials.error()));
  auto parents = parent_population(context, key, **trials, g, std::move(start));
  if (!parents) return std::unexpected(std::move(parents.error()));

  AttrMap generation_attr;
  // The generation is recorded on the trial before its parameters are chosen, so a later refresh
  // or after_trial can place the trial. It is written for generation 0 as well.
  generation_attr.emplace(AttrKey::system(nsgaii::kGenerationAttr), nsgaii::format_generation(g));
  if (auto ok = st.set_trial_attrs(context.trial_id, std::move(generation_attr), false); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Entries exist only when the fold computed new generations, and they are written while the
  // storage lock is still held.
  if (!parents->cache_entries.empty()) {
    if (auto ok = st.set_study_attrs(context.study_id, std::move(parents->cache_entries), false);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // For generation 0 the result is an empty map: nothing is inherited.
  if (g == 0) return ParamMap{};

  const std::vector<std::uint32_t>& population = parents->numbers;
  std::vector<std::uint64_t> chosen;
  {
    auto draws = lock_draws();
    if (!draws) return std::unexpected(std::move(draws.error()));
    // Fewer than two parents can occur when discarded members have dropped out of the population.
    if (population.size() < 2) {
      return fail(ErrorKind::SamplerError, "NSGA-II requires at least two parent trials");
    }
    auto picked = (*draws)->choose_distinct(population.size(), 2);
    if (!picked) return std::unexpected(std::move(picked.error()));
    chosen = std::move(*picked);
  }
  // A Draws that returns anything other than two in-range indices is treated as a program error,
  // not as a sampling failure.
  if (chosen.size() != 2 || chosen[0] >= population.size() || chosen[1] >= population.size()) {
    throw kavelin_core::ProgramError("NSGA-II parent choice out of range");
  }

  // Slots are read again after the attribute writes; if a chosen parent's slot is now empty, the
  // call fails with TrialDiscarded.
  trials = st.get_trials(context.study_id);
  if (!trials) return std::unexpected(std::move(trials.error()));
  const PersistedTrial* first = slot_trial(**trials, population[chosen[0]]);
  const PersistedTrial* second = slot_trial(**trials, population[chosen[1]]);
  if (first == nullptr || second == nullptr) return fail(ErrorKind::TrialDiscarded);
  // Only names both parents hold can be inherited; the rest is drawn independently.
  ParamMap values1;
  ParamMap values2;
  for (const auto& [name, distribution] : search_space) {
    auto p1 = first->params.find(name);
    auto p2 = second->params.find(name);
    if (p1 == first->params.end() || p2 == second->params.end()) continue;
    values1.emplace(name, p1->second);
    values2.emplace(name, p2->second);
  }
  // The storage lock is released here. The parents' values have already been copied into values1
  // and values2, so nothing below reads storage.
  guard->unlock();

  bool do_crossover = false;
  {
    auto draws = lock_draws();
    if (!draws) return std::unexpected(std::move(draws.error()));
    auto b = (*draws)->bernoulli(config_.crossover_prob);
    if (!b) return std::unexpected(std::move(b.error()));
    do_crossover = *b;
  }
  ParamMap child;
  // Without crossover, the child is a copy of the first parent's shared values.
  if (do_crossover) {
    auto bred = crossover(values1, values2);
    if (!bred) return std::unexpected(std::move(bred.error()));
    child = std::move(*bred);
  } else {
    child = std::move(values1);
  }

  // An unset mutation_prob becomes one over the number of inherited names, e.g. 0.25 for four. The
  // max with 1 keeps an empty child from dividing by zero.
  const double mutation_prob =
      config_.mutation_prob ? *config_.mutation_prob
                            : 1.0 / static_cast<double>(std::max<std::size_t>(child.size(), 1));
  ParamMap result;
  for (auto& [name, value] : child) {
    auto draws = lock_draws();
    if (!draws) return std::unexpected(std::move(draws.error()));
    // A true draw leaves the name out of the result. One draw is made for every name, in the map's
    // iteration order.
    auto dropped = (*draws)->bernoulli(mutation_prob);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    if (!*dropped) result.emplace(name, value);
  }
  return result;
}

// Adds a trial being told COMPLETE to its generation in the index. The index is not touched when
// the trial has no generation attribute, is already finished, or belongs to a study whose index
// has not been built. A number is added at most once.
Result<void> NSGAIISampler::after_trial(const SamplerContext& context, const StorageHandle& storage,
                                        const TrialStateValues& state_values) {
  if (state_values.state() != TrialState::COMPLETE) return {};
  if (!storage) throw kavelin_core::ProgramError("NSGAIISampler: null storage handle");
  auto guard = storage->write();
  if (!guard) return fail(ErrorKind::Unexpected);
  auto trial = (*guard)->get_trial(context.trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  const PersistedTrial& t = **trial;
  auto g = trial_generation(t);
  if (!g) return {};
  // A finished trial will not take the new state (a second tell): it must not count again.
  if (kavelin_core::is_finished(t.state())) return {};

  auto guard_index = generations_.write();
  if (!guard_index) return index_poisoned();
  GenerationIndex& index = **guard_index;
  // The trial's own study, whatever the context says.
  auto it = index.find(StudyKey{storage, t.study_id});
  // An index not built yet is read from the storage by the next sample_joint, which then sees this
  // trial COMPLETE; registering it alone here would stop that rebuild.
  if (it == index.end() || it->second.lists.empty()) return {};
  auto& members = it->second.lists[*g];
  if (std::find(members.begin(), members.end(), t.number) == members.end()) {
    members.push_back(t.number);
  }
  return {};
}

// Returns a copy of one generation's list, or nullopt when the lock is poisoned or the study or
// generation is not indexed.
std::optional<std::vector<std::uint32_t>> NSGAIISampler::generation_members(
    const StorageHandle& storage, std::uint32_t study_id, std::uint32_t generation) {
  auto guard = generations_.read();
  if (!guard) return std::nullopt;
  const GenerationIndex& index = **guard;
  auto it = index.find(StudyKey{storage, study_id});
  if (it == index.end()) return std::nullopt;
  auto list = it->second.lists.find(generation);
  if (list == it->second.lists.end()) return std::nullopt;
  return list->second;
}

}  // namespace kavelin_sampler
