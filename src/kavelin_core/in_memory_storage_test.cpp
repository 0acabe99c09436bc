/*
 * Tests of InMemoryStorage, driven only through its public interface and checked by results and by
 * the ErrorKind of each failure. A fixture builds a fresh storage per test, and small helpers
 * create studies and trials, so the ids asserted follow from the order of creation: both counters
 * start at 0 in a fresh storage. The tests cover id allocation, discarding, counts by state, state
 * changes, the waiting-trial index, distribution checks, attributes and held labels, mirroring
 * under given ids, id exhaustion and the cost of sampler reads. Several tests run twice, with
 * discarding applied and not, because slots then differ.
 */
#include "kavelin_core/in_memory_storage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

#include "kavelin_core/unfinished_batch_test_support.hpp"

namespace kavelin_core {
namespace {

// Mirroring this id leaves the next created id at 2^32, which is the "no id left" value, so
// creation has to fail.
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();
const std::vector<Direction> kMin = {Direction::Minimize};
// The reference distribution that the compatibility tests record first and measure the other
// distributions against.
const Distribution kX01 = Distribution::float_range(0, 1);

// Expects a failure and returns its kind. On an unexpected success it records a nonfatal failure
// and returns ErrorKind::Unexpected, so the comparison that follows also fails instead of reading
// error() from a success.
template <class T>
ErrorKind kind_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? ErrorKind::Unexpected : r.error().kind;
}

class InMemoryStorageTest : public ::testing::Test {
 protected:
  // Returns the new study's id. The tests rely on a fresh storage handing out 0, 1, 2 in creation
  // order.
  std::uint32_t study(const std::string& name) { return storage.create_new_study(name, kMin).value()->study_id; }
  std::uint32_t trial(std::uint32_t study_id) { return storage.create_new_trial(study_id).value()->trial_id; }
  // Lists each slot's number and puts 999 for an empty slot, so a discarded or omitted slot still
  // shows in the vector and keeps its position.
  std::vector<std::uint32_t> numbers(std::uint32_t study_id) {
    std::vector<std::uint32_t> out;
    for (const auto& slot : *storage.get_trials(study_id).value()) out.push_back(slot ? slot->number : 999);
    return out;
  }
  // Built with apply_discard false, so discard_trials leaves every slot filled unless a test
  // builds its own storage.
  InMemoryStorage storage;
};

// Study ids come from a counter, not from the free names. After "a" (0) and "b" (1), deleting 0
// gives "c" id 2 and the freed name "a" id 3. get_studies then holds b, c and a, which makes 3.
TEST_F(InMemoryStorageTest, StudyIdsAreNeverReused) {
  EXPECT_EQ(study("a"), 0u);
  EXPECT_EQ(study("b"), 1u);
  EXPECT_EQ(kind_of(storage.create_new_study("a", kMin)), ErrorKind::DuplicatedStudy);
  ASSERT_TRUE(storage.delete_study(0));
  EXPECT_EQ(study("c"), 2u);
  EXPECT_EQ(study("a"), 3u);  // the name is free again
  EXPECT_EQ(kind_of(storage.delete_study(0)), ErrorKind::StudyNotFound);
  EXPECT_EQ(storage.get_studies().value()->size(), 3u);
  const auto* s = storage.get_study(2).value();
  EXPECT_EQ(s->name, "c");
  EXPECT_EQ(kind_of(storage.get_study(0)), ErrorKind::StudyNotFound);
}

// Trial ids come from one counter shared by all studies, while numbers count per study. Study a
// gets ids 0, 2 and 3, and b gets id 1. So trial 3 is a's number 2, and trial 1 is b's number 0.
TEST_F(InMemoryStorageTest, TrialIdsCountAcrossStudies) {
  auto a = study("a");
  auto b = study("b");
  EXPECT_EQ(trial(a), 0u);
  EXPECT_EQ(trial(b), 1u);
  EXPECT_EQ(trial(a), 2u);
  EXPECT_EQ(trial(a), 3u);
  EXPECT_EQ(numbers(a), (std::vector<std::uint32_t>{0, 1, 2}));
  const auto* t = storage.get_trial(3).value();
  EXPECT_EQ(t->number, 2u);
  EXPECT_EQ(t->state(), TrialState::RUNNING);
  EXPECT_TRUE(t->datetime_start);
  EXPECT_FALSE(t->datetime_complete);
  EXPECT_EQ(storage.get_trial_id_from_study_id_trial_number(a, 2).value(), 3u);
  // The number 3 equals a's slot count, so it is past the end and not discarded: the error is
  // TrialNotFound.
  EXPECT_EQ(kind_of(storage.get_trial_id_from_study_id_trial_number(a, 3)), ErrorKind::TrialNotFound);
  EXPECT_EQ(storage.get_trial_number_from_id(1).value(), 0u);
  EXPECT_EQ(kind_of(storage.get_trial_number_from_id(99)), ErrorKind::TrialNotFound);
  EXPECT_EQ(kind_of(storage.create_new_trial(77)), ErrorKind::StudyNotFound);
}

// Deleting a study also drops its trials and their id mappings. The trial counter is not reset, so
// the next trial, in a new study, gets id 1.
TEST_F(InMemoryStorageTest, DeletingAStudyDropsItsTrials) {
  auto a = study("a");
  auto t = trial(a);
  ASSERT_TRUE(storage.delete_study(a));
  EXPECT_EQ(kind_of(storage.get_trial(t)), ErrorKind::TrialNotFound);
  EXPECT_EQ(kind_of(storage.get_trials(a)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(storage.get_n_trials(a, std::nullopt)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(storage.get_joint_search_space(a)), ErrorKind::StudyNotFound);
  EXPECT_EQ(trial(study("b")), 1u);  // the trial counter goes on
}

// With discarding applied, the slot of trial 1 stays in place but empty, so the slot count stays 3
// and the next number is 3. get_n_trials still counts discarded trials: 4 in all, and 1 COMPLETE,
// taken from the state the trial had when it was discarded.
TEST_F(InMemoryStorageTest, DiscardApplied) {
  InMemoryStorage discarding(true);
  auto s = discarding.create_new_study("s", kMin).value()->study_id;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(discarding.create_new_trial(s));
  ASSERT_TRUE(discarding.set_trial_state_values(1, TrialStateValues::complete({1.0})));
  const std::uint32_t ids[] = {1};
  ASSERT_TRUE(discarding.discard_trials(ids));
  const auto* slots = discarding.get_trials(s).value();
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_FALSE((*slots)[1]);
  EXPECT_EQ(discarding.create_new_trial(s).value()->number, 3u);
  EXPECT_EQ(discarding.get_n_trials(s, std::nullopt).value(), 4u);
  const TrialState complete[] = {TrialState::COMPLETE};
  EXPECT_EQ(discarding.get_n_trials(s, complete).value(), 1u);  // counted by its former state
  // Once a trial is discarded, reads and writes answer TrialDiscarded instead of TrialNotFound,
  // while both directions of the id-number mapping still resolve.
  EXPECT_EQ(kind_of(discarding.get_cached_trial(1)), ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(discarding.get_trial(1)), ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(discarding.set_trial_attrs(1, {}, false)), ErrorKind::TrialDiscarded);
  EXPECT_EQ(discarding.get_trial_number_from_id(1).value(), 1u);
  EXPECT_EQ(discarding.get_trial_id_from_study_id_trial_number(s, 1).value(), 1u);
  // A second discard of the same id must not count the trial twice, so the total stays 4.
  ASSERT_TRUE(discarding.discard_trials(ids));  // again: nothing changes
  EXPECT_EQ(discarding.get_n_trials(s, std::nullopt).value(), 4u);

  // A known id then an unknown one: the first stays discarded.
  const std::uint32_t mixed[] = {0, 4242};
  // The ids are handled in order and nothing is rolled back: trial 0 is already emptied when 4242
  // fails.
  EXPECT_EQ(kind_of(discarding.discard_trials(mixed)), ErrorKind::TrialNotFound);
  EXPECT_FALSE((*discarding.get_trials(s).value())[0]);
  EXPECT_TRUE(discarding.may_omit_trials());
}

// Without discarding applied, discard_trials succeeds without looking up the ids, so even an
// unknown id passes and the slot stays filled.
TEST_F(InMemoryStorageTest, DiscardNotApplied) {
  auto s = study("s");
  trial(s);
  const std::uint32_t ids[] = {0, 4242};  // unknown ids too: nothing is looked at
  EXPECT_TRUE(storage.discard_trials(ids));
  EXPECT_TRUE((*storage.get_trials(s).value())[0]);
  EXPECT_FALSE(storage.may_omit_trials());
}

// Trials 0 and 1 are complete, 2 is pruned and 3 is running. A state listed twice counts once,
// which gives 2 and not 4. COMPLETE plus RUNNING gives 2 + 1 = 3. An empty span counts nothing,
// while nullopt counts every trial.
TEST_F(InMemoryStorageTest, CountsByState) {
  auto s = study("s");
  for (int i = 0; i < 4; ++i) trial(s);
  ASSERT_TRUE(storage.set_trial_state_values(0, TrialStateValues::complete({1.0})));
  ASSERT_TRUE(storage.set_trial_state_values(1, TrialStateValues::complete({2.0})));
  ASSERT_TRUE(storage.set_trial_state_values(2, TrialStateValues::pruned()));
  const TrialState twice[] = {TrialState::COMPLETE, TrialState::COMPLETE};
  const TrialState two[] = {TrialState::COMPLETE, TrialState::RUNNING};
  EXPECT_EQ(storage.get_n_trials(s, twice).value(), 2u);
  EXPECT_EQ(storage.get_n_trials(s, two).value(), 3u);
  EXPECT_EQ(storage.get_n_trials(s, std::span<const TrialState>{}).value(), 0u);
  EXPECT_EQ(storage.get_n_trials(s, std::nullopt).value(), 4u);
  EXPECT_EQ(kind_of(storage.get_n_trials(9, std::nullopt)), ErrorKind::StudyNotFound);
}

// Writes to a running trial take effect, and all of them are refused once it is finished. A
// refused write leaves the stored parameter as it was.
TEST_F(InMemoryStorageTest, TrialUpdatesAndFinishedTrials) {
  auto s = study("s");
  auto t = trial(s);
  ASSERT_TRUE(storage.set_trial_param(t, "x", kX01, 0.5));
  ASSERT_TRUE(storage.set_trial_param(t, "x", kX01, 0.25));  // a parameter may be set again
  ASSERT_TRUE(storage.set_trial_intermediate_values(t, {{1, 0.5}, {2, 0.7}}));
  ASSERT_TRUE(storage.set_trial_intermediate_values(t, {{2, 0.1}}));
  ASSERT_TRUE(storage.set_trial_attrs(t, {{AttrKey::user("k"), "v"}}, false));
  // A running trial is not set running again: only a waiting one is started.
  EXPECT_EQ(kind_of(storage.set_trial_state_values(t, TrialStateValues::running())),
            ErrorKind::TrialAlreadyFinished);
  ASSERT_TRUE(storage.set_trial_state_values(t, TrialStateValues::complete({3.0})));
  const auto* rec = storage.get_cached_trial(t).value();
  EXPECT_EQ(rec->params.at("x"), 0.25);
  // Intermediate values merge by step: step 1 keeps 0.5, and the second call replaces step 2 with
  // 0.1.
  EXPECT_EQ(rec->intermediate_values, (IntermediateValueMap{{1, 0.5}, {2, 0.1}}));
  EXPECT_EQ(rec->attrs.at(AttrKey::user("k")), "v");
  EXPECT_EQ(rec->state_values, TrialStateValues::complete({3.0}));
  EXPECT_TRUE(rec->datetime_complete);

  EXPECT_EQ(kind_of(storage.set_trial_param(t, "x", kX01, 0.1)), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(kind_of(storage.set_trial_state_values(t, TrialStateValues::running())),
            ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(kind_of(storage.set_trial_intermediate_values(t, {})), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(kind_of(storage.set_trial_attrs(t, {}, false)), ErrorKind::TrialAlreadyFinished);
  // An unknown trial id is checked before the finished state, so the error is TrialNotFound.
  EXPECT_EQ(kind_of(storage.set_trial_param(999, "x", kX01, 0.1)), ErrorKind::TrialNotFound);
  EXPECT_EQ(storage.get_trial(t).value()->params.at("x"), 0.25);  // unchanged
}

// Of several workers holding the same waiting trial, only the first to write starts it.
TEST_F(InMemoryStorageTest, OnlyAWaitingTrialIsSetRunning) {
  // Each case makes a trial from the waiting template, moves it to the state under test and then
  // asks for RUNNING. Only a trial that is still waiting is started.
  auto s = study("s");
  // The ids given here are not kept: the storage assigns its own, as TemplateTrials checks.
  auto waiting = PersistedTrial::make(0, s, 0);
  waiting.state_values = TrialStateValues::waiting();
  auto set = [&](std::uint32_t t, TrialStateValues sv) {
    ASSERT_TRUE(storage.set_trial_state_values(t, std::move(sv)));
  };
  struct Case {
    const char* name;
    std::function<void(std::uint32_t)> arrange;  // brings the waiting trial into the state tested
    bool starts;
  };
  const std::vector<Case> cases = {
      {"waiting", [](std::uint32_t) {}, true},
      {"running", [&](std::uint32_t t) { set(t, TrialStateValues::running()); }, false},
      {"complete", [&](std::uint32_t t) { set(t, TrialStateValues::complete({1.0})); }, false},
      {"failed", [&](std::uint32_t t) { set(t, TrialStateValues::fail()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t t = storage.create_new_trial_from_template(s, waiting).value()->trial_id;
    c.arrange(t);
    // A copy is taken because get_cached_trial returns a pointer into the storage, which would
    // show any change the refused call made.
    const PersistedTrial before = *storage.get_cached_trial(t).value();
    auto r = storage.set_trial_state_values(t, TrialStateValues::running());
    EXPECT_EQ(r.has_value(), c.starts);
    if (c.starts) continue;
    EXPECT_EQ(r.error().kind, ErrorKind::TrialAlreadyFinished);
    EXPECT_EQ(r.error().message,
              "Trial " + std::to_string(t) + " is not waiting, so it cannot be set running");
    const PersistedTrial& after = *storage.get_cached_trial(t).value();
    EXPECT_EQ(after.state_values, before.state_values);  // nothing written
    EXPECT_EQ(after.datetime_complete, before.datetime_complete);
  }
  // Other target states keep their rules: a running trial may wait again, then be started.
  const std::uint32_t t = trial(s);
  ASSERT_TRUE(storage.set_trial_state_values(t, TrialStateValues::waiting()));
  ASSERT_TRUE(storage.set_trial_state_values(t, TrialStateValues::running()));
  EXPECT_EQ(kind_of(storage.set_trial_state_values(999, TrialStateValues::running())),
            ErrorKind::TrialNotFound);
}

// The waiting trials are listed from an index kept as trials change; after every change it must
// agree with a pass over the slots (the base implementation), discarding applied or not.
TEST(InMemoryStorageWaiting, ListAgreesWithTheSlots) {
  // Runs twice because discarding changes whether trial 3 keeps its slot and so stays listed.
  for (bool apply_discard : {false, true}) {
    SCOPED_TRACE(apply_discard ? "discard applied" : "discard not applied");
    InMemoryStorage storage(apply_discard);
    const std::uint32_t s = storage.create_new_study("s", kMin).value()->study_id;
    const std::uint32_t other = storage.create_new_study("other", kMin).value()->study_id;
    // Its study id is ignored: the storage places each copy in the study it is given.
    auto waiting = PersistedTrial::make(0, 0, 0);
    waiting.state_values = TrialStateValues::waiting();
    auto set = [&](std::uint32_t t, TrialStateValues sv) {
      ASSERT_TRUE(storage.set_trial_state_values(t, std::move(sv)));
    };
    auto store_waiting = [&](std::uint32_t study_id) {
      ASSERT_TRUE(storage.create_new_trial_from_template(study_id, waiting));
    };
    // The trials get ids in order: 0 waiting in s, 1 running in s, 2 to 4 waiting in s, and 5
    // waiting in other. Then 0 is started, 2 fails, 1 waits again, 3 is discarded and other is
    // deleted.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"stored waiting", [&] { store_waiting(s); }},
        {"created running", [&] { ASSERT_TRUE(storage.create_new_trial(s)); }},
        {"more waiting", [&] { for (int i = 0; i < 3; ++i) store_waiting(s); }},
        {"another study's", [&] { store_waiting(other); }},
        {"started", [&] { set(0, TrialStateValues::running()); }},
        {"finished while waiting", [&] { set(2, TrialStateValues::fail()); }},
        {"running waits again", [&] { set(1, TrialStateValues::waiting()); }},
        {"discarded", [&] { ASSERT_TRUE(storage.discard_trials(std::vector<std::uint32_t>{3})); }},
        {"other study deleted", [&] { ASSERT_TRUE(storage.delete_study(other)); }},
    };
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(name);
      step();
      // The qualified call turns off virtual dispatch and runs the base Storage version, which
      // passes over the slots. That makes it the reference the indexed override must match.
      EXPECT_EQ(storage.get_waiting_trial_ids(s).value(),
                storage.Storage::get_waiting_trial_ids(s).value());
    }
    const std::vector<std::uint32_t> left =
        apply_discard ? std::vector<std::uint32_t>{1, 4} : std::vector<std::uint32_t>{1, 3, 4};
    EXPECT_EQ(storage.get_waiting_trial_ids(s).value(), left);
    // Deleting the other study removes its entries as well, and asking for them afterwards fails.
    EXPECT_EQ(kind_of(storage.get_waiting_trial_ids(other)), ErrorKind::StudyNotFound);
  }
}

// Each distribution is tried on t2 against what t1 has recorded. When it is accepted, it is also
// recorded on t1, so the next step is measured against the newest accepted distribution.
TEST_F(InMemoryStorageTest, DistributionCompatibilityAcrossTrials) {
  auto s = study("s");
  auto t1 = trial(s);
  auto t2 = trial(s);
  const struct {
    Distribution d;
    bool ok;
  } steps[] = {
      {kX01, true},
      {Distribution::float_range(0, 1, std::nullopt, true), false},
      {Distribution::int_range(0, 1), false},
      {Distribution::float_range(-5, 5, 0.5), true},  // a step after none: same kind
      {Distribution::categorical(2), false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.d.debug_string());
    // Only the value 0.0 is written. It fits every range tried, so only the distribution decides
    // the outcome.
    auto r = storage.set_trial_param(t2, "x", step.d, 0.0);
    EXPECT_EQ(r.has_value(), step.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
    }
    if (step.ok) {
      ASSERT_TRUE(storage.set_trial_param(t1, "x", step.d, 0.0));
    }
  }
  // The last recorded distribution is the stepped one.
  EXPECT_EQ(storage.get_trial(t2).value()->distributions.at("x"), Distribution::float_range(-5, 5, 0.5));
}

// A template gives its parameters, distributions, state and attributes, while ids and number come
// from the storage. The template's start stamp is not added, and starting the trial later does not
// add one either.
TEST_F(InMemoryStorageTest, TemplateTrials) {
  auto s = study("s");
  auto tmpl = PersistedTrial::make(77, 88, 99);
  tmpl.state_values = TrialStateValues::waiting();
  tmpl.params["x"] = 5.0;  // not contained: templates are not validated
  tmpl.distributions["x"] = kX01;
  tmpl.attrs[AttrKey::system("fixed_params:x")] = "f:0x3ff0000000000000";
  const auto* made = storage.create_new_trial_from_template(s, tmpl).value();
  EXPECT_EQ(made->trial_id, 0u);
  EXPECT_EQ(made->study_id, s);
  EXPECT_EQ(made->number, 0u);
  EXPECT_EQ(made->params, tmpl.params);
  EXPECT_FALSE(made->datetime_start);
  ASSERT_TRUE(storage.set_trial_state_values(0, TrialStateValues::running()));
  EXPECT_FALSE(storage.get_trial(0).value()->datetime_start);  // set RUNNING keeps no start stamp
  ASSERT_TRUE(storage.set_trial_state_values(0, TrialStateValues::complete({1.0})));
  // Completing a trial stamps its completion, even when it started from a template.
  EXPECT_TRUE(storage.get_trial(0).value()->datetime_complete);
  EXPECT_EQ(kind_of(storage.create_new_trial_from_template(5, tmpl)), ErrorKind::StudyNotFound);
  // The template's distributions bind later trials of the study, like set_trial_param does.
  EXPECT_EQ(kind_of(storage.set_trial_param(trial(s), "x", Distribution::int_range(0, 1), 0.0)),
            ErrorKind::IncompatibleDistribution);
}

// Attributes can be replaced unless refuse_overwrite is set. Category labels are read back only
// when the expected count matches, and a count of 3 against 2 stored gives nullopt.
TEST_F(InMemoryStorageTest, StudyAttributesAndLabels) {
  auto s = study("s");
  auto key = AttrKey::user("k");
  EXPECT_EQ(kind_of(storage.get_study_attr(s, key)), ErrorKind::AttrNotFound);
  ASSERT_TRUE(storage.set_study_attrs(s, {{key, "1"}}, false));
  ASSERT_TRUE(storage.set_study_attrs(s, {{key, "2"}}, false));  // replaced
  EXPECT_EQ(storage.get_study_attr(s, key).value(), "2");
  EXPECT_EQ(kind_of(storage.set_study_attrs(s, {{key, "3"}}, true)), ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_EQ(kind_of(storage.set_study_attrs(9, {}, false)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(storage.get_study_attr(9, key)), ErrorKind::StudyNotFound);

  const std::vector<CategoryLabel> labels = {CategoryLabel::of_int(1), CategoryLabel::of_string("a")};
  ASSERT_TRUE(storage.set_category_labels(s, "c", labels));
  auto read = storage.get_category_labels(s, "c", 2).value();
  ASSERT_TRUE(read);
  EXPECT_TRUE(equal_same_length(*read, labels));
  EXPECT_FALSE(storage.get_category_labels(s, "c", 3).value());
  EXPECT_EQ(kind_of(storage.get_category_labels(9, "c", 2)), ErrorKind::StudyNotFound);

  // Labels written twice are refused, and a refused write changes nothing.
  const std::vector<CategoryLabel> more = {CategoryLabel::of_int(1), CategoryLabel::of_string("a"),
                                           CategoryLabel::of_bool(true)};
  // Each label is stored as a study attribute. So the 3 attributes counted after the refusal are
  // the user key k plus the two labels of "c", with no third label written.
  EXPECT_EQ(kind_of(storage.set_category_labels(s, "c", more)), ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_FALSE(storage.get_category_labels(s, "c", 3).value());
  EXPECT_EQ(storage.get_study(s).value()->attrs.size(), 3u);
}

// Labels that a value of the study indexes never change: the value would read back as another
// choice. Study "s" holds labels a, b for "c" and "free"; each case records (or not) a value of "c".
struct HeldLabelCase {
  const char* name;
  std::function<void(InMemoryStorage&, std::uint32_t study_id)> values;
  AttrMap write;
  bool refused;
};

// gtest uses this to print a parameter in failure messages, here by the case name only.
void PrintTo(const HeldLabelCase& c, std::ostream* os) { *os << c.name; }

class InMemoryHeldLabelsTest : public ::testing::TestWithParam<HeldLabelCase> {};

// Two choices, to match the two labels a and b that the test stores for "c".
const Distribution kC2 = Distribution::categorical(2);

// Creates a trial and records choice index 1 of "c". In a fresh storage that trial has id 0.
void record_c(InMemoryStorage& s, std::uint32_t study_id) {
  ASSERT_TRUE(s.set_trial_param(s.create_new_trial(study_id).value()->trial_id, "c", kC2, 1.0));
}

// A write is refused only for a system key naming a label index of "c" that a value holds,
// whatever state the trial is in. Writing the same text, an index not yet stored, a parameter with
// no value or a user key is allowed. One refused key refuses the whole map.
const HeldLabelCase kHeldLabelCases[] = {
    {"ValueOfARunningTrial", record_c, {{AttrKey::system("category_labels:c:0"), "s:z"}}, true},
    {"ValueOfAFinishedTrial",
     [](InMemoryStorage& s, std::uint32_t id) {
       record_c(s, id);
       // Trial 0 is the one that record_c just created in this fresh storage.
       ASSERT_TRUE(s.set_trial_state_values(0, TrialStateValues::complete({1.0})));
     },
     {{AttrKey::system("category_labels:c:1"), "s:z"}},
     true},
    {"ValueOfADiscardedTrial",
     [](InMemoryStorage& s, std::uint32_t id) {
       record_c(s, id);
       const std::uint32_t ids[] = {0};
       ASSERT_TRUE(s.discard_trials(ids));
       // Confirms that the slot really emptied, so the case tests a value that only a discarded
       // trial holds. This depends on the storage being built with discarding applied.
       ASSERT_FALSE((*s.get_trials(id).value())[0]);
     },
     {{AttrKey::system("category_labels:c:0"), "s:z"}},
     true},
    {"ValueOfATemplate",
     [](InMemoryStorage& s, std::uint32_t id) {
       auto tmpl = PersistedTrial::make(0, 0, 0);
       tmpl.params["c"] = 0.0;
       tmpl.distributions["c"] = kC2;
       ASSERT_TRUE(s.create_new_trial_from_template(id, tmpl));
     },
     {{AttrKey::system("category_labels:c:0"), "f:0x0000000000000000"}},
     true},
    {"ValueAndOtherAttrs",
     record_c,
     {{AttrKey::system("category_labels:c:1"), "s:z"},
      {AttrKey::system("note"), "x"},
      {AttrKey::system("category_labels:free:0"), "s:z"}},
     true},
    {"SameTexts", record_c, {{AttrKey::system("category_labels:c:0"), "s:a"}}, false},
    {"NameNotStoredYet", record_c, {{AttrKey::system("category_labels:c:2"), "s:z"}}, false},
    {"NoValue", [](InMemoryStorage&, std::uint32_t) {}, {{AttrKey::system("category_labels:c:0"), "s:z"}}, false},
    {"ValueOfAnotherParameter", record_c, {{AttrKey::system("category_labels:free:0"), "s:z"}}, false},
    {"UserAttributeNamedLikeALabel", record_c, {{AttrKey::user("category_labels:c:0"), "s:z"}}, false},
};

// Stores labels a and b for "c" and for "free", lets the case record values, takes a copy of the
// attributes, and then writes the case's map.
TEST_P(InMemoryHeldLabelsTest, LabelsAValueIndexesNeverChange) {
  const HeldLabelCase& c = GetParam();
  InMemoryStorage storage(/*apply_discard=*/true);
  const auto s = storage.create_new_study("s", kMin).value()->study_id;
  const std::vector<CategoryLabel> ab = {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  ASSERT_TRUE(storage.set_category_labels(s, "c", ab));
  ASSERT_TRUE(storage.set_category_labels(s, "free", ab));
  c.values(storage, s);
  const AttrMap before = storage.get_study(s).value()->attrs;

  auto written = storage.set_study_attrs(s, c.write, false);
  if (!c.refused) {
    ASSERT_TRUE(written) << written.error().to_string();
    // Every key of an allowed write must read back with its new value.
    for (const auto& [key, value] : c.write) EXPECT_EQ(storage.get_study(s).value()->attrs.at(key), value);
    return;
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_TRUE(written.error().message.starts_with(
      "The labels of parameter 'c' are held by trials of the study and cannot change: key=category_labels:c:"))
      << written.error().message;
  // A refused map changes no attribute, including keys that would have been allowed on their own.
  EXPECT_EQ(storage.get_study(s).value()->attrs, before);  // nothing of the write stored
}

INSTANTIATE_TEST_SUITE_P(Cases, InMemoryHeldLabelsTest, ::testing::ValuesIn(kHeldLabelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With refuse_overwrite set, one existing key among three refuses the whole write, so "b" and "c"
// are not stored either. Without it, all three are written, which gives 3.
TEST_F(InMemoryStorageTest, RefusedTrialAttrWriteChangesNothing) {
  auto t = trial(study("s"));
  ASSERT_TRUE(storage.set_trial_attrs(t, {{AttrKey::user("a"), "1"}}, true));
  AttrMap attrs = {{AttrKey::user("a"), "2"}, {AttrKey::user("b"), "2"}, {AttrKey::user("c"), "2"}};
  EXPECT_EQ(kind_of(storage.set_trial_attrs(t, attrs, true)), ErrorKind::AttrOverwriteNotAllowed);
  const auto& stored = storage.get_trial(t).value()->attrs;
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(AttrKey::user("a")), "1");
  ASSERT_TRUE(storage.set_trial_attrs(t, attrs, false));
  EXPECT_EQ(storage.get_trial(t).value()->attrs.size(), 3u);
}

// Trial 0 records x and y, trial 1 records only x, and both complete. The joint space keeps what
// every complete trial shares, which is x alone.
TEST_F(InMemoryStorageTest, JointSearchSpace) {
  auto s = study("s");
  EXPECT_TRUE(storage.get_joint_search_space(s).value().empty());
  for (int i = 0; i < 2; ++i) {
    auto t = trial(s);
    ASSERT_TRUE(storage.set_trial_param(t, "x", kX01, 0.5));
    if (i == 0) {
      ASSERT_TRUE(storage.set_trial_param(t, "y", Distribution::int_range(0, 3), 1.0));
    }
    ASSERT_TRUE(storage.set_trial_state_values(t, TrialStateValues::complete({1.0})));
  }
  EXPECT_EQ(storage.get_joint_search_space(s).value(), (DistributionMap{{"x", kX01}}));
}

TEST_F(InMemoryStorageTest, MirrorStudies) {
  EXPECT_EQ(storage.insert_study_with_id(5, "m", kMin).value()->study_id, 5u);
  // A repeated insert returns the stored study, which keeps its first directions, Minimize.
  EXPECT_EQ(storage.insert_study_with_id(5, "m", {Direction::Maximize}).value()->directions, kMin);
  EXPECT_EQ(kind_of(storage.insert_study_with_id(5, "other", kMin)), ErrorKind::StorageError);
  EXPECT_EQ(kind_of(storage.insert_study_with_id(6, "m", kMin)), ErrorKind::DuplicatedStudy);
  // Inserting id 5 raised the creation counter to 6.
  EXPECT_EQ(study("next"), 6u);
  EXPECT_EQ(storage.insert_study_with_id(2, "low", kMin).value()->study_id, 2u);
  // Inserting the lower id 2 leaves the counter at 7, after 6 was used.
  EXPECT_EQ(study("after-low"), 7u);  // the counter never goes back
}

// Trials mirrored under given ids: the number must be the next slot or an existing one, a trial id
// may appear only once in the storage, and creation continues above the largest id inserted.
TEST_F(InMemoryStorageTest, MirrorTrials) {
  auto s = study("s");
  EXPECT_EQ(kind_of(storage.insert_trial_with_id(9, 1, 0)), ErrorKind::StudyNotFound);
  // The study has no slots yet, so only number 0 can be inserted.
  EXPECT_EQ(kind_of(storage.insert_trial_with_id(s, 41, 5)), ErrorKind::StorageError);  // no gaps
  const auto* t = storage.insert_trial_with_id(s, 41, 0).value();
  EXPECT_EQ(t->trial_id, 41u);
  EXPECT_FALSE(t->datetime_start);
  // Repeating the same insert returns the same record pointer, with no second slot.
  EXPECT_EQ(storage.insert_trial_with_id(s, 41, 0).value(), t);  // same call: same record
  EXPECT_EQ(kind_of(storage.insert_trial_with_id(s, 40, 0)), ErrorKind::StorageError);
  auto other = study("other");
  EXPECT_EQ(kind_of(storage.insert_trial_with_id(other, 41, 0)), ErrorKind::StorageError);  // id in use
  EXPECT_GE(trial(s), 42u);

  ASSERT_TRUE(storage.set_trial_state_values(41, TrialStateValues::complete({1.0})));
  // Both stamps are replaced even on a finished trial, so the completion stamp set by completing
  // it is cleared by the absent value.
  ASSERT_TRUE(storage.set_trial_datetimes(41, "2024-01-01 00:00:00.000000", std::nullopt));
  EXPECT_EQ(storage.get_trial(41).value()->datetime_start, "2024-01-01 00:00:00.000000");
  EXPECT_FALSE(storage.get_trial(41).value()->datetime_complete);  // finished trials too
  EXPECT_EQ(kind_of(storage.set_trial_datetimes(4000, std::nullopt, std::nullopt)), ErrorKind::TrialNotFound);

  InMemoryStorage discarding(true);
  auto d = discarding.create_new_study("d", kMin).value()->study_id;
  ASSERT_TRUE(discarding.create_new_trial(d));
  const std::uint32_t ids[] = {0};
  ASSERT_TRUE(discarding.discard_trials(ids));
  // Number 0 names a slot emptied by discarding, so the insert answers TrialDiscarded and not
  // StorageError.
  EXPECT_EQ(kind_of(discarding.insert_trial_with_id(d, 0, 0)), ErrorKind::TrialDiscarded);
}

// An omitted slot takes a number but no trial id. So trial 7 lands at number 1, number 2 is past
// the end, and number 0 answers TrialDiscarded.
TEST_F(InMemoryStorageTest, OmittedSlotsHaveANumberButNoId) {
  auto s = study("s");
  EXPECT_EQ(kind_of(storage.insert_omitted_slot(9)), ErrorKind::StudyNotFound);
  ASSERT_TRUE(storage.insert_omitted_slot(s));
  ASSERT_TRUE(storage.insert_trial_with_id(s, 7, 1));
  const TrialSlots& slots = *storage.get_trials(s).value();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_FALSE(slots[0]);
  EXPECT_EQ(kind_of(storage.get_trial_id_from_study_id_trial_number(s, 0)),
            ErrorKind::TrialDiscarded);
  EXPECT_EQ(storage.get_trial_id_from_study_id_trial_number(s, 1).value(), 7u);
  EXPECT_EQ(kind_of(storage.get_trial_id_from_study_id_trial_number(s, 2)),
            ErrorKind::TrialNotFound);
  EXPECT_EQ(kind_of(storage.insert_trial_with_id(s, 8, 0)), ErrorKind::TrialDiscarded);
  // Every id stays free for the mirrored storage's own trials, the top of the range included.
  ASSERT_TRUE(storage.insert_trial_with_id(s, UINT32_MAX, 2));
  // The mirrored id at the top of the range resolves to its number like any other.
  EXPECT_EQ(storage.get_trial_number_from_id(UINT32_MAX).value(), 2u);
  ASSERT_TRUE(storage.delete_study(s));
}

// Runs through a StorageHandle write guard. dynamic_cast is needed to reach the mirroring methods,
// which are not part of the Storage interface.
TEST_F(InMemoryStorageTest, ExhaustedIdsFailCleanlyAndTheStorageStaysUsable) {
  StorageHandle handle = make_storage_handle(std::make_unique<InMemoryStorage>());
  auto guard = handle->write();
  ASSERT_TRUE(guard);
  auto& mem = dynamic_cast<InMemoryStorage&>(**guard);

  ASSERT_TRUE(mem.insert_study_with_id(kMaxId, "last", kMin));
  auto no_study = mem.create_new_study("one more", kMin);
  // Mirroring the largest study id exhausts creation. Failing leaves nothing behind: only the
  // mirrored study is listed.
  ASSERT_FALSE(no_study);
  EXPECT_EQ(no_study.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(no_study.error().message, "Failed to create a new study: all study ids are in use");
  EXPECT_EQ(mem.get_studies().value()->size(), 1u);  // nothing half-made

  ASSERT_TRUE(mem.insert_trial_with_id(kMaxId, kMaxId, 0));
  // The same holds for trial ids, through both creation paths. The slot and the count stay at the
  // one mirrored trial.
  auto no_trial = mem.create_new_trial(kMaxId);
  ASSERT_FALSE(no_trial);
  EXPECT_EQ(no_trial.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(no_trial.error().message, "Failed to create a new trial: all trial ids are in use");
  EXPECT_EQ(kind_of(mem.create_new_trial_from_template(kMaxId, PersistedTrial::make(0, 0, 0))),
            ErrorKind::StorageError);
  EXPECT_EQ(mem.get_trials(kMaxId).value()->size(), 1u);
  EXPECT_EQ(mem.get_n_trials(kMaxId, std::nullopt).value(), 1u);

  // Still usable: the mirrored trial can be updated, mirroring smaller ids still works.
  ASSERT_TRUE(mem.set_trial_state_values(kMaxId, TrialStateValues::complete({1.0})));
  ASSERT_TRUE(mem.insert_study_with_id(3, "three", kMin));
  ASSERT_TRUE(mem.insert_trial_with_id(3, 7, 0));
  // The guard is released first. The handle must then report no poisoning and hand out a new write
  // guard.
  guard->unlock();
  EXPECT_FALSE(handle->is_poisoned());
  EXPECT_TRUE(handle->write());
}

// A long batch of waiting trials run while a learning sampler reads the study at every ask: the
// COMPLETE trials are listed as get_trials shows them, and the search space is kept from the changes
// the storage notes, not by looking at every trial still waiting at every read (about n * n / 2).
TEST(InMemoryStorageBatch, SamplerReadsFollowWhatChanged) {
  // With n = 1024, the bound 16 * n = 16384 looks is far below the roughly n * n / 2 = 524288 that
  // a pass over every waiting trial at every read would take.
  constexpr std::uint32_t n = 1024;
  for (const bool apply_discard : {false, true}) {
    SCOPED_TRACE(apply_discard ? "discarding" : "not discarding");
    InMemoryStorage storage(apply_discard);
    const auto study_id = storage.create_new_study("s", kMin).value()->study_id;
    // Stops this round if the batch helper hit a fatal failure, before the cache is checked.
    ASSERT_NO_FATAL_FAILURE(testing::run_waiting_batch(storage, study_id, n));
    // The sampler's reads during the batch must have built the study cache, so its count of trials
    // looked at can be checked.
    ASSERT_NE(storage.study_cache(study_id), nullptr);
    EXPECT_LE(storage.study_cache(study_id)->looked_at(), 16 * n);
  }
}

}  // namespace
}  // namespace kavelin_core
