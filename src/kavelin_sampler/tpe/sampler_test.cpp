/*
 * Checks the TPE sampler against hand-filled storages by comparing its draws bit for bit with a
 * replica generator, with an inner RandomSampler seeded the way the constructor seeds it, or with
 * the snapshot, split, estimator and candidate steps run by hand. StudyFixture writes trials
 * straight into an in-memory storage and hands out contexts, and fresh_snapshot builds a snapshot
 * from nothing, with no earlier rows to reuse. The tests cover seeding and configuration, refused
 * and single-valued distributions, when joint sampling applies, the per-trial snapshot cache and
 * its keys, the phrases of poisoned locks, whole studies run through the engine, and a study
 * re-created under the same ids. The sampler's poisoning hooks prove that a path does not touch a
 * given lock.
 */
#include "kavelin_sampler/tpe/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"

namespace kavelin_sampler {
namespace {

using kavelin_core::ChaCha12Rng;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::InMemoryStorage;
using kavelin_core::ParamMap;
using kavelin_core::PersistedTrial;
using kavelin_core::RandomSampler;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialStateValues;

// Suffix of every poisoned-lock message; each expected message below is a guard phrase followed by
// this text.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Draws are compared by their bit patterns, so a test passes only on the very same double, not on
// one that merely compares equal (0.0 and -0.0 differ here).
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// One study in an in-memory storage, filled by hand.
struct StudyFixture {
  // Each fixture owns a fresh storage, so study and trial ids start over per fixture; when the
  // fixture goes out of scope the storage is freed, which the sampler's weakly held scopes can
  // notice.
  StorageHandle storage = kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>());
  std::uint32_t study_id = 0;
  std::vector<Direction> directions;

  // The study is created at once, so study_id is the one the storage gave; directions are kept
  // only to build contexts.
  explicit StudyFixture(std::vector<Direction> dirs = {Direction::Minimize}) : directions(dirs) {
    auto g = storage->write();
    study_id = (*(*g)->create_new_study("study", dirs))->study_id;
  }

  // A trial made from a template: COMPLETE with the values unless `state` says otherwise.
  PersistedTrial add(TrialStateValues state, const ParamMap& params, const DistributionMap& dists,
                     const kavelin_core::ConstraintMap& constraints = {}) {
    PersistedTrial t;
    t.state_values = std::move(state);
    t.params = params;
    t.distributions = dists;
    // Each constraint is written as the text of its number under a system attribute named
    // constraints:<name>, the same key form fill_with_ids uses for an infeasible trial.
    for (const auto& [name, c] : constraints) {
      t.attrs[kavelin_core::AttrKey::system("constraints:" + name)] = std::to_string(c);
    }
    auto g = storage->write();
    return **(*g)->create_new_trial_from_template(study_id, t);
  }

  // A trial in the storage's initial state gives the sampler a trial id and number to sample for;
  // it is not COMPLETE, so it never counts as an observation.
  PersistedTrial running() {
    auto g = storage->write();
    return **(*g)->create_new_trial(study_id);
  }

  // Fields in order: study id, trial number, trial id, the study's directions.
  SamplerContext context(const PersistedTrial& t) const {
    return SamplerContext{study_id, t.number, t.trial_id, directions};
  }
};

// The snapshot of the study's COMPLETE trials made from nothing, as the sampler makes one.
tpe::SharedObservationSet fresh_snapshot(kavelin_core::Storage& storage, std::uint32_t study_id,
                                         std::uint64_t n_objectives,
                                         std::uint64_t n_startup_trials) {
  // Passing nullptr means there is no earlier snapshot to reuse rows from; value().value()
  // presumes the read succeeds and the study is past n_startup_trials, which each caller arranges
  // (30 trials against 10, or a start-up of 0).
  auto complete = storage.get_complete_trials(study_id);
  auto scan = tpe::scan_trials(complete.value(), n_objectives, n_startup_trials, nullptr);
  return tpe::assemble_snapshot(std::move(scan.value().value()), nullptr, n_objectives);
}

// A search space of one parameter, used for views and joint calls.
DistributionMap space_of(std::string name, Distribution d) {
  DistributionMap m;
  m.emplace(std::move(name), d);
  return m;
}

// n COMPLETE trials with x spread over [0, 1] and value (x - 0.3)^2.
void fill_quadratic(StudyFixture& f, int n,
                    const Distribution& dist = Distribution::float_range(0, 1)) {
  // Worked values: i = 0 gives x = 0.05 and value 0.0625, i = 1 gives 0.42 and 0.0144, i = 3 gives
  // 1.16 mod 1 = 0.16 and 0.0196, so the points jump around [0, 1) instead of climbing in order.
  for (int i = 0; i < n; ++i) {
    const double x = std::fmod(0.37 * i + 0.05, 1.0);
    f.add(TrialStateValues::complete({(x - 0.3) * (x - 0.3)}), {{"x", x}}, space_of("x", dist));
  }
}

// ---------------------------------------------------------------------------------------------
// Configuration and seeding.

TEST(TpeSampler, SupportJointSampling) {
  // An unset multivariate still counts as joint support; only an explicit false turns it off.
  EXPECT_TRUE(TpeSampler({}).support_joint_sampling());
  EXPECT_TRUE(TpeSampler({.multivariate = true}).support_joint_sampling());
  EXPECT_FALSE(TpeSampler({.multivariate = false}).support_joint_sampling());
  // The getters return the settings as given: multivariate stays unset instead of being resolved
  // to true or false.
  const TpeSampler s = TpeSampler::from_config({.seed = 3, .n_startup_trials = 7});
  EXPECT_EQ(s.n_startup_trials(), 7u);
  EXPECT_EQ(s.multivariate(), std::nullopt);
}

// In the start-up phase the inner random sampler draws, seeded with the generator's first output;
// the TPE generator is not used and goes on from its second output.
TEST(TpeSampler, StartupDrawsComeFromTheInnerRandomSampler) {
  // Absent seed, seed 0 and an ordinary seed; the absent seed must follow the zero-key generator,
  // which the next test shows is not the generator of seed 0.
  for (std::optional<std::uint64_t> seed :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
        std::optional<std::uint64_t>{12345}}) {
    StudyFixture f;
    // Nine usable trials against a start-up of ten keep the study in the start-up phase.
    fill_quadratic(f, 9);
    const PersistedTrial t = f.running();
    TpeSampler tpe({.seed = seed, .n_startup_trials = 10});
    // Replica of the sampler's generator, keyed the way the constructor keys it.
    ChaCha12Rng replica = seed ? ChaCha12Rng::from_seed(*seed) : ChaCha12Rng::zero_key();
    // The constructor seeds its inner random sampler from the first output, so the replica does
    // too; the replica is then one output ahead, as the sampler's generator should be.
    RandomSampler random = RandomSampler::seed_from_u64(replica.next_u64());

    ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
    // One distribution of each kind the inner sampler handles: plain, log and stepped floats,
    // stepped and log ints, and a categorical of seven choices.
    const Distribution dists[] = {
        Distribution::float_range(-5, 5),          Distribution::float_range(1e-3, 10, {}, true),
        Distribution::float_range(0, 1, 0.25),     Distribution::int_range(0, 100, 3),
        Distribution::int_range(1, 1000, 1, true), Distribution::categorical(7),
    };
    // Three rounds show that the two samplers stay in step over repeated calls, not only on the
    // first draw.
    for (int round = 0; round < 3; ++round) {
      for (const Distribution& d : dists) {
        auto a = tpe.sample_independent(f.context(t), f.storage, "p", d);
        auto b = random.sample_independent(f.context(t), f.storage, "p", d);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(bits(*a), bits(*b)) << d.debug_string();
      }
    }
    // The TPE generator has given out only its first output, so its next one equals the replica's
    // second.
    EXPECT_EQ((*tpe.rng_mutex().lock())->next_u64(), replica.next_u64());
  }
}

TEST(TpeSampler, UnseededSamplersAgreeAndDifferFromSeedZero) {
  StudyFixture f;
  const PersistedTrial t = f.running();
  // No before_trial is called, so each call reads a fresh snapshot; the empty study is in its
  // start-up phase and every value comes from the inner random sampler.
  TpeSampler a({}), b({}), zero({.seed = 0});
  const Distribution d = Distribution::float_range(0, 1);
  std::vector<double> va, vb, vz;
  for (int i = 0; i < 5; ++i) {
    va.push_back(*a.sample_independent(f.context(t), f.storage, "x", d));
    vb.push_back(*b.sample_independent(f.context(t), f.storage, "x", d));
    vz.push_back(*zero.sample_independent(f.context(t), f.storage, "x", d));
  }
  // Two unseeded samplers share the zero key and so the whole sequence, while an explicit seed 0
  // keys the generator differently.
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vz);
}

// A generator that records what it hands out.
struct RecordingRng {
  // Wraps the generator so the test can see how many 64-bit outputs the estimator's sampling took
  // and go on from where it stopped.
  ChaCha12Rng inner;
  std::vector<std::uint64_t> outputs;
  std::uint64_t next_u64() {
    outputs.push_back(inner.next_u64());
    return outputs.back();
  }
};

// After the start-up phase: the snapshot, the split, both estimators, 24 candidates drawn from the
// good estimator with the sampler's generator (which has given away only its first output) and the
// best log-density ratio. Nothing else touches the generator.
TEST(TpeSampler, TpeDrawFollowsTheFixedOrder) {
  StudyFixture f;
  // Thirty usable trials put the study well past the default start-up of ten.
  fill_quadratic(f, 30);
  const PersistedTrial t = f.running();
  const Distribution dist = Distribution::float_range(0, 1);
  TpeSampler tpe({.seed = 42});
  // The sampler draws first; the computation by hand below must reproduce its value bit for bit.
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  auto value = tpe.sample_independent(f.context(t), f.storage, "x", dist);
  ASSERT_TRUE(value) << value.error().to_string();

  // The same computation by hand.
  tpe::SharedObservationSet snap;
  {
    auto g = f.storage->write();
    // The same parameters the sampler uses here: one objective and a start-up of ten.
    snap = fresh_snapshot(**g, f.study_id, 1, 10);
  }
  const DistributionMap space = space_of("x", dist);
  const auto view = snap->view(space);
  const auto groups = tpe::split_rows_for_single_objective(view, Direction::Minimize);
  // For these 30 single-objective rows the good group holds 3 rows and the bad group the other 27.
  EXPECT_EQ(groups.below.size(), 3u);
  const auto good = tpe::build_parzen_estimator(view, groups.below, space, true);
  const auto bad = tpe::build_parzen_estimator(view, groups.above, space, true);
  RecordingRng rng{ChaCha12Rng::from_seed(42), {}};
  rng.inner.next_u64();  // seeded the inner random sampler
  auto candidates = good.sample(rng, 24);
  ASSERT_TRUE(candidates);
  ASSERT_EQ(candidates->size(), 24u);
  EXPECT_GE(rng.outputs.size(), 48u);  // per candidate at least a kernel and a value
  std::vector<double> scores;
  // Each candidate's score is the log-density ratio good over bad; best_candidate_index picks the
  // winner, whose x must equal the sampler's value.
  for (const auto& c : *candidates) scores.push_back(good.log_pdf(c) - bad.log_pdf(c));
  const double expected = (*candidates)[tpe::best_candidate_index(scores)].at("x");
  EXPECT_EQ(bits(*value), bits(expected));
  // Both generators now stand at the same position, which proves that no other step of the sampler
  // drew from it.
  EXPECT_EQ((*tpe.rng_mutex().lock())->next_u64(), rng.next_u64());
}

TEST(TpeSampler, SingleValuedDistributionsSkipEverything) {
  StudyFixture f;
  fill_quadratic(f, 15);
  const PersistedTrial t = f.running();
  TpeSampler tpe({.seed = 1});
  // Any snapshot read would fail on the poisoned observations cache, so each success below shows
  // the value was returned before a read.
  tpe.poison_observations_cache();  // nothing is read for a single value
  // int_range(3, 4, 2) admits only 3 because the next step, 5, passes the upper bound;
  // categorical(1) admits only index 0.
  const std::pair<Distribution, double> cases[] = {
      {Distribution::int_range(3, 3), 3.0},
      {Distribution::float_range(2, 2), 2.0},
      {Distribution::int_range(3, 4, 2), 3.0},
      {Distribution::categorical(1), 0.0},
  };
  for (const auto& [d, expected] : cases) {
    auto v = tpe.sample_independent(f.context(t), f.storage, "x", d);
    ASSERT_TRUE(v) << d.debug_string();
    EXPECT_EQ(*v, expected);
  }
  // The generator stands right after the output given to the inner sampler: no single value drew
  // from it.
  EXPECT_EQ((*tpe.rng_mutex().lock())->next_u64(), [] {
    auto r = ChaCha12Rng::from_seed(1);
    r.next_u64();
    return r.next_u64();
  }());
}

// ---------------------------------------------------------------------------------------------
// Invalid distributions.

TEST(TpeSampler, InvalidDistributionsAreRefusedWithoutPoisoningAnyLock) {
  // Each admits no draw: reversed bounds, log ranges reaching 0 or below, zero, negative or NaN
  // steps, a NaN bound, an infinite bound, int steps of 0 and -1, reversed and zero-based log int
  // ranges, and a categorical without choices.
  const Distribution invalid[] = {
      Distribution::float_range(1, 0),
      Distribution::float_range(0, 1, {}, true),
      Distribution::float_range(-1, 1, {}, true),
      Distribution::float_range(0, 1, 0.0),
      Distribution::float_range(0, 1, -0.5),
      Distribution::float_range(std::nan(""), 1),
      Distribution::float_range(0, 1, std::nan("")),
      Distribution::float_range(0, INFINITY),
      Distribution::int_range(0, 5, 0),
      Distribution::int_range(0, 5, -1),
      Distribution::int_range(5, 3, 1, true),
      Distribution::int_range(0, 5, 1, true),
      Distribution::categorical(0),
  };
  // Zero trials tests the refusal in the start-up phase and fifteen tests it after, so both paths
  // refuse before drawing.
  for (int n_trials : {0, 15}) {  // in the start-up phase and after it
    StudyFixture f;
    fill_quadratic(f, n_trials);
    const PersistedTrial t = f.running();
    TpeSampler tpe({.seed = 9});
    ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
    for (const Distribution& d : invalid) {
      auto v = tpe.sample_independent(f.context(t), f.storage, "x", d);
      ASSERT_FALSE(v) << d.debug_string();
      EXPECT_EQ(v.error().kind, ErrorKind::SamplerError) << d.debug_string();
    }
    // A refusal leaves the generator and the storage lock usable, which the ordinary draw that
    // follows confirms.
    EXPECT_FALSE(tpe.rng_mutex().is_poisoned());
    EXPECT_FALSE(f.storage->is_poisoned());
    auto ok = tpe.sample_independent(f.context(t), f.storage, "x", Distribution::float_range(0, 1));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(*ok >= 0.0 && *ok < 1.0);
    // The failed state only serves to drop the trial's cached snapshot; after_trial itself returns
    // success.
    EXPECT_TRUE(tpe.after_trial(f.context(t), f.storage, TrialStateValues::fail()));
  }
}

TEST(TpeSampler, JointSamplingLeavesOutUndrawableAndFillsSingleValues) {
  StudyFixture f;
  for (int i = 0; i < 15; ++i) {
    const double a = 0.05 * i;
    // Every stored trial records the undrawable step-0 int and the single-valued int next to a, so
    // both reach the snapshot as stored distributions.
    f.add(TrialStateValues::complete({a}), {{"a", a}, {"bad", 2.0}, {"s", 3.0}},
          {{"a", Distribution::float_range(0, 1)},
           {"bad", Distribution::int_range(0, 5, 0)},
           {"s", Distribution::int_range(3, 3)}});
  }
  const PersistedTrial t = f.running();
  TpeSampler tpe({.seed = 5});
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  DistributionMap space;
  space.emplace("a", Distribution::float_range(0, 1));
  space.emplace("bad", Distribution::int_range(0, 5, 0));
  space.emplace("s", Distribution::int_range(3, 3));
  auto joint = tpe.sample_joint(f.context(t), f.storage, space);
  ASSERT_TRUE(joint) << joint.error().to_string();
  // Two entries: a from TPE and s from its single value; bad is left out, for one-by-one sampling
  // to refuse later.
  EXPECT_EQ(joint->size(), 2u);
  EXPECT_TRUE(joint->contains("a"));
  EXPECT_EQ(joint->at("s"), 3.0);
}

// ---------------------------------------------------------------------------------------------
// Joint sampling.

TEST(TpeSampler, JointSamplingAppliesBySetting) {
  struct Case {
    std::optional<bool> multivariate;
    std::size_t n_directions;
    bool joint;
  };
  // Unset follows the direction count (joint only with one direction), true applies joint sampling
  // for any count, false never does.
  const Case cases[] = {{std::nullopt, 1, true}, {std::nullopt, 2, false}, {true, 1, true},
                        {true, 2, true},         {false, 1, false},        {false, 2, false}};
  for (const Case& c : cases) {
    StudyFixture f(std::vector<Direction>(c.n_directions, Direction::Minimize));
    // Twelve trials with the same value on every objective pass the start-up of ten.
    for (int i = 0; i < 12; ++i) {
      const double x = 0.08 * i;
      f.add(TrialStateValues::complete(std::vector<double>(c.n_directions, x)), {{"x", x}},
            space_of("x", Distribution::float_range(0, 1)));
    }
    const PersistedTrial t = f.running();
    TpeSampler tpe({.seed = 2, .multivariate = c.multivariate});
    ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
    // The storage is poisoned only after before_trial has cached the snapshot; a joint call that
    // read the storage afresh would fail with the storage guard error.
    if (!c.joint) f.storage->poison();  // nothing is read when joint sampling does not apply
    auto joint =
        tpe.sample_joint(f.context(t), f.storage, space_of("x", Distribution::float_range(0, 1)));
    ASSERT_TRUE(joint) << joint.error().to_string();
    // One value for x when joint sampling applies; otherwise the empty map, which leaves x to
    // sample_independent.
    EXPECT_EQ(joint->size(), c.joint ? 1u : 0u);
    // An empty search space reads nothing either.
    auto empty = tpe.sample_joint(f.context(t), f.storage, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST(TpeSampler, JointSamplingIsEmptyInTheStartupPhase) {
  StudyFixture f;
  fill_quadratic(f, 9);
  const PersistedTrial t = f.running();
  // Joint sampling applies here (unset, one direction), yet nine usable trials keep the study in
  // start-up, so the map is empty and every parameter is left to sample_independent.
  TpeSampler tpe({});
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  auto joint =
      tpe.sample_joint(f.context(t), f.storage, space_of("x", Distribution::float_range(0, 1)));
  ASSERT_TRUE(joint);
  EXPECT_TRUE(joint->empty());
}

TEST(TpeSampler, StudyWithoutDirectionsSamplesAtRandom) {
  // A study with no directions, filled with trials that carry no values.
  StudyFixture f(std::vector<Direction>{});
  for (int i = 0; i < 12; ++i) {
    f.add(TrialStateValues::complete({}), {{"x", 0.5}},
          space_of("x", Distribution::float_range(0, 1)));
  }
  const PersistedTrial t = f.running();
  TpeSampler tpe({.multivariate = true});
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  // Without directions TPE cannot run, so the inner random sampler draws, and joint sampling gives
  // the empty map even with multivariate set to true.
  auto v = tpe.sample_independent(f.context(t), f.storage, "x", Distribution::float_range(0, 1));
  ASSERT_TRUE(v);
  EXPECT_TRUE(*v >= 0.0 && *v < 1.0);
  auto joint =
      tpe.sample_joint(f.context(t), f.storage, space_of("x", Distribution::float_range(0, 1)));
  ASSERT_TRUE(joint);
  EXPECT_TRUE(joint->empty());
}

TEST(TpeSampler, NoStartupPhaseSamplesFromThePriorOfAnEmptyStudy) {
  StudyFixture f;
  const PersistedTrial t = f.running();
  // With no start-up phase the empty study goes straight to TPE with estimators built from zero
  // rows, yet the int draw is still an integer in range and the joint call samples the
  // categorical.
  TpeSampler tpe({.n_startup_trials = 0});
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  auto v = tpe.sample_independent(f.context(t), f.storage, "x", Distribution::int_range(-3, 3));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(*v >= -3 && *v <= 3 && *v == std::round(*v));
  auto joint =
      tpe.sample_joint(f.context(t), f.storage, space_of("c", Distribution::categorical(4)));
  ASSERT_TRUE(joint) << joint.error().to_string();
  EXPECT_EQ(joint->size(), 1u);
}

// A direct call whose context names another number of directions than the one the trial's
// snapshot was taken for reads the storage afresh.
TEST(TpeSampler, CachedSnapshotIsUsedOnlyForTheSameDirectionCount) {
  StudyFixture f;
  fill_quadratic(f, 12);
  const PersistedTrial t = f.running();
  TpeSampler tpe({});
  // The snapshot is cached for a context that has no directions.
  SamplerContext none = f.context(t);
  none.directions.clear();
  ASSERT_TRUE(tpe.before_trial(none, f.storage));
  // The context now names one direction, so the cached entry does not match and a fresh
  // one-objective snapshot of all 12 trials is read; it is not cached under the trial.
  auto snap = tpe.observations_for_trial(f.context(t), f.storage);
  ASSERT_TRUE(snap && snap->has_value());
  EXPECT_EQ((**snap)->n_objectives, 1u);
  EXPECT_EQ((**snap)->n_rows(), 12u);
  EXPECT_TRUE(
      tpe.sample_independent(f.context(t), f.storage, "x", Distribution::float_range(0, 1)));
}

// ---------------------------------------------------------------------------------------------
// Observations.

TEST(TpeSampler, CompleteTrialWithWrongValueCountDoesNotBlockSampling) {
  StudyFixture f;
  fill_quadratic(f, 12);
  // One COMPLETE trial with two values and one with none in a one-objective study: neither has one
  // value per objective, so both are left out of the snapshot and neither counts toward the
  // start-up phase.
  f.add(TrialStateValues::complete({1.0, 2.0}), {{"x", 0.5}},
        space_of("x", Distribution::float_range(0, 1)));
  f.add(TrialStateValues::complete({}), {{"x", 0.6}},
        space_of("x", Distribution::float_range(0, 1)));
  const PersistedTrial t = f.running();
  TpeSampler tpe({});
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  auto snap = tpe.observations_for_trial(f.context(t), f.storage);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->has_value());
  EXPECT_EQ((**snap)->n_rows(), 12u);
  auto v = tpe.sample_independent(f.context(t), f.storage, "x", Distribution::float_range(0, 1));
  ASSERT_TRUE(v) << v.error().to_string();
}

TEST(TpeSampler, ObservationsFromAWiderEarlierRangeStillGiveValuesInRange) {
  StudyFixture f;
  // Twenty trials from fill_quadratic under a wider [0, 10] range, then twenty with x from 9.0 to
  // 9.95, outside the [0, 1] range sampled below.
  fill_quadratic(f, 20, Distribution::float_range(0, 10));
  for (int i = 0; i < 20; ++i) {
    f.add(TrialStateValues::complete({double(i)}), {{"x", 9.0 + 0.05 * i}},
          space_of("x", Distribution::float_range(0, 10)));
  }
  TpeSampler tpe({.seed = 4});
  // Twenty trials in turn, each drawing from a generator that has moved further on, so many
  // candidates are checked against the range.
  for (int k = 0; k < 20; ++k) {
    const PersistedTrial t = f.running();
    ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
    // Most stored x lie outside the current range [0, 1]; the draw must still land inside it, both
    // plain and with a step of 0.1.
    auto v = tpe.sample_independent(f.context(t), f.storage, "x", Distribution::float_range(0, 1));
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE(*v >= 0.0 && *v <= 1.0) << *v;
    auto s =
        tpe.sample_independent(f.context(t), f.storage, "x", Distribution::float_range(0, 1, 0.1));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(*s >= 0.0 && *s <= 1.0) << *s;
    // Dropping each trial's entry keeps the cache from filling while twenty trials come and go.
    ASSERT_TRUE(tpe.after_trial(f.context(t), f.storage, TrialStateValues::fail()));
  }
}

TEST(TpeSampler, SnapshotIsFixedPerTrialAndSharedWhileNothingChanges) {
  StudyFixture f;
  fill_quadratic(f, 12);
  const PersistedTrial t1 = f.running();
  // Two trials snapshotted back to back, with no change to the study in between.
  const PersistedTrial t2 = f.running();
  TpeSampler tpe({});
  ASSERT_TRUE(tpe.before_trial(f.context(t1), f.storage));
  ASSERT_TRUE(tpe.before_trial(f.context(t2), f.storage));
  auto s1 = tpe.observations_for_trial(f.context(t1), f.storage);
  auto s2 = tpe.observations_for_trial(f.context(t2), f.storage);
  ASSERT_TRUE(s1 && s2 && s1->has_value() && s2->has_value());
  EXPECT_EQ(s1->value().get(), s2->value().get());  // nothing changed in between: one snapshot

  // A trial finishing later does not change t1's snapshot.
  fill_quadratic(f, 1);
  // t1's entry still holds the snapshot taken at before_trial, so the thirteenth trial is not in
  // it.
  auto again = tpe.observations_for_trial(f.context(t1), f.storage);
  EXPECT_EQ(again->value().get(), s1->value().get());
  EXPECT_EQ((**again)->n_rows(), 12u);
  // A trial without a cache entry reads the storage afresh.
  const PersistedTrial t3 = f.running();
  // t3 never went through before_trial, so this reads the storage now and sees 13 rows, and the
  // fresh snapshot is not cached under t3.
  auto fresh = tpe.observations_for_trial(f.context(t3), f.storage);
  EXPECT_EQ((**fresh)->n_rows(), 13u);
  EXPECT_FALSE(tpe.has_cached_trial(StudyScope{f.storage, f.study_id}, t3.trial_id));

  // after_trial drops t1's entry alone; t2 keeps its own.
  ASSERT_TRUE(tpe.after_trial(f.context(t1), f.storage, TrialStateValues::fail()));
  EXPECT_FALSE(tpe.has_cached_trial(StudyScope{f.storage, f.study_id}, t1.trial_id));
  EXPECT_TRUE(tpe.has_cached_trial(StudyScope{f.storage, f.study_id}, t2.trial_id));
}

TEST(TpeSampler, CacheHoldsAtMost64TrialsEvictingTheSmallestTrialId) {
  StudyFixture f;
  TpeSampler tpe({});
  std::vector<PersistedTrial> trials;
  // Sixty-five running trials and no COMPLETE one: every snapshot is the start-up null, yet each
  // still takes up a cache entry.
  for (int i = 0; i < 65; ++i) trials.push_back(f.running());
  // Cached out of id order: the eviction looks at ids, not at the order of insertion.
  for (int i = 64; i >= 1; --i) ASSERT_TRUE(tpe.before_trial(f.context(trials[i]), f.storage));
  EXPECT_EQ(tpe.cached_trial_count(), 64u);
  // The 65th entry exceeds kMaxCachedTrials; the smallest id is trial 0's, so the entry just added
  // is the one evicted and the count stays 64.
  ASSERT_TRUE(tpe.before_trial(f.context(trials[0]), f.storage));
  EXPECT_EQ(tpe.cached_trial_count(), 64u);
  const StudyScope scope{f.storage, f.study_id};
  EXPECT_FALSE(tpe.has_cached_trial(scope, trials[0].trial_id));
  EXPECT_TRUE(tpe.has_cached_trial(scope, trials[1].trial_id));
  EXPECT_TRUE(tpe.has_cached_trial(scope, trials[64].trial_id));
  // Telling a trial that is not cached succeeds.
  EXPECT_TRUE(tpe.after_trial(f.context(trials[0]), f.storage, TrialStateValues::fail()));
  // Telling an uncached trial removes no other entry.
  EXPECT_EQ(tpe.cached_trial_count(), 64u);
}

TEST(TpeSampler, EntriesOfStoragesThatAreGoneAreDropped) {
  TpeSampler tpe({});
  {
    // This storage is freed at the end of the block while its trial's entry is still cached.
    StudyFixture gone;
    const PersistedTrial t = gone.running();
    ASSERT_TRUE(tpe.before_trial(gone.context(t), gone.storage));
  }
  // The stale entry is still counted until the next before_trial.
  EXPECT_EQ(tpe.cached_trial_count(), 1u);
  StudyFixture f;
  const PersistedTrial t = f.running();
  ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
  // Caching the new trial also drops the entry whose storage is gone, so the count is 1, not 2.
  EXPECT_EQ(tpe.cached_trial_count(), 1u);
}

// Two storages whose studies and trials carry the same ids, served by one sampler, keep their own
// observations and their own multi-objective splits.
TEST(TpeSampler, CachesAreKeptApartByStorageAndStudy) {
  StudyFixture a, b;
  for (int i = 0; i < 12; ++i) {
    // Storage a stores value i for trial i and storage b stores -i, with x in different places, so
    // any mixing of the two would show in the values.
    a.add(TrialStateValues::complete({double(i)}), {{"x", 0.01 * i}},
          space_of("x", Distribution::float_range(0, 1)));
    b.add(TrialStateValues::complete({double(-i)}), {{"x", 0.9 + 0.005 * i}},
          space_of("x", Distribution::float_range(0, 1)));
  }
  const PersistedTrial ta = a.running();
  const PersistedTrial tb = b.running();
  // Both fixtures start from fresh storages, so the trial and study ids coincide, and only the
  // storage tells the entries apart.
  ASSERT_EQ(ta.trial_id, tb.trial_id);
  ASSERT_EQ(a.study_id, b.study_id);
  TpeSampler tpe({});
  ASSERT_TRUE(tpe.before_trial(a.context(ta), a.storage));
  ASSERT_TRUE(tpe.before_trial(b.context(tb), b.storage));
  auto sa = tpe.observations_for_trial(a.context(ta), a.storage);
  auto sb = tpe.observations_for_trial(b.context(tb), b.storage);
  ASSERT_TRUE(sa && sb);
  // One objective per row, so values[11] is the twelfth trial's value: 11 in a, -11 in b.
  EXPECT_EQ((**sa)->values[11], 11.0);
  EXPECT_EQ((**sb)->values[11], -11.0);
  // Dropping b's entry, which has the same ids, leaves a's entry in place.
  ASSERT_TRUE(tpe.after_trial(b.context(tb), b.storage, TrialStateValues::fail()));
  EXPECT_TRUE(tpe.has_cached_trial(StudyScope{a.storage, a.study_id}, ta.trial_id));

  // Split cache: the same trial numbers and n_below, different values.
  tpe::TpeObservationSet va, vb;
  // Ten rows of two objectives: va lies on the line i, 10 - i, and vb uses i * i % 7 and i % 3;
  // numbers and feasibilities are equal in both, so only the values differ.
  for (std::uint32_t i = 0; i < 10; ++i) {
    va.numbers.push_back(i);
    vb.numbers.push_back(i);
    va.values.insert(va.values.end(), {double(i), double(10 - i)});
    vb.values.insert(vb.values.end(), {double(i * i % 7), double(i % 3)});
    va.feasibles_violations.emplace_back(true, 0.0);
    vb.feasibles_violations.emplace_back(true, 0.0);
  }
  va.n_objectives = vb.n_objectives = 2;
  const Direction mm[] = {Direction::Minimize, Direction::Minimize};
  const Direction mx[] = {Direction::Minimize, Direction::Maximize};
  const StudyScope scope_a{a.storage, a.study_id}, scope_b{b.storage, b.study_id};
  struct Step {
    const StudyScope* scope;
    const tpe::TpeObservationSet* set;
    std::span<const Direction> dirs;
  };
  // Each change of input must force a new split: b after a with equal numbers, b with one
  // direction flipped, then a again, then a repeated with nothing changed, where the memoised
  // split can be returned.
  const Step steps[] = {{&scope_a, &va, mm},
                        {&scope_b, &vb, mm},
                        {&scope_b, &vb, mx},
                        {&scope_a, &va, mm},
                        {&scope_a, &va, mm}};
  for (const Step& s : steps) {
    // An empty search space suffices, because the split is computed from the rows alone.
    auto groups = tpe.multi_objective_groups(*s.scope, s.dirs, s.set->view({}));
    ASSERT_TRUE(groups);
    // Every result must equal the split computed directly, whether or not it came from the cache.
    const auto expected = tpe::split_rows_for_multi_objective(s.set->view({}), s.dirs);
    EXPECT_EQ(groups->below, expected.below);
    EXPECT_EQ(groups->above, expected.above);
  }
}

// ---------------------------------------------------------------------------------------------
// Poisoned locks.

TEST(TpeSampler, PoisonedLocksAreReportedWithTheirPhrases) {
  const Distribution d = Distribution::float_range(0, 1);
  {
    StudyFixture f;
    const PersistedTrial t = f.running();
    TpeSampler tpe({});
    // Poisoned before any call: the snapshot cannot be taken, the error is Unexpected with the
    // storage phrase, and nothing is cached.
    f.storage->poison();
    auto r = tpe.before_trial(f.context(t), f.storage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, "Failed to acquire storage guard: " + std::string(kPoisoned));
    EXPECT_EQ(tpe.cached_trial_count(), 0u);
  }
  {
    StudyFixture f;
    const PersistedTrial t = f.running();
    TpeSampler tpe({});
    // With the observations cache poisoned, caching, dropping and reading a snapshot all fail with
    // the same SamplerError phrase; sample_independent fails too, because it reads the empty study
    // through the cache before the inner random sampler could draw.
    tpe.poison_observations_cache();
    const std::string expected =
        "Failed to acquire observations cache guard: " + std::string(kPoisoned);
    auto before = tpe.before_trial(f.context(t), f.storage);
    auto after = tpe.after_trial(f.context(t), f.storage, TrialStateValues::fail());
    auto sample = tpe.sample_independent(f.context(t), f.storage, "x", d);
    for (const auto* e : {&before.error(), &after.error(), &sample.error()}) {
      EXPECT_EQ(e->kind, ErrorKind::SamplerError);
      EXPECT_EQ(e->message, expected);
    }
  }
  {
    StudyFixture f;
    fill_quadratic(f, 5);
    const PersistedTrial t = f.running();
    TpeSampler tpe({});
    // Only the TPE generator is poisoned; the five-trial study is in its start-up phase, so the
    // inner random sampler draws without it.
    tpe.rng_mutex().poison();
    ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
    EXPECT_TRUE(
        tpe.sample_independent(f.context(t), f.storage, "x", d));  // start-up: inner sampler
    // Ten more trials make fifteen, past the start-up of ten, so the next draw needs the TPE
    // generator and fails with its phrase.
    fill_quadratic(f, 10);
    const PersistedTrial t2 = f.running();
    ASSERT_TRUE(tpe.before_trial(f.context(t2), f.storage));
    auto r = tpe.sample_independent(f.context(t2), f.storage, "x", d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
    EXPECT_EQ(r.error().message, "Failed to acquire RNG guard: " + std::string(kPoisoned));
  }
  {
    // Two directions with multivariate unset mean no joint sampling, so sample_independent runs
    // the multi-objective split, which goes through the poisoned split cache.
    StudyFixture f({Direction::Minimize, Direction::Maximize});
    for (int i = 0; i < 12; ++i) {
      f.add(TrialStateValues::complete({double(i), double(i % 4)}), {{"x", 0.05 * i}},
            space_of("x", d));
    }
    const PersistedTrial t = f.running();
    TpeSampler tpe({});
    tpe.poison_split_cache();
    ASSERT_TRUE(tpe.before_trial(f.context(t), f.storage));
    auto r = tpe.sample_independent(f.context(t), f.storage, "x", d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
    EXPECT_EQ(r.error().message, "Failed to acquire split cache guard: " + std::string(kPoisoned));
  }
}

TEST(TpeSampler, StorageErrorsPassUnchanged) {
  StudyFixture f;
  TpeSampler tpe({});
  // Study id seven past the fixture's names no study; the storage's StudyNotFound reaches the
  // caller with its kind unchanged.
  SamplerContext ctx{f.study_id + 7, 0, 0, {Direction::Minimize}};
  auto r = tpe.before_trial(ctx, f.storage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StudyNotFound);
}

// ---------------------------------------------------------------------------------------------
// Whole studies through the engine.

double branin_like(double x, double y) { return (x - 2.0) * (x - 2.0) + (y + 1.0) * (y + 1.0); }

// Runs n trials of a two-parameter quadratic (plus an int, a log float and a categorical when
// `mixed`); returns every suggested value in order and the best objective value.
std::pair<std::vector<double>, double> run_study(kavelin_core::SamplerHandle sampler, int n,
                                                 bool mixed = false,
                                                 std::vector<Direction> dirs = {
                                                     Direction::Minimize}) {
  // Each run gets a fresh storage, so two runs with equally seeded samplers see the same trials in
  // the same order.
  auto study = kavelin_core::create_study_with_arc(
      "s", kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>()), sampler, dirs);
  EXPECT_TRUE(study);
  std::vector<double> seen;
  double best = INFINITY;
  for (int i = 0; i < n; ++i) {
    auto trial = study->ask();
    EXPECT_TRUE(trial) << trial.error().to_string();
    if (!trial) break;
    auto x = trial->suggest("x", Distribution::float_range(-5, 5));
    auto y = trial->suggest("y", Distribution::float_range(-5, 5));
    EXPECT_TRUE(x && y);
    if (!x || !y) break;
    EXPECT_TRUE(*x >= -5 && *x < 5 && *y >= -5 && *y < 5);
    seen.insert(seen.end(), {*x, *y});
    double value = branin_like(*x, *y);
    if (mixed) {
      auto k = trial->suggest("k", Distribution::int_range(0, 20, 4));
      auto lr = trial->suggest("lr", Distribution::float_range(1e-4, 1.0, {}, true));
      auto q = trial->suggest("q", Distribution::float_range(0.0, 1.0, 0.125));
      auto c = trial->suggest("c", Distribution::categorical(3));
      EXPECT_TRUE(k && lr && q && c);
      if (!k || !lr || !q || !c) break;
      // Steps of 4 from 0 leave only 0, 4, 8, 12, 16 and 20.
      EXPECT_TRUE(*k >= 0 && *k <= 20 && std::fmod(*k, 4.0) == 0.0) << *k;
      EXPECT_TRUE(*lr >= 1e-4 && *lr <= 1.0) << *lr;
      EXPECT_TRUE(*q >= 0 && *q <= 1.0 && std::fmod(*q, 0.125) == 0.0) << *q;
      EXPECT_TRUE(*c == 0.0 || *c == 1.0 || *c == 2.0) << *c;
      seen.insert(seen.end(), {*k, *lr, *q, *c});
      // The extra terms are smallest at k = 0, lr = 1e-2, q = 0 and c = 1, so every parameter has
      // an optimum for TPE to find.
      value += 0.01 * *k + std::fabs(std::log10(*lr) + 2.0) + *q + (*c == 1.0 ? 0.0 : 1.0);
    }
    std::vector<double> values(dirs.size(), value);
    // In a two-objective run the second objective is x squared, maximised while the first is
    // minimised, so the objectives give a front rather than one best point.
    if (dirs.size() > 1) values[1] = *x * *x;
    best = std::min(best, value);
    // Every seventh trial is pruned, every eleventh fails: they never become observations.
    TrialStateValues state = i % 7 == 6     ? TrialStateValues::pruned()
                             : i % 11 == 10 ? TrialStateValues::fail()
                                            : TrialStateValues::complete(values);
    auto told = study->tell(trial->number(), std::move(state));
    EXPECT_TRUE(told) << told.error().to_string();
  }
  return {seen, best};
}

TEST(TpeSamplerStudy, SeededStudiesRepeatAndPassTheThirtiethTrial) {
  // Both the default, joint for one objective, and one-by-one sampling must repeat exactly under
  // one seed.
  for (std::optional<bool> multivariate : {std::optional<bool>{}, std::optional<bool>{false}}) {
    auto a =
        std::make_shared<TpeSampler>(TpeSamplerConfig{.seed = 11, .multivariate = multivariate});
    auto b =
        std::make_shared<TpeSampler>(TpeSamplerConfig{.seed = 11, .multivariate = multivariate});
    const auto ra = run_study(a, 80, true);
    const auto rb = run_study(b, 80, true);
    ASSERT_EQ(ra.first.size(), 80u * 6);  // every trial ran to the end, past the 26-row bad group
    // Every suggested value is equal, in order, between the two runs.
    EXPECT_EQ(ra.first, rb.first);
    EXPECT_EQ(a->cached_trial_count(), 0u);  // every told trial dropped its snapshot
  }
  auto u1 = std::make_shared<TpeSampler>(TpeSamplerConfig{});
  auto u2 = std::make_shared<TpeSampler>(TpeSamplerConfig{});
  // Unseeded samplers share the zero key, so their runs repeat as well.
  EXPECT_EQ(run_study(u1, 30).first, run_study(u2, 30).first);
}

TEST(TpeSamplerStudy, MultiObjectiveStudiesRun) {
  for (std::optional<bool> multivariate : {std::optional<bool>{}, std::optional<bool>{true}}) {
    auto s =
        std::make_shared<TpeSampler>(TpeSamplerConfig{.seed = 3, .multivariate = multivariate});
    // One objective minimised and one maximised, with multivariate unset (one by one for two
    // directions) and true (joint).
    const auto r = run_study(s, 60, true, {Direction::Minimize, Direction::Maximize});
    EXPECT_EQ(r.first.size(), 60u * 6);
  }
}

// A light quality check: on a 1-D quadratic TPE gets closer than random search.
TEST(TpeSamplerStudy, BeatsRandomSearchOnAQuadratic) {
  // Best value of 50 trials of (x - 2)^2 over [-10, 10].
  auto best_of = [](kavelin_core::SamplerHandle sampler) {
    auto study = kavelin_core::create_study_with_arc(
        "q", kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>()), sampler,
        {Direction::Minimize});
    double best = INFINITY;
    for (int i = 0; i < 50; ++i) {
      auto trial = study->ask();
      const double x = *trial->suggest("x", Distribution::float_range(-10, 10));
      const double v = (x - 2.0) * (x - 2.0);
      best = std::min(best, v);
      EXPECT_TRUE(study->tell(trial->number(), TrialStateValues::complete({v})));
    }
    return best;
  };
  std::vector<double> tpe_best, random_best;
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    tpe_best.push_back(best_of(std::make_shared<TpeSampler>(TpeSamplerConfig{.seed = seed})));
    random_best.push_back(best_of(std::make_shared<RandomSampler>(ChaCha12Rng::from_seed(seed))));
  }
  // After sorting, index 2 is the median of the five seeds.
  std::sort(tpe_best.begin(), tpe_best.end());
  std::sort(random_best.begin(), random_best.end());
  // The median TPE best must be under a quarter of the median random best, and under 0.01.
  EXPECT_LT(tpe_best[2], random_best[2] / 4);
  EXPECT_LT(tpe_best[2], 0.01);
}

// Ranges at the edges of what the estimator measures: a log range whose step is at least twice its
// low (widening it by half a step would reach 0) and a range wider than the largest float. The
// study goes on past the start-up phase, jointly and one parameter at a time.
TEST(TpeSamplerStudy, EdgeRangesKeepSampling) {
  for (std::optional<bool> multivariate : {std::optional<bool>{}, std::optional<bool>{false}}) {
    auto sampler =
        std::make_shared<TpeSampler>(TpeSamplerConfig{.seed = 5, .multivariate = multivariate});
    auto study = kavelin_core::create_study_with_arc(
        "log", kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>()), sampler,
        {Direction::Minimize});
    ASSERT_TRUE(study);
    for (int i = 0; i < 30; ++i) {
      auto trial = study->ask();
      ASSERT_TRUE(trial) << trial.error().to_string();
      // A log int with step 2 from 1 admits only the odd values 1 to 99.
      auto n = trial->suggest("n", Distribution::int_range(1, 99, 2, true));
      ASSERT_TRUE(n) << "trial " << i << ": " << n.error().to_string();
      // A step of 0.25 from 0.1 leaves only the four points 0.1, 0.35, 0.6 and 0.85.
      auto q = trial->suggest("q", Distribution::float_range(0.1, 0.85, 0.25, true));
      ASSERT_TRUE(q) << "trial " << i << ": " << q.error().to_string();
      EXPECT_TRUE(*n >= 1 && *n <= 99 && std::fmod(*n, 2.0) == 1.0) << *n;
      EXPECT_TRUE(*q == 0.1 || *q == 0.35 || *q == 0.6 || *q == 0.85) << *q;
      // Computing high - low for this range overflows the largest double, so the range's width is
      // not a finite number.
      auto w = trial->suggest("w", Distribution::float_range(-1e308, 1e308));
      ASSERT_TRUE(w) << "trial " << i << ": " << w.error().to_string();
      EXPECT_TRUE(*w >= -1e308 && *w <= 1e308) << *w;
      // The objective n * q ties both stepped log parameters to the result, so their estimators
      // are built from varied rows.
      ASSERT_TRUE(study->tell(trial->number(), TrialStateValues::complete({*n * *q})));
    }
  }
}

TEST(TpeSamplerStudy, ThreadsShareOneSampler) {
  // One sampler and one study are shared by four threads of 25 trials each.
  auto sampler = std::make_shared<TpeSampler>(TpeSamplerConfig{.seed = 8});
  auto study = kavelin_core::create_study_with_arc(
      "t", kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>()), sampler,
      {Direction::Minimize});
  ASSERT_TRUE(study);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto trial = study->ask();
        // Failures are counted rather than asserted, since a gtest assertion inside a worker
        // thread only returns from the lambda.
        if (!trial) {
          ++failures;
          continue;
        }
        auto x = trial->suggest("x", Distribution::float_range(0, 1));
        auto k = trial->suggest("k", Distribution::int_range(0, 9));
        if (!x || !k) {
          ++failures;
          continue;
        }
        if (!study->tell(trial->number(), TrialStateValues::complete({*x + *k}))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every trial was told, so no snapshot stays cached after the threads join.
  EXPECT_EQ(sampler->cached_trial_count(), 0u);
}

}  // namespace
}  // namespace kavelin_sampler

namespace kavelin_sampler {
namespace {

// Writes trials 0..n-1 of a study under trial ids 0..n-1 (the ids a storage that reuses them would
// give a re-created study): COMPLETE with the given values, parameter x = number, and an
// infeasible constraint on the trials listed.
void fill_with_ids(InMemoryStorage& memory, std::uint32_t study_id,
                   const std::vector<std::vector<double>>& values,
                   const std::vector<std::uint32_t>& infeasible) {
  // Wide enough for x = number over each trial written.
  const Distribution x = Distribution::float_range(0.0, 100.0);
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    // The trial takes id and number i, so a re-created study gets the same ids as the old one.
    ASSERT_TRUE(memory.insert_trial_with_id(study_id, i, i));
    ASSERT_TRUE(memory.set_trial_param(i, "x", x, static_cast<double>(i)));
    if (std::ranges::find(infeasible, i) != infeasible.end()) {
      kavelin_core::AttrMap attrs;
      // A constraint value of 1.5 marks the trial infeasible; the key has the same form as in
      // StudyFixture::add.
      attrs[kavelin_core::AttrKey::system("constraints:c")] = "1.5";
      ASSERT_TRUE(memory.set_trial_attrs(i, std::move(attrs), false));
    }
    // The state is set last, after the parameter and attributes, so the trial becomes COMPLETE
    // with both in place.
    ASSERT_TRUE(memory.set_trial_state_values(i, TrialStateValues::complete(values[i])));
  }
}

TEST(TpeSamplerReplacedStudy, RowsAndSplitsOfTheOldStudyAreNotReused) {
  const std::vector<Direction> dirs = {Direction::Minimize, Direction::Minimize};
  const DistributionMap space = {{"x", Distribution::float_range(0.0, 100.0)}};
  std::vector<std::vector<double>> spread;
  std::vector<std::vector<double>> diagonal;
  for (double i = 0; i < 12; ++i) {
    spread.push_back({i, 11.0 - i});  // every trial on the first front
    diagonal.push_back({i, i});       // trial 0 dominates every other
  }
  // Both cases change what the split reads while keeping study id, trial ids and numbers: the
  // first changes only the feasibilities, the second only the values.
  const struct {
    const char* what;
    std::vector<std::vector<double>> values;
    std::vector<std::uint32_t> infeasible;
  } cases[] = {
      {"same values, new constraints", spread, {0, 3, 5, 7, 9, 11}},
      {"new values", diagonal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StorageHandle storage =
        kavelin_core::make_storage_handle(std::make_unique<InMemoryStorage>());
    // The in-memory storage is reached directly for the helpers that set ids and delete studies.
    auto& memory = dynamic_cast<InMemoryStorage&>(**storage->write());
    const std::uint32_t study_id = 7;
    ASSERT_TRUE(memory.insert_study_with_id(study_id, "s", dirs));
    fill_with_ids(memory, study_id, spread, {});

    // A start-up of 0 lets the twelve-trial study be snapshotted and split at once.
    TpeSampler sampler(TpeSamplerConfig{.seed = 1, .n_startup_trials = 0});
    const StudyScope scope{storage, study_id};
    auto before = sampler.snapshot_from_storage(2, study_id, storage);
    ASSERT_TRUE(before && *before);
    // Fills the split cache and the study's reusable snapshot from the old study.
    ASSERT_TRUE(sampler.multi_objective_groups(scope, dirs, (**before)->view(space)));

    // Deleted and created again under the same study id and trial ids.
    ASSERT_TRUE(memory.delete_study(study_id));
    ASSERT_TRUE(memory.insert_study_with_id(study_id, "s", dirs));
    fill_with_ids(memory, study_id, c.values, c.infeasible);

    // Same storage, study id and trial numbers as before; the rows must be read anew, not taken
    // from the old study's snapshot.
    auto after = sampler.snapshot_from_storage(2, study_id, storage);
    ASSERT_TRUE(after && *after);
    const tpe::SharedObservationSet fresh = fresh_snapshot(memory, study_id, 2, 0);
    // The feasibilities must equal those of a snapshot built from nothing; in the constraint case
    // that means the six infeasible trials the old snapshot did not have.
    EXPECT_EQ((**after)->feasibles_violations, fresh->feasibles_violations);

    // The split must match the direct split of the fresh rows, so a memoised split of the old
    // values or feasibilities would fail here.
    auto groups = sampler.multi_objective_groups(scope, dirs, (**after)->view(space));
    ASSERT_TRUE(groups);
    const tpe::RowGroups expected =
        tpe::split_rows_for_multi_objective(fresh->view(space), dirs);
    EXPECT_EQ(groups->below, expected.below);
    EXPECT_EQ(groups->above, expected.above);
  }
}

}  // namespace
}  // namespace kavelin_sampler
