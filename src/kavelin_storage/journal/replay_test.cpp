/*
 * Tests of JournalReplayState. Most tests drive apply_logs directly with hand-built records and
 * then read the public fields and lookups. The ReplayTest fixture always replays as kMe, and its
 * helpers create studies and trials and change them. Records written as kOther exercise the worker
 * rule: the same failure is an error for its own writer and success for anyone else. The
 * interleaving tests replay whole record lists under several readers and compare their summary
 * text; a refused record must change nothing. The file tests replay a real journal file that a
 * forked child appends to concurrently, and one that ends with a torn line.
 */
#include "kavelin_storage/journal/replay.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "kavelin_storage/distribution_json.hpp"
#include "kavelin_storage/journal/file.hpp"
#include "kavelin_storage/journal/records.hpp"
#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;
using testing::error_kind;
using testing::error_message;

// The fixture's replaying worker. Worker ids are compared byte for byte, so kOther's records count
// as another worker's even though both share the thread suffix.
constexpr std::string_view kMe = "p-ThreadId(1)";
constexpr std::string_view kOther = "q-ThreadId(1)";
constexpr double kInf = std::numeric_limits<double>::infinity();

// Serialises a distribution to the raw JSON text that a CreateTrial record's "distributions"
// object embeds under a parameter name.
std::string doc(const Distribution& d) { return to_raw(distribution_to_json(d).value()).value(); }

class ReplayTest : public ::testing::Test {
 protected:
  // The record's writer is `worker`, but the replay always runs as kMe. Passing kOther therefore
  // turns an own-writer error into a passed-over success.
  Result<void> apply(OpCode op, RawMap fields, std::string_view worker = kMe) {
    return state.apply_logs(JournalLog{std::string(worker), std::move(fields), static_cast<std::int32_t>(op)}, kMe);
  }
  // apply_logs returns no id, so the new study's id is found by scanning for its name. It is
  // created with one Minimize direction. A missing study is reported, and 0 is returned so the
  // test can go on.
  std::uint32_t study(const std::string& name, std::string_view worker = kMe) {
    EXPECT_TRUE(apply(OpCode::CreateStudy, create_study_fields(name, std::vector{Direction::Minimize}).value(), worker));
    for (const auto& [id, s] : state.studies) {
      if (s.name == name) return id;
    }
    ADD_FAILURE() << "no study " << name;
    return 0;
  }
  // A new trial; its id.
  std::uint32_t trial(std::uint32_t study_id, RawMap extra = {}, std::string_view worker = kMe) {
    // std::map::merge leaves any key already present in `fields` (study_id) inside `extra`, so an
    // "extra" study_id could never redirect the trial.
    RawMap fields = delete_study_fields(study_id);  // just {"study_id": id}
    fields.merge(extra);
    // The id is read off next_trial_id before the record is applied, and exactly one id must be
    // consumed. For example, 3 before gives trial 3 and 4 after.
    const auto before = state.next_trial_id;
    const auto r = apply(OpCode::CreateTrial, std::move(fields), worker);
    EXPECT_TRUE(r) << error_message(r);
    EXPECT_EQ(state.next_trial_id, before + 1);
    return static_cast<std::uint32_t>(before);
  }
  // Goes from id to location to slot. This is only meaningful for trials whose slot is still
  // filled, because the slot is dereferenced.
  const PersistedTrial& get(std::uint32_t trial_id) {
    const auto loc = state.trial_locations.at(trial_id);
    return *state.trials.at(loc.study_id).at(loc.number);
  }
  // Builds the record with set_trial_state_values_fields and no start or complete time, so only
  // the state and values change.
  Result<void> set_state(std::uint32_t trial_id, TrialState s, std::vector<double> values = {},
                         std::string_view worker = kMe) {
    return apply(OpCode::SetTrialStateValues,
                 set_trial_state_values_fields(trial_id, kavelin_core::TrialStateValues(s, std::move(values)),
                                               std::nullopt, std::nullopt)
                     .value(),
                 worker);
  }
  Result<void> set_param(std::uint32_t trial_id, std::string name, double value, const Distribution& d,
                         std::string_view worker = kMe) {
    return apply(OpCode::SetTrialParam,
                 set_trial_param_fields(trial_id, name, value, distribution_to_json(d).value()).value(), worker);
  }
  // Takes the trial_ids array as raw JSON text, so tests can pass duplicates, unknown ids or
  // malformed arrays.
  Result<void> discard(std::string ids) { return apply(OpCode::DiscardTrials, {{"trial_ids", std::move(ids)}}); }

  // Applies discards, so discarded trials leave empty slots that tests can observe.
  JournalReplayState state{"p-", /*apply_discard=*/true};
};

// ---- Records on studies ----

TEST_F(ReplayTest, CreateStudyAssignsIdsAndRefusesTakenNames) {
  // Ids come from next_study_id in file order: the first study is 0 and the next one is 1.
  EXPECT_TRUE(apply(OpCode::CreateStudy, create_study_fields("a", std::vector{Direction::Minimize, Direction::Maximize}).value()));
  EXPECT_EQ(state.studies.at(0).directions, (std::vector{Direction::Minimize, Direction::Maximize}));
  EXPECT_TRUE(state.trials.at(0).empty());
  EXPECT_TRUE(state.study_trial_ids.at(0).empty());
  // Creating a study makes its empty slot and id lists but no cache.
  EXPECT_FALSE(state.study_caches.contains(0));
  EXPECT_TRUE(apply(OpCode::CreateStudy, create_study_fields("empty", {}).value()));
  EXPECT_TRUE(state.studies.at(1).directions.empty());

  // The taken name is the replaying worker's own error. The same record from kOther passes over
  // and changes nothing.
  const auto dup = apply(OpCode::CreateStudy, create_study_fields("a", {}).value());
  EXPECT_EQ(error_kind(dup), ErrorKind::DuplicatedStudy);
  EXPECT_EQ(error_message(dup), "Study already exists: a");
  EXPECT_TRUE(apply(OpCode::CreateStudy, create_study_fields("a", {}).value(), kOther));  // passed over
  // Four records were counted in log_count, including the failed and passed-over ones, but only
  // two consumed study ids.
  EXPECT_EQ(state.studies.size(), 2u);
  EXPECT_EQ(state.next_study_id, 2u);
  EXPECT_EQ(state.log_count, 4u);
}

TEST_F(ReplayTest, CreateStudyFieldErrorsAreEveryonesErrors) {
  struct Case {
    RawMap fields;
    std::string message;
  };
  // Each case fails for both workers with StorageError. "[1.0]" is not an integer, 2147483648 is
  // one past the i32 maximum, "{}" is not an array, 3 is no direction, and "5" is not a JSON
  // string.
  const Case cases[] = {
      {{{"study_name", "\"s\""}, {"directions", "[1.0]"}}, "Failed to parse i32 array from field: key=directions"},
      {{{"study_name", "\"s\""}, {"directions", "[2147483648]"}}, "Failed to parse i32 array from field: key=directions"},
      {{{"study_name", "\"s\""}, {"directions", "{}"}}, "Failed to parse i32 array from field: key=directions"},
      {{{"study_name", "\"s\""}, {"directions", "[1, 3]"}},
       "Invalid direction value: 3 (expected 1 for Minimize or 2 for Maximize per the version 12 schema)"},
      {{{"study_name", "\"s\""}}, "Missing field in journal log: key=directions"},
      {{{"directions", "[]"}}, "Missing field in journal log: key=study_name"},
      {{{"study_name", "5"}, {"directions", "[]"}}, "Failed to parse value as string"},
  };
  for (const auto& c : cases) {
    for (const auto worker : {kMe, kOther}) {
      const auto r = apply(OpCode::CreateStudy, c.fields, worker);
      EXPECT_EQ(error_kind(r), ErrorKind::StorageError);
      EXPECT_EQ(error_message(r), c.message);
    }
  }
  // No failed case created a study or consumed an id, so the valid record below still gets id 0.
  EXPECT_TRUE(state.studies.empty());
  // Blanks inside the array are fine.
  EXPECT_TRUE(apply(OpCode::CreateStudy, {{"study_name", "\"s\""}, {"directions", "[ 2 ,1 ]"}}));
  EXPECT_EQ(state.studies.at(0).directions, (std::vector{Direction::Maximize, Direction::Minimize}));
}

// Trial t0 is given a parameter and discarded before its study is deleted, so the deletion must
// also clear the parameter index and the discarded counts.
TEST_F(ReplayTest, DeleteStudyRemovesItsTrialsButNoIdIsReused) {
  const auto a = study("a");
  const auto b = study("b");
  const auto t0 = trial(a);
  const auto t1 = trial(b);
  ASSERT_TRUE(set_param(t0, "x", 0.5, Distribution::float_range(0, 1)));
  ASSERT_TRUE(discard("[" + std::to_string(t0) + "]"));
  EXPECT_TRUE(apply(OpCode::DeleteStudy, delete_study_fields(a)));
  EXPECT_FALSE(state.studies.contains(a));
  EXPECT_FALSE(state.trials.contains(a));
  EXPECT_FALSE(state.study_trial_ids.contains(a));
  EXPECT_FALSE(state.trial_locations.contains(t0));
  EXPECT_FALSE(state.study_caches.contains(a));
  // Deletion removes the study's entries from discarded_counts, and only study a had any.
  EXPECT_TRUE(state.discarded_counts.empty());
  EXPECT_TRUE(state.trial_locations.contains(t1));

  const auto again = apply(OpCode::DeleteStudy, delete_study_fields(a));
  EXPECT_EQ(error_kind(again), ErrorKind::StudyNotFound);
  EXPECT_EQ(error_message(again), "Study not found during replay: study_id=0");
  // Deleting an already deleted study is kMe's own StudyNotFound, but kOther's identical record
  // passes over.
  EXPECT_TRUE(apply(OpCode::DeleteStudy, delete_study_fields(a), kOther));

  // Ids are never reused: studies 0 and 1 were taken, so the new "a" is 2. Trials 0 and 1 were
  // taken, so its first trial is id 2. Numbers are per study, so that trial's number is 0.
  EXPECT_EQ(study("a"), 2u);
  EXPECT_EQ(trial(2), 2u);
  EXPECT_EQ(get(2).number, 0u);
  EXPECT_EQ(state.last_created_trial_id, std::optional<std::uint32_t>(2));
  EXPECT_EQ(state.last_created_study_id, std::optional<std::uint32_t>(2));
  // A study created by kOther consumes id 3, but last_created_study_id only follows records
  // written by the replaying worker.
  EXPECT_EQ(study("c", kOther), 3u);
  EXPECT_EQ(state.last_created_study_id, std::optional<std::uint32_t>(2));  // only own records count
}

TEST_F(ReplayTest, StudyAttributesKeepTheirTextExactly) {
  const auto s = study("s");
  // With user_attr_str present, its entries are stored as each value's raw JSON text. The number 5
  // and the string "5" both read "5", and the object keeps its original spacing.
  EXPECT_TRUE(apply(OpCode::SetStudyUserAttrs,
                    {{"study_id", "0"},
                     {"user_attr", "{\"kavelin\":null}"},
                     {"user_attr_str", "{\"n\":5,\"t\":\"5\",\"o\":{ \"a\" : [1] },\"z\":null}"}}));
  const auto& attrs = state.studies.at(s).attrs;
  EXPECT_EQ(attrs.at(AttrKey::user("n")), "5");
  EXPECT_EQ(attrs.at(AttrKey::user("t")), "5");
  EXPECT_EQ(attrs.at(AttrKey::user("o")), "{ \"a\" : [1] }");
  EXPECT_EQ(attrs.at(AttrKey::user("z")), "null");
  // System and user entries sharing the name "n" are separate keys, so the system write leaves the
  // user value alone.
  EXPECT_TRUE(apply(OpCode::SetStudySystemAttrs,
                    study_attrs_fields(s, AttrKey::Kind::System, {{"n", "sys"}}).value()));
  EXPECT_EQ(attrs.at(AttrKey::system("n")), "sys");
  EXPECT_EQ(attrs.at(AttrKey::user("n")), "5");

  // Without a map nothing is looked up, not even the study.
  EXPECT_TRUE(apply(OpCode::SetStudySystemAttrs, {{"study_id", "99"}, {"system_attr", "{\"kavelin\":null}"}}));
  EXPECT_TRUE(apply(OpCode::SetStudyUserAttrs, {{"study_id", "99"}, {"user_attr_str", "null"}}));
  // With a real map, the unknown study is kMe's own StudyNotFound and passes over for kOther.
  EXPECT_EQ(error_message(apply(OpCode::SetStudyUserAttrs, study_attrs_fields(99, AttrKey::Kind::User, {{"k", "v"}}).value())),
            "Study not found during replay: study_id=99");
  EXPECT_TRUE(apply(OpCode::SetStudyUserAttrs, study_attrs_fields(99, AttrKey::Kind::User, {{"k", "v"}}).value(), kOther));
  // A bad entry ends the record; entries before it (in the map's order) stay.
  EXPECT_EQ(error_message(apply(OpCode::SetStudyUserAttrs,
                                {{"study_id", "0"}, {"user_attr_str", "{\"a1\":\"new\",\"b2\":\"\\x\"}"}})),
            "Failed to parse object from field: key=user_attr_str");
  // A quoted study_id is not a u32, even though its text is a number.
  EXPECT_EQ(error_message(apply(OpCode::SetStudyUserAttrs, {{"study_id", "\"0\""}, {"user_attr_str", "{}"}})),
            "Failed to parse u32 value: \"0\"");
}

// Labels that a value indexes never change: a record changing them after such a value was
// recorded (another writer that checked before it) is passed over by every reader, whatever it
// does with discards. Labels no value indexes yet, other attributes and equal texts are applied.
TEST_F(ReplayTest, LabelsThatAValueIndexesNeverChange) {
  // The same record sequence is replayed once with discards applied and once without. The state is
  // rebuilt for each pass, and labels_fixed must answer the same either way.
  for (const bool apply_discard : {true, false}) {
    SCOPED_TRACE(apply_discard);
    state = JournalReplayState{"p-", apply_discard};
    const auto s = study("s");
    // Label records come from kOther, so a changed label that is refused surfaces as success, not
    // as an error.
    auto labels = [&](TextMap entries) {
      return apply(OpCode::SetStudySystemAttrs,
                   study_attrs_fields(s, AttrKey::Kind::System, entries).value(), kOther);
    };
    auto label = [&](const std::string& name) {
      return state.studies.at(s).attrs.at(AttrKey::system(name));
    };
    // No value of "c" exists yet, so a later text for index 0 replaces the first one.
    ASSERT_TRUE(labels({{"category_labels:c:0", "s:a"}, {"category_labels:c:1", "s:b"}}));
    ASSERT_TRUE(labels({{"category_labels:c:0", "s:x"}}));  // no value indexes them yet
    EXPECT_EQ(label("category_labels:c:0"), "s:x");
    const auto t = trial(s);
    // The first value for "c" fixes its labels from here on.
    ASSERT_TRUE(set_param(t, "c", 1.0, Distribution::categorical(2)));
    EXPECT_TRUE(state.labels_fixed(s, "c"));
    // This one record mixes a changed text for the fixed index 0 (dropped), an equal text for
    // index 1, a new index 2, another parameter and an unrelated attribute. All but the first
    // apply, and the record still succeeds.
    ASSERT_TRUE(labels({{"category_labels:c:0", "s:late"},
                        {"category_labels:c:1", "s:b"},
                        {"category_labels:c:2", "s:new index"},
                        {"category_labels:d:0", "s:d"},
                        {"other", "o"}}));
    EXPECT_EQ(label("category_labels:c:0"), "s:x");
    EXPECT_EQ(label("category_labels:c:1"), "s:b");
    EXPECT_EQ(label("category_labels:c:2"), "s:new index");
    EXPECT_EQ(label("category_labels:d:0"), "s:d");
    EXPECT_EQ(label("other"), "o");
    // A trial created with the value, then discarded, fixes them as well.
    ASSERT_TRUE(labels({{"category_labels:e:0", "s:e0"}, {"category_labels:e:1", "s:e1"}}));
    // The trial holds "e" from its creation record. Discarding it afterwards does not unfix the
    // labels.
    const auto held = trial(s, {{"params", "{\"e\":0}"},
                                {"distributions", "{\"e\":" + doc(Distribution::categorical(2)) + "}"}});
    ASSERT_TRUE(discard("[" + std::to_string(held) + "]"));
    ASSERT_TRUE(labels({{"category_labels:e:0", "s:late"}}));
    EXPECT_TRUE(state.labels_fixed(s, "e"));
    EXPECT_EQ(label("category_labels:e:0"), "s:e0");
    // A deleted study's names are forgotten with it.
    ASSERT_TRUE(apply(OpCode::DeleteStudy, delete_study_fields(s)));
    EXPECT_FALSE(state.labels_fixed(s, "c"));
  }
}

// ---- Trial creation ----

TEST_F(ReplayTest, CreateTrialReadsEveryOptionalField) {
  const auto s = study("s");
  // A CreateTrial record with no state field starts the trial RUNNING with no start time.
  const auto bare = trial(s);
  EXPECT_EQ(get(bare).state(), TrialState::RUNNING);
  EXPECT_FALSE(get(bare).datetime_start);

  // Times are normalised to a space-separated form with six fractional digits, and the offset is
  // dropped, not applied.
  const auto started = trial(s, {{"datetime_start", "\"2024-05-06T07:08:09.5+00:00\""}, {"datetime_complete", "null"}});
  EXPECT_EQ(get(started).datetime_start, std::optional<std::string>("2024-05-06 07:08:09.500000"));
  EXPECT_FALSE(get(started).datetime_complete);

  // State code 1 with no values gives COMPLETE with an empty value list. A single "value" is used
  // only when "values" is absent, which is why the next record gives [0.5] from "values" and
  // ignores the 9.
  EXPECT_EQ(get(trial(s, {{"state", "1"}})).state_values, kavelin_core::TrialStateValues::complete({}));
  EXPECT_EQ(get(trial(s, {{"state", "1"}, {"value", "0.25"}})).state_values.values(), std::vector{0.25});
  const auto& two = get(trial(s, {{"state", "1"}, {"values", "[0.5, \"NaN\"]"}, {"value", "9"}}));
  ASSERT_EQ(two.state_values.values().size(), 2u);
  EXPECT_EQ(two.state_values.values()[0], 0.5);
  EXPECT_TRUE(std::isnan(two.state_values.values()[1]));
  // A PRUNED trial (code 2) drops the values its record carried.
  EXPECT_EQ(get(trial(s, {{"state", "2"}, {"values", "[1]"}})).state_values, kavelin_core::TrialStateValues::pruned());
  EXPECT_EQ(get(trial(s, {{"state", "3"}})).state(), TrialState::FAIL);
  EXPECT_EQ(get(trial(s, {{"state", "4"}, {"datetime_complete", "\"2024-01-01T00:00:00\""}})).datetime_complete,
            std::optional<std::string>("2024-01-01 00:00:00.000000"));  // times are kept whatever the state

  // "inf" and quoted numbers are parsed as doubles. "c" has a value but no distribution and is
  // still kept. Step keys "+3" and "07" read as 3 and 7. The unknown field is ignored.
  const auto& full = get(trial(s, {{"params", "{\"x\":\"inf\",\"y\":3,\"c\":\"1\"}"},
                                   {"distributions", "{\"x\":" + doc(Distribution::float_range(0, 10)) +
                                                         ",\"y\":" + doc(Distribution::int_range(0, 5)) + "}"},
                                   {"user_attrs", "{\"u\":\"1\",\"n\":2}"},
                                   {"system_attrs", "{\"u\":\"sys\"}"},
                                   {"intermediate_values", "{\"0\":0.5,\"+3\":\"-Infinity\",\"07\":1}"},
                                   {"extra_field_nobody_reads", "[1,2]"}}));
  EXPECT_EQ(full.params, (kavelin_core::ParamMap{{"c", 1.0}, {"x", kInf}, {"y", 3.0}}));
  EXPECT_EQ(full.distributions.size(), 2u);
  EXPECT_EQ(full.distributions.at("y"), Distribution::int_range(0, 5));
  // A user attribute given as the JSON string "1" is stored as 1, and the number 2 as 2, both as
  // raw text.
  EXPECT_EQ(full.attrs.at(AttrKey::user("u")), "1");
  EXPECT_EQ(full.attrs.at(AttrKey::user("n")), "2");
  EXPECT_EQ(full.attrs.at(AttrKey::system("u")), "sys");
  EXPECT_EQ(full.intermediate_values, (kavelin_core::IntermediateValueMap{{0, 0.5}, {3, -kInf}, {7, 1.0}}));
}

// Trial ids are global across studies and given in file order, while numbers count within each
// study. Study a gets ids 0, 2 and 3 with numbers 0, 1 and 2, and study b's id 1 is its number 0.
TEST_F(ReplayTest, TrialIdsAndNumbersFollowFileOrder) {
  const auto a = study("a");
  const auto b = study("b");
  EXPECT_EQ(trial(a), 0u);
  EXPECT_EQ(trial(b, {}, kOther), 1u);
  EXPECT_EQ(trial(a, {}, kOther), 2u);
  EXPECT_EQ(trial(a), 3u);
  EXPECT_EQ(state.study_trial_ids.at(a), (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(get(3).number, 2u);
  EXPECT_EQ(get(1).number, 0u);
  EXPECT_EQ((state.trial_locations.at(2)), (TrialLocation{a, 1}));
  EXPECT_EQ(state.last_created_trial_id, std::optional<std::uint32_t>(3));
  // kOther's trial takes id 4 but leaves last_created_trial_id at 3.
  trial(b, {}, kOther);
  EXPECT_EQ(state.last_created_trial_id, std::optional<std::uint32_t>(3));  // only own records count

  // Another worker's record for a deleted study is passed over and uses no id.
  ASSERT_TRUE(apply(OpCode::DeleteStudy, delete_study_fields(b)));
  // kOther's CreateTrial for the deleted study b is passed over and takes no id, so the next trial
  // of a is 5, not 6.
  EXPECT_TRUE(apply(OpCode::CreateTrial, delete_study_fields(b), kOther));
  EXPECT_EQ(error_message(apply(OpCode::CreateTrial, delete_study_fields(b))),
            "Study not found during replay: study_id=1");
  EXPECT_EQ(trial(a), 5u);
}

TEST_F(ReplayTest, AFailedCreateTrialLeavesNoTrialButKeepsLabelsAddedBeforeTheFailure) {
  const auto s = study("s");
  // The label is planted directly in the study attributes so the test can check that a failing
  // record leaves an existing label alone.
  state.studies.at(s).attrs.emplace(AttrKey::system("category_labels:c:0"), "s:kept");
  // A categorical distribution document that carries the labels new0 and new1.
  const std::string labelled =
      to_raw(distribution_to_json(Distribution::categorical(2),
                                  std::vector{CategoryLabel::of_string("new0"), CategoryLabel::of_string("new1")})
                 .value())
          .value();
  struct Case {
    RawMap fields;
    std::string message;
  };
  // Every case fails for both workers with StorageError. The distributions case processes "c"
  // (adding its missing label) before failing on "d".
  const Case cases[] = {
      {{{"state", "7"}}, "Invalid trial state code: 7"},
      {{{"state", "-1"}}, "Invalid trial state code: -1"},
      {{{"state", "1.0"}}, "Failed to parse i64 value: 1.0"},
      {{{"state", "1"}, {"values", "[true]"}}, "Failed to parse f64 value: true"},
      {{{"params", "{\"x\":\"abc\"}"}}, "Failed to parse f64 value: abc"},
      {{{"params", "[]"}}, "Failed to parse object from field: key=params"},
      {{{"distributions", "{\"c\":" + labelled + ",\"d\":\"{}\"}"}},
       "Failed to get name field from distribution JSON"},
      {{{"user_attrs", "{\"u\":\"\\q\"}"}}, "Failed to parse object from field: key=user_attrs"},
      {{{"intermediate_values", "{\"-1\":1}"}}, "Failed to parse step as u32: -1"},
      {{{"datetime_start", "5"}}, "Failed to parse value as string"},
  };
  for (const auto& c : cases) {
    RawMap fields = c.fields;
    fields.emplace("study_id", "0");
    for (const auto worker : {kMe, kOther}) {
      const auto r = apply(OpCode::CreateTrial, fields, worker);
      EXPECT_EQ(error_kind(r), ErrorKind::StorageError) << c.message;
      EXPECT_EQ(error_message(r), c.message);
    }
  }
  // No failed record consumed a trial id, filled a slot or set last_created_trial_id.
  EXPECT_EQ(state.next_trial_id, 0u);
  EXPECT_TRUE(state.trials.at(s).empty());
  EXPECT_TRUE(state.trial_locations.empty());
  EXPECT_FALSE(state.last_created_trial_id);
  // The study's existing label stayed; the missing one was added by the failed record.
  const auto& attrs = state.studies.at(s).attrs;
  // Index 0 already existed and keeps its text. Index 1 was added by the failed record and stays.
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:c:0")), "s:kept");
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:c:1")), "s:new1");
}

TEST_F(ReplayTest, TemplateRecordsRebuildTheTemplate) {
  const auto s = study("s");
  // The study gets labels 7 and true for "c", so the callback below can fold them into the
  // template's distribution document.
  state.studies.at(s).attrs.merge(kavelin_core::category_labels_to_attrs(
      "c", std::vector{CategoryLabel::of_int(7), CategoryLabel::of_bool(true)}));
  PersistedTrial tpl = PersistedTrial::make(55, 66, 77);
  tpl.state_values = kavelin_core::TrialStateValues::complete({0.5, std::nan(""), -kInf});
  tpl.params = {{"x", 3.0}, {"c", 1.0}, {"orphan", 2.0}};
  tpl.distributions = {{"x", Distribution::float_range(0, 5, 0.5)}, {"c", Distribution::categorical(2)}};
  tpl.intermediate_values = {{0, 1.5}, {4294967295u, kInf}};
  tpl.attrs = {{AttrKey::user("u"), "uv\n"}, {AttrKey::system("y"), "{}"}};
  tpl.datetime_start = "2024-05-06 07:08:09.123456";
  tpl.datetime_complete = "2024-05-06 07:08:10.000001";

  // Builds the fields of a CreateTrial record from a full trial. The callback supplies the study's
  // labels for each categorical name.
  const auto fields = create_trial_from_template_fields(
      s, tpl, [&](std::string_view name) { return state.labels_for_param(s, name); });
  ASSERT_TRUE(fields) << fields.error().message;
  // NaN and -Infinity are written as JSON strings, "orphan" is not written because it has no
  // distribution, and the labels appear inside the distribution document.
  EXPECT_EQ(fields->at("values"), "[0.5,\"NaN\",\"-Infinity\"]");
  EXPECT_EQ(fields->at("params"), "{\"c\":\"1\",\"x\":\"3\"}");
  EXPECT_EQ(fields->at("state"), "1");
  EXPECT_NE(fields->at("distributions").find("[7,true]"), std::string::npos) << fields->at("distributions");
  ASSERT_TRUE(apply(OpCode::CreateTrial, *fields));
  // The replay assigns trial id 0 and the study's id; the template's own ids are not used.
  const PersistedTrial& t = get(0);
  EXPECT_EQ(t.state(), TrialState::COMPLETE);
  EXPECT_EQ(t.params, (kavelin_core::ParamMap{{"c", 1.0}, {"x", 3.0}}));  // no distribution, not written
  EXPECT_EQ(t.distributions, tpl.distributions);
  // Step 4294967295, the u32 maximum, survives the round trip with its infinite value.
  EXPECT_EQ(t.intermediate_values, tpl.intermediate_values);
  EXPECT_EQ(t.attrs, tpl.attrs);
  EXPECT_EQ(t.datetime_start, tpl.datetime_start);
  EXPECT_EQ(t.datetime_complete, tpl.datetime_complete);
  EXPECT_EQ(t.trial_id, 0u);
  EXPECT_EQ(t.study_id, s);

  // A waiting template without times (an enqueued trial).
  PersistedTrial waiting = PersistedTrial::make(0, 0, 0);
  waiting.state_values = kavelin_core::TrialStateValues::waiting();
  const auto wf = create_trial_from_template_fields(s, waiting, {}).value();
  EXPECT_EQ(wf.at("state"), "4");
  EXPECT_EQ(wf.at("values"), "null");
  EXPECT_EQ(wf.at("datetime_start"), "null");
  EXPECT_FALSE(wf.contains("datetime_complete"));
  ASSERT_TRUE(apply(OpCode::CreateTrial, wf));
  EXPECT_EQ(get(1).state(), TrialState::WAITING);
  EXPECT_FALSE(get(1).datetime_start);

  // A distribution whose parameter has no internal value cannot become a record.
  PersistedTrial missing_value = PersistedTrial::make(0, 0, 0);
  missing_value.distributions = {{"x", Distribution::float_range(0, 1)}};
  EXPECT_EQ(error_message(create_trial_from_template_fields(s, missing_value, {})),
            "Template trial has no internal param for 'x'");
}

// ---- Trial updates ----

TEST_F(ReplayTest, SetTrialParamRecordsValueDistributionCacheAndLabels) {
  const auto s = study("s");
  const auto t = trial(s);
  ASSERT_TRUE(set_param(t, "x", 0.25, Distribution::float_range(0, 1)));
  EXPECT_EQ(get(t).params.at("x"), 0.25);
  // Setting a parameter also records its distribution in the study cache.
  EXPECT_EQ(state.study_caches.at(s).distributions.at("x"), Distribution::float_range(0, 1));
  // Compatible replacement (a step does not change the kind).
  ASSERT_TRUE(set_param(t, "x", 0.5, Distribution::float_range(0, 2, 0.5)));
  EXPECT_EQ(get(t).params.at("x"), 0.5);
  EXPECT_EQ(get(t).distributions.at("x"), Distribution::float_range(0, 2, 0.5));
  EXPECT_EQ(state.study_caches.at(s).distributions.at("x"), Distribution::float_range(0, 2, 0.5));

  // A document given as an object rather than a string, carrying labels.
  const std::string object = distribution_to_json(Distribution::categorical(2),
                                                  std::vector{CategoryLabel::of_string("a"), CategoryLabel::none()})
                                 .value();
  // The distribution field may be a JSON object rather than a quoted string. Its labels reach the
  // study and are read back by labels_for_param.
  ASSERT_TRUE(apply(OpCode::SetTrialParam,
                    {{"trial_id", "0"}, {"param_name", "\"c\""}, {"param_value_internal", "\"1\""}, {"distribution", object}}));
  EXPECT_EQ(get(t).params.at("c"), 1.0);
  EXPECT_EQ(state.labels_for_param(s, "c"), (std::vector{CategoryLabel::of_string("a"), CategoryLabel::none()}));
}

TEST_F(ReplayTest, SetTrialParamFollowsTheWorkerRule) {
  const auto s = study("s");
  const auto t0 = trial(s);
  const auto t1 = trial(s);
  ASSERT_TRUE(set_param(t0, "x", 0.5, Distribution::float_range(0, 1)));
  // The log-scaled float range is refused against trial t0's plain one. This is kMe's own
  // IncompatibleDistribution, and kOther's same record passes over with t1 left untouched.
  const auto log_on = Distribution::float_range(0.1, 1, std::nullopt, true);
  const auto own = set_param(t1, "x", 0.5, log_on);
  EXPECT_EQ(error_kind(own), ErrorKind::IncompatibleDistribution);
  EXPECT_EQ(error_message(own), "Incompatible distribution for parameter: param_name=x");
  EXPECT_TRUE(set_param(t1, "x", 0.5, log_on, kOther));
  EXPECT_TRUE(get(t1).params.empty());

  const auto unknown = set_param(99, "x", 0.5, Distribution::float_range(0, 1));
  EXPECT_EQ(error_kind(unknown), ErrorKind::TrialNotFound);
  EXPECT_EQ(error_message(unknown), "Trial not found during replay: trial_id=99");
  EXPECT_TRUE(set_param(99, "x", 0.5, Distribution::float_range(0, 1), kOther));

  ASSERT_TRUE(set_state(t1, TrialState::FAIL));
  const auto finished = set_param(t1, "x", 0.5, Distribution::float_range(0, 1));
  EXPECT_EQ(error_kind(finished), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_message(finished), "Trial already finished: trial_id=1");
  EXPECT_TRUE(set_param(t1, "x", 0.5, Distribution::float_range(0, 1), kOther));

  // Malformed fields fail for everyone; the trial check comes before the value is read.
  EXPECT_EQ(error_message(apply(OpCode::SetTrialParam, {{"trial_id", "0"}, {"param_name", "\"x\""}, {"distribution", "\"\""}}, kOther)),
            "Missing field in journal log: key=param_value_internal");
  EXPECT_EQ(error_message(apply(OpCode::SetTrialParam,
                                {{"trial_id", "0"}, {"param_name", "\"x\""}, {"param_value_internal", "[]"}, {"distribution", "\"\""}},
                                kOther)),
            "Failed to parse f64 value: []");
  // The same malformed value on finished trial 1 passes over for kOther, because the trial check
  // runs before the value is read.
  EXPECT_TRUE(apply(OpCode::SetTrialParam,
                    {{"trial_id", "1"}, {"param_name", "\"x\""}, {"param_value_internal", "[]"}, {"distribution", "\"\""}},
                    kOther));
  EXPECT_EQ(error_message(apply(OpCode::SetTrialParam,
                                {{"trial_id", "0"}, {"param_name", "\"x\""}, {"param_value_internal", "1"}, {"distribution", "\"{}\""}})),
            "Failed to get name field from distribution JSON");
}

TEST_F(ReplayTest, StateChangesCarryTheirTimes) {
  const auto s = study("s");
  const auto t = trial(s, {{"datetime_start", "\"2024-01-01T00:00:00+00:00\""}});
  // A WAITING record keeps the trial's existing start time and ignores its own start field.
  ASSERT_TRUE(apply(OpCode::SetTrialStateValues, {{"trial_id", "0"}, {"state", "4"}, {"datetime_start", "\"2025-01-01T00:00:00\""}}));
  EXPECT_EQ(get(t).state(), TrialState::WAITING);
  EXPECT_EQ(get(t).datetime_start, std::optional<std::string>("2024-01-01 00:00:00.000000"));
  // A RUNNING record takes its start time from the record, and its complete time is not stored.
  ASSERT_TRUE(apply(OpCode::SetTrialStateValues,
                    {{"trial_id", "0"}, {"state", "0"}, {"datetime_start", "\"2025-01-01T00:00:00\""},
                     {"datetime_complete", "\"2026-01-01T00:00:00\""}}));
  EXPECT_EQ(get(t).state(), TrialState::RUNNING);
  EXPECT_EQ(get(t).datetime_start, std::optional<std::string>("2025-01-01 00:00:00.000000"));
  EXPECT_FALSE(get(t).datetime_complete);
  // A time field that does not belong is still read: it must be well formed.
  EXPECT_EQ(error_message(apply(OpCode::SetTrialStateValues, {{"trial_id", "0"}, {"state", "4"}, {"datetime_complete", "1"}})),
            "Failed to parse value as string");
  // The failed records left the trial RUNNING.
  EXPECT_EQ(error_message(apply(OpCode::SetTrialStateValues, {{"trial_id", "0"}, {"state", "1"}, {"values", "[\"x\"]"}})),
            "Failed to parse f64 value: x");
  EXPECT_EQ(get(t).state(), TrialState::RUNNING);
  for (const auto worker : {kMe, kOther}) {
    EXPECT_EQ(error_message(apply(OpCode::SetTrialStateValues, {{"trial_id", "0"}, {"state", "7"}}, worker)),
              "Invalid trial state code: 7");
  }
  // An explicit null "values" gives an empty value list; the single "value" is not used. The
  // +09:00 offset is dropped, not applied.
  ASSERT_TRUE(apply(OpCode::SetTrialStateValues,
                    {{"trial_id", "0"}, {"state", "1"}, {"values", "null"}, {"value", "3"},
                     {"datetime_complete", "\"2026-01-01T00:00:00.1+09:00\""}}));
  EXPECT_EQ(get(t).state_values, kavelin_core::TrialStateValues::complete({}));
  EXPECT_EQ(get(t).datetime_complete, std::optional<std::string>("2026-01-01 00:00:00.100000"));
  // Another worker's record on a finished trial is passed over before its code is looked at.
  EXPECT_TRUE(apply(OpCode::SetTrialStateValues, {{"trial_id", "0"}, {"state", "7"}}, kOther));
  EXPECT_EQ(error_message(apply(OpCode::SetTrialStateValues, {{"trial_id", "0"}, {"state", "7"}})),
            "Trial already finished: trial_id=0");

  const auto p = trial(s);
  ASSERT_TRUE(set_state(p, TrialState::COMPLETE, {1.5, -2}));
  EXPECT_EQ(get(p).state_values.values(), (std::vector{1.5, -2.0}));
}

TEST_F(ReplayTest, IntermediateValuesAndUserAttributes) {
  const auto s = study("s");
  const auto t = trial(s);
  // A second value at the same step replaces the first, and NaN is stored as is.
  ASSERT_TRUE(apply(OpCode::SetTrialIntermediateValue, set_trial_intermediate_value_fields(t, 3, 1.0)));
  ASSERT_TRUE(apply(OpCode::SetTrialIntermediateValue, set_trial_intermediate_value_fields(t, 3, std::nan(""))));
  EXPECT_TRUE(std::isnan(get(t).intermediate_values.at(3)));
  EXPECT_EQ(error_message(apply(OpCode::SetTrialIntermediateValue, {{"trial_id", "0"}, {"step", "-1"}, {"intermediate_value", "1"}})),
            "Failed to parse u32 value: -1");

  ASSERT_TRUE(apply(OpCode::SetTrialUserAttrs, trial_attrs_fields(t, AttrKey::Kind::User, {{"a", "1"}, {"b", "x"}}).value()));
  EXPECT_EQ(get(t).attrs.at(AttrKey::user("b")), "x");
  // A record with no attribute map succeeds without looking up the trial, even an unknown one.
  EXPECT_TRUE(apply(OpCode::SetTrialUserAttrs, {{"trial_id", "77"}}));  // no map: nothing looked up
  EXPECT_EQ(error_message(apply(OpCode::SetTrialUserAttrs, trial_attrs_fields(77, AttrKey::Kind::User, {{"a", "1"}}).value())),
            "Trial not found during replay: trial_id=77");
  // After PRUNED, kMe's write is refused and kOther's passes over, so attribute "a" keeps its
  // first value "1".
  ASSERT_TRUE(set_state(t, TrialState::PRUNED));
  EXPECT_EQ(error_kind(apply(OpCode::SetTrialUserAttrs, trial_attrs_fields(t, AttrKey::Kind::User, {{"a", "2"}}).value())),
            ErrorKind::TrialAlreadyFinished);
  EXPECT_TRUE(apply(OpCode::SetTrialUserAttrs, trial_attrs_fields(t, AttrKey::Kind::User, {{"a", "2"}}).value(), kOther));
  EXPECT_EQ(get(t).attrs.at(AttrKey::user("a")), "1");
}

TEST_F(ReplayTest, SystemAttributesCheckDifferently) {
  const auto s = study("s");
  const auto t = trial(s);
  ASSERT_TRUE(apply(OpCode::SetTrialSystemAttrs, trial_attrs_fields(t, AttrKey::Kind::System, {{"k", "v"}}).value()));
  EXPECT_EQ(get(t).attrs.at(AttrKey::system("k")), "v");
  // System attribute records use their own messages ("during set system attr") for an unknown
  // trial.
  const auto unknown = apply(OpCode::SetTrialSystemAttrs, trial_attrs_fields(9, AttrKey::Kind::System, {}).value());
  EXPECT_EQ(error_kind(unknown), ErrorKind::TrialNotFound);
  EXPECT_EQ(error_message(unknown), "Trial not found during set system attr: trial_id=9");
  EXPECT_TRUE(apply(OpCode::SetTrialSystemAttrs, trial_attrs_fields(9, AttrKey::Kind::System, {}).value(), kOther));

  ASSERT_TRUE(set_state(t, TrialState::COMPLETE, {1}));
  // On a finished trial an empty system map still succeeds, because the refusal is raised per key
  // and names that key.
  EXPECT_TRUE(apply(OpCode::SetTrialSystemAttrs, trial_attrs_fields(t, AttrKey::Kind::System, {}).value()));
  const auto finished = apply(OpCode::SetTrialSystemAttrs, trial_attrs_fields(t, AttrKey::Kind::System, {{"k", "w"}}).value());
  EXPECT_EQ(error_kind(finished), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_message(finished), "Trial already finished, cannot set system attr: key=k");
  EXPECT_TRUE(apply(OpCode::SetTrialSystemAttrs, trial_attrs_fields(t, AttrKey::Kind::System, {{"k", "w"}}).value(), kOther));
  EXPECT_EQ(get(t).attrs.at(AttrKey::system("k")), "v");
}

// ---- Discards ----

TEST_F(ReplayTest, DiscardChecksEveryIdBeforeDiscardingAny) {
  const auto s = study("s");
  const auto t0 = trial(s);
  const auto t1 = trial(s);
  const auto t2 = trial(s);
  ASSERT_TRUE(set_state(t1, TrialState::COMPLETE, {1}));
  ASSERT_TRUE(set_state(t2, TrialState::COMPLETE, {2}));

  // Every id is checked before any slot is emptied, so the unknown 99 leaves trial 0 in place.
  const auto missing = discard("[0, 99]");
  EXPECT_EQ(error_kind(missing), ErrorKind::TrialNotFound);
  EXPECT_EQ(error_message(missing), "Trial not found during discard: trial_id=99");
  EXPECT_TRUE(state.trials.at(s)[0]);

  // The duplicate 1 is counted once. Trial 0 was RUNNING and trial 1 was COMPLETE, so each state's
  // count becomes 1.
  ASSERT_TRUE(discard("[1, 1, 0]"));
  EXPECT_FALSE(state.trials.at(s)[t0]);
  EXPECT_FALSE(state.trials.at(s)[t1]);
  EXPECT_TRUE(state.trials.at(s)[t2]);
  EXPECT_EQ((state.discarded_counts.at(DiscardKey{s, TrialState::COMPLETE})), 1u);
  EXPECT_EQ((state.discarded_counts.at(DiscardKey{s, TrialState::RUNNING})), 1u);
  // Trial 1 is already discarded and is skipped. Trial 2 raises the COMPLETE count to 2, and an
  // empty list is a valid no-op.
  ASSERT_TRUE(discard("[1, 2]"));  // the discarded id is skipped
  EXPECT_EQ((state.discarded_counts.at(DiscardKey{s, TrialState::COMPLETE})), 2u);
  ASSERT_TRUE(discard("[]"));
  // Ids and numbers stay; records naming a discarded trial fail for their own writer and are
  // passed over for another one (which may not apply discards and so still write to the trial).
  EXPECT_EQ(state.study_trial_ids.at(s).size(), 3u);
  const auto user_attrs = trial_attrs_fields(t0, AttrKey::Kind::User, {{"a", "1"}}).value();
  const auto system_attrs = trial_attrs_fields(t0, AttrKey::Kind::System, {{"a", "1"}}).value();
  const auto r = apply(OpCode::SetTrialUserAttrs, user_attrs);
  EXPECT_EQ(error_kind(r), ErrorKind::TrialDiscarded);
  EXPECT_EQ(error_message(r), "Trial not found at position: trial_number=0");
  EXPECT_EQ(error_message(apply(OpCode::SetTrialSystemAttrs, system_attrs)),
            "Trial discarded during set system attr: trial_number=0");
  // kOther's records to the discarded trial, including an empty system map, all pass over and
  // leave the slot empty.
  const RawMap others_records[] = {
      user_attrs, system_attrs, trial_attrs_fields(t0, AttrKey::Kind::System, {}).value()};
  for (const auto& fields : others_records) {
    const auto op = fields.contains("user_attr_str") ? OpCode::SetTrialUserAttrs : OpCode::SetTrialSystemAttrs;
    EXPECT_TRUE(apply(op, fields, kOther));
  }
  EXPECT_TRUE(set_param(t0, "x", 0.5, Distribution::float_range(0, 1), kOther));
  EXPECT_TRUE(set_state(t0, TrialState::COMPLETE, {1}, kOther));
  EXPECT_TRUE(apply(OpCode::SetTrialIntermediateValue, set_trial_intermediate_value_fields(t0, 1, 0.5), kOther));
  EXPECT_FALSE(state.trials.at(s)[t0]);
  EXPECT_EQ(error_message(state.ensure_trial_updatable(t0)),
            "Trial not found at position during updatable check: trial_number=0");
  EXPECT_EQ(error_message(state.trial_from_study_number(s, 0)), "Trial not found at position: study_id=0, trial_number=0");

  // A negative id, a float, 2^32, null, an object and a string element are each rejected as a
  // whole array.
  for (const std::string bad : {"[-1]", "[1.0]", "[4294967296]", "null", "{}", "[\"1\"]"}) {
    EXPECT_EQ(error_message(discard(bad)), "Failed to deserialize trial_ids in discard trials log") << bad;
  }
  EXPECT_EQ(error_message(apply(OpCode::DiscardTrials, {})), "Missing trial_ids in discard trials log");
}

TEST_F(ReplayTest, LiveTrialsReadAlikeWhetherDiscardsAreAppliedOrNot) {
  // The same records, replayed by a state that applies discards and by one that keeps the trials.
  JournalReplayState keep("p-", /*apply_discard=*/false);
  // Applies one record to both states, by default as kOther, and returns each state's success as a
  // pair.
  const auto both = [&](OpCode op, RawMap fields, std::string_view worker = kOther) {
    const JournalLog log{std::string(worker), fields, static_cast<std::int32_t>(op)};
    return std::pair{state.apply_logs(log, kMe).has_value(), keep.apply_logs(log, kMe).has_value()};
  };
  const auto float_x = distribution_to_json(Distribution::float_range(0, 1)).value();
  const auto int_x = distribution_to_json(Distribution::int_range(1, 5)).value();
  EXPECT_EQ(both(OpCode::CreateStudy, create_study_fields("s", {}).value()), std::pair(true, true));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(both(OpCode::CreateTrial, delete_study_fields(0)), std::pair(true, true));
  EXPECT_EQ(both(OpCode::SetTrialParam, set_trial_param_fields(0, "x", 0.5, float_x).value()), std::pair(true, true));
  // Another writer's discard that names an unknown trial discards nothing, for either, and is
  // passed over by both.
  EXPECT_EQ(both(OpCode::DiscardTrials, {{"trial_ids", "[0, 99]"}}), std::pair(true, true));
  // Trial 1's int range is refused against trial 0's float while trial 0 is live, so neither state
  // gives trial 1 an x.
  EXPECT_EQ(both(OpCode::SetTrialParam, set_trial_param_fields(1, "x", 3, int_x).value()), std::pair(true, true));
  EXPECT_EQ(state.trials.at(0)[1]->params.contains("x"), false);
  EXPECT_EQ(keep.trials.at(0)[1]->params.contains("x"), false);
  EXPECT_EQ(both(OpCode::DiscardTrials, {{"trial_ids", "[0]"}}), std::pair(true, true));
  EXPECT_TRUE(keep.trials.at(0)[0]);
  // The discarded trial no longer decides the distribution; a record for it changes no live trial.
  EXPECT_EQ(both(OpCode::SetTrialParam, set_trial_param_fields(0, "x", 0.25, float_x).value()), std::pair(true, true));
  // With no live holder, trial 1 now takes the int range, trial 2's float is refused, and trial
  // 3's int is accepted, alike in both states.
  EXPECT_EQ(both(OpCode::SetTrialParam, set_trial_param_fields(1, "x", 3, int_x).value()), std::pair(true, true));
  EXPECT_EQ(both(OpCode::SetTrialParam, set_trial_param_fields(2, "x", 0.5, float_x).value()), std::pair(true, true));
  EXPECT_EQ(both(OpCode::SetTrialParam, set_trial_param_fields(3, "x", 4, int_x).value()), std::pair(true, true));
  for (std::uint32_t n = 1; n < 4; ++n) {
    EXPECT_EQ(state.trials.at(0)[n]->params, keep.trials.at(0)[n]->params) << n;
  }
  EXPECT_EQ(keep.trials.at(0)[3]->params.at("x"), 4);
  EXPECT_FALSE(keep.trials.at(0)[2]->params.contains("x"));
  // The lowest-numbered live holder is trial 1, so the keeping state reports the int range even
  // though trial 0 still holds a float value.
  EXPECT_EQ(*keep.existing_distribution(0, "x"), Distribution::int_range(1, 5));
  EXPECT_EQ(keep.trials.at(0)[0]->params.at("x"), 0.25);
  // Discarding it again is no change; deleting the study forgets it.
  EXPECT_EQ(both(OpCode::DiscardTrials, {{"trial_ids", "[0]"}}), std::pair(true, true));
  EXPECT_EQ(both(OpCode::DeleteStudy, delete_study_fields(0)), std::pair(true, true));
}

TEST_F(ReplayTest, DiscardsAreIgnoredUnlessApplied) {
  JournalReplayState keep("p-", /*apply_discard=*/false);
  // With apply_discard false, the last two records both succeed and slot 0 stays filled. One of
  // them has no fields at all, so its fields are not read. All four records are counted.
  ASSERT_TRUE(keep.apply_logs(JournalLog{std::string(kMe), create_study_fields("s", {}).value(), 0}, kMe));
  ASSERT_TRUE(keep.apply_logs(JournalLog{std::string(kMe), delete_study_fields(0), 4}, kMe));
  EXPECT_TRUE(keep.apply_logs(JournalLog{std::string(kMe), {{"trial_ids", "[0]"}}, 10}, kMe));
  EXPECT_TRUE(keep.apply_logs(JournalLog{std::string(kMe), {}, 10}, kMe));
  EXPECT_TRUE(keep.trials.at(0)[0]);
  EXPECT_EQ(keep.log_count, 4u);
}

// ---- Codes, counters and lookups ----

TEST_F(ReplayTest, UnknownOperationCodesFailForEveryoneAndAreCounted) {
  // Unknown operation codes, including negatives and INT32_MIN, fail with StorageError for another
  // worker too, and each is still counted.
  for (const std::int32_t op : {11, -1, INT32_MIN}) {
    const auto r = state.apply_logs(JournalLog{std::string(kOther), {}, op}, kMe);
    EXPECT_EQ(error_kind(r), ErrorKind::StorageError);
    EXPECT_EQ(error_message(r), "");
  }
  EXPECT_EQ(state.log_count, 3u);
}

TEST_F(ReplayTest, ExhaustedIdsFailCleanly) {
  const auto s = study("s");
  // The u32 maximum is still handed out as an id. Only after that is creation refused, and no slot
  // is added.
  state.next_trial_id = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(trial(s), std::numeric_limits<std::uint32_t>::max());
  const auto r = apply(OpCode::CreateTrial, delete_study_fields(s));
  EXPECT_EQ(error_message(r), "Failed to create a new trial: all trial ids are in use");
  EXPECT_EQ(state.trials.at(s).size(), 1u);

  // next_study_id is 64 bits wide, so 2^32 marks every study id as used.
  state.next_study_id = std::uint64_t{1} << 32;
  EXPECT_EQ(error_message(apply(OpCode::CreateStudy, create_study_fields("t", {}).value())),
            "Failed to create a new study: all study ids are in use");
  EXPECT_EQ(state.studies.size(), 1u);
}

TEST_F(ReplayTest, LookupsAnswerFromTheState) {
  const auto s = study("s");
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(trial(s));
  // Trials 2 and 5 both hold x with compatible ranges. The distribution comes from the lower
  // number, trial 2, until it is discarded, and then from trial 5.
  ASSERT_TRUE(set_param(ids[2], "x", 0.5, Distribution::float_range(0, 1)));
  ASSERT_TRUE(set_param(ids[5], "x", 0.5, Distribution::float_range(0, 2)));
  EXPECT_EQ(*state.existing_distribution(s, "x"), Distribution::float_range(0, 1));
  ASSERT_TRUE(discard("[2]"));
  EXPECT_EQ(*state.existing_distribution(s, "x"), Distribution::float_range(0, 2));
  EXPECT_EQ(state.existing_distribution(s, "y"), nullptr);
  EXPECT_EQ(state.existing_distribution(42, "x"), nullptr);
  // Distributions brought by a trial-creation record count too, from the first one on.
  const auto z = trial(s, {{"params", "{\"z\":1}"}, {"distributions", "{\"z\":" + doc(Distribution::int_range(0, 3)) + "}"}});
  EXPECT_EQ(*state.existing_distribution(s, "z"), Distribution::int_range(0, 3));
  EXPECT_EQ(error_kind(set_param(ids[0], "z", 0.5, Distribution::float_range(0, 1))), ErrorKind::IncompatibleDistribution);
  ASSERT_TRUE(discard("[" + std::to_string(z) + "]"));
  EXPECT_TRUE(set_param(ids[0], "z", 0.5, Distribution::float_range(0, 1)));

  // A WAITING trial passes the updatable check, and a FAIL one does not.
  ASSERT_TRUE(set_state(ids[3], TrialState::WAITING));
  EXPECT_TRUE(state.ensure_trial_updatable(ids[3]));
  ASSERT_TRUE(set_state(ids[4], TrialState::FAIL));
  EXPECT_EQ(error_message(state.ensure_trial_updatable(ids[4])), "Trial already finished and cannot be updated: trial_id=4");
  EXPECT_EQ(error_message(state.ensure_trial_updatable(99)), "Trial not found during updatable check: trial_id=99");
  EXPECT_EQ(state.trial_from_study_number(s, 3).value()->trial_id, ids[3]);
  // Number 6 is the discarded z trial, so its slot is empty and the lookup gives TrialDiscarded.
  EXPECT_EQ(error_kind(state.trial_from_study_number(s, 6)), ErrorKind::TrialDiscarded);
  EXPECT_EQ(state.trial_exists_and_updatable(99, kOther, kMe).value(), false);
  EXPECT_EQ(state.study_exists(42, kOther, kMe).value(), false);

  auto& attrs = state.studies.at(s).attrs;
  // Label texts are parsed from prefixes such as "i:" and "s:" and from "None". Index 2 is
  // missing, so the run from index 0 stops after two labels.
  attrs.insert_or_assign(AttrKey::system("category_labels:p:0"), "i:1");
  attrs.insert_or_assign(AttrKey::system("category_labels:p:1"), "s:two");
  attrs.insert_or_assign(AttrKey::system("category_labels:p:3"), "None");
  EXPECT_EQ(state.labels_for_param(s, "p"), (std::vector{CategoryLabel::of_int(1), CategoryLabel::of_string("two")}));
  // Labels of q start at index 1, so there is no run from 0 and no answer.
  attrs.insert_or_assign(AttrKey::system("category_labels:q:1"), "i:1");
  EXPECT_EQ(state.labels_for_param(s, "q"), std::nullopt);
  // One label that cannot be parsed voids the whole run.
  attrs.insert_or_assign(AttrKey::system("category_labels:p:1"), "garbage");
  EXPECT_EQ(state.labels_for_param(s, "p"), std::nullopt);
  EXPECT_EQ(state.labels_for_param(42, "p"), std::nullopt);
}

// ---- Interleavings of two writers ----

constexpr std::string_view kA = "a-ThreadId(1)";
constexpr std::string_view kB = "b-ThreadId(1)";
constexpr std::string_view kThird = "c-ThreadId(1)";

JournalLog record(std::string_view worker, OpCode op, RawMap fields) {
  return JournalLog{std::string(worker), std::move(fields), static_cast<std::int32_t>(op)};
}

// Everything a reader can see of a replay state, in a fixed order.
std::string summary(const JournalReplayState& s) {
  std::ostringstream out;
  std::vector<std::uint32_t> study_ids;
  for (const auto& [id, study] : s.studies) study_ids.push_back(id);
  std::sort(study_ids.begin(), study_ids.end());
  const auto attrs_text = [](const kavelin_core::AttrMap& attrs) {
    std::vector<std::string> entries;
    for (const auto& [key, value] : attrs) {
      entries.push_back((key.is_system() ? "s:" : "u:") + std::string(key.name.as_str()) + "=" + value);
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& e : entries) text += e + ";";
    return text;
  };
  for (const std::uint32_t id : study_ids) {
    const auto& study = s.studies.at(id);
    out << "study " << id << " " << study.name << " [" << attrs_text(study.attrs) << "]\n";
    for (const auto& slot : s.trials.at(id)) {
      if (!slot) {
        out << "  -\n";
        continue;
      }
      out << "  " << slot->trial_id << " state " << static_cast<int>(slot->state()) << " start "
          << slot->datetime_start.value_or("none") << " end " << slot->datetime_complete.value_or("none")
          << " [" << attrs_text(slot->attrs) << "]";
      for (const auto& [name, value] : slot->params) out << " " << name << "=" << value;
      for (const auto& [step, value] : slot->intermediate_values) out << " @" << step << "=" << value;
      out << "\n";
    }
  }
  std::vector<std::string> counts;
  for (const auto& [key, n] : s.discarded_counts) {
    counts.push_back(std::to_string(key.study_id) + "/" + std::to_string(static_cast<int>(key.state)) + ":" +
                     std::to_string(n));
  }
  std::sort(counts.begin(), counts.end());
  for (const auto& c : counts) out << "discarded " << c << "\n";
  out << "next trial id " << s.next_trial_id << "\n";
  return out.str();
}

// Replays `logs` as `reader` into `s`; the result of each record.
std::vector<Result<void>> replay_as(JournalReplayState& s, const std::vector<JournalLog>& logs,
                                    std::string_view reader) {
  std::vector<Result<void>> results;
  for (const auto& log : logs) results.push_back(s.apply_logs(log, reader));
  return results;
}

// A quoted time with the given minute. The text is right only for minutes 0 to 9.
std::string at_minute(int minute) { return "\"2024-01-01T00:0" + std::to_string(minute) + ":00+00:00\""; }

// A waiting trial that several writers try to start: the first RUNNING record over WAITING starts it,
// in every reader; a later one is an error for its writer alone and changes nothing (state, start
// time) anywhere.
TEST(JournalReplayInterleavingTest, ATrialStartsOnlyFromWaitingAndTheFirstRecordWins) {
  struct Step {
    std::string_view writer;
    int state;   // journal state code
    int minute;  // the record's time field
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    TrialState state;
    int start_minute;
    std::vector<std::size_t> refused;  // indexes into steps
  };
  const Case cases[] = {
      {"a then b", {{kA, 0, 1}, {kB, 0, 2}}, TrialState::RUNNING, 1, {1}},
      {"b then a", {{kB, 0, 1}, {kA, 0, 2}}, TrialState::RUNNING, 1, {1}},
      {"one writer twice", {{kA, 0, 1}, {kA, 0, 2}}, TrialState::RUNNING, 1, {1}},
      {"the winner finishes after the loser's record", {{kA, 0, 1}, {kB, 0, 2}, {kA, 1, 3}}, TrialState::COMPLETE, 1, {1}},
      {"finished, then started", {{kA, 0, 1}, {kA, 1, 3}, {kB, 0, 2}}, TrialState::COMPLETE, 1, {2}},
      {"failed, then started", {{kA, 0, 1}, {kB, 3, 3}, {kA, 0, 2}}, TrialState::FAIL, 1, {2}},
      {"waiting again, then started by the other", {{kA, 0, 1}, {kA, 4, 0}, {kB, 0, 2}}, TrialState::RUNNING, 2, {}},
      {"three writers", {{kB, 0, 4}, {kA, 0, 1}, {kThird, 0, 2}}, TrialState::RUNNING, 4, {1, 2}},
  };
  const std::string not_waiting = "Trial 0 is not waiting, so it cannot be set running";
  for (const Case& c : cases) {
    std::vector<JournalLog> logs;
    logs.push_back(record("setup", OpCode::CreateStudy, create_study_fields("s", {}).value()));
    // An enqueued trial: waiting, no start time.
    logs.push_back(record("setup", OpCode::CreateTrial, {{"study_id", "0"}, {"state", "4"}}));
    for (const Step& step : c.steps) {
      RawMap fields{{"trial_id", "0"}, {"state", std::to_string(step.state)}};
      // A RUNNING record carries its time as the start time; any other state carries it as the
      // complete time.
      fields.emplace(step.state == 0 ? "datetime_start" : "datetime_complete", at_minute(step.minute));
      if (step.state == 1) fields.emplace("values", "[1.0]");
      logs.push_back(record(step.writer, OpCode::SetTrialStateValues, std::move(fields)));
    }
    std::optional<std::string> first_summary;
    for (const auto reader : {kA, kB, kThird, std::string_view("a later reader")}) {
      SCOPED_TRACE(std::string(c.name) + ", read by " + std::string(reader));
      JournalReplayState s("r-", /*apply_discard=*/true);
      const auto results = replay_as(s, logs, reader);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const bool refused = std::ranges::find(c.refused, i) != c.refused.end();
        if (refused && c.steps[i].writer == reader) {
          // Results are offset by the two setup records. A refused record is an error only when
          // the reader is its writer.
          EXPECT_EQ(error_kind(results[i + 2]), ErrorKind::TrialAlreadyFinished) << i;
          EXPECT_EQ(error_message(results[i + 2]), not_waiting) << i;
        } else {
          EXPECT_TRUE(results[i + 2]) << i << ": " << error_message(results[i + 2]);
        }
      }
      const PersistedTrial& t = *s.trials.at(0).at(0);
      EXPECT_EQ(t.state(), c.state);
      EXPECT_EQ(t.datetime_start, "2024-01-01 00:0" + std::to_string(c.start_minute) + ":00.000000");
      // Every reader holds the same journal, and a refused record changed nothing.
      if (!first_summary) first_summary = summary(s);
      EXPECT_EQ(summary(s), *first_summary);
      // Replays the log without the refused records. Matching summaries show that the refused
      // records changed nothing.
      std::vector<JournalLog> without;
      for (std::size_t i = 0; i < logs.size(); ++i) {
        if (i < 2 || std::ranges::find(c.refused, i - 2) == c.refused.end()) without.push_back(logs[i]);
      }
      JournalReplayState reference("r-", true);
      replay_as(reference, without, reader);
      EXPECT_EQ(summary(s), summary(reference));
    }
  }
}

// Records that were valid when their writer checked them, met by another writer's record appended
// in between. Whatever the order, every reader -- either writer, a later reader, applying discards
// or not -- opens the journal: the late record is its own writer's error and nobody else's, and it
// changes nothing when it cannot apply.
TEST(JournalReplayInterleavingTest, NoOrderOfTwoWritersValidRecordsMakesAJournalUnreadable) {
  // Study 0 has trials 0 and 1, and study 1 has trial 2. kB's earlier record can make kA's late
  // record inapplicable. Each pair is run in both orders, with discards applied and kept, and read
  // by kA, kB and kThird.
  const auto float_d = distribution_to_json(Distribution::float_range(0, 1)).value();
  const auto int_d = distribution_to_json(Distribution::int_range(0, 3)).value();
  const auto param = [&](std::uint32_t trial, const char* name, const std::string& d) {
    return std::pair{OpCode::SetTrialParam, set_trial_param_fields(trial, name, 0.5, d).value()};
  };
  const auto state_of = [](std::uint32_t trial, TrialState s, std::vector<double> values = {}) {
    return std::pair{OpCode::SetTrialStateValues,
                     set_trial_state_values_fields(trial, kavelin_core::TrialStateValues(s, std::move(values)),
                                                   std::nullopt, std::nullopt)
                         .value()};
  };
  using Rec = std::pair<OpCode, RawMap>;
  const Rec delete_s{OpCode::DeleteStudy, delete_study_fields(0)};
  const Rec discard_1{OpCode::DiscardTrials, {{"trial_ids", "[1]"}}};
  const Rec finish_1 = state_of(1, TrialState::COMPLETE, {1});
  // The late record of each kind, aimed at trial 1 of study 0 (which has trials 0 and 1; study 1
  // has trial 2).
  const std::pair<const char*, Rec> late[] = {
      {"discard", {OpCode::DiscardTrials, {{"trial_ids", "[1]"}}}},
      {"discard over two studies", {OpCode::DiscardTrials, {{"trial_ids", "[2, 1]"}}}},
      {"param", param(1, "x", float_d)},
      {"state", state_of(1, TrialState::PRUNED)},
      {"running", state_of(1, TrialState::RUNNING)},
      {"intermediate value", {OpCode::SetTrialIntermediateValue, set_trial_intermediate_value_fields(1, 2, 0.5)}},
      {"user attrs", {OpCode::SetTrialUserAttrs, trial_attrs_fields(1, AttrKey::Kind::User, {{"k", "v"}}).value()}},
      {"system attrs", {OpCode::SetTrialSystemAttrs, trial_attrs_fields(1, AttrKey::Kind::System, {{"k", "v"}}).value()}},
      {"create trial", {OpCode::CreateTrial, delete_study_fields(0)}},
      {"study user attrs", {OpCode::SetStudyUserAttrs, study_attrs_fields(0, AttrKey::Kind::User, {{"k", "v"}}).value()}},
      {"study system attrs", {OpCode::SetStudySystemAttrs, study_attrs_fields(0, AttrKey::Kind::System, {{"k", "v"}}).value()}},
      {"delete study", delete_s},
  };
  struct Earlier {
    const char* name;
    Rec rec;
  };
  const Earlier earlier[] = {
      {"study deleted", delete_s},
      {"trial discarded", discard_1},
      {"trial finished", finish_1},
      {"other distribution", param(0, "x", int_d)},
      {"nothing", {OpCode::SetStudyUserAttrs, study_attrs_fields(1, AttrKey::Kind::User, {{"n", "1"}}).value()}},
  };
  for (const auto& e : earlier) {
    for (const auto& [late_name, late_rec] : late) {
      // Both orders: the other writer's record before the late one, and after it.
      for (const bool late_last : {true, false}) {
        std::vector<JournalLog> logs;
        logs.push_back(record("setup", OpCode::CreateStudy, create_study_fields("s", {}).value()));
        logs.push_back(record("setup", OpCode::CreateStudy, create_study_fields("o", {}).value()));
        for (const std::uint32_t study : {0u, 0u, 1u}) {
          logs.push_back(record("setup", OpCode::CreateTrial, delete_study_fields(study)));
        }
        const JournalLog other = record(kB, e.rec.first, e.rec.second);
        const JournalLog mine = record(kA, late_rec.first, late_rec.second);
        logs.push_back(late_last ? other : mine);
        logs.push_back(late_last ? mine : other);
        for (const bool apply_discard : {true, false}) {
          // Readers must agree within one discard mode only, so the agreed summary is reset for
          // each mode.
          std::optional<std::string> agreed;
          for (const auto reader : {kA, kB, kThird}) {
            SCOPED_TRACE(std::string(e.name) + " / " + late_name + (late_last ? ", late last" : ", late first") +
                         (apply_discard ? ", discarding" : ", keeping") + ", read by " + std::string(reader));
            JournalReplayState s("r-", apply_discard);
            const auto results = replay_as(s, logs, reader);
            for (std::size_t i = 0; i < logs.size(); ++i) {
              if (results[i]) continue;
              // Any failure must be the reader's own record and must not be a StorageError, which
              // would fail for every reader. Removing that record must leave the same summary.
              EXPECT_EQ(logs[i].worker_id, reader) << "another writer's record " << i << " failed: "
                                                   << error_message(results[i]);
              // Refused: a late record's error for its own writer, and nothing of it applied.
              EXPECT_NE(results[i].error().kind, ErrorKind::StorageError) << error_message(results[i]);
              std::vector<JournalLog> without = logs;
              without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
              JournalReplayState reference("r-", apply_discard);
              replay_as(reference, without, reader);
              EXPECT_EQ(summary(s), summary(reference));
            }
            if (!agreed) agreed = summary(s);
            EXPECT_EQ(summary(s), *agreed);
          }
        }
      }
    }
  }
}

// ---- Replaying a shared journal file ----

// Applies every record appended since the state's last replay; the first failure is returned.
Result<void> sync(JournalReplayState& state, JournalBackend& backend, std::string_view worker) {
  std::optional<kavelin_core::Error> first;
  auto r = backend.read_logs(state.log_count, [&](JournalLog&& log) -> Result<void> {
    if (auto applied = state.apply_logs(std::move(log), worker); !applied && !first) first = std::move(applied.error());
    return {};
  });
  if (!r) return r;
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Result<void> write(JournalBackend& backend, std::string_view worker, OpCode op, RawMap fields) {
  return backend.append_logs(std::vector{JournalLog{std::string(worker), std::move(fields), static_cast<std::int32_t>(op)}});
}

// A forked child and the parent each append 300 CreateTrial records to one file. Each learns its
// new trial's id from its own replay through last_created_trial_id and then marks that trial. Ids
// follow file order, so both must see the same numbering.
TEST(JournalReplayFileTest, ProcessesAgreeWhileAChildAppends) {
  testing::TempDir dir;
  const std::string path = dir.file("journal.log");
  testing::write_file(path, "");
  JournalFileBackend setup(path, default_journal_file_lock(path));
  ASSERT_TRUE(write(setup, kMe, OpCode::CreateStudy, create_study_fields("s", std::vector{Direction::Minimize}).value()));

  constexpr int kTrials = 300;
  // Each process creates trials and, like a storage, learns the id of each from its own replay,
  // then records an intermediate value on it (step 0 from the child, step 1 from the parent).
  const auto create_and_mark = [&](JournalReplayState& st, JournalBackend& b, std::string_view worker,
                                   std::uint32_t step, int i) -> Result<void> {
    if (auto r = write(b, worker, OpCode::CreateTrial, delete_study_fields(0)); !r) return r;
    if (auto r = sync(st, b, worker); !r) return r;
    if (!st.last_created_trial_id) return kavelin_core::fail(ErrorKind::Unexpected, "no trial");
    return write(b, worker, OpCode::SetTrialIntermediateValue,
                 set_trial_intermediate_value_fields(*st.last_created_trial_id, step, i));
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    JournalFileBackend b(path, default_journal_file_lock(path));
    JournalReplayState st("q-", false);
    for (int i = 0; i < kTrials; ++i) {
      // The child ends through _exit, so it does not run the parent's exit-time handlers, and it
      // reports failure only through its exit status.
      if (!create_and_mark(st, b, kOther, 0, i)) ::_exit(1);
    }
    ::_exit(0);
  }
  JournalFileBackend mine(path, default_journal_file_lock(path));
  JournalReplayState state("p-", false);
  for (int i = 0; i < kTrials; ++i) {
    const auto r = create_and_mark(state, mine, kMe, 1, i);
    ASSERT_TRUE(r) << r.error().message;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A final sync picks up the child's records written after the parent's last replay.
  ASSERT_TRUE(sync(state, mine, kMe));

  // A second process replaying the whole journal from scratch arrives at the same state.
  JournalFileBackend theirs(path, default_journal_file_lock(path));
  JournalReplayState other("q-", false);
  // A reader whose worker id matches neither writer rebuilds the same ids and log_count from
  // scratch.
  ASSERT_TRUE(sync(other, theirs, "fresh-ThreadId(1)"));
  ASSERT_EQ(state.trials.at(0).size(), 2u * kTrials);
  EXPECT_EQ(other.study_trial_ids.at(0), state.study_trial_ids.at(0));
  EXPECT_EQ(other.log_count, state.log_count);
  for (std::uint32_t n = 0; n < 2 * kTrials; ++n) {
    const auto& a = *state.trials.at(0)[n];
    const auto& b = *other.trials.at(0)[n];
    EXPECT_EQ(a.trial_id, n);  // ids are given in file order
    EXPECT_EQ(a.intermediate_values, b.intermediate_values);
    // Exactly one value per trial means no process marked a trial that another one created.
    EXPECT_EQ(a.intermediate_values.size(), 1u) << n;  // each trial marked once, by its creator
  }
}

TEST(JournalReplayFileTest, ATornLastLineNeverCorruptsTheRecordsBeforeIt) {
  testing::TempDir dir;
  const std::string path = dir.file("journal.log");
  testing::write_file(path, "");
  JournalFileBackend b(path, default_journal_file_lock(path));
  ASSERT_TRUE(write(b, kOther, OpCode::CreateStudy, create_study_fields("s", {}).value()));
  ASSERT_TRUE(write(b, kOther, OpCode::CreateTrial, delete_study_fields(0)));
  // A writer died halfway through a record.
  const std::string torn = encode_logs(std::vector{JournalLog{std::string(kOther), delete_study_fields(0), 4}});
  // Half of an encoded record is appended raw, as if its writer died mid-line.
  testing::write_file(path, torn.substr(0, torn.size() / 2), /*append=*/true);

  JournalFileBackend reader(path, default_journal_file_lock(path));
  JournalReplayState state("p-", false);
  // Replay stops before the fragment: two records are counted and one trial exists, and a second
  // sync still waits there.
  ASSERT_TRUE(sync(state, reader, kMe));
  EXPECT_EQ(state.log_count, 2u);
  EXPECT_EQ(state.trials.at(0).size(), 1u);
  ASSERT_TRUE(sync(state, reader, kMe));  // still waiting at the fragment
  EXPECT_EQ(state.log_count, 2u);

  // The next append does not glue onto the fragment: both replays go on cleanly.
  ASSERT_TRUE(write(b, kMe, OpCode::CreateTrial, delete_study_fields(0)));
  ASSERT_TRUE(sync(state, reader, kMe));
  EXPECT_EQ(state.trials.at(0).size(), 2u);
  EXPECT_EQ(state.last_created_trial_id, std::optional<std::uint32_t>(1));
  JournalReplayState fresh("q-", false);
  JournalFileBackend again(path, default_journal_file_lock(path));
  // A fresh reader also counts two trials, so the fragment never became a record.
  ASSERT_TRUE(sync(fresh, again, "x"));
  EXPECT_EQ(fresh.trials.at(0).size(), 2u);
}

}  // namespace
}  // namespace kavelin_storage::journal
