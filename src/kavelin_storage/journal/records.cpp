/*
 * Converts trial states and directions to and from their journal integer codes, reads array fields
 * back out of a record's raw field map, and builds the raw field map for each operation record.
 * Each builder fills a RawMap of field name to raw JSON text: to_raw for integers and
 * UTF-8-checked strings, to_raw_array and to_raw_object for composites, and value_to_json for
 * objective and intermediate values. When a text conversion fails, the builder returns that error
 * and no map, so the caller has nothing to append. The template builder combines the same pieces:
 * parameters, distribution documents, split attributes, intermediate values and times.
 */
#include "kavelin_storage/journal/records.hpp"

#include <limits>

#include "kavelin_core/json.hpp"
#include "kavelin_core/text.hpp"
#include "kavelin_storage/distribution_json.hpp"
#include "kavelin_storage/journal/datetime.hpp"

namespace kavelin_storage::journal {

namespace json = kavelin_core::json;
using kavelin_core::AttrKey;
using kavelin_core::Direction;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;
using kavelin_core::TrialState;

// The switch covers all five enumerators, so the throw below is reached only for a TrialState
// holding some other underlying value, such as one cast from an integer.
std::int32_t journal_state_code(TrialState state) {
  switch (state) {
    case TrialState::RUNNING: return 0;
    case TrialState::COMPLETE: return 1;
    case TrialState::PRUNED: return 2;
    case TrialState::FAIL: return 3;
    case TrialState::WAITING: return 4;
  }
  throw kavelin_core::ProgramError("invalid trial state");
}

// The parameter is 64 bits wide so a replayed JSON integer can be checked before any narrowing.
// For example, 4294967297 gives nothing instead of wrapping to 1.
std::optional<TrialState> trial_state_from_journal_code(std::int64_t code) {
  switch (code) {
    case 0: return TrialState::RUNNING;
    case 1: return TrialState::COMPLETE;
    case 2: return TrialState::PRUNED;
    case 3: return TrialState::FAIL;
    case 4: return TrialState::WAITING;
    default: return std::nullopt;
  }
}

// Any value other than Minimize is written as 2.
std::int32_t journal_direction_code(Direction direction) {
  return direction == Direction::Minimize ? 1 : 2;
}

// Only 1 and 2 are accepted. For 0 the error text embeds the number: "Invalid direction value: 0
// ...".
Result<Direction> direction_from_journal_code(std::int32_t code) {
  if (code == 1) return Direction::Minimize;
  if (code == 2) return Direction::Maximize;
  return fail(ErrorKind::StorageError,
              "Invalid direction value: " + std::to_string(code) +
                  " (expected 1 for Minimize or 2 for Maximize per the version 12 schema)");
}

// A missing field passes get_raw's error through unchanged. Each element is range-checked as a
// 64-bit integer before narrowing, so 2147483648 is refused instead of wrapping to INT32_MIN. The
// first bad element fails the whole array, and no partial vector is returned.
Result<std::vector<std::int32_t>> get_i32_array(const RawMap& fields, std::string_view name) {
  auto raw = get_raw(fields, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const auto bad = [&] {
    return fail(ErrorKind::StorageError, "Failed to parse i32 array from field: key=" + std::string(name));
  };
  // A parse failure and a root that is not an array both give the same error.
  const auto doc = json::Document::parse(*raw);
  if (!doc || !doc->root().is_array()) return bad();
  std::vector<std::int32_t> out;
  out.reserve(doc->root().size());
  for (const json::Value v : doc->root().elements()) {
    const auto i = v.as_i64();
    if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
        *i > std::numeric_limits<std::int32_t>::max()) {
      return bad();
    }
    out.push_back(static_cast<std::int32_t>(*i));
  }
  return out;
}

// Unlike get_i32_array, this looks the field up itself so that a missing field gets its own
// discard-trials message. Any element for which as_u32 gives nothing fails the whole list.
Result<std::vector<std::uint32_t>> get_trial_ids(const RawMap& fields) {
  const auto it = fields.find(std::string_view("trial_ids"));
  if (it == fields.end()) return fail(ErrorKind::StorageError, "Missing trial_ids in discard trials log");
  const auto bad = [] {
    return fail(ErrorKind::StorageError, "Failed to deserialize trial_ids in discard trials log");
  };
  const auto doc = json::Document::parse(it->second);
  if (!doc || !doc->root().is_array()) return bad();
  std::vector<std::uint32_t> out;
  out.reserve(doc->root().size());
  for (const json::Value v : doc->root().elements()) {
    const auto id = v.as_u32();
    if (!id) return bad();
    out.push_back(*id);
  }
  return out;
}

// The result is a quoted JSON string, unlike value_to_json's bare number: 3.0 gives "\"3\"" here
// but "3.0" from value_to_json.
std::string internal_param_raw(double value) {
  // The plain text holds only digits, signs, "." and the words NaN/inf: no escaping can fail.
  return to_raw(kavelin_core::format_f64_plain(value)).value();
}

namespace {

// On an error, fields is left untouched. insert_or_assign lets a second call with the same name
// replace the first.
Result<void> put_text(RawMap& fields, std::string_view name, std::string_view text) {
  auto raw = to_raw(text);
  if (!raw) return std::unexpected(std::move(raw.error()));
  fields.insert_or_assign(std::string(name), std::move(*raw));
  return {};
}

// Each element goes through value_to_json, so a NaN becomes the string "NaN" inside the array:
// {0.5, NaN} gives [0.5,"NaN"].
std::string values_raw(const std::vector<double>& values) {
  std::vector<std::string> raws;
  raws.reserve(values.size());
  for (const double v : values) raws.push_back(value_to_json(v));
  return to_raw_array(raws);
}

// The text map is converted first, so invalid UTF-8 fails before any field is added. The kind
// chooses the field names: User gives "user_attr"/"user_attr_str", and every other kind gives the
// "system_" pair. The marker is stored as raw text beside the map.
Result<RawMap> attrs_fields(std::string_view id_name, std::uint32_t id, AttrKey::Kind kind,
                            const TextMap& attrs) {
  const bool user = kind == AttrKey::Kind::User;
  auto map = to_raw_text_map(attrs);
  if (!map) return std::unexpected(std::move(map.error()));
  RawMap fields;
  fields.emplace(std::string(id_name), to_raw(id));
  fields.emplace(user ? "user_attr" : "system_attr", std::string(kAttrMarker));
  fields.emplace(user ? "user_attr_str" : "system_attr_str", std::move(*map));
  return fields;
}

}  // namespace

// The study name goes through put_text and is checked for UTF-8. The direction codes keep the
// span's order: {Maximize, Minimize} gives [2,1], and an empty span gives [].
Result<RawMap> create_study_fields(std::string_view name, std::span<const Direction> directions) {
  RawMap fields;
  if (auto r = put_text(fields, "study_name", name); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::string> codes;
  codes.reserve(directions.size());
  for (const Direction d : directions) codes.push_back(to_raw(journal_direction_code(d)));
  fields.emplace("directions", to_raw_array(codes));
  return fields;
}

// Only the id is written, and this builder cannot fail.
RawMap delete_study_fields(std::uint32_t study_id) {
  RawMap fields;
  fields.emplace("study_id", to_raw(study_id));
  return fields;
}

Result<RawMap> study_attrs_fields(std::uint32_t study_id, AttrKey::Kind kind, const TextMap& attrs) {
  return attrs_fields("study_id", study_id, kind, attrs);
}

Result<RawMap> trial_attrs_fields(std::uint32_t trial_id, AttrKey::Kind kind, const TextMap& attrs) {
  return attrs_fields("trial_id", trial_id, kind, attrs);
}

OpCode study_attrs_op(AttrKey::Kind kind) {
  return kind == AttrKey::Kind::User ? OpCode::SetStudyUserAttrs : OpCode::SetStudySystemAttrs;
}

OpCode trial_attrs_op(AttrKey::Kind kind) {
  return kind == AttrKey::Kind::User ? OpCode::SetTrialUserAttrs : OpCode::SetTrialSystemAttrs;
}

// Entries are added to whatever the maps already hold; neither map is cleared. A name that appears
// again overwrites the earlier text.
void split_attrs(const kavelin_core::AttrMap& attrs, TextMap& user, TextMap& system) {
  for (const auto& [key, value] : attrs) {
    (key.is_user() ? user : system).insert_or_assign(std::string(key.name.as_str()), value);
  }
}

// The start time is written as given. It must already be in the aware UTC form, because no
// conversion happens here.
Result<RawMap> create_trial_fields(std::uint32_t study_id, std::string_view datetime_start_aware) {
  RawMap fields;
  fields.emplace("study_id", to_raw(study_id));
  if (auto r = put_text(fields, "datetime_start", datetime_start_aware); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return fields;
}

Result<RawMap> create_trial_from_template_fields(std::uint32_t study_id,
                                                 const kavelin_core::PersistedTrial& tpl,
                                                 const LabelsLookup& labels) {
  RawMap fields;
  fields.emplace("study_id", to_raw(study_id));
  fields.emplace("state", to_raw(journal_state_code(tpl.state())));
  // Only a COMPLETE template carries its values; every other state writes the literal null.
  fields.emplace("values", tpl.state() == TrialState::COMPLETE ? values_raw(tpl.state_values.values())
                                                                : std::string("null"));

  RawMap params;
  RawMap distributions;
  // The loop walks the distributions, not the params. A param without a distribution is not
  // copied, and a distribution without a param is an error.
  for (const auto& [name, distribution] : tpl.distributions) {
    const auto value = tpl.params.find(name);
    if (value == tpl.params.end()) {
      return fail(ErrorKind::StorageError, "Template trial has no internal param for '" + name + "'");
    }
    params.insert_or_assign(name, internal_param_raw(value->second));
    std::optional<std::vector<kavelin_core::CategoryLabel>> found;
    // An empty labels function is never called. When it is called and finds nothing, the document
    // is built without labels.
    if (labels) found = labels(name);
    auto document = found ? distribution_to_json(distribution, std::span<const kavelin_core::CategoryLabel>(*found))
                          : distribution_to_json(distribution);
    if (!document) return std::unexpected(std::move(document.error()));
    // The document's JSON text is wrapped as a JSON string, so "distributions" maps each name to a
    // string, not to a nested object.
    auto raw = to_raw(*document);
    if (!raw) return std::unexpected(std::move(raw.error()));
    distributions.insert_or_assign(name, std::move(*raw));
  }
  // The same conversion runs for both maps, pointing at each in turn, and the outer field is named
  // "params" or "distributions".
  for (auto [name, map] : {std::pair{"params", &params}, std::pair{"distributions", &distributions}}) {
    auto raw = to_raw_object(*map);
    if (!raw) return std::unexpected(std::move(raw.error()));
    fields.emplace(name, std::move(*raw));
  }

  TextMap user;
  TextMap system;
  split_attrs(tpl.attrs, user, system);
  for (auto [name, map] : {std::pair{"user_attrs", &user}, std::pair{"system_attrs", &system}}) {
    auto raw = to_raw_text_map(*map);
    if (!raw) return std::unexpected(std::move(raw.error()));
    fields.emplace(name, std::move(*raw));
  }

  // JSON object keys are text, so each step is written as its decimal string: step 3 becomes the
  // key "3".
  RawMap intermediate;
  for (const auto& [step, value] : tpl.intermediate_values) {
    intermediate.insert_or_assign(std::to_string(step), value_to_json(value));
  }
  fields.emplace("intermediate_values", to_raw_object(intermediate).value());

  // The stored naive UTC time is converted to the aware form. When it is absent, the field is the
  // literal null.
  if (tpl.datetime_start) {
    if (auto r = put_text(fields, "datetime_start", naive_utc_to_aware_utc(*tpl.datetime_start)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else {
    fields.emplace("datetime_start", "null");
  }
  // Unlike the start time, an absent completion time leaves the field out entirely.
  if (tpl.datetime_complete) {
    if (auto r = put_text(fields, "datetime_complete", naive_utc_to_aware_utc(*tpl.datetime_complete)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return fields;
}

Result<RawMap> set_trial_param_fields(std::uint32_t trial_id, std::string_view param_name,
                                      double value, std::string_view distribution_document) {
  RawMap fields;
  fields.emplace("trial_id", to_raw(trial_id));
  if (auto r = put_text(fields, "param_name", param_name); !r) return std::unexpected(std::move(r.error()));
  // The internal value is a bare JSON number via value_to_json (3.0 gives 3.0). The distribution
  // document below becomes a JSON string with its quotes escaped.
  fields.emplace("param_value_internal", value_to_json(value));
  if (auto r = put_text(fields, "distribution", distribution_document); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return fields;
}

Result<RawMap> set_trial_state_values_fields(std::uint32_t trial_id,
                                             const kavelin_core::TrialStateValues& state_values,
                                             const std::optional<std::string>& datetime_start_aware,
                                             const std::optional<std::string>& datetime_complete_aware) {
  RawMap fields;
  fields.emplace("trial_id", to_raw(trial_id));
  fields.emplace("state", to_raw(journal_state_code(state_values.state())));
  // Values are written only for COMPLETE; PRUNED, FAIL, RUNNING and WAITING all write null.
  fields.emplace("values", state_values.state() == TrialState::COMPLETE ? values_raw(state_values.values())
                                                                         : std::string("null"));
  // Each time field is written only when the caller passes one. Nothing here converts or validates
  // the time format beyond the UTF-8 check.
  if (datetime_start_aware) {
    if (auto r = put_text(fields, "datetime_start", *datetime_start_aware); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (datetime_complete_aware) {
    if (auto r = put_text(fields, "datetime_complete", *datetime_complete_aware); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return fields;
}

RawMap set_trial_intermediate_value_fields(std::uint32_t trial_id, std::uint32_t step, double value) {
  RawMap fields;
  fields.emplace("trial_id", to_raw(trial_id));
  fields.emplace("step", to_raw(step));
  // value_to_json writes negative infinity as "-Infinity", not the "-inf" that internal_param_raw
  // uses.
  fields.emplace("intermediate_value", value_to_json(value));
  return fields;
}

// The ids keep the given order and any duplicates. An empty span still writes "trial_ids" as [].
RawMap discard_trials_fields(std::span<const std::uint32_t> trial_ids) {
  std::vector<std::string> raws;
  raws.reserve(trial_ids.size());
  for (const std::uint32_t id : trial_ids) raws.push_back(to_raw(id));
  RawMap fields;
  fields.emplace("trial_ids", to_raw_array(raws));
  return fields;
}

}  // namespace kavelin_storage::journal
