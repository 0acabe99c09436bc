/*
 * Tests for NSGAIISampler: configuration checks, generation assignment, the parent cache kept in
 * study attributes, the fixed order of random draws, independent sampling, lock failures, the
 * separation of studies and storages, replaced studies, and runs through the study engine.
 * RecordingDraws replaces the generator with a script so tests can check every draw the sampler
 * makes. Env drives one study in an in-memory storage as the engine does. Its ask calls
 * sample_joint and fills the remaining names with sample_independent. Its tell calls after_trial
 * before the storage records the new state, because after_trial skips trials that are already
 * finished.
 */
#include "kavelin_sampler/nsgaii/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "kavelin_core/engine_test_support.hpp"
#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_sampler/nsgaii/parent_cache.hpp"

namespace kavelin_sampler {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::InMemoryStorage;
using kavelin_core::ParamMap;
using kavelin_core::PersistedTrial;
using kavelin_core::ProgramError;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

// Used to check that a NaN probability and a NaN distribution bound are both refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The text that follows "Failed to acquire RNG guard: " once a throw inside a draw has poisoned
// the generator mutex (see PoisonedGeneratorIsReported).
const std::string kPoisoned = "poisoned lock: another task failed inside";

// A draw source that records every call and answers from a script.
class RecordingDraws final : public NSGAIISampler::Draws {
 public:
  // Shared through a shared_ptr so the test can still read and script it after the sampler has
  // taken ownership of the RecordingDraws.
  struct Log {
    std::vector<std::string> calls;
    // Answers are taken from the front, one per bernoulli call. Once the queue is empty every
    // answer is false, which means no crossover, no swap and no dropped parameter.
    std::deque<bool> bernoulli_answers;  // empty: false
    // Returned as it is whatever n and k are asked. {0, 1} makes position 0 of the parent
    // population parent 1 and position 1 parent 2.
    std::vector<std::uint64_t> chosen = {0, 1};
    // When set, draw throws while the sampler holds the generator mutex. This leaves the mutex
    // poisoned for later draws.
    bool throw_on_draw = false;
  };
  explicit RecordingDraws(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  // Logs only the counts. A population of 2 logs "choose 2 of 2".
  Result<std::vector<std::uint64_t>> choose_distinct(std::uint64_t n, std::uint64_t k) override {
    log_->calls.push_back("choose " + std::to_string(k) + " of " + std::to_string(n));
    return log_->chosen;
  }
  Result<bool> bernoulli(double p) override {
    char buf[64];
    // %g prints six significant digits, so a mutation probability of 1/3 is logged as "bernoulli
    // 0.333333", as the expected lists spell it.
    std::snprintf(buf, sizeof buf, "bernoulli %g", p);
    log_->calls.emplace_back(buf);
    if (log_->bernoulli_answers.empty()) return false;
    bool b = log_->bernoulli_answers.front();
    log_->bernoulli_answers.pop_front();
    return b;
  }
  // Always answers 0.5. For float_range(0, 1) that is the value SampleIndependent expects, so one
  // logged call means exactly one real draw.
  double draw(const Distribution& d) override {
    log_->calls.push_back("draw " + d.debug_string());
    if (log_->throw_on_draw) throw ProgramError("draw failed");
    return 0.5;
  }

 private:
  std::shared_ptr<Log> log_;
};

// Seed 1 by default keeps runs repeatable. The other fields keep their defaults, so mutation_prob
// stays unset and the sampler derives it from the number of inherited parameters.
NSGAIISamplerConfig config_with(std::uint64_t population_size,
                                std::optional<std::uint64_t> seed = 1) {
  NSGAIISamplerConfig c;
  c.seed = seed;
  c.population_size = population_size;
  return c;
}

// Turns a refused configuration into an exception, so a test that expects a valid sampler fails at
// once with the refusal text.
std::shared_ptr<NSGAIISampler> make_sampler(const NSGAIISamplerConfig& config) {
  auto s = NSGAIISampler::create(config);
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

// A study in an in-memory storage, driven the way the study engine drives a sampler.
struct Env {
  StorageHandle storage;
  std::uint32_t study_id = 0;
  std::vector<Direction> directions;

  // apply_discard is handed to InMemoryStorage. Only DiscardedTrialsDropOutInsteadOfFailing turns
  // it on, so that discard_trials takes effect.
  explicit Env(std::vector<Direction> dirs = {Direction::Minimize, Direction::Minimize},
               bool apply_discard = false, std::string name = "study")
      : storage(
            kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>(apply_discard))),
        directions(std::move(dirs)) {
    study_id = (*storage->write())->create_new_study(name, directions).value()->study_id;
  }
  // Adds a study to a storage that already exists, so several Envs can share one storage and the
  // same sampler can serve them all.
  Env(StorageHandle shared, std::string name, std::vector<Direction> dirs)
      : storage(std::move(shared)), directions(std::move(dirs)) {
    study_id = (*storage->write())->create_new_study(name, directions).value()->study_id;
  }

  // Creates a running trial and builds the context the sampler receives for it (study, number,
  // trial id, directions).
  SamplerContext new_trial() {
    auto t = (*storage->write())->create_new_trial(study_id).value();
    return SamplerContext{study_id, t->number, t->trial_id, directions};
  }

  // ask: joint sampling over the joint search space, then independent draws for the rest of
  // `space`.
  ParamMap ask(NSGAIISampler& sampler, SamplerContext& ctx, const DistributionMap& space) {
    // Each ask creates a fresh trial, so the ctx passed in is overwritten and returned to the
    // caller for the matching tell.
    ctx = new_trial();
    // The joint space is read from the storage for each ask, and sample_joint sees only that
    // space.
    auto joint_space = (*storage->write())->get_joint_search_space(study_id).value();
    auto relative = sampler.sample_joint(ctx, storage, joint_space);
    if (!relative) throw std::runtime_error(relative.error().to_string());
    ParamMap params;
    for (const auto& [name, dist] : space) {
      auto it = relative->find(name);
      // A value comes from sample_joint only when it was returned and its name is in the joint
      // space. A name dropped by mutation, or one outside the joint space, falls back to
      // sample_independent.
      double v = it != relative->end() && joint_space.contains(name)
                     ? it->second
                     : sampler.sample_independent(ctx, storage, name, dist).value();
      (*storage->write())->set_trial_param(ctx.trial_id, name, dist, v).value();
      params[name] = v;
    }
    return params;
  }

  // after_trial runs before set_trial_state_values. The trial is still running when the sampler
  // sees it, which is the case after_trial registers.
  void tell(NSGAIISampler& sampler, const SamplerContext& ctx, TrialStateValues state) {
    auto after = sampler.after_trial(ctx, storage, state);
    if (!after) throw std::runtime_error(after.error().to_string());
    (*storage->write())->set_trial_state_values(ctx.trial_id, std::move(state)).value();
  }

  // A finished trial added by hand with the given "generation" text.
  std::uint32_t add(TrialStateValues state, std::optional<std::string> generation,
                    ParamMap params = {}) {
    // Added from a template with the given state. Each parameter gets the distribution
    // float_range(-100, 100), which is wide enough for every value the tests use.
    auto t = PersistedTrial::make(0, study_id, 0);
    t.state_values = std::move(state);
    for (auto& [name, v] : params) {
      t.params[name] = v;
      t.distributions[name] = Distribution::float_range(-100, 100);
    }
    // No generation argument means no "generation" attribute at all. This differs from an empty
    // string, which the rebuild test treats as its own case.
    if (generation) t.attrs[AttrKey::system("generation")] = *generation;
    return (*storage->write())->create_new_trial_from_template(study_id, t).value()->trial_id;
  }

  // A failed lookup is reported as no attribute, so a test cannot tell an absent key from a
  // storage error here.
  std::optional<std::string> study_attr(const std::string& name) {
    auto got = (*storage->write())->get_study_attr(study_id, AttrKey::system(name));
    if (!got) return std::nullopt;
    return *got;
  }
  void set_study_attr(const std::string& name, std::string value) {
    AttrMap m;
    m[AttrKey::system(name)] = std::move(value);
    (*storage->write())->set_study_attrs(study_id, std::move(m), false).value();
  }
  // Returns nothing when the trial lacks the system attribute, for example a trial whose
  // sample_joint failed before storing its generation.
  std::optional<std::string> trial_attr(std::uint32_t trial_id, const std::string& name) {
    auto t = (*storage->write())->get_trial(trial_id).value();
    auto it = t->attrs.find(AttrKey::system(name));
    if (it == t->attrs.end()) return std::nullopt;
    return it->second;
  }
  // Tests compare parent caches by trial id. Ids and numbers can differ once several studies share
  // a storage, so the id is always looked up.
  std::uint32_t trial_id_of(std::uint32_t number) {
    return (*storage->write())->get_trial_id_from_study_id_trial_number(study_id, number).value();
  }
};

// Three names, kept in a sorted map: two float ranges and one integer range.
const DistributionMap kSpace = {
    {"x", Distribution::float_range(0.0, 1.0)},
    {"y", Distribution::float_range(-5.0, 5.0)},
    {"n", Distribution::int_range(0, 10)},
};

// Two objectives that pull x in opposite directions, so several trials stay non-dominated. For
// example x=0.5, n=2, y=1 gives (0.25+2, 0.25+1) = (2.25, 1.25).
std::vector<double> objectives(const ParamMap& p) {
  return {p.at("x") * p.at("x") + p.at("n"),
          (p.at("x") - 1) * (p.at("x") - 1) + p.at("y") * p.at("y")};
}

// Runs n ask/tell rounds and returns every trial's parameters.
std::vector<ParamMap> run(NSGAIISampler& sampler, Env& env, int n) {
  std::vector<ParamMap> out;
  for (int i = 0; i < n; ++i) {
    SamplerContext ctx;
    auto p = env.ask(sampler, ctx, kSpace);
    env.tell(sampler, ctx, TrialStateValues::complete(objectives(p)));
    out.push_back(p);
  }
  return out;
}

// Each refusal is checked for both the SamplerError kind and the exact message. NaN prints as
// "NaN" and infinity as "inf" in that message.
TEST(NSGAIISamplerConfig, RefusesBadValuesAtConstruction) {
  struct Case {
    const char* name;
    NSGAIISamplerConfig config;
    const char* error;  // null: accepted
  };
  // Starts from the default configuration and changes one field, so each case isolates a single
  // bad value.
  auto with = [](auto edit) {
    NSGAIISamplerConfig c;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"defaults", {}, nullptr},
      {"population 2", with([](auto& c) { c.population_size = 2; }), nullptr},
      {"population 1", with([](auto& c) { c.population_size = 1; }),
       "population_size must be at least 2, got 1"},
      {"population 0", with([](auto& c) { c.population_size = 0; }),
       "population_size must be at least 2, got 0"},
      {"probabilities at the ends", with([](auto& c) {
         c.mutation_prob = 0.0;
         c.crossover_prob = 1.0;
         c.swapping_prob = 0.0;
       }),
       nullptr},
      {"mutation NaN", with([](auto& c) { c.mutation_prob = kNaN; }),
       "mutation_prob must be a probability within [0, 1], got NaN"},
      {"mutation above 1", with([](auto& c) { c.mutation_prob = 1.5; }),
       "mutation_prob must be a probability within [0, 1], got 1.5"},
      {"crossover negative", with([](auto& c) { c.crossover_prob = -0.1; }),
       "crossover_prob must be a probability within [0, 1], got -0.1"},
      {"crossover NaN", with([](auto& c) { c.crossover_prob = kNaN; }),
       "crossover_prob must be a probability within [0, 1], got NaN"},
      {"swapping infinite", with([](auto& c) { c.swapping_prob = INFINITY; }),
       "swapping_prob must be a probability within [0, 1], got inf"},
  };
  for (const auto& c : cases) {
    auto s = NSGAIISampler::create(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().kind, ErrorKind::SamplerError) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

// No trial has been told yet, so the first trial falls into generation 0. It inherits nothing and
// writes no parent cache. Its generation holds no registered members yet, so generation_members
// gives nothing rather than an empty list.
TEST(NSGAIISampler, FirstTrialIsGenerationZero) {
  Env env;
  auto sampler = make_sampler(config_with(4));
  EXPECT_TRUE(sampler->support_joint_sampling());
  auto ctx = env.new_trial();
  auto result = sampler->sample_joint(ctx, env.storage, {}).value();
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(env.trial_attr(ctx.trial_id, "generation"), "0");
  EXPECT_FALSE(env.study_attr("NSGAIISampler:parent:1").has_value());
  EXPECT_FALSE(sampler->generation_members(env.storage, env.study_id, 0).has_value());
}

// With a population of 2, two told trials fill generation 0, and the third ask opens generation 1.
// The cached parents are sorted before comparing because the elite sets their order.
TEST(NSGAIISampler, SecondGenerationStoresItsParents) {
  Env env;
  auto sampler = make_sampler(config_with(2));
  auto trials = run(*sampler, env, 2);
  EXPECT_EQ(sampler->generation_members(env.storage, env.study_id, 0),
            (std::vector<std::uint32_t>{0, 1}));
  SamplerContext ctx;
  auto params = env.ask(*sampler, ctx, kSpace);
  EXPECT_EQ(env.trial_attr(ctx.trial_id, "generation"), "1");
  auto cache = env.study_attr("NSGAIISampler:parent:1");
  ASSERT_TRUE(cache.has_value());
  auto ids = nsgaii::parse_u32_array(*cache).value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{env.trial_id_of(0), env.trial_id_of(1)}));
}

// Only COMPLETE trials are members. "+1" and "01" are both read as generation 1. "-1", "1.0", "
// 1", the empty text and a missing attribute each leave the trial out. Generation 0 ends up with
// one member of the three it needs, so the new trial joins generation 0 even though generation 1
// already has members.
TEST(NSGAIISampler, RebuildReadsGenerationsByTheReadRule) {
  Env env;
  env.add(TrialStateValues::complete({1, 1}), "0");
  env.add(TrialStateValues::pruned(), "0");
  env.add(TrialStateValues::fail(), "0");
  env.add(TrialStateValues::complete({1, 1}), "+1");
  env.add(TrialStateValues::complete({1, 1}), "01");
  for (const char* bad : {"-1", "1.0", " 1", ""}) env.add(TrialStateValues::complete({1, 1}), bad);
  env.add(TrialStateValues::complete({1, 1}), std::nullopt);

  auto sampler = make_sampler(config_with(3));
  auto ctx = env.new_trial();
  ASSERT_TRUE(sampler->sample_joint(ctx, env.storage, {}).has_value());
  EXPECT_EQ(sampler->generation_members(env.storage, env.study_id, 0),
            (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sampler->generation_members(env.storage, env.study_id, 1),
            (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(env.trial_attr(ctx.trial_id, "generation"), "0");
}

// Trace with a population of 2. The parents have values (1,2) and (2,1), so neither dominates the
// other. Names are visited in ascending order a, b, c; z is not in the space. Crossover (p=0.75)
// is true. The swaps (p=0.25) go true, false, true, so a=10, b=2, c=30. There are three inherited
// names, so mutation_prob is 1/max(3,1)=1/3. The drops go false, true, false, which removes b.
// Result: {a:10, c:30}.
TEST(NSGAIISampler, DrawOrderIsFixed) {
  Env env;
  auto log = std::make_shared<RecordingDraws::Log>();
  NSGAIISamplerConfig config = config_with(2);
  config.crossover_prob = 0.75;
  config.swapping_prob = 0.25;
  auto sampler =
      NSGAIISampler::create_with_draws(config, std::make_unique<RecordingDraws>(log)).value();
  env.add(TrialStateValues::complete({1, 2}), "0", {{"a", 1}, {"b", 2}, {"c", 3}, {"z", 9}});
  env.add(TrialStateValues::complete({2, 1}), "0", {{"a", 10}, {"b", 20}, {"c", 30}});

  // Parent 1 is the member at position 0 of the population, parent 2 at position 1.
  log->chosen = {0, 1};
  //                          crossover, swap a, swap b, swap c, drop a, drop b, drop c
  log->bernoulli_answers = {true, true, false, true, false, true, false};
  auto ctx = env.new_trial();
  const DistributionMap space = {{"c", Distribution::float_range(0, 100)},
                                 {"b", Distribution::float_range(0, 100)},
                                 {"a", Distribution::float_range(0, 100)}};
  auto result = sampler->sample_joint(ctx, env.storage, space).value();
  const std::vector<std::string> expected = {
      "choose 2 of 2",  "bernoulli 0.75",     "bernoulli 0.25",     "bernoulli 0.25",
      "bernoulli 0.25", "bernoulli 0.333333", "bernoulli 0.333333", "bernoulli 0.333333"};
  EXPECT_EQ(log->calls, expected);
  // The two members do not dominate each other: the elite keeps them in order, so parent 1 is
  // trial 0. The child takes a and c from parent 2 and then loses b.
  EXPECT_EQ(
      env.study_attr("NSGAIISampler:parent:1"),
      nsgaii::format_u32_array(std::vector<std::uint32_t>{env.trial_id_of(0), env.trial_id_of(1)}));
  EXPECT_EQ(result, (ParamMap{{"a", 10}, {"c", 30}}));

  // No crossover: parent 1's values, one mutation draw per name and none for swapping.
  log->calls.clear();
  // Crossover false, then three mutation draws that all keep, so parent 1's values come through
  // whole and no swap draw is made.
  log->bernoulli_answers = {false, false, false, false};
  ctx = env.new_trial();
  result = sampler->sample_joint(ctx, env.storage, space).value();
  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"choose 2 of 2", "bernoulli 0.75", "bernoulli 0.333333",
                                      "bernoulli 0.333333", "bernoulli 0.333333"}));
  EXPECT_EQ(result.size(), 3u);
  EXPECT_EQ(result, (ParamMap{{"a", 1}, {"b", 2}, {"c", 3}}));

  // An empty search space draws the parents and the crossover only.
  log->calls.clear();
  ctx = env.new_trial();
  // With no names there is nothing to swap or mutate, yet the parents and the crossover are still
  // drawn.
  EXPECT_TRUE(sampler->sample_joint(ctx, env.storage, {}).value().empty());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"choose 2 of 2", "bernoulli 0.75"}));

  // Generation 0 draws nothing.
  Env fresh;
  log->calls.clear();
  auto ctx0 = fresh.new_trial();
  // A new study's first trial is in generation 0, so even a non-empty space makes no draw on the
  // shared source.
  EXPECT_TRUE(sampler->sample_joint(ctx0, fresh.storage, space).value().empty());
  EXPECT_TRUE(log->calls.empty());
}

TEST(NSGAIISampler, NameMissingFromAParentIsNotInherited) {
  Env env;
  auto sampler = make_sampler(config_with(2));
  env.add(TrialStateValues::complete({1, 2}), "0", {{"a", 1}, {"only_here", 5}});
  env.add(TrialStateValues::complete({2, 1}), "0", {{"a", 2}});
  NSGAIISamplerConfig c = config_with(2);
  c.mutation_prob = 0.0;
  auto keep_all = make_sampler(c);
  auto ctx = env.new_trial();
  const DistributionMap space = {{"a", Distribution::float_range(0, 10)},
                                 {"only_here", Distribution::float_range(0, 10)},
                                 {"nowhere", Distribution::float_range(0, 10)}};
  // Mutation is 0, so nothing is dropped. "only_here" is held by parent 1 but not parent 2, and
  // "nowhere" by neither, so only "a", which both parents hold, is inherited.
  auto result = keep_all->sample_joint(ctx, env.storage, space).value();
  EXPECT_EQ(result.size(), 1u);
  EXPECT_TRUE(result.contains("a"));
}

TEST(NSGAIISampler, ProbabilitiesAtTheEnds) {
  struct Case {
    const char* name;
    double crossover, swapping;
    std::optional<double> mutation;
    // 0 means the child must equal p0 or p1 exactly; 1 means the child must be empty.
    int expect;  // 0: one parent's values entirely, 1: empty
  };
  // Crossover 0 copies parent 1 whole. Crossover 1 with swapping 1 takes every name from parent 2.
  // Mutation 1 drops every inherited name.
  const Case cases[] = {
      {"no crossover, no mutation", 0.0, 0.5, 0.0, 0},
      {"crossover swapping everything", 1.0, 1.0, 0.0, 0},
      {"mutation drops everything", 0.9, 0.5, 1.0, 1},
  };
  for (const auto& c : cases) {
    Env env;
    NSGAIISamplerConfig config = config_with(2);
    config.crossover_prob = c.crossover;
    config.swapping_prob = c.swapping;
    config.mutation_prob = c.mutation;
    auto sampler = make_sampler(config);
    const ParamMap p0 = {{"a", 1}, {"b", 2}}, p1 = {{"a", 10}, {"b", 20}};
    env.add(TrialStateValues::complete({1, 2}), "0", p0);
    env.add(TrialStateValues::complete({2, 1}), "0", p1);
    const DistributionMap space = {{"a", Distribution::float_range(-100, 100)},
                                   {"b", Distribution::float_range(-100, 100)}};
    // None of these trials is told, so all ten stay in generation 1 with the same two parents, and
    // every draw of the random choices is checked.
    for (int i = 0; i < 10; ++i) {
      auto ctx = env.new_trial();
      auto r = sampler->sample_joint(ctx, env.storage, space).value();
      if (c.expect == 1) {
        EXPECT_TRUE(r.empty()) << c.name;
      } else {
        EXPECT_TRUE(r == p0 || r == p1) << c.name;
      }
    }
  }
}

TEST(NSGAIISampler, SeededRunsRepeat) {
  auto run_with = [](std::optional<std::uint64_t> seed) {
    Env env;
    auto sampler = make_sampler(config_with(4, seed));
    return run(*sampler, env, 30);
  };
  // Equal seeds, and two runs with no seed, must repeat the same 30 trials. Seed 0 must differ
  // from no seed, so an explicit 0 is not treated as absent.
  EXPECT_EQ(run_with(42), run_with(42));
  EXPECT_EQ(run_with(std::nullopt), run_with(std::nullopt));
  EXPECT_NE(run_with(0), run_with(std::nullopt));
  EXPECT_NE(run_with(1), run_with(2));
}

// Population 4 over 20 trials gives generations 0 to 4. With mutation 0, every value from trial 4
// on must equal a value some earlier trial had for that name.
TEST(NSGAIISampler, LaterGenerationsInheritFromTheirParents) {
  Env env;
  NSGAIISamplerConfig config = config_with(4);
  config.mutation_prob = 0.0;
  auto sampler = make_sampler(config);
  auto params = run(*sampler, env, 20);
  // From generation 1 on every value comes from an earlier trial.
  for (std::size_t i = 4; i < params.size(); ++i) {
    for (const auto& [name, value] : params[i]) {
      bool inherited = false;
      for (std::size_t j = 0; j < i; ++j) inherited |= params[j].at(name) == value;
      EXPECT_TRUE(inherited) << "trial " << i << " " << name;
    }
  }
  // Each of generations 1 to 4 has a cached parent list of exactly population_size ids.
  for (std::uint32_t g = 1; g <= 4; ++g) {
    auto cache = env.study_attr(nsgaii::parent_cache_attr_name(g));
    ASSERT_TRUE(cache.has_value()) << g;
    EXPECT_EQ(nsgaii::parse_u32_array(*cache).value().size(), 4u);
  }
}

TEST(NSGAIISampler, ParentCacheIsReadLeniently) {
  Env env;
  auto sampler = make_sampler(config_with(2));
  run(*sampler, env, 2);
  const auto id0 = env.trial_id_of(0), id1 = env.trial_id_of(1);
  // The list is well formed but has extra spaces, a newline and the reverse order. It must still
  // be accepted.
  env.set_study_attr("NSGAIISampler:parent:1",
                     " [ " + std::to_string(id1) + " ,\n" + std::to_string(id0) + " ] ");
  auto ctx = env.new_trial();
  ASSERT_TRUE(sampler->sample_joint(ctx, env.storage, kSpace).has_value());
  // A usable entry for the child generation is taken as it is and not rewritten.
  EXPECT_EQ(env.study_attr("NSGAIISampler:parent:1"),
            " [ " + std::to_string(id1) + " ,\n" + std::to_string(id0) + " ] ");
}

TEST(NSGAIISampler, BrokenParentCacheIsAStorageError) {
  // Malformed texts: not an array, a negative number, a fraction, a value one above the 32-bit
  // maximum, trailing text, and a missing closing bracket.
  for (const char* text : {"1,2", "[-1,2]", "[1.5,2]", "[4294967296,1]", "[0,1] x", "[0,1"}) {
    Env env;
    auto sampler = make_sampler(config_with(2));
    run(*sampler, env, 2);
    env.set_study_attr("NSGAIISampler:parent:1", text);
    auto ctx = env.new_trial();
    auto r = sampler->sample_joint(ctx, env.storage, kSpace);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError) << text;
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(r.error().message.rfind("Invalid NSGA-II parent cache: ", 0), 0u) << text;
    // The trial's generation was not stored: the failure came before.
    EXPECT_FALSE(env.trial_attr(ctx.trial_id, "generation").has_value()) << text;
  }
}

// Each entry parses but cannot serve as parents: fewer ids than the population, the same id twice,
// a trial that is not finished, or an id the study lacks. The ask then recomputes the parents and
// stores the two completed trials of generation 0.
TEST(NSGAIISampler, UnusableParentCacheIsRecomputed) {
  struct Case {
    const char* name;
    std::function<std::string(Env&)> text;
  };
  const Case cases[] = {
      {"too short", [](Env& e) { return "[" + std::to_string(e.trial_id_of(0)) + "]"; }},
      {"repeated id",
       [](Env& e) {
         auto id = std::to_string(e.trial_id_of(0));
         return "[" + id + "," + id + "]";
       }},
      {"running trial",
       [](Env& e) {
         // A running trial is created before the ask, so it is not the trial being sampled.
         auto running = e.new_trial();
         return "[" + std::to_string(e.trial_id_of(0)) + "," + std::to_string(running.trial_id) +
                "]";
       }},
      {"unknown id", [](Env& e) { return "[" + std::to_string(e.trial_id_of(0)) + ",999999]"; }},
  };
  for (const auto& c : cases) {
    Env env;
    auto sampler = make_sampler(config_with(2));
    run(*sampler, env, 2);
    auto text = c.text(env);
    env.set_study_attr("NSGAIISampler:parent:1", text);
    SamplerContext ctx;
    env.ask(*sampler, ctx, kSpace);
    auto ids = nsgaii::parse_u32_array(*env.study_attr("NSGAIISampler:parent:1")).value();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{env.trial_id_of(0), env.trial_id_of(1)})) << c.name;
  }
}

// The parent cache is read entry by entry: reading the study whole can cost a pass over its trials
// (an SQLite study gathers the labels kept in its parameter documents), at every ask. With the
// newest entry usable the study is never read whole; with a run of unusable entries, once, by the
// ask that computes the parents again (and stores them afresh).
TEST(NSGAIISampler, ParentCacheEntriesAreReadWithoutReadingTheStudyWhole) {
  // ScriptedStorage records each storage call by name, so the test counts whole-study reads and
  // attribute reads over four asks.
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the newest entries unusable" : "the newest entry usable");
    auto owned = std::make_unique<kavelin_core::testing::ScriptedStorage>();
    kavelin_core::testing::ScriptedStorage* scripted = owned.get();
    Env env(kavelin_core::make_storage_handle(std::move(owned)), "s",
            {Direction::Minimize, Direction::Minimize});
    auto sampler = make_sampler(config_with(2));
    // With a population of 2, 16 trials are generations 0 to 7. The next asks are generations 8
    // and 9.
    run(*sampler, env, 16);  // generations 0 to 7, each with its parents cached
    if (broken) {
      // "[]" is too short to be usable. It covers entries 1 to 8, including the entry the next ask
      // looks up first.
      for (std::uint32_t g = 1; g <= 8; ++g) env.set_study_attr(nsgaii::parent_cache_attr_name(g), "[]");
    }
    scripted->calls.clear();
    constexpr int kAsks = 4;
    for (int i = 0; i < kAsks; ++i) {
      SamplerContext ctx;
      env.ask(*sampler, ctx, kSpace);
      env.tell(*sampler, ctx, TrialStateValues::complete({double(i), -double(i)}));
    }
    const auto count = [&](std::string_view name) {
      return std::count(scripted->calls.begin(), scripted->calls.end(), name);
    };
    // Exactly one whole-study read when the entries are broken, and none when the newest entry is
    // usable. Attribute reads stay within four per ask.
    EXPECT_EQ(count("get_study"), broken ? 1 : 0);
    EXPECT_LE(count("get_study_attr"), 4 * kAsks);
  }
}

TEST(NSGAIISampler, ParentCacheOfAnotherStudyIsNotUsed) {
  auto storage = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>());
  Env a(storage, "a", {Direction::Minimize, Direction::Minimize});
  Env b(storage, "b", {Direction::Minimize, Direction::Minimize});
  auto sampler = make_sampler(config_with(2));
  run(*sampler, a, 2);
  run(*sampler, b, 2);
  // Both ids exist in the shared storage but belong to study a, so b's ask must reject the entry
  // and compute b's own parents.
  b.set_study_attr("NSGAIISampler:parent:1", "[" + std::to_string(a.trial_id_of(0)) + "," +
                                                 std::to_string(a.trial_id_of(1)) + "]");
  SamplerContext ctx;
  b.ask(*sampler, ctx, kSpace);
  auto ids = nsgaii::parse_u32_array(*b.study_attr("NSGAIISampler:parent:1")).value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{b.trial_id_of(0), b.trial_id_of(1)}));
}

TEST(NSGAIISampler, StudiesSharingASamplerKeepSeparateGenerations) {
  // One storage with two studies, and a second storage: every study counts only its own trials.
  auto storage = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>());
  Env a(storage, "a", {Direction::Minimize, Direction::Minimize});
  Env b(storage, "b", {Direction::Minimize, Direction::Minimize});
  // A separate storage whose study has the same id as a. The index is keyed by storage and study,
  // so it must not see a's trials.
  Env other;  // study id 0 of another storage, like study a
  ASSERT_EQ(other.study_id, a.study_id);
  auto sampler = make_sampler(config_with(3));
  // Three told trials fill a's generation 0, so a's next ask is generation 1, while b's and
  // other's first trials are still generation 0.
  run(*sampler, a, 3);
  SamplerContext ctx;
  b.ask(*sampler, ctx, kSpace);
  EXPECT_EQ(b.trial_attr(ctx.trial_id, "generation"), "0");
  other.ask(*sampler, ctx, kSpace);
  EXPECT_EQ(other.trial_attr(ctx.trial_id, "generation"), "0");
  a.ask(*sampler, ctx, kSpace);
  EXPECT_EQ(a.trial_attr(ctx.trial_id, "generation"), "1");
  EXPECT_EQ(sampler->generation_members(a.storage, a.study_id, 0),
            (std::vector<std::uint32_t>{0, 1, 2}));
  // b's trial was asked but never told, so b has no registered members.
  EXPECT_FALSE(sampler->generation_members(b.storage, b.study_id, 0).has_value());
}

TEST(NSGAIISampler, DiscardedTrialsDropOutInsteadOfFailing) {
  Env env({Direction::Minimize, Direction::Minimize}, /*apply_discard=*/true);
  auto sampler = make_sampler(config_with(2));
  // Generation 0 is trials 0 and 1, and generation 1 is trials 2 and 3. Trial 0's id is therefore
  // in the cache for generation 1.
  run(*sampler, env, 4);  // generation 0: trials 0, 1; generation 1: trials 2, 3
  // Discard a member of generation 0, which is also a parent of generation 1.
  const std::uint32_t discarded[] = {env.trial_id_of(0)};
  (*env.storage->write())->discard_trials(discarded).value();

  // Generation 0 is short of a member again: the next trial fills it.
  SamplerContext ctx;
  env.ask(*sampler, ctx, kSpace);
  EXPECT_EQ(env.trial_attr(ctx.trial_id, "generation"), "0");
  env.tell(*sampler, ctx, TrialStateValues::complete({0.5, 0.5}));
  // Trial 4 takes the place of discarded trial 0 in generation 0.
  EXPECT_EQ(sampler->generation_members(env.storage, env.study_id, 0),
            (std::vector<std::uint32_t>{1, 4}));

  // Then generation 2, whose parents are recomputed without the discarded trial.
  for (int i = 0; i < 3; ++i) {
    env.ask(*sampler, ctx, kSpace);
    env.tell(*sampler, ctx, TrialStateValues::complete({0.1 * i, 1.0}));
  }
  // Both caches must now leave out the discarded id, including generation 1's cache, which listed
  // it before the discard.
  for (std::uint32_t g = 1; g <= 2; ++g) {
    auto cache = env.study_attr(nsgaii::parent_cache_attr_name(g));
    ASSERT_TRUE(cache.has_value());
    const auto ids = nsgaii::parse_u32_array(*cache).value();
    for (auto id : ids) EXPECT_NE(id, discarded[0]) << g;
  }
}

TEST(NSGAIISampler, ANewSamplerToldFirstStillReadsTheStorage) {
  Env env;
  auto first = make_sampler(config_with(2));
  // Population 2: trials 0 and 1 fill generation 0, and trial 2 is in generation 1.
  run(*first, env, 3);  // generation 0 full, trial 2 in generation 1

  // A fresh sampler (another process) is told about a trial before it samples anything.
  auto second = make_sampler(config_with(2));
  SamplerContext ctx;
  env.ask(*first, ctx, kSpace);  // trial 3, generation 1
  // The second sampler's index is empty when it is told. It must rebuild from the storage, which
  // holds trial 2 in generation 1, before registering trial 3. Only then is generation 1 complete
  // and the next ask in generation 2.
  env.tell(*second, ctx, TrialStateValues::complete({1, 1}));
  env.ask(*second, ctx, kSpace);
  EXPECT_EQ(env.trial_attr(ctx.trial_id, "generation"), "2");
  EXPECT_EQ(second->generation_members(env.storage, env.study_id, 1),
            (std::vector<std::uint32_t>{2, 3}));
}

// Population 3: trials 0, 1 and 2 are all generation 0.
TEST(NSGAIISampler, AfterTrialRegistersOnlyNewCompletions) {
  Env env;
  auto sampler = make_sampler(config_with(3));
  run(*sampler, env, 2);
  SamplerContext ctx;
  env.ask(*sampler, ctx, kSpace);
  env.tell(*sampler, ctx, TrialStateValues::complete({1, 1}));
  // A second tell of the same trial: the storage refuses it, and it must not count twice.
  ASSERT_TRUE(
      sampler->after_trial(ctx, env.storage, TrialStateValues::complete({1, 1})).has_value());
  EXPECT_EQ(sampler->generation_members(env.storage, env.study_id, 0),
            (std::vector<std::uint32_t>{0, 1, 2}));

  // Unfinished states are ignored without touching the storage (even a poisoned one).
  env.storage->poison();
  // A FAIL state returns success before the storage lock is taken, so the poisoned lock goes
  // unnoticed.
  EXPECT_TRUE(sampler->after_trial(ctx, env.storage, TrialStateValues::fail()).has_value());
  // A COMPLETE state needs the storage lock, so the poison shows as an Unexpected error with an
  // empty message.
  auto r = sampler->after_trial(ctx, env.storage, TrialStateValues::complete({1, 1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message, "");
}

TEST(NSGAIISampler, PoisonedOrMissingStorageLock) {
  Env env;
  auto sampler = make_sampler(config_with(2));
  auto ctx = env.new_trial();
  env.storage->poison();
  auto r = sampler->sample_joint(ctx, env.storage, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message, "");
  auto after = sampler->after_trial(ctx, env.storage, TrialStateValues::complete({1, 2}));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(after.error().message, "");

  // A null storage handle is a program error and is thrown, not returned as a Result.
  EXPECT_THROW((void)sampler->sample_joint(ctx, nullptr, {}), ProgramError);
  EXPECT_THROW((void)sampler->after_trial(ctx, nullptr, TrialStateValues::complete({1, 2})),
               ProgramError);
}

TEST(NSGAIISampler, MismatchedObjectiveCountsAreRefused) {
  Env env;
  auto sampler = make_sampler(config_with(2));
  // Three values against a study with two directions. The trial is still a generation 0 member, so
  // the mismatch surfaces when the parents are sorted.
  env.add(TrialStateValues::complete({1, 2, 3}), "0");
  env.add(TrialStateValues::complete({1, 2, 3}), "0");
  auto ctx = env.new_trial();
  auto r = sampler->sample_joint(ctx, env.storage, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message, "Some completed trial's values has different size from directions.");
  // The check fails before the generation is stored, so the trial keeps no "generation" attribute.
  EXPECT_EQ(env.trial_attr(ctx.trial_id, "generation"), std::nullopt);
}

TEST(NSGAIISampler, ConstraintsDecideTheParents) {
  // Population 2 out of 3 candidates: the infeasible trial has the best values but is left out.
  Env env({Direction::Minimize});
  auto sampler = make_sampler(config_with(2));
  auto add = [&](double value, const char* constraint) {
    auto t = PersistedTrial::make(0, env.study_id, 0);
    t.state_values = TrialStateValues::complete({value});
    t.attrs[AttrKey::system("generation")] = "0";
    // A positive constraint value marks the trial infeasible, as the trial valued 0.0 shows.
    // Values of 0 and -1 are feasible.
    t.attrs[AttrKey::system("constraints:c")] = constraint;
    return (*env.storage->write())
        ->create_new_trial_from_template(env.study_id, t)
        .value()
        ->trial_id;
  };
  add(0.0, "1");  // the best value, but infeasible
  const auto worse = add(5.0, "0");
  const auto worst = add(9.0, "-1");
  // Generation 0 holds three members; the elite of two keeps the feasible ones, better first.
  auto ctx = env.new_trial();
  ASSERT_TRUE(sampler->sample_joint(ctx, env.storage, {}).has_value());
  auto ids = nsgaii::parse_u32_array(*env.study_attr("NSGAIISampler:parent:1")).value();
  // Order is checked here, not sorted: the feasible trial valued 5.0 comes before the one valued
  // 9.0.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{worse, worst}));
}

TEST(NSGAIISampler, SampleIndependent) {
  auto log = std::make_shared<RecordingDraws::Log>();
  auto sampler =
      NSGAIISampler::create_with_draws(config_with(2), std::make_unique<RecordingDraws>(log))
          .value();
  Env env;
  auto ctx = env.new_trial();
  // Single-valued distributions answer without drawing.
  EXPECT_EQ(
      sampler->sample_independent(ctx, env.storage, "i", Distribution::int_range(5, 5)).value(),
      5.0);
  EXPECT_EQ(
      sampler->sample_independent(ctx, env.storage, "c", Distribution::categorical(1)).value(),
      0.0);
  EXPECT_TRUE(log->calls.empty());
  EXPECT_EQ(
      sampler->sample_independent(ctx, env.storage, "f", Distribution::float_range(0, 1)).value(),
      0.5);
  EXPECT_EQ(log->calls.size(), 1u);

  // Distributions that admit no draw are refused before the generator is touched.
  const Distribution invalid[] = {
      Distribution::float_range(2.0, 1.0),
      Distribution::float_range(0.0, 1.0, 0.0),
      Distribution::float_range(0.0, 1.0, std::nullopt, true),
      Distribution::float_range(kNaN, 1.0),
      Distribution::int_range(0, 10, 0),
      Distribution::int_range(0, 10, -1),
      Distribution::categorical(0),
      Distribution::int_range(0, 10, 1, true),
  };
  log->calls.clear();
  for (const auto& d : invalid) {
    auto r = sampler->sample_independent(ctx, env.storage, "p", d);
    ASSERT_FALSE(r.has_value()) << d.debug_string();
    EXPECT_EQ(r.error().kind, ErrorKind::SamplerError) << d.debug_string();
  }
  // Refusal happens before the generator is locked, so the source sees no call. A valid draw
  // afterwards still works.
  EXPECT_TRUE(log->calls.empty());
  EXPECT_TRUE(sampler->sample_independent(ctx, env.storage, "f", Distribution::float_range(0, 1))
                  .has_value());
}

TEST(NSGAIISampler, PoisonedGeneratorIsReported) {
  auto log = std::make_shared<RecordingDraws::Log>();
  auto sampler =
      NSGAIISampler::create_with_draws(config_with(2), std::make_unique<RecordingDraws>(log))
          .value();
  Env env;
  auto ctx = env.new_trial();
  log->throw_on_draw = true;
  // The throw escapes while the generator mutex is held, which poisons it.
  EXPECT_THROW(
      (void)sampler->sample_independent(ctx, env.storage, "f", Distribution::float_range(0, 1)),
      ProgramError);
  log->throw_on_draw = false;
  auto r = sampler->sample_independent(ctx, env.storage, "f", Distribution::float_range(0, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
  // Later draws get the lock failure as a SamplerError instead of a crash.
  EXPECT_EQ(r.error().message, "Failed to acquire RNG guard: " + kPoisoned);
  // Single values need no generator.
  EXPECT_TRUE(sampler->sample_independent(ctx, env.storage, "i", Distribution::int_range(1, 1))
                  .has_value());
}

// Draws the same four distributions in the same order from the sampler and from a separate
// generator with seed 123. Each pair must match, so both generators advance in step.
TEST(NSGAIISampler, SeededDrawsMatchTheRandomFacility) {
  // sample_independent is the random sampler's draw on the sampler's own generator.
  auto sampler = make_sampler(config_with(2, 123));
  Env env;
  auto ctx = env.new_trial();
  auto rng = kavelin_core::ChaCha12Rng::from_seed(123);
  for (const auto& d :
       {Distribution::float_range(0, 1), Distribution::int_range(0, 10, 3),
        Distribution::categorical(7), Distribution::float_range(1, 100, std::nullopt, true)}) {
    EXPECT_EQ(sampler->sample_independent(ctx, env.storage, "p", d).value(),
              kavelin_core::draw_value(rng, d))
        << d.debug_string();
  }
}

// Through the study engine: ask, suggest and tell as an objective loop does.
Result<void> optimize(const kavelin_core::Study& study, int n_trials) {
  // Each round asks, suggests three parameters and tells two objectives, as an objective function
  // run by the engine would.
  for (int i = 0; i < n_trials; ++i) {
    auto trial = study.ask();
    if (!trial) return std::unexpected(trial.error());
    auto x = trial->suggest("x", Distribution::float_range(0.0, 1.0));
    auto y = trial->suggest("y", Distribution::float_range(0.0, 1.0));
    auto k = trial->suggest("k", Distribution::categorical(3));
    // Reports the first failed suggestion in the order x, y, k.
    if (!x || !y || !k) return std::unexpected(!x ? x.error() : !y ? y.error() : k.error());
    const double f1 = *x + *k;
    const double f2 = 1.0 - std::sqrt(*x) + *y;
    auto told = study.tell(trial->number(), TrialStateValues::complete({f1, f2}));
    if (!told) return told;
  }
  return {};
}

// Trials are asked and told one at a time, so each generation fills before the next opens. With a
// population of 5, trial n is in generation n/5: trial 12 is in generation 2.
TEST(NSGAIISamplerWithEngine, GenerationsAdvanceOnePopulationAtATime) {
  auto storage = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>());
  auto sampler = make_sampler(config_with(5, 3));
  auto study = kavelin_core::create_study_with_arc("s", storage, sampler,
                                                   {Direction::Minimize, Direction::Minimize})
                   .value();
  ASSERT_TRUE(optimize(study, 40).has_value());
  auto guard = storage->write();
  const auto& trials = *(*guard)->get_trials(study.study_id).value();
  for (const auto& t : trials) {
    auto it = t->attrs.find(AttrKey::system("generation"));
    ASSERT_NE(it, t->attrs.end());
    EXPECT_EQ(it->second, std::to_string(t->number / 5)) << t->number;
  }
}

// Four threads run 40 trials each on one sampler and one study, 160 in all. Many asks can run
// before the matching tells, so a generation may take more than six members.
TEST(NSGAIISamplerWithEngine, ThreadsShareOneSampler) {
  auto storage = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>());
  auto sampler = make_sampler(config_with(6, 5));
  auto study = kavelin_core::create_study_with_arc("s", storage, sampler,
                                                   {Direction::Minimize, Direction::Minimize})
                   .value();
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto r = optimize(study, 40);
      if (!r) errors[t] = r.error().to_string();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Every generation below the last holds at least a population of finished members.
  auto guard = storage->write();
  const auto& trials = *(*guard)->get_trials(study.study_id).value();
  ASSERT_EQ(trials.size(), 160u);
  std::map<std::uint32_t, int> per_generation;
  for (const auto& t : trials) {
    ++per_generation[nsgaii::parse_generation(t->attrs.at(AttrKey::system("generation"))).value()];
  }
  ASSERT_GE(per_generation.size(), 2u);
  // Every generation except the last must hold at least a full population of 6. The last may still
  // be partial.
  for (auto it = per_generation.begin(); std::next(it) != per_generation.end(); ++it) {
    EXPECT_GE(it->second, 6) << "generation " << it->first;
  }
}

}  // namespace
}  // namespace kavelin_sampler

namespace kavelin_sampler {
namespace {

// After six trials, the index holds generations 0 to 2. The study is then deleted and recreated
// under the same id, so numbers restart at 0. The sampler must notice the registered members no
// longer match and rebuild. Otherwise trial 0 would land in generation 3.
TEST(NSGAIISamplerReplacedStudy, GenerationsOfTheOldStudyAreForgotten) {
  // The sampler is kept while its study is deleted and created again under the same study id
  // (numbers restart at 0); with the old study's trial ids too, or with new ones.
  const struct {
    const char* what;
    bool reuse_trial_ids;
  } cases[] = {{"new trial ids", false}, {"old trial ids", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sampler = make_sampler(config_with(2));
    Env env;
    run(*sampler, env, 6);  // generations 0, 1 and 2
    ASSERT_EQ(sampler->generation_members(env.storage, env.study_id, 2)->size(), 2u);

    auto& memory = dynamic_cast<InMemoryStorage&>(**env.storage->write());
    ASSERT_TRUE(memory.delete_study(env.study_id));
    ASSERT_TRUE(memory.insert_study_with_id(env.study_id, "study", env.directions));
    std::vector<std::string> generations;
    for (std::uint32_t number = 0; number < 5; ++number) {
      SamplerContext ctx;
      if (c.reuse_trial_ids) {
        // Reuses number and id together, so only the start time can tell the new trial from the
        // old member in the sampler's record.
        ASSERT_TRUE(memory.insert_trial_with_id(env.study_id, number, number));
        // Each reused trial gets its own start time, which differs from the one the old trial had
        // when it was registered.
        ASSERT_TRUE(memory.set_trial_datetimes(number, "2030-01-01T00:00:0" + std::to_string(number),
                                               std::nullopt));
        ctx = SamplerContext{env.study_id, number, number, env.directions};
        auto joint = memory.get_joint_search_space(env.study_id).value();
        auto relative = sampler->sample_joint(ctx, env.storage, joint);
        ASSERT_TRUE(relative) << relative.error().to_string();
        for (const auto& [name, dist] : kSpace) {
          // Parameters are written straight to the storage after sample_joint instead of through
          // ask. Each name gets 0.25 times the trial number.
          ASSERT_TRUE(memory.set_trial_param(number, name, dist, 0.25 * number));
        }
        env.tell(*sampler, ctx, TrialStateValues::complete({1.0 * number, 5.0 - number}));
      } else {
        ParamMap p = env.ask(*sampler, ctx, kSpace);
        env.tell(*sampler, ctx, TrialStateValues::complete(objectives(p)));
      }
      generations.push_back(env.trial_attr(ctx.trial_id, "generation").value_or("-"));
    }
    // Five new trials with a population of 2 must restart at generation 0. Generation 0 must hold
    // exactly the two new members.
    EXPECT_EQ(generations, (std::vector<std::string>{"0", "0", "1", "1", "2"}));
    EXPECT_EQ(sampler->generation_members(env.storage, env.study_id, 0)->size(), 2u);
  }
}

}  // namespace
}  // namespace kavelin_sampler
