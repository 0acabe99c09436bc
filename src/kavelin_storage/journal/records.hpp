// The journal's operation records: what each operation code means, which fields each record has and
// how the writers build them. The replay (replay.hpp) reads them back.
//
// Field forms: ids, numbers and steps are JSON integers; values (objective, intermediate, internal
// parameter values) use value_to_json; times are JSON strings in the aware UTC form; a distribution is
// a JSON string holding its distribution document; attribute maps are JSON objects of strings, each
// written beside the marker {"kavelin":null}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_storage/journal/encoding.hpp"
#include "kavelin_storage/journal/line.hpp"

namespace kavelin_storage::journal {

enum class OpCode : std::int32_t {
  CreateStudy = 0,
  DeleteStudy = 1,
  SetStudyUserAttrs = 2,
  SetStudySystemAttrs = 3,
  CreateTrial = 4,
  SetTrialParam = 5,
  SetTrialStateValues = 6,
  SetTrialIntermediateValue = 7,
  SetTrialUserAttrs = 8,
  SetTrialSystemAttrs = 9,
  DiscardTrials = 10,
};
inline constexpr std::int32_t kOpCodeCount = 11;

// The marker written beside every attribute map.
inline constexpr std::string_view kAttrMarker = "{\"kavelin\":null}";

// Trial states in records: RUNNING 0, COMPLETE 1, PRUNED 2, FAIL 3, WAITING 4 (FAIL and WAITING are
// the reverse of TrialState's codes).
std::int32_t journal_state_code(kavelin_core::TrialState state);
// Nothing for a code other than 0 to 4.
std::optional<kavelin_core::TrialState> trial_state_from_journal_code(std::int64_t code);

// Directions in records: Minimize 1, Maximize 2.
std::int32_t journal_direction_code(kavelin_core::Direction direction);
// StorageError "Invalid direction value: {} (expected 1 for Minimize or 2 for Maximize per the
// version 12 schema)".
kavelin_core::Result<kavelin_core::Direction> direction_from_journal_code(std::int32_t code);

// A required JSON array of integers within 32 signed bits ("directions"): "Missing field in journal
// log: key={}" when missing, else StorageError "Failed to parse i32 array from field: key={}".
kavelin_core::Result<std::vector<std::int32_t>> get_i32_array(const RawMap& fields,
                                                              std::string_view name);
// "trial_ids": StorageError "Missing trial_ids in discard trials log" when missing; a JSON array of
// integers within 32 unsigned bits, else "Failed to deserialize trial_ids in discard trials log".
kavelin_core::Result<std::vector<std::uint32_t>> get_trial_ids(const RawMap& fields);

// Internal parameter text of a template's "params": the plain decimal form as a JSON string
// (3 -> "3", 0.5 -> "0.5", "NaN", "inf", "-inf").
std::string internal_param_raw(double value);

// ---- Record builders: the fields each writer puts into a record. A text that is not valid UTF-8
// is refused with StorageError before anything could be appended. ----

// CreateStudy: "study_name", "directions" (codes in the given order).
kavelin_core::Result<RawMap> create_study_fields(std::string_view name,
                                                 std::span<const kavelin_core::Direction> directions);
// DeleteStudy: "study_id".
RawMap delete_study_fields(std::uint32_t study_id);
// SetStudyUserAttrs / SetStudySystemAttrs (by kind): "study_id", the marker, the name -> text map.
kavelin_core::Result<RawMap> study_attrs_fields(std::uint32_t study_id,
                                                kavelin_core::AttrKey::Kind kind,
                                                const TextMap& attrs);
// SetTrialUserAttrs / SetTrialSystemAttrs: as study_attrs_fields with "trial_id".
kavelin_core::Result<RawMap> trial_attrs_fields(std::uint32_t trial_id,
                                                kavelin_core::AttrKey::Kind kind,
                                                const TextMap& attrs);
// The op code of an attribute record of that kind for a study or a trial.
OpCode study_attrs_op(kavelin_core::AttrKey::Kind kind);
OpCode trial_attrs_op(kavelin_core::AttrKey::Kind kind);
// Splits an attribute map by kind into name -> text maps.
void split_attrs(const kavelin_core::AttrMap& attrs, TextMap& user, TextMap& system);

// CreateTrial of a new running trial: "study_id", "datetime_start" (an aware UTC time).
kavelin_core::Result<RawMap> create_trial_fields(std::uint32_t study_id,
                                                 std::string_view datetime_start_aware);

// The category labels a study holds for a parameter name, for distribution documents.
using LabelsLookup =
    std::function<std::optional<std::vector<kavelin_core::CategoryLabel>>(std::string_view)>;

// CreateTrial copying a template: "study_id", "state", "values" (null unless COMPLETE), "params"
// and "distributions" (every name of the template's distributions; StorageError "Template trial has
// no internal param for '{}'" when the template lacks its value; documents made with the labels
// `labels` gives), "user_attrs", "system_attrs", "intermediate_values", "datetime_start" (null when
// absent) and "datetime_complete" (only when present), times in the aware UTC form.
kavelin_core::Result<RawMap> create_trial_from_template_fields(
    std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial,
    const LabelsLookup& labels);

// SetTrialParam: "trial_id", "param_name", "param_value_internal", "distribution" (the document,
// given as its JSON text, written as a JSON string).
kavelin_core::Result<RawMap> set_trial_param_fields(std::uint32_t trial_id,
                                                    std::string_view param_name, double value,
                                                    std::string_view distribution_document);

// SetTrialStateValues: "trial_id", "state", "values" (the values when COMPLETE, else null),
// "datetime_start" and "datetime_complete" only when given (aware UTC times).
kavelin_core::Result<RawMap> set_trial_state_values_fields(
    std::uint32_t trial_id, const kavelin_core::TrialStateValues& state_values,
    const std::optional<std::string>& datetime_start_aware,
    const std::optional<std::string>& datetime_complete_aware);

// SetTrialIntermediateValue: "trial_id", "step", "intermediate_value".
RawMap set_trial_intermediate_value_fields(std::uint32_t trial_id, std::uint32_t step, double value);

// DiscardTrials: "trial_ids", in the given order (written also when empty).
RawMap discard_trials_fields(std::span<const std::uint32_t> trial_ids);

}  // namespace kavelin_storage::journal
