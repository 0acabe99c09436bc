/*
 * Drives CmaEsSampler through an in-memory storage and an optimizer that records how it is built
 * and what it is told, and answers from queued failures or a set point. Each test creates a trial,
 * calls sample_joint, then finishes the trial, so any call's collection sees only trials finished
 * before it. The shared OptimizerLog lets a test queue build, tell and ask failures, then inspect
 * configs, told generations and the ask count, while snapshot() exposes the recorded generation.
 * FailingDiscardStorage passes everything to an in-memory storage but counts, records and can fail
 * discard_trials calls.
 */
#include "kavelin_sampler/cmaes/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kavelin_core/in_memory_storage.hpp"

namespace kavelin_sampler {
namespace {

using kavelin_core::ChaCha12Rng;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::InMemoryStorage;
using kavelin_core::ParamMap;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialStateValues;

// Matched against the tail of the poisoned-guard SamplerError message, so it must equal
// kavelin_core::kPoisonedLockText for PoisonedStorageLockIsAnError to pass.
const std::string kPoisoned = "poisoned lock: another task failed inside";

// What the fake optimizer saw and will answer, shared with the test.
struct OptimizerLog {
  // Every config passed to the factory, failed attempts included, so a failed build followed by a
  // retry leaves two entries.
  std::vector<CmaEsOptimizerConfig> builds;
  std::deque<Error> build_failures;  // consumed one per build attempt
  // Returned by every build as the optimizer's population size, whatever popsize the sampler asked
  // for; a generation is told once this many of its trials are usable.
  std::uint64_t population_size = 2;
  // One entry per successful tell, holding the solutions in the order collect produced them; a
  // failed tell adds nothing.
  std::vector<std::vector<CmaEsSolution>> told;
  // Each queued error is returned by exactly one call, front first; an empty queue lets the call
  // succeed.
  std::deque<Error> tell_failures;
  std::deque<Error> ask_failures;
  // A set point is returned by every ask whatever the dimension, which lets a test feed a point of
  // the wrong length.
  std::vector<double> point;  // empty: 0.5 per coordinate
  // Counts every ask call, failed ones included, so a test can tell whether sample_joint reached
  // the ask at all.
  int asks = 0;
};

class FakeOptimizer final : public CmaEsOptimizer {
 public:
  // The dimension comes from the config's mean, one coordinate per numeric parameter.
  FakeOptimizer(std::shared_ptr<OptimizerLog> log, std::size_t dimension)
      : log_(std::move(log)), dimension_(dimension) {}
  // Queued failures are checked before the set point, so a failure wins over it.
  Result<std::vector<double>> ask() override {
    ++log_->asks;
    if (!log_->ask_failures.empty()) {
      Error e = log_->ask_failures.front();
      log_->ask_failures.pop_front();
      return std::unexpected(e);
    }
    if (!log_->point.empty()) return log_->point;
    return std::vector<double>(dimension_, 0.5);
  }
  // A failing tell records nothing, so the sampler has to collect the same generation again on its
  // next call.
  Result<void> tell(std::span<const CmaEsSolution> solutions) override {
    if (!log_->tell_failures.empty()) {
      Error e = log_->tell_failures.front();
      log_->tell_failures.pop_front();
      return std::unexpected(e);
    }
    log_->told.emplace_back(solutions.begin(), solutions.end());
    return {};
  }

 private:
  std::shared_ptr<OptimizerLog> log_;
  std::size_t dimension_;
};

// The log is captured by shared pointer, so every optimizer built later writes to the same log the
// test reads.
CmaEsOptimizerFactory fake_factory(std::shared_ptr<OptimizerLog> log) {
  return [log](const CmaEsOptimizerConfig& config) -> Result<BuiltCmaEsOptimizer> {
    // Recorded before the failure check, so failed builds appear in builds too.
    log->builds.push_back(config);
    if (!log->build_failures.empty()) {
      Error e = log->build_failures.front();
      log->build_failures.pop_front();
      return std::unexpected(e);
    }
    return BuiltCmaEsOptimizer{std::make_unique<FakeOptimizer>(log, config.mean.size()),
                               log->population_size};
  };
}

// A study in an in-memory storage, with helpers to add trials the way a finished ask/tell leaves
// them.
class CmaEsSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_study({Direction::Minimize}); }

  // Replaces the fixture's storage and study; apply_discard goes straight to InMemoryStorage, and
  // the deleted-study test turns it off.
  void make_study(std::vector<Direction> directions, bool apply_discard = true) {
    storage = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>(apply_discard));
    auto guard = storage->write();
    study_id = (*guard)->create_new_study("s", directions).value()->study_id;
    this->directions = std::move(directions);
  }

  // Takes the fixture's current log, so tests that replace log must do it before calling this.
  std::unique_ptr<CmaEsSampler> make_sampler(std::optional<std::uint64_t> seed = std::nullopt,
                                             std::optional<std::uint64_t> popsize = std::nullopt) {
    return std::make_unique<CmaEsSampler>(ChaCha12Rng::zero_key(), seed, popsize,
                                          fake_factory(log));
  }

  // A new running trial; its context.
  SamplerContext new_trial() {
    // The context carries the trial number as well as the id; tests use the number to index the
    // slots that get_trials returns.
    auto guard = storage->write();
    auto trial = (*guard)->create_new_trial(study_id).value();
    return SamplerContext{study_id, trial->number, trial->trial_id, directions};
  }

  // Each param is written with its distribution from the same space, then the final state; an
  // ASSERT failure returns from this helper only, not from the calling test.
  void finish(const SamplerContext& ctx, const ParamMap& params, TrialStateValues state,
              const DistributionMap& space) {
    auto guard = storage->write();
    for (const auto& [name, value] : params) {
      ASSERT_TRUE((*guard)->set_trial_param(ctx.trial_id, name, space.at(name), value));
    }
    ASSERT_TRUE((*guard)->set_trial_state_values(ctx.trial_id, std::move(state)));
  }

  // One ask (joint sampling) and one tell with the given state.
  ParamMap run_trial(CmaEsSampler& sampler, const DistributionMap& space, TrialStateValues state) {
    // Sampled before it is finished, so this call's collect sees only earlier trials, never its
    // own.
    SamplerContext ctx = new_trial();
    auto params = sampler.sample_joint(ctx, storage, space);
    EXPECT_TRUE(params.has_value()) << params.error().to_string();
    finish(ctx, *params, std::move(state), space);
    return *params;
  }

  // The trial ids of the current generation, in the order they were sampled.
  std::vector<std::uint32_t> recorded(CmaEsSampler& sampler) {
    return sampler.snapshot().value().generation_trial_ids;
  }

  // Shared with every optimizer the sampler builds; the looped tests replace it per case.
  std::shared_ptr<OptimizerLog> log = std::make_shared<OptimizerLog>();
  StorageHandle storage;
  std::uint32_t study_id = 0;
  std::vector<Direction> directions;
  // Two numeric parameters, so each built optimizer works in two dimensions: a coordinate of 0.5
  // maps x to 5.0 and y to 0.0.
  const DistributionMap space{{"x", Distribution::float_range(0.0, 10.0)},
                              {"y", Distribution::float_range(-1.0, 1.0)}};
};

// Both the empty map and a categorical-only map leave no numeric parameter, so sample_joint
// returns before building, asking or recording anything.
TEST_F(CmaEsSamplerTest, CategoricalOnlySpacesNeverBuildTheOptimizer) {
  auto sampler = make_sampler();
  const DistributionMap categorical{{"c", Distribution::categorical(3)}};
  for (const DistributionMap& s : {DistributionMap{}, categorical}) {
    auto params = sampler->sample_joint(new_trial(), storage, s);
    ASSERT_TRUE(params);
    EXPECT_TRUE(params->empty());
  }
  EXPECT_TRUE(log->builds.empty());
  EXPECT_FALSE(sampler->snapshot()->built);
  EXPECT_TRUE(recorded(*sampler).empty());
}

TEST_F(CmaEsSamplerTest, MultiObjectiveRefusedOnlyWithNumericParameters) {
  make_study({Direction::Minimize, Direction::Maximize});
  auto sampler = make_sampler();
  // Categorical entries are filtered out before the direction check, so a two-objective study
  // still gets an empty result here; only the numeric space below is refused, with an empty
  // message.
  auto categorical = sampler->sample_joint(new_trial(), storage,
                                           {{"c", Distribution::categorical(2)}});
  ASSERT_TRUE(categorical);
  EXPECT_TRUE(categorical->empty());
  auto numeric = sampler->sample_joint(new_trial(), storage, space);
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().kind, ErrorKind::UnsupportedMultiObjective);
  EXPECT_EQ(numeric.error().message, "");
  EXPECT_TRUE(log->builds.empty());
}

TEST_F(CmaEsSamplerTest, BuildsWithUnitBoxConfigurationOnce) {
  auto sampler = make_sampler(3, 8);
  DistributionMap mixed = space;
  mixed.emplace("c", Distribution::categorical(4));
  // The categorical entry is left out of the numeric space: two parameters give mean and bounds of
  // length two and n_max_resampling 10 * 2 = 20.
  auto params = sampler->sample_joint(new_trial(), storage, mixed);
  ASSERT_TRUE(params) << params.error().to_string();
  ASSERT_EQ(log->builds.size(), 1u);
  const CmaEsOptimizerConfig& config = log->builds[0];
  EXPECT_EQ(config.mean, (std::vector<double>{0.5, 0.5}));
  // Exactly 1.0 / 6.0 as a double.
  EXPECT_EQ(config.sigma, 0.16666666666666666);
  EXPECT_EQ(config.bounds, (std::vector<std::pair<double, double>>{{0.0, 1.0}, {0.0, 1.0}}));
  EXPECT_EQ(config.n_max_resampling, 20u);
  EXPECT_EQ(config.seed, 3u);
  EXPECT_EQ(config.population_size, 8u);
  // Only the numeric parameters come back, as internal values of the centre point.
  EXPECT_EQ(*params, (ParamMap{{"x", 5.0}, {"y", 0.0}}));

  // The same numeric space without the categorical entry: no second build, and this trial joins
  // the generation, which then holds two ids.
  auto again = sampler->sample_joint(new_trial(), storage, space);
  ASSERT_TRUE(again);
  EXPECT_EQ(log->builds.size(), 1u);
  auto snap = sampler->snapshot().value();
  EXPECT_TRUE(snap.built);
  EXPECT_EQ(snap.population_size, 2u);  // as the optimizer reports it, not the popsize asked for
  EXPECT_EQ(snap.numeric_search_space, space);
  EXPECT_EQ(snap.generation_trial_ids.size(), 2u);
}

// With one parameter n_max_resampling is 10 * 1, and an absent seed and popsize stay absent in the
// config.
TEST_F(CmaEsSamplerTest, UnsetSeedAndPopsizeAreNotPassed) {
  auto sampler = make_sampler();
  ASSERT_TRUE(sampler->sample_joint(new_trial(), storage, {{"x", space.at("x")}}));
  ASSERT_EQ(log->builds.size(), 1u);
  EXPECT_FALSE(log->builds[0].seed);
  EXPECT_FALSE(log->builds[0].population_size);
  EXPECT_EQ(log->builds[0].n_max_resampling, 10u);
}

TEST_F(CmaEsSamplerTest, FailedBuildLeavesTheSamplerUnbuiltAndIsRetried) {
  auto sampler = make_sampler();
  log->build_failures.push_back(Error(ErrorKind::MissingDependency, "ModuleNotFoundError: x"));
  // The build error is returned unchanged; the optimizer stays null and no member is pushed,
  // because the ask comes after the build.
  auto first = sampler->sample_joint(new_trial(), storage, space);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::MissingDependency);
  EXPECT_EQ(first.error().message, "ModuleNotFoundError: x");
  EXPECT_FALSE(sampler->snapshot()->built);
  EXPECT_TRUE(recorded(*sampler).empty());

  // The next call builds again; builds now holds the failed and the successful config.
  ASSERT_TRUE(sampler->sample_joint(new_trial(), storage, space));
  EXPECT_EQ(log->builds.size(), 2u);
  EXPECT_TRUE(sampler->snapshot()->built);
}

// Trace with population 4: at the sixth call the usable trials are 1.0, 2.0 and 5.0, since the
// failed trial and the one with two values are skipped and the sixth's own trial is still running.
TEST_F(CmaEsSamplerTest, GenerationIsToldWhenEnoughTrialsCompleteThenDiscarded) {
  log->population_size = 4;
  auto sampler = make_sampler();
  // Four trials, one of which fails; plus one with two values that never counts.
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  run_trial(*sampler, space, TrialStateValues::fail());
  run_trial(*sampler, space, TrialStateValues::complete({2.0}));
  run_trial(*sampler, space, TrialStateValues::complete({3.0, 4.0}));
  run_trial(*sampler, space, TrialStateValues::complete({5.0}));
  EXPECT_TRUE(log->told.empty());
  EXPECT_EQ(recorded(*sampler).size(), 5u);

  // The sixth joint sampling sees three usable trials: still not enough.
  run_trial(*sampler, space, TrialStateValues::complete({6.0}));
  // The sixth trial has finished with 6.0 only after its own call, so that call still counted
  // three.
  EXPECT_TRUE(log->told.empty());
  // The seventh sees four: tell, discard every recorded trial, then start the next generation.
  SamplerContext seventh = new_trial();
  // Collect now finds 1.0, 2.0, 5.0 and 6.0, stops at four, tells them, hands all six recorded
  // trials to discard and records only the seventh.
  ASSERT_TRUE(sampler->sample_joint(seventh, storage, space));
  ASSERT_EQ(log->told.size(), 1u);
  std::vector<double> values;
  for (const CmaEsSolution& s : log->told[0]) {
    values.push_back(s.value);
    EXPECT_EQ(s.point, (std::vector<double>{0.5, 0.5}));
  }
  EXPECT_EQ(values, (std::vector<double>{1.0, 2.0, 5.0, 6.0}));
  EXPECT_EQ(recorded(*sampler), std::vector<std::uint32_t>{seventh.trial_id});
  auto guard = storage->write();
  // best_trial_id picks the first trial, value 1.0; the failed trial and the one with values 3 and
  // 4 are discarded with the rest, being neither running nor the best.
  const auto& slots = *(*guard)->get_trials(study_id).value();
  // All but the study's best trial (the first, 1.0) are discarded.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(slots[i].has_value(), i == 0) << i;
  // The seventh trial is running and belongs to the new generation, so it was never handed to
  // discard.
  EXPECT_TRUE(slots[6].has_value());
}

// Trace with population 2: the first trial stays running, the next two finish with 1.0 and 2.0,
// and the fourth call tells those two.
TEST_F(CmaEsSamplerTest, TrialsStillRunningAreNotDiscarded) {
  // Another worker's trial of the generation is still running when the generation is told.
  auto sampler = make_sampler();
  SamplerContext running = new_trial();
  ASSERT_TRUE(sampler->sample_joint(running, storage, space));
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  run_trial(*sampler, space, TrialStateValues::complete({2.0}));
  SamplerContext next = new_trial();
  ASSERT_TRUE(sampler->sample_joint(next, storage, space));
  ASSERT_EQ(log->told.size(), 1u);
  EXPECT_EQ(recorded(*sampler), std::vector<std::uint32_t>{next.trial_id});
  auto guard = storage->write();
  const auto& slots = *(*guard)->get_trials(study_id).value();
  // Running, so is_updatable keeps it out of discard; it also leaves the sampler's generation,
  // which ends at the tell, so its later result is never told.
  EXPECT_TRUE(slots[running.trial_number].has_value());
  EXPECT_TRUE(slots[running.trial_number + 1].has_value());  // the best so far
  EXPECT_FALSE(slots[running.trial_number + 2].has_value());
  // The running trial can still be finished.
  EXPECT_TRUE(
      (*guard)->set_trial_state_values(running.trial_id, TrialStateValues::complete({0.5})));
}

TEST_F(CmaEsSamplerTest, MaximisedStudiesTellNegatedValues) {
  make_study({Direction::Maximize});
  auto sampler = make_sampler();
  run_trial(*sampler, space, TrialStateValues::complete({1.5}));
  run_trial(*sampler, space, TrialStateValues::complete({-2.0}));
  ASSERT_TRUE(sampler->sample_joint(new_trial(), storage, space));
  ASSERT_EQ(log->told.size(), 1u);
  // Values are negated before the tell so the optimizer always minimises: 1.5 becomes -1.5 and
  // -2.0 becomes 2.0.
  EXPECT_EQ(log->told[0][0].value, -1.5);
  EXPECT_EQ(log->told[0][1].value, 2.0);
}

TEST_F(CmaEsSamplerTest, ChangedSpaceGivesEmptySamplesUntilItIsEqualAgain) {
  auto sampler = make_sampler();
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  const auto before = recorded(*sampler);
  // Dropping y, widening y's range and giving y a step each make the numeric space differ from the
  // built one.
  const DistributionMap dropped{{"x", space.at("x")}};
  DistributionMap widened = space;
  widened.insert_or_assign("y", Distribution::float_range(-1.0, 2.0));
  DistributionMap stepped = space;
  stepped.insert_or_assign("y", Distribution::float_range(-1.0, 1.0, 0.5));
  for (const DistributionMap& other : {dropped, widened, stepped}) {
    auto params = sampler->sample_joint(new_trial(), storage, other);
    ASSERT_TRUE(params);
    EXPECT_TRUE(params->empty());
  }
  // A differing space returns before collect and ask, so the generation and the ask count stay as
  // they were after the first trial.
  EXPECT_EQ(recorded(*sampler), before);
  EXPECT_EQ(log->asks, 1);
  EXPECT_EQ(log->builds.size(), 1u);
  // A categorical entry does not change the numeric space.
  DistributionMap with_categorical = space;
  with_categorical.emplace("c", Distribution::categorical(2));
  // Categorical entries are filtered out before the comparison, so this equals the built space and
  // gets both numeric values.
  auto params = sampler->sample_joint(new_trial(), storage, with_categorical);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->size(), 2u);
}

TEST_F(CmaEsSamplerTest, FailedTellKeepsTheGenerationForTheNextAttempt) {
  auto sampler = make_sampler();
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  run_trial(*sampler, space, TrialStateValues::complete({2.0}));
  log->tell_failures.push_back(Error(ErrorKind::SamplerError, "ValueError: bad"));
  // The tell fails before the generation is ended, so both members stay, no discard runs and the
  // ask is never reached, leaving asks at 2.
  auto failed = sampler->sample_joint(new_trial(), storage, space);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "ValueError: bad");
  EXPECT_EQ(recorded(*sampler).size(), 2u);
  EXPECT_EQ(log->asks, 2);

  // Collect finds the same two trials again; this time the tell succeeds, they are discarded and
  // the new trial starts the next generation.
  ASSERT_TRUE(sampler->sample_joint(new_trial(), storage, space));
  ASSERT_EQ(log->told.size(), 1u);
  EXPECT_EQ(recorded(*sampler).size(), 1u);
}

TEST_F(CmaEsSamplerTest, FailedAskAfterTellKeepsTheTell) {
  auto sampler = make_sampler();
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  run_trial(*sampler, space, TrialStateValues::complete({2.0}));
  log->ask_failures.push_back(Error(ErrorKind::SamplerError, "RuntimeError: no"));
  // The tell has already ended the generation when the ask fails, and the failing trial is never
  // pushed, so the generation is left empty.
  auto failed = sampler->sample_joint(new_trial(), storage, space);
  ASSERT_FALSE(failed);
  EXPECT_EQ(log->told.size(), 1u);
  EXPECT_TRUE(recorded(*sampler).empty());  // told and discarded; the failed trial not recorded
}

TEST_F(CmaEsSamplerTest, RecordedTrialIsReadFromTheStorageItWasSampledIn) {
  // Two studies sharing the sampler: an id recorded by one is not looked up in the other's storage.
  auto sampler = make_sampler();
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  // A second storage with a study but no trials; the context below names trial id 0 there, which
  // does not exist.
  auto other = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>(true));
  {
    auto guard = other->write();
    ASSERT_TRUE((*guard)->create_new_study("s", {Direction::Minimize}));
  }
  // The first storage's member is read from the first storage and counted; looked up in other it
  // would have met TrialNotFound and been dropped. The new member gets no datetime_start, since
  // its trial cannot be read.
  auto sampled = sampler->sample_joint(SamplerContext{0, 0, 0, {Direction::Minimize}}, other, space);
  ASSERT_TRUE(sampled) << sampled.error().to_string();
  EXPECT_EQ(recorded(*sampler).size(), 2u);
}

// A storage that passes everything to an in-memory storage, except that discard_trials can be made
// to fail, and records the ids it is asked to discard.
class FailingDiscardStorage final : public kavelin_core::Storage {
 public:
  FailingDiscardStorage() = default;
  explicit FailingDiscardStorage(bool apply_discard) : inner(apply_discard) {}
  // How many of the next discard_trials calls fail with StorageError "disk full", counted down per
  // failing call.
  int discard_failures = 0;
  // Counts every discard_trials call, failed ones included; may_omit_trials reads it.
  int discard_calls = 0;
  // Answers may_omit_trials() false until its first discard, as a journal does.
  bool omits_after_first_discard = false;
  // Ids from every call, failed ones included, in call order.
  std::vector<std::uint32_t> asked_to_discard;
  InMemoryStorage inner{true};

  Result<const kavelin_core::PersistedStudy*> create_new_study(
      std::string name, std::vector<Direction> directions) override {
    return inner.create_new_study(std::move(name), std::move(directions));
  }
  Result<void> delete_study(std::uint32_t id) override { return inner.delete_study(id); }
  Result<const kavelin_core::PersistedTrial*> create_new_trial(std::uint32_t id) override {
    return inner.create_new_trial(id);
  }
  Result<const kavelin_core::PersistedTrial*> create_new_trial_from_template(
      std::uint32_t id, const kavelin_core::PersistedTrial& t) override {
    return inner.create_new_trial_from_template(id, t);
  }
  Result<void> set_trial_param(std::uint32_t id, std::string_view name, const Distribution& d,
                               double v) override {
    return inner.set_trial_param(id, name, d, v);
  }
  Result<void> set_trial_state_values(std::uint32_t id, TrialStateValues v) override {
    return inner.set_trial_state_values(id, std::move(v));
  }
  Result<void> set_trial_intermediate_values(std::uint32_t id,
                                             kavelin_core::IntermediateValueMap v) override {
    return inner.set_trial_intermediate_values(id, std::move(v));
  }
  Result<const std::vector<kavelin_core::PersistedStudy>*> get_studies() override {
    return inner.get_studies();
  }
  Result<const kavelin_core::PersistedStudy*> get_study(std::uint32_t id) override {
    return inner.get_study(id);
  }
  Result<std::string> get_study_attr(std::uint32_t id, const kavelin_core::AttrKey& k) override {
    return inner.get_study_attr(id, k);
  }
  Result<const kavelin_core::TrialSlots*> get_trials(std::uint32_t id) override {
    return inner.get_trials(id);
  }
  Result<const kavelin_core::PersistedTrial*> get_trial(std::uint32_t id) override {
    return inner.get_trial(id);
  }
  Result<const kavelin_core::PersistedTrial*> get_cached_trial(std::uint32_t id) const override {
    return inner.get_cached_trial(id);
  }
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t id) override {
    return inner.get_trial_number_from_id(id);
  }
  Result<void> set_category_labels(std::uint32_t id, std::string_view name,
                                   std::vector<kavelin_core::CategoryLabel> labels) override {
    return inner.set_category_labels(id, name, std::move(labels));
  }
  Result<std::optional<std::vector<kavelin_core::CategoryLabel>>> get_category_labels(
      std::uint32_t id, std::string_view name, std::uint64_t n) override {
    return inner.get_category_labels(id, name, n);
  }
  Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t id,
                                                                std::uint32_t number) override {
    return inner.get_trial_id_from_study_id_trial_number(id, number);
  }
  Result<void> set_study_attrs(std::uint32_t id, kavelin_core::AttrMap a, bool refuse) override {
    return inner.set_study_attrs(id, std::move(a), refuse);
  }
  Result<void> set_trial_attrs(std::uint32_t id, kavelin_core::AttrMap a, bool refuse) override {
    return inner.set_trial_attrs(id, std::move(a), refuse);
  }
  Result<DistributionMap> get_joint_search_space(std::uint32_t id) override {
    return inner.get_joint_search_space(id);
  }
  Result<std::uint32_t> get_n_trials(
      std::uint32_t id, std::optional<std::span<const kavelin_core::TrialState>> s) override {
    return inner.get_n_trials(id, s);
  }
  // Ids are recorded before the failure check, so a failed call still shows what the sampler asked
  // for, while the inner storage is left untouched.
  Result<void> discard_trials(std::span<const std::uint32_t> ids) override {
    ++discard_calls;
    asked_to_discard.insert(asked_to_discard.end(), ids.begin(), ids.end());
    if (discard_failures > 0) {
      --discard_failures;
      return std::unexpected(Error(ErrorKind::StorageError, "disk full"));
    }
    return inner.discard_trials(ids);
  }
  // With omits_after_first_discard set, false until the first discard_trials call, even a failing
  // one, then the inner storage's answer.
  bool may_omit_trials() const override {
    if (omits_after_first_discard && discard_calls == 0) return false;
    return inner.may_omit_trials();
  }
};

// Trace with population 2: the third call tells 1.0 and 2.0, then discarding the second trial
// fails; the error comes back after the tell, and the ask is skipped.
TEST_F(CmaEsSamplerTest, FailedDiscardIsReportedOnceAndTheGenerationIsToldOnce) {
  auto failing = std::make_unique<FailingDiscardStorage>();
  FailingDiscardStorage* fake = failing.get();
  storage = kavelin_core::make_storage_handle(std::move(failing));
  {
    auto guard = storage->write();
    study_id = (*guard)->create_new_study("s", directions).value()->study_id;
  }
  fake->discard_failures = 1;
  auto sampler = make_sampler();
  run_trial(*sampler, space, TrialStateValues::complete({1.0}));
  run_trial(*sampler, space, TrialStateValues::complete({2.0}));
  SamplerContext third = new_trial();  // stays RUNNING: its ask failed
  auto failed = sampler->sample_joint(third, storage, space);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(log->told.size(), 1u);
  // The failing call asked for no point: its trial belongs to no generation.
  EXPECT_EQ(log->asks, 2);
  EXPECT_TRUE(recorded(*sampler).empty());

  // Later asks go on; the told generation is never told or discarded again.
  for (int i = 0; i < 3; ++i) run_trial(*sampler, space, TrialStateValues::complete({4.0 + i}));
  // The three later trials form a fresh generation: the call for the 6.0 trial tells 4.0 and 5.0,
  // while the third trial stays running outside every generation.
  ASSERT_EQ(log->told.size(), 2u);
  std::vector<double> second;
  for (const CmaEsSolution& s : log->told[1]) second.push_back(s.value);
  EXPECT_EQ(second, (std::vector<double>{4.0, 5.0}));
  // One failed call and one after the second tell; the first generation is never handed over
  // again.
  EXPECT_EQ(fake->discard_calls, 2);
}

TEST_F(CmaEsSamplerTest, TheStudysBestTrialSoFarIsNeverDiscarded) {
  auto sampler = make_sampler();  // two trials a generation
  // With population 2 the tells come at the third, fifth, seventh and ninth calls, on pairs {5,
  // 3}, {4, 6}, {1, 2} and {7, 8}; the study's best at those tells is 3, 3, 1 and 1.
  const std::vector<double> values = {5.0, 3.0, 4.0, 6.0, 1.0, 2.0, 7.0, 8.0, 9.0};
  std::vector<std::uint32_t> numbers;
  for (double v : values) {
    SamplerContext ctx = new_trial();
    numbers.push_back(ctx.trial_number);
    auto params = sampler->sample_joint(ctx, storage, space);
    ASSERT_TRUE(params) << params.error().to_string();
    finish(ctx, *params, TrialStateValues::complete({v}), space);

    // After every step the best value told so far is still held by the storage.
    auto guard = storage->write();
    const auto& slots = *(*guard)->get_trials(study_id).value();
    // The best among values finished so far, told or not, recomputed after every step.
    double best = values[0];
    std::uint32_t best_number = numbers[0];
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (values[i] < best) {
        best = values[i];
        best_number = numbers[i];
      }
    }
    EXPECT_TRUE(slots[best_number].has_value()) << "after value " << v;
  }
  EXPECT_EQ(log->told.size(), 4u);
  // Discarding still happens: of the eight told trials only the running bests remain.
  auto guard = storage->write();
  const auto& slots = *(*guard)->get_trials(study_id).value();
  std::vector<double> kept;
  for (const auto& slot : slots) {
    if (slot) kept.push_back(slot->state_values.values().front());
  }
  // 3.0 and 1.0 survived as bests at their tells; 9.0 is in the generation that was never told.
  EXPECT_EQ(kept, (std::vector<double>{3.0, 1.0, 9.0}));
}

// Whatever may_omit_trials() answers: a storage that starts applying discards only after its first
// one, and one that never applies them but records them for readers that do.
TEST_F(CmaEsSamplerTest, TheBestTrialIsNeverPassedToDiscardWhateverTheStorageAnswers) {
  // One case has the storage apply discards and answer may_omit_trials false until its first
  // discard; the other builds the inner storage not to apply them, so get_trials keeps every
  // trial.
  for (const bool apply : {true, false}) {
    SCOPED_TRACE(apply ? "applies from its first discard on" : "records without applying");
    auto owned = std::make_unique<FailingDiscardStorage>(apply);
    FailingDiscardStorage* fake = owned.get();
    fake->omits_after_first_discard = apply;
    storage = kavelin_core::make_storage_handle(std::move(owned));
    {
      auto guard = storage->write();
      study_id = (*guard)->create_new_study("s", directions).value()->study_id;
    }
    // A fresh log per case, picked up by make_sampler below.
    log = std::make_shared<OptimizerLog>();
    auto sampler = make_sampler();  // two trials a generation
    const std::vector<double> values = {1.0, 3.0, 4.0, 6.0, 0.5, 2.0, 7.0};
    std::vector<std::uint32_t> ids;
    for (double v : values) {
      SamplerContext ctx = new_trial();
      ids.push_back(ctx.trial_id);
      auto params = sampler->sample_joint(ctx, storage, space);
      ASSERT_TRUE(params) << params.error().to_string();
      finish(ctx, *params, TrialStateValues::complete({v}), space);
    }
    ASSERT_EQ(log->told.size(), 3u);
    // Generations {1, 3}, {4, 6}, {0.5, 2} are told. The best so far at each tell (1.0, 1.0, 0.5)
    // stays; every other told trial is discarded.
    std::vector<std::uint32_t> discarded = fake->asked_to_discard;
    std::sort(discarded.begin(), discarded.end());
    // The first and fifth trials, each the best at its tell, and the seventh, still in the
    // generation, never reach discard_trials.
    EXPECT_EQ(discarded, (std::vector<std::uint32_t>{ids[1], ids[2], ids[3], ids[5]}));
  }
}

TEST_F(CmaEsSamplerTest, StudiesSharingTheSamplerEachHaveTheirOwnTrialsToldOnce) {
  // Two in-memory storages number their trials alike: both hand out trial id 0, 1, ...
  auto sampler = make_sampler();
  // Keeps the first storage; make_study then puts a second storage in the fixture whose study and
  // trial ids start alike.
  StorageHandle first = storage;
  make_study({Direction::Minimize});
  StorageHandle second = storage;
  for (int i = 0; i < 4; ++i) {
    // Alternating storages: trial ids 0 and 1 exist in both, so members are told apart by storage
    // identity through owner_before as well as by study id.
    storage = i % 2 == 0 ? first : second;
    run_trial(*sampler, space, TrialStateValues::complete({i % 2 == 0 ? 1.0 + i : 100.0 + i}));
  }
  const auto all_told = [&] {
    std::vector<double> told;
    for (const auto& generation : log->told) {
      for (const CmaEsSolution& s : generation) told.push_back(s.value);
    }
    return told;
  };
  // The third call tells the first two members, 1.0 and 101.0; the fourth call then finds only the
  // finished 3.0 in the generation.
  EXPECT_EQ(all_told(), (std::vector<double>{1.0, 101.0}));
  storage = first;
  // Collect reads 3.0 from the first storage and 103.0 from the second, each through its own
  // member, and tells them.
  ASSERT_TRUE(sampler->sample_joint(new_trial(), storage, space));
  EXPECT_EQ(all_told(), (std::vector<double>{1.0, 101.0, 3.0, 103.0}));
}

TEST_F(CmaEsSamplerTest, TrialsOfADeletedStudyAreDroppedNotFailedOn) {
  const struct {
    const char* what;
    bool reuse_ids;  // the new study takes the old study's id and trial ids
  } cases[] = {{"new ids", false}, {"ids reused", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_study({Direction::Minimize}, /*apply_discard=*/false);
    log = std::make_shared<OptimizerLog>();
    // With population 3, the two old members plus one new finished trial would make a generation
    // if the old ones were still read.
    log->population_size = 3;
    auto sampler = make_sampler();
    run_trial(*sampler, space, TrialStateValues::complete({1.0}));
    run_trial(*sampler, space, TrialStateValues::complete({2.0}));
    {
      auto guard = storage->write();
      // read_member treats the not-found error kinds as a vanished trial, so collect drops these
      // members instead of failing the ask.
      ASSERT_TRUE((*guard)->delete_study(study_id));
      if (c.reuse_ids) {
        auto* memory = dynamic_cast<InMemoryStorage*>(&**guard);
        // Same study id and trial id 0 with value 50.0, and valid params: only the start-time
        // comparison in read_member can tell it from the recorded trial.
        ASSERT_TRUE(memory->insert_study_with_id(study_id, "s", directions));
        ASSERT_TRUE(memory->insert_trial_with_id(study_id, 0, 0));
        ASSERT_TRUE(memory->set_trial_param(0, "x", space.at("x"), 1.0));
        ASSERT_TRUE(memory->set_trial_param(0, "y", space.at("y"), 0.0));
        ASSERT_TRUE(memory->set_trial_state_values(0, TrialStateValues::complete({50.0})));
      } else {
        study_id = (*guard)->create_new_study("s", directions).value()->study_id;
      }
    }
    // Every ask works; the old study's trials never reach the optimizer.
    for (int i = 0; i < 4; ++i) run_trial(*sampler, space, TrialStateValues::complete({10.0 + i}));
    ASSERT_EQ(log->told.size(), 1u);
    std::vector<double> told;
    for (const CmaEsSolution& s : log->told[0]) told.push_back(s.value);
    // The fourth new call tells the first three new trials; neither old value nor 50.0 appears.
    EXPECT_EQ(told, (std::vector<double>{10.0, 11.0, 12.0}));
  }
}

TEST_F(CmaEsSamplerTest, WrongLengthPointIsAnErrorButTheTrialStaysRecorded) {
  auto sampler = make_sampler();
  log->point = {0.5};
  // The member is pushed before untransform checks the point's length, so the failed call still
  // leaves its trial in the generation.
  auto failed = sampler->sample_joint(new_trial(), storage, space);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(failed.error().message, "Expected 2 transformed parameters, got 1");
  EXPECT_EQ(recorded(*sampler).size(), 1u);
}

TEST_F(CmaEsSamplerTest, PointsComeBackAsInternalValues) {
  auto sampler = make_sampler();
  const DistributionMap typed{{"lr", Distribution::float_range(1e-4, 1.0, std::nullopt, true)},
                              {"n", Distribution::int_range(0, 10, 2)},
                              {"s", Distribution::float_range(0.0, 1.0, 0.25)}};
  // Coordinates follow the transform's parameter order, taken here as lr, n, s: 0.5 of the log
  // range 1e-4 to 1 gives 1e-2, 0.99 of 0 to 10 with step 2 comes back as 10, and 0.0 gives the
  // stepped range's low end.
  log->point = {0.5, 0.99, 0.0};
  auto params = sampler->sample_joint(new_trial(), storage, typed);
  ASSERT_TRUE(params) << params.error().to_string();
  EXPECT_NEAR(params->at("lr"), 0.01, 1e-12);
  EXPECT_EQ(params->at("n"), 10.0);
  EXPECT_EQ(params->at("s"), 0.0);
}

TEST_F(CmaEsSamplerTest, PoisonedStorageLockIsAnError) {
  auto sampler = make_sampler();
  ASSERT_TRUE(sampler->sample_joint(new_trial(), storage, space));
  SamplerContext ctx = new_trial();
  // The first call left a member in this storage, so the next collect locks it for reading and
  // meets the poison before any ask.
  storage->poison();
  auto failed = sampler->sample_joint(ctx, storage, space);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::SamplerError);
  EXPECT_EQ(failed.error().message, "Failed to acquire storage guard: " + kPoisoned);
  // The sampler itself is not harmed.
  EXPECT_TRUE(sampler->snapshot());
}

TEST_F(CmaEsSamplerTest, IndependentDrawsComeFromTheInnerRandomSampler) {
  auto sampler = make_sampler();
  kavelin_core::RandomSampler reference;
  for (const Distribution& d : {Distribution::float_range(0.0, 1.0), Distribution::categorical(5),
                                Distribution::int_range(-3, 3)}) {
    // Each draw is compared with a separately built RandomSampler's draw for the same context,
    // name and distribution; independent draws never build the optimizer.
    auto got = sampler->sample_independent(SamplerContext{}, storage, "p", d);
    auto want = reference.sample_independent(SamplerContext{}, storage, "p", d);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want);
  }
  EXPECT_TRUE(sampler->support_joint_sampling());
  EXPECT_TRUE(log->builds.empty());
}

}  // namespace
}  // namespace kavelin_sampler
