/*
 * Tests the state and direction code tables in both directions, the exact raw text each record
 * builder produces, the refusal of invalid UTF-8 before any map is returned, and the replay's
 * array readers. Most checks compare whole RawMaps, so an extra, missing or differently formatted
 * field fails the test, not just a changed value.
 */
#include "kavelin_storage/journal/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::Direction;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;
using testing::error_message;

// Every state must round-trip through its code. Codes just outside 0 to 4, and the largest 64-bit
// value, must give nothing rather than wrap.
TEST(JournalRecordsTest, StateAndDirectionCodes) {
  const std::pair<TrialState, std::int32_t> states[] = {{TrialState::RUNNING, 0}, {TrialState::COMPLETE, 1},
                                                        {TrialState::PRUNED, 2},  {TrialState::FAIL, 3},
                                                        {TrialState::WAITING, 4}};
  for (const auto& [state, code] : states) {
    EXPECT_EQ(journal_state_code(state), code);
    EXPECT_EQ(trial_state_from_journal_code(code), state);
  }
  for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{5}, std::int64_t{7}, INT64_MAX}) EXPECT_FALSE(trial_state_from_journal_code(bad));
  EXPECT_EQ(journal_direction_code(Direction::Minimize), 1);
  EXPECT_EQ(journal_direction_code(Direction::Maximize), 2);
  EXPECT_EQ(direction_from_journal_code(2).value(), Direction::Maximize);
  EXPECT_EQ(error_message(direction_from_journal_code(0)),
            "Invalid direction value: 0 (expected 1 for Minimize or 2 for Maximize per the version 12 schema)");
}

// The text is a quoted plain decimal with no exponent: 1e-7 is spelled out in full, and negative
// zero keeps its sign.
TEST(JournalRecordsTest, InternalParamTextIsPlainDecimal) {
  const std::pair<double, std::string> cases[] = {
      {3.0, "\"3\""},   {0.5, "\"0.5\""},       {-0.0, "\"-0\""},
      {1e-7, "\"0.0000001\""}, {std::nan(""), "\"NaN\""}, {std::numeric_limits<double>::infinity(), "\"inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-inf\""}};
  for (const auto& [v, raw] : cases) EXPECT_EQ(internal_param_raw(v), raw);
}

TEST(JournalRecordsTest, WrittenFields) {
  EXPECT_EQ(create_study_fields("s", std::vector{Direction::Maximize, Direction::Minimize}).value(),
            (RawMap{{"directions", "[2,1]"}, {"study_name", "\"s\""}}));
  EXPECT_EQ(create_study_fields("s", {}).value().at("directions"), "[]");
  // The quote inside the attribute value is escaped inside the JSON object text, and the marker
  // sits beside the map under the kind's field name.
  EXPECT_EQ(study_attrs_fields(3, AttrKey::Kind::User, {{"a", "x\"y"}}).value(),
            (RawMap{{"study_id", "3"}, {"user_attr", "{\"kavelin\":null}"}, {"user_attr_str", "{\"a\":\"x\\\"y\"}"}}));
  EXPECT_EQ(trial_attrs_fields(4, AttrKey::Kind::System, {}).value(),
            (RawMap{{"system_attr", "{\"kavelin\":null}"}, {"system_attr_str", "{}"}, {"trial_id", "4"}}));
  EXPECT_EQ(study_attrs_op(AttrKey::Kind::System), OpCode::SetStudySystemAttrs);
  EXPECT_EQ(trial_attrs_op(AttrKey::Kind::User), OpCode::SetTrialUserAttrs);
  EXPECT_EQ(create_trial_fields(1, "2024-01-01T00:00:00.000000+00:00").value(),
            (RawMap{{"datetime_start", "\"2024-01-01T00:00:00.000000+00:00\""}, {"study_id", "1"}}));
  EXPECT_EQ(set_trial_param_fields(2, "x", 3.0, "{\"a\":1}").value(),
            (RawMap{{"distribution", "\"{\\\"a\\\":1}\""}, {"param_name", "\"x\""}, {"param_value_internal", "3.0"}, {"trial_id", "2"}}));
  // The NaN value must appear as the string "NaN" in the array, and the absent start time must
  // leave no field behind.
  EXPECT_EQ(set_trial_state_values_fields(5, TrialStateValues::complete({0.5, std::nan("")}), std::nullopt, "T").value(),
            (RawMap{{"datetime_complete", "\"T\""}, {"state", "1"}, {"trial_id", "5"}, {"values", "[0.5,\"NaN\"]"}}));
  EXPECT_EQ(set_trial_state_values_fields(5, TrialStateValues::pruned(), std::nullopt, "T").value().at("values"), "null");
  EXPECT_EQ(set_trial_state_values_fields(5, TrialStateValues::waiting(), std::nullopt, std::nullopt).value(),
            (RawMap{{"state", "4"}, {"trial_id", "5"}, {"values", "null"}}));
  EXPECT_EQ(set_trial_state_values_fields(5, TrialStateValues::running(), "S", std::nullopt).value().at("datetime_start"),
            "\"S\"");
  // Negative infinity is expected as "-Infinity" here, which differs from the "-inf" of the
  // internal parameter text.
  EXPECT_EQ(set_trial_intermediate_value_fields(6, 7, -std::numeric_limits<double>::infinity()),
            (RawMap{{"intermediate_value", "\"-Infinity\""}, {"step", "7"}, {"trial_id", "6"}}));
  EXPECT_EQ(discard_trials_fields(std::vector<std::uint32_t>{}).at("trial_ids"), "[]");
  EXPECT_EQ(discard_trials_fields(std::vector<std::uint32_t>{3, 1}).at("trial_ids"), "[3,1]");
}

// The same serialization message must come from the name, an attribute value and a parameter name,
// showing that every text path checks UTF-8.
TEST(JournalRecordsTest, TextThatNoReaderCouldReadIsRefusedBeforeWriting) {
  const std::string bad = "\xc3(";
  EXPECT_EQ(error_message(create_study_fields(bad, {})), "Failed to serialize value to JSON: invalid UTF-8");
  EXPECT_EQ(error_message(study_attrs_fields(0, AttrKey::Kind::User, {{"k", bad}})),
            "Failed to serialize value to JSON: invalid UTF-8");
  EXPECT_EQ(error_message(set_trial_param_fields(0, bad, 1, "{}")), "Failed to serialize value to JSON: invalid UTF-8");
}

// Spaces around elements are accepted, and the exact signed 32-bit bounds pass. A missing field
// reports through get_raw's message, and trial ids cover the full unsigned 32-bit range.
TEST(JournalRecordsTest, ArrayFieldsOfTheReplay) {
  EXPECT_EQ(get_i32_array({{"d", "[ -2147483648 , 2147483647 ]"}}, "d").value(),
            (std::vector<std::int32_t>{INT32_MIN, INT32_MAX}));
  EXPECT_EQ(error_message(get_i32_array({}, "d")), "Missing field in journal log: key=d");
  EXPECT_EQ(get_trial_ids({{"trial_ids", "[0,4294967295]"}}).value(), (std::vector<std::uint32_t>{0, 4294967295u}));
}

}  // namespace
}  // namespace kavelin_storage::journal
