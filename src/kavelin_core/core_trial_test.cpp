/*
 * Tests for the trial handle, run mostly against a scripted storage and a scripted sampler. Env
 * creates a study with two trials: trial 0 is used to make the study already hold a parameter, and
 * the trial under test has number 1. Each test builds a Trial from Env, calls suggest,
 * suggest_categorical_enum, the user-attribute setters or set_constraints, then reads the stored
 * trial and study attributes back. To set up state, tests write to the wrapped inner store
 * directly, often from a hook that fires during one of the trial's own storage calls, so other
 * writers can act between its steps.
 */
#include "kavelin_core/core_trial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "kavelin_core/engine_test_support.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"

namespace kavelin_core {
namespace {

using testing::LockProbe;
using testing::ScriptedSampler;
using testing::ScriptedStorage;

// Used both as a label, where only an integer range turns it into a value, and as input that must
// be refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The poisoned-lock text that follows "Failed to acquire storage guard: " in the expected
// messages.
const std::string kPoison(kPoisonedLockText);

// One-letter label builders keep each row of the case tables on a single line.
CategoryLabel F(double v) { return CategoryLabel::of_float(v); }
CategoryLabel I(std::int64_t v) { return CategoryLabel::of_int(v); }
CategoryLabel S(std::string v) { return CategoryLabel::of_string(std::move(v)); }

// One running trial in a study of a scripted storage, with a scripted sampler.
struct Env {
  // Non-owning pointer to the scripted storage that `storage` owns. Tests use it to install hooks
  // and failures and to reach the inner store, and it stays valid as long as `storage` lives.
  ScriptedStorage* storage_raw = nullptr;
  StorageHandle storage;
  // Shared with every Trial built here, so a test can read back the distributions and contexts the
  // sampler was asked with.
  std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>();
  std::uint32_t study_id = 0;
  std::uint32_t trial_id = 0;

  // Two trials are created, so the trial under test gets number 1. That is the number trial()
  // passes, and the sampler context checks expect it.
  Env() {
    auto st = std::make_unique<ScriptedStorage>();
    storage_raw = st.get();
    storage = make_storage_handle(std::move(st));
    study_id = storage_raw->inner.create_new_study("s", {Direction::Minimize}).value()->study_id;
    // Only its id is dropped. Tests later write to it as trial 0 to make the study hold a
    // parameter.
    storage_raw->inner.create_new_trial(study_id).value();  // number 0, another trial
    trial_id = storage_raw->inner.create_new_trial(study_id).value()->trial_id;
  }

  // Builds a fresh handle over the same stored trial. Its user_attrs start empty, while fixed and
  // relative values are supplied per test.
  Trial trial(FixedParamMap fixed = {}, RelativeParamMap relative = {}) const {
    return Trial(trial_id, study_id, 1, std::nullopt, std::nullopt, {Direction::Minimize}, storage,
                 sampler, std::move(relative), std::move(fixed));
  }
  // Reads through the inner store, so it shows what was actually stored rather than what the
  // handle believes.
  const PersistedTrial& record() const { return *storage_raw->inner.get_cached_trial(trial_id).value(); }
  const AttrMap& study_attrs() const { return storage_raw->inner.get_study(study_id).value()->attrs; }
  // After this the storage refuses writes for the trial, so tests can see TrialAlreadyFinished
  // pass through.
  void finish() { ASSERT_TRUE(storage_raw->inner.set_trial_state_values(trial_id, TrialStateValues::fail())); }
};

// ---------------------------------------------------------------------------------------------
// suggest: sources of a value

TEST(Suggest, SampledValueIsRecordedUnderTheAlignedDistribution) {
  // Step 3 over 0..10 gives the grid 0, 3, 6, 9. Because 10 is off the grid, the snapped high is
  // 9.
  Env env;
  // The scripted sampler returns its queued values in order, one per independent draw.
  env.sampler->independent_values = {6.0};
  Trial t = env.trial();
  auto v = t.suggest("n", Distribution::int_range(0, 10, 3));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 6.0);
  ASSERT_EQ(env.sampler->independent_distributions.size(), 1u);
  // The sampler is handed the snapped distribution, not the one requested.
  EXPECT_EQ(env.sampler->independent_distributions[0], Distribution::int_range(0, 9, 3));
  // The context carries study id, trial number (1), trial id and directions, and for a
  // non-categorical suggestion no choices.
  EXPECT_EQ(env.sampler->independent_contexts[0],
            (SamplerContext{env.study_id, 1, env.trial_id, {Direction::Minimize}}));
  EXPECT_EQ(env.record().params.at("n"), 6.0);
  // The record stores the same snapped distribution the sampler saw.
  EXPECT_EQ(env.record().distributions.at("n"), Distribution::int_range(0, 9, 3));
}

// A stepped range too wide for its step count keeps its own high: the value is drawn inside it and
// recorded under finite bounds.
TEST(Suggest, HugeSteppedRangeKeepsItsHigh) {
  // In both ranges the step count (high − low) / step is beyond the largest double: 2·max is
  // already infinite, and 1e308 / 1e-10 is about 1e318.
  const double mx = std::numeric_limits<double>::max();
  for (const Distribution& d : {Distribution::float_range(-mx, mx, 3.0),
                                Distribution::float_range(0, 1e308, 1e-10)}) {
    SCOPED_TRACE(d.debug_string());
    Env env;
    // The real RandomSampler is used, because the refusal under test is that sampler's own.
    Trial t(env.trial_id, env.study_id, 1, std::nullopt, std::nullopt, {Direction::Minimize},
            env.storage, std::make_shared<RandomSampler>(), {}, {});
    // The snap leaves the high of a grid too fine to count; drawing from it is refused clearly.
    EXPECT_EQ(snap_high_to_grid(d), d);
    auto v = t.suggest("x", d);
    // The draw fails before anything is recorded, so the record stays empty.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::SamplerError);
    EXPECT_NE(v.error().message.find("too fine"), std::string::npos);
    EXPECT_TRUE(env.record().params.empty());
  }
}

TEST(Suggest, FixedValues) {
  // fixed is what suggest must return when the enqueued label applies. When it is empty, the label
  // is ignored and the scripted sampler's 1.0 comes back instead.
  struct Case {
    const char* name;
    CategoryLabel label;
    Distribution dist;
    std::optional<double> fixed;  // nullopt: ignored, the sampler is asked
  };
  // Traced rows: step 0.3 over 0..1 snaps the high to 3·0.3 = 0.8999999999999999, so 0.95 is out.
  // Float labels are truncated toward zero for integer ranges (3.7→3, -3.7→-3, 2.9→2), and -3 then
  // falls below 0. For int_range(0,10,3), 10 lies above the snapped high 9. Values in range but
  // off the step grid are taken as given. A huge float saturates at the int64 maximum, and NaN
  // gives 0 for an integer range but is ignored for a float range. Text, bool and none labels
  // never fix a numeric parameter.
  const std::vector<Case> cases = {
      {"float in range", F(2.5), Distribution::float_range(0, 5), 2.5},
      {"float at the aligned high", F(0.8999999999999999), Distribution::float_range(0, 1, 0.3),
       0.8999999999999999},
      {"float above the aligned high", F(0.95), Distribution::float_range(0, 1, 0.3), std::nullopt},
      {"int label, float range too narrow", I(7), Distribution::float_range(0, 5), std::nullopt},
      {"int label, float range", I(7), Distribution::float_range(0, 10), 7.0},
      {"float label truncated for an int range", F(3.7), Distribution::int_range(0, 10), 3.0},
      {"negative float label truncated", F(-3.7), Distribution::int_range(-5, 10), -3.0},
      {"truncated below the int range", F(-3.7), Distribution::int_range(0, 10), std::nullopt},
      {"int label above the aligned int high", I(10), Distribution::int_range(0, 10, 3), std::nullopt},
      {"int label off the step grid, as given", I(100), Distribution::int_range(32, 512, 32), 100.0},
      {"float label truncated off the step grid", F(2.9), Distribution::int_range(1, 9, 4), 2.0},
      {"float label off its step grid, as given", F(0.35), Distribution::float_range(0, 1, 0.1), 0.35},
      {"huge float saturates", F(1e300), Distribution::int_range(0, std::numeric_limits<std::int64_t>::max()),
       static_cast<double>(std::numeric_limits<std::int64_t>::max())},
      {"NaN float label for a float range", F(kNaN), Distribution::float_range(-1, 1), std::nullopt},
      {"NaN float label for an int range gives 0", F(kNaN), Distribution::int_range(-1, 1), 0.0},
      {"text label", S("1"), Distribution::float_range(0, 5), std::nullopt},
      {"bool label", CategoryLabel::of_bool(true), Distribution::int_range(0, 5), std::nullopt},
      {"none label", CategoryLabel::none(), Distribution::int_range(0, 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Queued so that every case which falls back to the sampler gets 1.0.
    env.sampler->independent_values = {1.0};
    Trial t = env.trial({{"p", c.label}});
    auto v = t.suggest("p", c.dist);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, c.fixed.value_or(1.0));
    // The sampler is asked exactly when the fixed label was not used.
    EXPECT_EQ(env.sampler->independent_contexts.size(), c.fixed ? 0u : 1u);
    // Whichever source won, the returned value is the one recorded.
    EXPECT_EQ(env.record().params.at("p"), *v);
  }
}

TEST(Suggest, FixedCategoricalValueIsTheFirstEqualStoredLabel) {
  // stored is written as the study's labels before the trial suggests. cardinality is the size of
  // the categorical distribution the label is looked up under.
  struct Case {
    const char* name;
    std::vector<CategoryLabel> stored;  // written as the study's labels
    CategoryLabel fixed;
    std::uint64_t cardinality;
    std::optional<double> value;
  };
  // "first equal" gives index 1, not 2. F(1.0) matches index 1 because I(1) is another kind. Two
  // stored labels read under cardinality 3 give no labels at all, so the sampler is asked.
  const std::vector<Case> cases = {
      {"first equal", {S("a"), S("x"), S("x")}, S("x"), 3, 1.0},
      {"int equals float by value only with the same kind", {I(1), F(1.0)}, F(1.0), 2, 1.0},
      {"no such label", {S("a"), S("b")}, S("c"), 2, std::nullopt},
      {"NaN never matches", {F(kNaN)}, F(kNaN), 1, std::nullopt},
      {"fewer labels than the cardinality", {S("a"), S("b")}, S("a"), 3, std::nullopt},
      {"no labels", {}, S("a"), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // An empty list is not written, which leaves the study with no labels for c.
    if (!c.stored.empty()) {
      ASSERT_TRUE(env.storage_raw->inner.set_category_labels(env.study_id, "c", c.stored));
    }
    // The value every unmatched case gets from the sampler.
    env.sampler->independent_values = {0.0};
    Trial t = env.trial({{"c", c.fixed}});
    auto v = t.suggest("c", Distribution::categorical(c.cardinality));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.value.value_or(0.0));
    EXPECT_EQ(env.sampler->independent_contexts.size(), c.value ? 0u : 1u);
  }
}

TEST(Suggest, RelativeValueOnlyUnderAnEqualDistribution) {
  // The relative value was drawn under step 0.5 over 0..1, that is the grid 0, 0.5, 1.
  const Distribution half = Distribution::float_range(0, 1, 0.5);
  struct Case {
    const char* name;
    Distribution requested;
    bool used;
  };
  // High 1.2 with step 0.5 snaps to 1.0, giving a distribution equal to `half`, so the joint value
  // is used. A different step, no step, or a log scale each make a different distribution and send
  // the draw to the sampler.
  const std::vector<Case> cases = {
      {"equal", Distribution::float_range(0, 1, 0.5), true},
      {"equal after alignment", Distribution::float_range(0, 1.2, 0.5), true},
      {"other step", Distribution::float_range(0, 1, 0.25), false},
      {"no step", Distribution::float_range(0, 1), false},
      {"log", Distribution::float_range(0, 1, 0.5, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // 0.0 marks that the sampler answered; 0.5 marks that the relative value was used.
    env.sampler->independent_values = {0.0};
    Trial t = env.trial({}, {{"x", RelativeParam{half, 0.5}}});
    auto v = t.suggest("x", c.requested);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.used ? 0.5 : 0.0);
    EXPECT_EQ(env.sampler->independent_contexts.size(), c.used ? 0u : 1u);
  }
}

TEST(Suggest, FixedWinsOverRelative) {
  Env env;
  const Distribution d = Distribution::float_range(0, 10);
  // Both sources are given under the same distribution. The fixed 3.0 is returned, not the
  // relative 4.0.
  Trial t = env.trial({{"x", F(3.0)}}, {{"x", RelativeParam{d, 4.0}}});
  EXPECT_EQ(t.suggest("x", d).value(), 3.0);
}

TEST(Suggest, Failures) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    FixedParamMap fixed;
    Distribution dist;
    ErrorKind kind;
    std::string message;
  };
  // A fixed label under a categorical distribution needs the stored labels, so the lock is first
  // taken at that lookup. That is why poison shows up there rather than when recording. The last
  // two rows make trial 0 hold x under another distribution, and the message spells out both
  // distributions in the form shown.
  const std::vector<Case> cases = {
      {"poisoned when recording", [](Env& e) { e.storage->poison(); }, {}, Distribution::float_range(0, 1),
       ErrorKind::StorageError, "Failed to acquire storage guard: " + kPoison},
      {"poisoned at the label lookup", [](Env& e) { e.storage->poison(); }, {{"x", S("a")}},
       Distribution::categorical(2), ErrorKind::StorageError, "Failed to acquire storage guard: " + kPoison},
      {"label lookup fails",
       [](Env& e) { e.storage_raw->failures.emplace("get_category_labels", Error(ErrorKind::StudyNotFound)); },
       {{"x", S("a")}}, Distribution::categorical(2), ErrorKind::StudyNotFound, ""},
      {"sampler fails", [](Env& e) { e.sampler->independent_error = Error(ErrorKind::SamplerError, "no"); }, {},
       Distribution::float_range(0, 1), ErrorKind::SamplerError, "no"},
      {"trial finished", [](Env& e) { e.finish(); }, {}, Distribution::float_range(0, 1),
       ErrorKind::TrialAlreadyFinished, ""},
      {"incompatible with an earlier trial",
       [](Env& e) {
         // ASSERT_TRUE inside the lambda only returns from the lambda; a failure is still reported
         // for the test.
         ASSERT_TRUE(e.storage_raw->inner.set_trial_param(0, "x", Distribution::float_range(0, 1, {}, true), 0.5));
       },
       {}, Distribution::float_range(0, 1), ErrorKind::IncompatibleDistribution,
       "The parameter 'x' is held as Float { low: 0.0, high: 1.0, step: None, log: true } in this "
       "study, so it cannot take Float { low: 0.0, high: 1.0, step: None, log: false }."},
      {"int after float",
       [](Env& e) { ASSERT_TRUE(e.storage_raw->inner.set_trial_param(0, "x", Distribution::float_range(0, 1), 0.5)); },
       {}, Distribution::int_range(0, 10), ErrorKind::IncompatibleDistribution,
       "The parameter 'x' is held as Float { low: 0.0, high: 1.0, step: None, log: false } in this "
       "study, so it cannot take Int { low: 0, high: 10, step: 1, log: false }."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Arrangement runs before the handle is built, so the handle never sees a healthy storage.
    c.arrange(env);
    Trial t = env.trial(c.fixed);
    auto r = t.suggest("x", c.dist);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Suggest, TheSamplerRunsWithoutTheStorageLock) {
  Env env;
  // The probe lets the scripted sampler count every call made while the storage lock is held.
  LockProbe probe;
  env.sampler->probe = &probe;
  env.sampler->independent_values = {0.5, 1.0};
  // "z" is not among the later choices a and b, so the fixed label is ignored and the categorical
  // suggestion also reaches the sampler.
  Trial t = env.trial({{"c", S("z")}});
  ASSERT_TRUE(t.suggest("x", Distribution::float_range(0, 1)));
  auto chosen = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  // Two contexts show that both the plain path and the categorical path called the sampler.
  EXPECT_EQ(env.sampler->independent_contexts.size(), 2u);
  EXPECT_EQ(env.sampler->storage_held_violations, 0);
}

// ---------------------------------------------------------------------------------------------
// suggest_categorical_enum

TEST(SuggestCategorical, StoresTheLabelsAndReturnsTheCallersElement) {
  Env env;
  // The first draw is 2.0, giving index 2. The second draw is 1.0.
  env.sampler->independent_values = {2.0, 1.0};
  const std::vector<CategoryLabel> choices{I(1), F(2.5), S("a"), CategoryLabel::of_bool(true),
                                           CategoryLabel::none()};
  Trial t = env.trial();
  auto chosen = t.suggest_categorical_enum("c", choices);
  ASSERT_TRUE(chosen);
  // The returned pointer is the address inside the caller's own vector, not a copy.
  EXPECT_EQ(*chosen, &choices[2]);
  EXPECT_EQ(env.record().params.at("c"), 2.0);
  EXPECT_EQ(env.record().distributions.at("c"), Distribution::categorical(5));
  // The labels are stored for all five choices, in order and with their kinds kept.
  EXPECT_EQ(get_category_labels(env.study_attrs(), "c", 5), std::optional(choices));
  EXPECT_EQ(env.sampler->independent_distributions[0], Distribution::categorical(5));

  // The same choices again (another list object) are accepted.
  const std::vector<CategoryLabel> again = choices;
  auto second = t.suggest_categorical_enum("c", again);
  ASSERT_TRUE(second);
  // Equal choices held in another vector are accepted, and the pointer lands in that vector.
  EXPECT_EQ(*second, &again[1]);
}

TEST(SuggestCategorical, FixedChoiceIsFoundAmongTheChoices) {
  Env env;
  const std::vector<CategoryLabel> choices{S("a"), S("x"), S("x")};
  // "x" appears twice among the choices. The first one, at index 1, is picked without asking the
  // sampler.
  Trial t = env.trial({{"c", S("x")}});
  auto chosen = t.suggest_categorical_enum("c", choices);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, &choices[1]);
  EXPECT_TRUE(env.sampler->independent_contexts.empty());
}

// The study keeps one list of labels per parameter that its trials hold values for: other choices
// are refused before anything is drawn, and nothing is written.
TEST(SuggestCategorical, OtherChoicesThanTheHeldOnesAreIncompatible) {
  struct Case {
    const char* name;
    std::vector<CategoryLabel> stored;
    std::vector<CategoryLabel> requested;
    bool accepted;
  };
  // Labels are compared as stored, so order, kind and count all matter. NaN matches only a NaN of
  // the same sign. 0.0 and -0.0 are different labels. Bool false is not int 0. Empty choices
  // against one stored label differ in count.
  const std::vector<Case> cases = {
      {"same", {S("a"), S("b")}, {S("a"), S("b")}, true},
      {"reordered", {S("a"), S("b")}, {S("b"), S("a")}, false},
      {"other label", {S("a"), S("b")}, {S("a"), S("c")}, false},
      {"other kind", {I(1), I(2)}, {F(1.0), F(2.0)}, false},
      {"shorter", {S("a"), S("b"), S("c")}, {S("a"), S("b")}, false},
      {"longer", {S("a"), S("b")}, {S("a"), S("b"), S("c")}, false},
      {"NaN matches NaN", {F(kNaN), F(1.0)}, {F(kNaN), F(1.0)}, true},
      // Compared as stored: a value indexing 0.0 would read back as 0.0 where -0.0 was drawn.
      {"signed zeros are other choices", {F(0.0), F(-0.0)}, {F(-0.0), F(0.0)}, false},
      {"NaN of the other sign", {F(kNaN), F(1.0)}, {F(-kNaN), F(1.0)}, false},
      {"false against 0", {I(0), I(1)}, {CategoryLabel::of_bool(false), CategoryLabel::of_bool(true)}, false},
      {"empty against stored", {S("a")}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.sampler->independent_values = {0.0};
    ASSERT_TRUE(env.storage_raw->inner.set_category_labels(env.study_id, "c", c.stored));
    // Trial 0 then holds c under a categorical distribution of exactly the stored count.
    const Distribution held = Distribution::categorical(c.stored.size());
    ASSERT_TRUE(env.storage_raw->inner.set_trial_param(0, "c", held, 0.0));  // trial 0 holds c
    const AttrMap before = env.study_attrs();
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", c.requested);
    // Neither acceptance nor refusal rewrites labels that a trial holds.
    EXPECT_EQ(env.study_attrs(), before);  // the stored labels are never rewritten
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The sampler's 0.0 selects the first requested element.
      EXPECT_EQ(*r, &c.requested[0]);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
      // Another number of choices is other choices too.
      EXPECT_EQ(r.error().message,
                "The choices of the categorical parameter 'c' differ from those the study already "
                "holds for it.");
      // A refusal comes before the draw: nothing is recorded and the sampler is never asked.
      EXPECT_TRUE(env.record().params.empty());
      EXPECT_TRUE(env.sampler->independent_contexts.empty());
    }
  }
}

// Two trials racing with different choices for a new parameter: exactly one list is stored, and
// the other caller is refused.
TEST(SuggestCategorical, RacingCallersAgreeOnOneList) {
  // Repeated rounds give the two threads more than one interleaving.
  for (int round = 0; round < 20; ++round) {
    auto storage = make_storage_handle(std::make_unique<InMemoryStorage>());
    // These are a real in-memory storage and engine, so both trials share one storage lock and one
    // label list.
    auto study = create_study_with_arc("s", storage, std::make_shared<RandomSampler>(),
                                       {Direction::Minimize});
    ASSERT_TRUE(study);
    auto a = study->ask();
    auto b = study->ask();
    ASSERT_TRUE(a && b);
    const std::vector<CategoryLabel> left{S("a"), S("b")};
    const std::vector<CategoryLabel> right{S("c"), S("d")};
    Result<const CategoryLabel*> ra = fail(ErrorKind::Unexpected);
    Result<const CategoryLabel*> rb = fail(ErrorKind::Unexpected);
    // Both threads store different lists for the same new parameter at the same time.
    std::thread ta([&] { ra = a->suggest_categorical_enum("c", left); });
    std::thread tb([&] { rb = b->suggest_categorical_enum("c", right); });
    ta.join();
    tb.join();
    // Exactly one call succeeds. The refuse_overwrite label write rejects the second list.
    ASSERT_NE(ra.has_value(), rb.has_value());
    const Result<const CategoryLabel*>& refused = ra ? rb : ra;
    EXPECT_EQ(refused.error().kind, ErrorKind::IncompatibleDistribution);
    auto stored = (*storage->write())->get_category_labels(study->study_id, "c", 2);
    // Whatever is stored is the winner's list.
    EXPECT_EQ(stored.value(), std::optional(ra ? left : right));
  }
}

// Another process may store the same labels between the full read and the one-label read: the
// labels then match and the suggestion goes on.
TEST(SuggestCategorical, LabelsStoredByAnotherProcessMeanwhileAreAccepted) {
  Env env;
  // Counts label reads, so the hook acts at the second read only.
  int label_reads = 0;
  env.storage_raw->hook = [&](std::string_view op) {
    if (op != "get_category_labels" || ++label_reads != 2) return;
    // Acts as another process storing the very same labels between this call's two label reads.
    ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(
        env.study_id, category_labels_to_attrs("c", std::vector{S("a"), S("b")}), false));
  };
  env.sampler->independent_values = {1.0};
  Trial t = env.trial();
  auto r = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
  // Labels that appeared meanwhile but equal the choices do not refuse the suggestion.
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST(SuggestCategorical, DamagedLabelsATrialHoldsAreNotOverwritten) {
  Env env;
  // Label 1 cannot be read as a label. Because trial 0 holds c, the damaged list still counts as
  // held.
  ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(
      env.study_id, {{AttrKey::system("category_labels:c:0"), "s:a"},
                     {AttrKey::system("category_labels:c:1"), "garbage"}},
      false));
  ASSERT_TRUE(env.storage_raw->inner.set_trial_param(0, "c", Distribution::categorical(2), 1.0));
  Trial t = env.trial();
  auto r = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
  // The refusal leaves the unreadable text in place.
  EXPECT_EQ(env.study_attrs().at(AttrKey::system("category_labels:c:1")), "garbage");
}

TEST(SuggestCategorical, ValuesOutsideTheChoicesAreRefusedBeforeRecording) {
  struct Case {
    const char* name;
    double sampled;
    const char* index_text;
  };
  // Each sampled value is rejected for three choices. index_text is how the message prints it.
  // 1.0000000000000002 is the smallest double above 1, so it is not a whole number.
  for (const Case& c : {Case{"index beyond", 5.0, "5"}, Case{"index equal to the count", 3.0, "3"},
                        Case{"negative", -0.5, "-0.5"}, Case{"NaN", kNaN, "NaN"},
                        Case{"inf", INFINITY, "inf"}, Case{"not a whole number", 2.5, "2.5"},
                        Case{"just above a whole number", 1.0000000000000002, "1.0000000000000002"}}) {
    SCOPED_TRACE(c.name);
    Env env;
    env.sampler->independent_values = {c.sampled};
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", std::vector{S("a"), S("b"), S("c")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, std::string("The categorical parameter 'c' got the index ") +
                                     c.index_text +
                                     ", which is not one of its 3 choices (a whole number from 0).");
    // The range check runs before any write, so nothing is recorded.
    EXPECT_TRUE(env.record().params.empty());
  }
  {
    SCOPED_TRACE("relative value beyond the choices");
    Env env;
    // Categorical(2) equals the distribution of two choices, so the relative 2.0 is used, and it
    // is then caught by the same range check.
    Trial t = env.trial({}, {{"c", RelativeParam{Distribution::categorical(2), 2.0}}});
    auto r = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_TRUE(env.record().params.empty());
  }
}

TEST(SuggestCategorical, NoChoicesLeaveTheDrawToTheSampler) {
  // The RandomSampler is given no choices to pick from.
  Env env;
  auto storage = env.storage;
  Trial t(env.trial_id, env.study_id, 1, std::nullopt, std::nullopt, {Direction::Minimize}, storage,
          std::make_shared<RandomSampler>(), {}, {});
  // An empty choice list passes the study-side checks, leaving the refusal to the sampler as a
  // SamplerError.
  auto r = t.suggest_categorical_enum("c", std::span<const CategoryLabel>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
  // Nothing, not even an empty label list, is written.
  EXPECT_TRUE(env.study_attrs().empty());
  EXPECT_TRUE(env.record().params.empty());
}

TEST(SuggestCategorical, Failures) {
  {
    SCOPED_TRACE("poisoned at the label step");
    Env env;
    // The first label check reports poison with kind Unexpected, unlike suggest, which reports
    // StorageError.
    env.storage->poison();
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", std::vector{S("a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, "Failed to acquire storage guard: " + kPoison);
  }
  {
    SCOPED_TRACE("label write fails");
    Env env;
    env.sampler->independent_values = {0.0};
    // The label write comes before the value write, so its failure stops the value too.
    env.storage_raw->failures.emplace("set_study_attrs", Error(ErrorKind::StorageError, "w"));
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", std::vector{S("a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "w");
    EXPECT_TRUE(env.record().params.empty());
  }
  {
    SCOPED_TRACE("a finished trial: the storage refuses the value, and no label is stored");
    Env env;
    // Labels are only written while the trial is updatable, so the finished trial's refused value
    // leaves no labels.
    env.finish();
    env.sampler->independent_values = {0.0};
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TrialAlreadyFinished);
    EXPECT_TRUE(env.study_attrs().empty());
  }
  {
    SCOPED_TRACE("poisoned while storing");
    Env env;
    env.sampler->independent_values = {0.0};
    // Poisoned during the first hold: the check passes, the second hold fails.
    env.storage_raw->hook = [&](std::string_view) { env.storage->poison(); };
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", std::vector{S("a")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(r.error().message, "Failed to acquire storage guard: " + kPoison);
  }
}

// A categorical suggestion for a name the study holds as a number is refused before any label is
// written, so nothing of it stays behind.
TEST(SuggestCategorical, NameHeldAsANumberLeavesNoLabels) {
  // Categorical(3) differs from two choices in count and gets the different-choices message. Float
  // and int distributions are another kind and get the held-as message.
  for (const Distribution& held :
       {Distribution::float_range(0, 1), Distribution::int_range(0, 3), Distribution::categorical(3)}) {
    SCOPED_TRACE(held.debug_string());
    Env env;
    ASSERT_TRUE(env.storage_raw->inner.set_trial_param(0, "c", held, 1.0));
    Trial t = env.trial();
    auto r = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
    EXPECT_EQ(r.error().message,
              held.as_categorical() != nullptr
                  ? "The choices of the categorical parameter 'c' differ from those the study "
                    "already holds for it."
                  : "The parameter 'c' is held as " + held.debug_string() +
                        " in this study, so it cannot take Categorical { cardinality: 2 }.");
    // The refusal happens at the first check, before any label or value is written and before the
    // sampler runs.
    EXPECT_TRUE(env.study_attrs().empty());
    EXPECT_TRUE(env.record().params.empty());
    EXPECT_TRUE(env.sampler->independent_contexts.empty());
  }
}

// Labels no trial holds values for index nothing: new choices replace them, whatever their shape.
// A study with discarded slots keeps them, as a discarded trial may still be read elsewhere.
TEST(SuggestCategorical, LabelsNoTrialHoldsAreReplaced) {
  struct Case {
    const char* name;
    AttrMap stale;
  };
  // Builds the study attribute key for label i of c, the form the stale lists are written in.
  auto key = [](int i) { return AttrKey::system("category_labels:c:" + std::to_string(i)); };
  // Every list is left with no trial holding c. "the same list beyond a longer one" starts with p,
  // q, so read for two choices it already equals them.
  const std::vector<Case> cases = {
      {"other labels", {{key(0), "s:a"}, {key(1), "s:b"}}},
      {"longer", {{key(0), "s:a"}, {key(1), "s:b"}, {key(2), "s:c"}}},
      {"shorter", {{key(0), "s:a"}}},
      {"damaged", {{key(0), "s:p"}, {key(1), "garbage"}}},
      {"the same list beyond a longer one", {{key(0), "s:p"}, {key(1), "s:q"}, {key(2), "s:c"}}},
  };
  const std::vector<CategoryLabel> choices{S("p"), S("q")};
  // Each case runs twice: once on a plain study and once on a study with a discarded slot.
  for (bool discarded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (discarded ? ", discarded slot" : ""));
      Env env;
      if (discarded) {
        // Replaces Env's storage with one that applies discards. The study and both trials are
        // created again on it, and the first trial is then discarded.
        auto dropped = std::make_unique<ScriptedStorage>(/*apply_discard=*/true);
        env.storage_raw = dropped.get();
        env.storage = make_storage_handle(std::move(dropped));
        env.study_id = env.storage_raw->inner.create_new_study("s", {Direction::Minimize}).value()->study_id;
        const std::uint32_t gone = env.storage_raw->inner.create_new_trial(env.study_id).value()->trial_id;
        env.trial_id = env.storage_raw->inner.create_new_trial(env.study_id).value()->trial_id;
        ASSERT_TRUE(env.storage_raw->inner.discard_trials(std::vector{gone}));
      }
      // The stale labels are written without refuse_overwrite, as an earlier writer left them.
      ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(env.study_id, c.stale, false));
      env.sampler->independent_values = {1.0};
      Trial t = env.trial();
      auto r = t.suggest_categorical_enum("c", choices);
      if (discarded) {
        // Kept as they are; choices that are their first labels take them as stored.
        EXPECT_EQ(env.study_attrs(), c.stale);
        // Read for two choices, this list already equals p, q and is taken as stored.
        if (std::string_view(c.name) == "the same list beyond a longer one") {
          EXPECT_TRUE(r) << r.error().to_string();
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
        EXPECT_TRUE(env.record().params.empty());
        continue;
      }
      ASSERT_TRUE(r) << r.error().to_string();
      // The sampler's 1.0 selects q.
      EXPECT_EQ(*r, &choices[1]);
      EXPECT_EQ(get_category_labels(env.study_attrs(), "c", 2), std::optional(choices));
      EXPECT_EQ(env.record().params.at("c"), 1.0);
      // Now a trial holds c: its labels stay.
      auto other = t.suggest_categorical_enum("c", std::vector{S("a"), S("b")});
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().kind, ErrorKind::IncompatibleDistribution);
      EXPECT_EQ(get_category_labels(env.study_attrs(), "c", 2), std::optional(choices));
    }
  }
}

// Writers elsewhere (other processes on one file) act between this call's storage operations.
TEST(SuggestCategorical, OverlappingWritersNeverLeaveAValueIndexingOtherLabels) {
  const std::vector<CategoryLabel> mine{S("p"), S("q")};
  const std::vector<CategoryLabel> theirs{S("a"), S("b")};
  // Builds their labels as study attributes, to be written by a simulated other writer.
  auto theirs_attrs = [&] { return category_labels_to_attrs("c", theirs); };
  {
    SCOPED_TRACE("labels stored meanwhile by a writer with the same choices");
    Env env;
    env.sampler->independent_values = {1.0};
    bool once = false;
    env.storage_raw->hook = [&](std::string_view op) {
      // std::exchange makes the hook fire only at the first set_study_attrs, just before this
      // call's own label write.
      if (op != "set_study_attrs" || std::exchange(once, true)) return;
      ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(env.study_id,
                                                         category_labels_to_attrs("c", mine), false));
    };
    auto r = env.trial().suggest_categorical_enum("c", mine);
    // The other writer stored the same list, so the refuse_overwrite write agrees with it.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(env.record().params.at("c"), 1.0);
  }
  {
    SCOPED_TRACE("labels stored meanwhile by a writer with other choices");
    Env env;
    env.sampler->independent_values = {1.0};
    bool once = false;
    env.storage_raw->hook = [&](std::string_view op) {
      if (op != "set_study_attrs" || std::exchange(once, true)) return;
      // The other writer's list lands first, and this call's label write is refused.
      ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(env.study_id, theirs_attrs(), false));
    };
    auto r = env.trial().suggest_categorical_enum("c", mine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
    // The other writer's labels stay, and no value of this call is stored.
    EXPECT_EQ(get_category_labels(env.study_attrs(), "c", 2), std::optional(theirs));
    EXPECT_TRUE(env.record().params.empty());
  }
  {
    SCOPED_TRACE("labels replaced by another writer between the label write and the value write");
    Env env;
    env.sampler->independent_values = {1.0};
    env.storage_raw->hook = [&](std::string_view op) {
      // The replacement lands as the value write starts, so only the read-back after it can see
      // that the labels changed.
      if (op != "set_trial_param") return;
      ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(env.study_id, theirs_attrs(), false));
    };
    auto r = env.trial().suggest_categorical_enum("c", mine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
    EXPECT_EQ(r.error().message,
              "The choices of the categorical parameter 'c' were replaced by another writer while "
              "they were stored.");
  }
  {
    SCOPED_TRACE("the value write fails after labels were replaced: no trial holds them");
    Env env;
    // Their labels are stored, but no trial holds them, so this call replaces them with its own.
    ASSERT_TRUE(env.storage_raw->inner.set_study_attrs(env.study_id, theirs_attrs(), false));
    // The second value, 0.0, serves the retry after the failure is cleared.
    env.sampler->independent_values = {1.0, 0.0};
    env.storage_raw->failures.emplace("set_trial_param", Error(ErrorKind::StorageError, "busy"));
    auto r = env.trial().suggest_categorical_enum("c", mine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "busy");
    // The labels of this call stay behind with no trial holding them.
    EXPECT_TRUE(env.record().params.empty());
    // They refuse nothing: the next suggestion with other choices replaces them.
    env.storage_raw->failures.clear();
    auto again = env.trial().suggest_categorical_enum("c", theirs);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(get_category_labels(env.study_attrs(), "c", 2), std::optional(theirs));
  }
}

// What a categorical value is written under: only the labels its writer drew it from. The same
// rules for this default (check, then write) and for the in-memory storage's own.
TEST(SetCategoricalParam, WritesOnlyUnderTheGivenLabels) {
  const std::vector<CategoryLabel> labels{S("p"), S("q")};
  const Distribution dist = Distribution::categorical(2);
  struct Case {
    const char* name;
    std::vector<CategoryLabel> stored;
    bool finished;
    // Unexpected is never returned here, so it serves as the mark for a written value.
    ErrorKind expected;  // Unexpected: written
  };
  // The given labels must be the first stored ones: a longer stored list that starts with them is
  // accepted, while none, fewer or reordered labels are refused. For a finished trial the
  // finished-state error wins over the label mismatch.
  const Case cases[] = {
      {"same labels", labels, false, ErrorKind::Unexpected},
      {"more labels stored", {S("p"), S("q"), S("r")}, false, ErrorKind::Unexpected},
      {"none stored", {}, false, ErrorKind::IncompatibleDistribution},
      {"fewer stored", {S("p")}, false, ErrorKind::IncompatibleDistribution},
      {"others stored", {S("q"), S("p")}, false, ErrorKind::IncompatibleDistribution},
      {"finished trial, other labels", {S("a")}, true, ErrorKind::TrialAlreadyFinished},
  };
  for (const bool own : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (own ? " (in-memory)" : " (default)"));
      Env env;
      if (!c.stored.empty()) {
        ASSERT_TRUE(env.storage_raw->inner.set_category_labels(env.study_id, "c", c.stored));
      }
      if (c.finished) env.finish();
      // false goes through the scripted wrapper's set_categorical_param, and true calls the
      // in-memory store's own. Both must give the same results.
      Storage& storage = own ? static_cast<Storage&>(env.storage_raw->inner) : *env.storage_raw;
      // The value 1.0 indexes q.
      const auto r = storage.set_categorical_param(env.trial_id, "c", dist, 1.0, labels);
      if (c.expected == ErrorKind::Unexpected) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(env.record().params.at("c"), 1.0);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.expected);
      if (c.expected == ErrorKind::IncompatibleDistribution) {
        EXPECT_EQ(r.error().message,
                  "The choices of the categorical parameter 'c' differ from those the study already "
                  "holds for it.");
      }
      // Every refusal leaves the trial with no value.
      EXPECT_TRUE(env.record().params.empty());
    }
  }
}

// The sampler is handed the choices: the study stores them only together with the value.
TEST(SuggestCategorical, TheSamplerSeesTheChoicesBeforeTheyAreStored) {
  Env env;
  env.sampler->independent_values = {0.0};
  const std::vector<CategoryLabel> choices{S("a"), I(2)};
  ASSERT_TRUE(env.trial().suggest_categorical_enum("c", choices));
  ASSERT_EQ(env.sampler->independent_contexts.size(), 1u);
  // The sampler receives the choices themselves, kinds included.
  EXPECT_EQ(env.sampler->independent_contexts[0].choices, choices);
  // Non-categorical suggestions carry none.
  ASSERT_TRUE(env.trial().suggest("x", Distribution::float_range(0, 1)));
  // The second context belongs to the float suggestion, and its choices are empty.
  EXPECT_TRUE(env.sampler->independent_contexts[1].choices.empty());
}

// ---------------------------------------------------------------------------------------------
// user attributes

TEST(UserAttrs, StoredAndKeptLocally) {
  Env env;
  Trial t = env.trial();
  EXPECT_TRUE(t.get_user_attrs().empty());
  ASSERT_TRUE(t.set_user_attr("a", "1"));
  // The second value replaces the first for the same key.
  ASSERT_TRUE(t.set_user_attr("a", "2"));
  // An empty string is stored as a value like any other.
  ASSERT_TRUE(t.set_user_attrs({{"b", "3"}, {"c", ""}}));
  EXPECT_EQ(t.get_user_attrs(), (UserAttrMap{{"a", "2"}, {"b", "3"}, {"c", ""}}));
  // Each entry is stored under a user-attribute key with its name.
  EXPECT_EQ(env.record().attrs, (AttrMap{{AttrKey::user("a"), "2"},
                                         {AttrKey::user("b"), "3"},
                                         {AttrKey::user("c"), ""}}));
}

TEST(UserAttrs, FailuresLeaveTheLocalCopyUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"finished", [](Env& e) { e.finish(); }, ErrorKind::TrialAlreadyFinished, ""},
      {"poisoned", [](Env& e) { e.storage->poison(); }, ErrorKind::StorageError,
       "Failed to acquire storage guard: " + kPoison},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Trial t = env.trial();
    // A successful set before the failure, so the test can show the local copy keeps it.
    ASSERT_TRUE(t.set_user_attr("kept", "x"));
    c.arrange(env);
    auto one = t.set_user_attr("a", "1");
    auto many = t.set_user_attrs({{"b", "2"}});
    for (const auto* r : {&one, &many}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind, c.kind);
      EXPECT_EQ(r->error().message, c.message);
    }
    // Neither failed call added to the local map.
    EXPECT_EQ(t.get_user_attrs(), (UserAttrMap{{"kept", "x"}}));
  }
}

// ---------------------------------------------------------------------------------------------
// constraints

TEST(Constraints, StoredAsPlainDecimalText) {
  Env env;
  Trial t = env.trial();
  // The name may be empty. The values include a tiny one and minus infinity.
  ASSERT_TRUE(t.set_constraints({{"a", 1.0}, {"b", 1e-7}, {"c", -INFINITY}, {"", 0.5}}));
  const AttrMap& attrs = env.record().attrs;
  EXPECT_EQ(attrs.at(AttrKey::system("constraints:a")), "1");
  // Plain decimal text: 1e-7 is written out in full, with no exponent.
  EXPECT_EQ(attrs.at(AttrKey::system("constraints:b")), "0.0000001");
  EXPECT_EQ(attrs.at(AttrKey::system("constraints:c")), "-inf");
  EXPECT_EQ(attrs.at(AttrKey::system("constraints:")), "0.5");
  // Read back as a map ordered by name, so the empty name comes first.
  EXPECT_EQ(env.record().constraints().value(),
            (ConstraintMap{{"", 0.5}, {"a", 1.0}, {"b", 1e-7}, {"c", -INFINITY}}));
}

TEST(Constraints, NaNRefusesTheWholeCall) {
  Env env;
  Trial t = env.trial();
  // b and c are both NaN; the message names b, the first in name order.
  auto r = t.set_constraints({{"a", 1.0}, {"b", kNaN}, {"c", kNaN}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message, "The constraint value of 'b' should not be NaN.");
  EXPECT_TRUE(env.record().attrs.empty());
  // The NaN check needs no storage read.
  EXPECT_EQ(env.storage_raw->count("get_trial"), 0u);  // refused before the storage is touched
}

TEST(Constraints, ARepeatedConstraintWarnsAndStoresNothing) {
  Env env;
  Trial t = env.trial();
  // c0 is set first, so the next call repeats it.
  ASSERT_TRUE(t.set_constraints({{"c0", 1.0}}));
  ::testing::internal::CaptureStderr();
  // Only c0 repeats, yet c1 and c2 are not stored either.
  auto r = t.set_constraints({{"c1", 5.0}, {"c0", 2.0}, {"c2", 3.0}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(err, "Warning: The constraint 'c0' is already set. No constraint was updated.\n");
  // c0 keeps its first value, 1.0.
  EXPECT_EQ(env.record().constraints().value(), (ConstraintMap{{"c0", 1.0}}));
}

TEST(Constraints, Failures) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"poisoned", [](Env& e) { e.storage->poison(); }, ErrorKind::StorageError,
       "Failed to acquire storage guard: " + kPoison},
      {"finished", [](Env& e) { e.finish(); }, ErrorKind::TrialAlreadyFinished, ""},
      {"trial read fails",
       [](Env& e) { e.storage_raw->failures.emplace("get_trial", Error(ErrorKind::TrialDiscarded)); },
       ErrorKind::TrialDiscarded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env);
    auto r = env.trial().set_constraints({{"a", 1.0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// ---------------------------------------------------------------------------------------------
// through the engine

TEST(TrialFromAsk, EnqueuedValuesReachTheObjective) {
  auto storage = make_storage_handle(std::make_unique<InMemoryStorage>());
  auto study = create_study_with_arc("s", storage, std::make_shared<RandomSampler>(),
                                     {Direction::Minimize});
  ASSERT_TRUE(study);
  // Fixes x, n and c for the next asked trial and gives it the user attribute u.
  ASSERT_TRUE(study->enqueue_trial({{"x", F(0.25)}, {"n", I(4)}, {"c", S("b")}},
                                   AttrMap{{AttrKey::user("u"), "v"}}));
  auto t = study->ask();
  ASSERT_TRUE(t);
  // Each fixed label comes back as its value: 0.25 for the float and 4 for the integer range.
  EXPECT_EQ(t->suggest("x", Distribution::float_range(0, 1)).value(), 0.25);
  EXPECT_EQ(t->suggest("n", Distribution::int_range(0, 10)).value(), 4.0);
  const std::vector<CategoryLabel> choices{S("a"), S("b")};
  // The fixed "b" is found among the choices at index 1.
  EXPECT_EQ(t->suggest_categorical_enum("c", choices).value(), &choices[1]);
  // u was stored with the enqueued trial, not set through this handle, so the local map stays
  // empty.
  EXPECT_TRUE(t->get_user_attrs().empty());
  ASSERT_TRUE(study->tell(t->number(), TrialStateValues::complete({1.0})));
  // The study's only trial, completed with 1.0, is the best.
  EXPECT_EQ(get_best_trial(*study).value(), 0u);
}

}  // namespace
}  // namespace kavelin_core
