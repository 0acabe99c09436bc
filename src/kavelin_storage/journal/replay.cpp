/*
 * Replays journal records, one at a time and in file order, into the in-memory state of
 * JournalReplayState. apply_logs sends each record by op code to an apply_* handler. A handler
 * first parses the fields it needs, then checks that the study or trial exists and can be changed,
 * and only then changes `studies`, the per-study trial slot vectors, `trial_locations` and the
 * side indexes (`param_holders_`, `held_names_`, `discarded_ids_`, `lists`, `study_caches`). A
 * failed check is returned as an error only when the record was written by the replaying worker;
 * the same failure in another worker's record is skipped, so every reader ends up with the same
 * state. Study and trial ids come from counters that stop at 2^32, and a discarded trial's slot is
 * either reset or only noted, depending on `apply_discard`.
 */
#include "kavelin_storage/journal/replay.hpp"

#include <limits>
#include <unordered_set>

#include "kavelin_storage/distribution_json.hpp"
#include "kavelin_storage/journal/datetime.hpp"
#include "kavelin_storage/journal/encoding.hpp"
#include "kavelin_storage/journal/records.hpp"

namespace kavelin_storage::journal {

using kavelin_core::AttrKey;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

// One past the largest uint32_t, i.e. 4294967296. The id counters are compared against it before
// each cast to uint32_t, so an id is never truncated.
constexpr std::uint64_t kIdLimit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

std::string num(std::uint64_t v) { return std::to_string(v); }

// Shorthand for the error branches below.
#define JOURNAL_TRY(var, expr)                                      \
  auto var = (expr);                                                \
  if (!var) return std::unexpected(std::move(var.error()))

// The four messages of a trial record's slot lookup.
struct SlotMessages {
  std::string_view no_location;  // "... trial_id="
  std::string_view no_study;     // "... study_id="
  std::string_view past_end;     // "... trial_number="
  std::string_view discarded;    // "... trial_number="
};

// One message set per trial record kind. Each message ends in "=", so slot_of appends the number
// straight after it.
constexpr SlotMessages kSetParam{
    "Trial not found during set param: trial_id=", "Study not found during set trial param: study_id=",
    "Trial not found at position during set param: trial_number=",
    "Trial discarded during set param: trial_number="};
constexpr SlotMessages kSetState{
    "Trial not found during set state: trial_id=", "Study not found during set trial state: study_id=",
    "Trial not found at position during set state: trial_number=",
    "Trial discarded during set state: trial_number="};
constexpr SlotMessages kSetIntermediate{
    "Trial not found during set intermediate value: trial_id=",
    "Study not found during set intermediate value: study_id=",
    "Trial not found at position during set intermediate value: trial_number=",
    "Trial discarded during set intermediate value: trial_number="};
constexpr SlotMessages kSetUserAttr{
    "Trial not found during set user attr: trial_id=",
    "Study not found during set trial user attr: study_id=",
    "Trial not found at position during set user attr: trial_number=",
    "Trial discarded during set user attr: trial_number="};
constexpr SlotMessages kSetSystemAttr{
    "Trial not found during set system attr: trial_id=",
    "Study not found during set trial system attr: study_id=",
    "Trial not found at position during set system attr: trial_number=",
    "Trial discarded during set system attr: trial_number="};

// A study's slot of a located trial, with the record's own messages.
Result<PersistedTrial*> slot_of(std::unordered_map<std::uint32_t, kavelin_core::TrialSlots>& trials,
                                TrialLocation loc, const SlotMessages& m) {
  // Checks run in order: the study's slot list must exist, the number must be in range, and the
  // slot must be filled. For example, number 3 in a list of size 3 gives the past_end message.
  const auto list = trials.find(loc.study_id);
  if (list == trials.end()) {
    return fail(ErrorKind::StudyNotFound, std::string(m.no_study) + num(loc.study_id));
  }
  if (loc.number >= list->second.size()) {
    return fail(ErrorKind::TrialNotFound, std::string(m.past_end) + num(loc.number));
  }
  auto& slot = list->second[loc.number];
  // An empty slot is one that apply_discard_trials reset. Its number stays taken, so later trials
  // never move into it.
  if (!slot) return fail(ErrorKind::TrialDiscarded, std::string(m.discarded) + num(loc.number));
  return &*slot;
}

// Optional time fields, converted to the naive form.
Result<std::optional<std::string>> get_time(const RawMap& fields, std::string_view name) {
  // A missing field gives an empty optional rather than an error. A field that is present but not
  // a string fails through get_optional_string.
  JOURNAL_TRY(text, get_optional_string(fields, name));
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(journal_datetime_to_naive_utc(**text));
}

// Values matter only for COMPLETE; any other state drops them. A values vector wins over
// single_value, and with neither the trial completes with no values.
Result<TrialStateValues> state_with_values(std::int64_t code, const std::optional<RawVec>& values,
                                           std::optional<std::string_view> single_value) {
  const auto state = trial_state_from_journal_code(code);
  if (!state) return fail(ErrorKind::StorageError, "Invalid trial state code: " + std::to_string(code));
  if (*state != TrialState::COMPLETE) return TrialStateValues(*state);
  std::vector<double> out;
  if (values) {
    JOURNAL_TRY(parsed, parse_f64_vec_raw(*values));
    out = std::move(*parsed);
  } else if (single_value) {
    JOURNAL_TRY(v, parse_f64_raw(*single_value));
    out.push_back(*v);
  }
  return TrialStateValues::complete(std::move(out));
}

// `labels` is always overwritten with the parsed document's labels, which may be none. It is an
// out-parameter because the caller merges the labels into study attrs separately from the
// distribution.
Result<Distribution> read_distribution(
    std::string_view raw, std::optional<std::vector<CategoryLabel>>& labels) {
  JOURNAL_TRY(text, raw_value_to_attr_string(raw));
  JOURNAL_TRY(doc, json_to_distribution(*text, DistributionJsonFlavor::Journal));
  labels = std::move(doc->labels);
  return std::move(doc->distribution);
}

}  // namespace

// ---- Lookups ----

Result<bool> JournalReplayState::study_exists(std::uint32_t study_id, std::string_view record_worker,
                                              std::string_view replaying_worker) const {
  // A true result means "apply the record". A false result means "skip it silently", and it is
  // only returned for another worker's record about a missing study.
  if (studies.contains(study_id)) return true;
  if (record_worker == replaying_worker) {
    return fail(ErrorKind::StudyNotFound, "Study not found during replay: study_id=" + num(study_id));
  }
  return false;
}

Result<bool> JournalReplayState::trial_exists_and_updatable(std::uint32_t trial_id,
                                                            std::string_view record_worker,
                                                            std::string_view replaying_worker) const {
  // Own records turn each failed check into a distinct error kind: TrialNotFound, TrialDiscarded
  // or TrialAlreadyFinished. Every other worker's record gets false for the same cases.
  const bool own = record_worker == replaying_worker;
  const auto loc = trial_locations.find(trial_id);
  if (loc == trial_locations.end()) {
    if (own) return fail(ErrorKind::TrialNotFound, "Trial not found during replay: trial_id=" + num(trial_id));
    return false;
  }
  const auto list = trials.find(loc->second.study_id);
  // Covers a deleted study's list, an out-of-range number and a reset slot alike.
  if (list == trials.end() || loc->second.number >= list->second.size() ||
      !list->second[loc->second.number]) {
    // Another writer may not apply discards and so still write to the trial: only our own
    // record is an error here.
    if (own) {
      return fail(ErrorKind::TrialDiscarded,
                  "Trial not found at position: trial_number=" + num(loc->second.number));
    }
    return false;
  }
  // A trial counts as finished when is_finished holds for its state, and a finished trial takes no
  // more changes from this path.
  if (kavelin_core::is_finished(list->second[loc->second.number]->state())) {
    if (own) {
      return fail(ErrorKind::TrialAlreadyFinished, "Trial already finished: trial_id=" + num(trial_id));
    }
    return false;
  }
  return true;
}

// Strict form of trial_exists_and_updatable with no worker check. Every failed check is an error,
// and success returns nothing.
Result<void> JournalReplayState::ensure_trial_updatable(std::uint32_t trial_id) const {
  const auto loc = trial_locations.find(trial_id);
  if (loc == trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound,
                "Trial not found during updatable check: trial_id=" + num(trial_id));
  }
  const auto list = trials.find(loc->second.study_id);
  if (list == trials.end() || loc->second.number >= list->second.size() ||
      !list->second[loc->second.number]) {
    return fail(ErrorKind::TrialDiscarded, "Trial not found at position during updatable check: trial_number=" +
                                               num(loc->second.number));
  }
  if (kavelin_core::is_finished(list->second[loc->second.number]->state())) {
    return fail(ErrorKind::TrialAlreadyFinished,
                "Trial already finished and cannot be updated: trial_id=" + num(trial_id));
  }
  return {};
}

// Looks up by study and number instead of trial id. A missing study, an out-of-range number and a
// reset slot are all reported as TrialDiscarded.
Result<const PersistedTrial*> JournalReplayState::trial_from_study_number(std::uint32_t study_id,
                                                                          std::uint32_t number) const {
  const auto list = trials.find(study_id);
  if (list == trials.end() || number >= list->second.size() || !list->second[number]) {
    return fail(ErrorKind::TrialDiscarded, "Trial not found at position: study_id=" + num(study_id) +
                                               ", trial_number=" + num(number));
  }
  return &*list->second[number];
}

// Only trials listed in param_holders_ for this study and name are searched, and the first one
// still holding the name wins. apply_discard_trials removes discarded trials from those lists, so
// their distributions never count here.
const Distribution* JournalReplayState::existing_distribution(std::uint32_t study_id,
                                                              std::string_view param_name) const {
  const auto list = trials.find(study_id);
  if (list == trials.end()) return nullptr;
  const auto holders = param_holders_.find(study_id);
  if (holders == param_holders_.end()) return nullptr;
  const auto numbers = holders->second.find(param_name);
  if (numbers == holders->second.end()) return nullptr;
  for (const std::uint32_t number : numbers->second) {
    if (number >= list->second.size() || !list->second[number]) continue;  // never kept, but be safe
    const auto& distributions = list->second[number]->distributions;
    if (const auto it = distributions.find(param_name); it != distributions.end()) return &it->second;
  }
  return nullptr;
}

// Reads system attrs named by category_label_attr_name(param_name, i) for i = 0, 1, ... and stops
// at the first gap. With labels at indices 0, 1 and 3, only 0 and 1 are returned.
std::optional<std::vector<CategoryLabel>> JournalReplayState::labels_for_param(
    std::uint32_t study_id, std::string_view param_name) const {
  const auto study = studies.find(study_id);
  if (study == studies.end()) return std::nullopt;
  std::vector<CategoryLabel> labels;
  for (std::int32_t i = 0; i < std::numeric_limits<std::int32_t>::max(); ++i) {
    // A name never interned cannot be a key of any map: look it up without interning.
    const auto key = AttrKey::find_system(kavelin_core::category_label_attr_name(
        param_name, static_cast<std::uint64_t>(i)));
    // No interned key means no study attr can use that name, so the run of labels ends here.
    if (!key) break;
    const auto value = study->second.attrs.find(*key);
    if (value == study->second.attrs.end()) break;
    auto label = CategoryLabel::deserialize(value->second);
    // One label that fails to deserialize makes the whole result empty, not a partial list.
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  // No labels at all is reported as nullopt, the same as a missing study.
  if (labels.empty()) return std::nullopt;
  return labels;
}

// try_emplace leaves existing keys alone, so labels already stored for the study win over the ones
// passed in. A missing study is ignored.
void JournalReplayState::add_missing_labels(std::uint32_t study_id, std::string_view param_name,
                                            const std::vector<CategoryLabel>& labels) {
  const auto study = studies.find(study_id);
  if (study == studies.end()) return;
  for (auto& [key, value] : kavelin_core::category_labels_to_attrs(param_name, labels)) {
    study->second.attrs.try_emplace(key, std::move(value));
  }
}

// held_names_ gains a name whenever a trial of the study gets a distribution for it. Discards
// never remove names; only study deletion does.
bool JournalReplayState::labels_fixed(std::uint32_t study_id, std::string_view param_name) const {
  const auto names = held_names_.find(study_id);
  return names != held_names_.end() && names->second.contains(param_name);
}

// ---- Replay ----

Result<void> JournalReplayState::apply_logs(JournalLog log, std::string_view replaying_worker) {
  // Counted before validation, so unknown op codes are counted too.
  ++log_count;
  // Codes at or past kOpCodeCount are rejected before the cast, so the switch only sees values it
  // names.
  if (static_cast<std::uint32_t>(log.op_code) >= static_cast<std::uint32_t>(kOpCodeCount)) {
    return fail(ErrorKind::StorageError);
  }
  switch (static_cast<OpCode>(log.op_code)) {
    case OpCode::CreateStudy: return apply_create_study(log, replaying_worker);
    case OpCode::DeleteStudy: return apply_delete_study(log, replaying_worker);
    case OpCode::SetStudyUserAttrs: return apply_study_attrs(log, replaying_worker, AttrKey::Kind::User);
    case OpCode::SetStudySystemAttrs:
      return apply_study_attrs(log, replaying_worker, AttrKey::Kind::System);
    case OpCode::CreateTrial: return apply_create_trial(log, replaying_worker);
    case OpCode::SetTrialParam: return apply_set_trial_param(log, replaying_worker);
    case OpCode::SetTrialStateValues: return apply_set_trial_state_values(log, replaying_worker);
    case OpCode::SetTrialIntermediateValue: return apply_set_trial_intermediate_value(log, replaying_worker);
    case OpCode::SetTrialUserAttrs: return apply_set_trial_user_attrs(log, replaying_worker);
    case OpCode::SetTrialSystemAttrs: return apply_set_trial_system_attrs(log, replaying_worker);
    case OpCode::DiscardTrials: return apply_discard_trials(log, replaying_worker);
  }
  // Reached for a code below kOpCodeCount that the switch does not list.
  return fail(ErrorKind::StorageError);
}

// The name and every direction code are parsed before the duplicate check. A malformed record is
// therefore an error even when it comes from another worker.
Result<void> JournalReplayState::apply_create_study(const JournalLog& log, std::string_view replaying) {
  JOURNAL_TRY(name_raw, get_raw(log.fields, "study_name"));
  JOURNAL_TRY(name, raw_value_to_plain_string(*name_raw));
  JOURNAL_TRY(codes, get_i32_array(log.fields, "directions"));
  std::vector<Direction> directions;
  directions.reserve(codes->size());
  for (const std::int32_t code : *codes) {
    JOURNAL_TRY(d, direction_from_journal_code(code));
    directions.push_back(*d);
  }
  // Names are unique among live studies, and the first record wins. A later create from the
  // replaying worker is a DuplicatedStudy error; from any other worker it is ignored.
  if (study_ids_by_name_.contains(*name)) {
    if (log.worker_id == replaying) {
      return fail(ErrorKind::DuplicatedStudy, "Study already exists: " + *name);
    }
    return {};
  }
  if (next_study_id >= kIdLimit) {
    return fail(ErrorKind::StorageError, "Failed to create a new study: all study ids are in use");
  }
  // The counter advances only here, after every check has passed, so a rejected record uses no id.
  const auto id = static_cast<std::uint32_t>(next_study_id++);
  study_ids_by_name_.emplace(*name, id);
  studies.emplace(id, PersistedStudy::make(id, std::move(*name), std::move(directions)));
  // Empty slot and id lists are created up front, so apply_create_trial and apply_delete_study
  // always find them for a live study.
  trials.emplace(id, kavelin_core::TrialSlots{});
  study_trial_ids.emplace(id, std::vector<std::uint32_t>{});
  // Only the replaying worker's own creation is recorded as the last created study.
  if (log.worker_id == replaying) last_created_study_id = id;
  return {};
}

// Removes the study and every index keyed by it or by its trials. next_trial_id is not lowered, so
// trial ids are never reused.
Result<void> JournalReplayState::apply_delete_study(const JournalLog& log, std::string_view replaying) {
  JOURNAL_TRY(study_id, get_u32(log.fields, "study_id"));
  JOURNAL_TRY(exists, study_exists(*study_id, log.worker_id, replaying));
  if (!*exists) return {};
  if (const auto study = studies.find(*study_id); study != studies.end()) {
    study_ids_by_name_.erase(study->second.name);
    studies.erase(study);
  }
  if (const auto ids = study_trial_ids.find(*study_id); ids != study_trial_ids.end()) {
    for (const std::uint32_t trial_id : ids->second) {
      // With its location gone, any later record for one of these trials fails the trial lookup:
      // an error for the replaying worker, skipped for others.
      trial_locations.erase(trial_id);
      discarded_ids_.erase(trial_id);
    }
    study_trial_ids.erase(ids);
  }
  trials.erase(*study_id);
  // discarded_counts is keyed by study and state, so every entry for this study goes, whatever its
  // state.
  std::erase_if(discarded_counts, [&](const auto& entry) { return entry.first.study_id == *study_id; });
  study_caches.erase(*study_id);
  lists.forget_study(*study_id);
  param_holders_.erase(*study_id);
  held_names_.erase(*study_id);
  return {};
}

// One handler for both attr kinds; `kind` chooses the field name and the key kind.
Result<void> JournalReplayState::apply_study_attrs(const JournalLog& log, std::string_view replaying,
                                                   AttrKey::Kind kind) {
  const bool user = kind == AttrKey::Kind::User;
  JOURNAL_TRY(study_id, get_u32(log.fields, "study_id"));
  JOURNAL_TRY(map, get_optional_raw_map(log.fields, user ? "user_attr_str" : "system_attr_str"));
  // A record with no attr map is a no-op, even for a missing study, because this test comes before
  // study_exists.
  if (!*map) return {};
  JOURNAL_TRY(exists, study_exists(*study_id, log.worker_id, replaying));
  if (!*exists) return {};
  // at() cannot throw here, since study_exists just returned true.
  auto& attrs = studies.at(*study_id).attrs;
  for (const auto& [name, raw] : **map) {
    JOURNAL_TRY(text, raw_value_to_attr_string(raw));
    const AttrKey key{kind, kavelin_core::InternedString::intern(name)};
    if (!user) {
      // Another writer's late change to labels that values already index (its own check ran
      // before those values were recorded).
      if (const auto param = kavelin_core::category_label_param(name);
          param && labels_fixed(*study_id, *param)) {
        // This applies to every writer. A label attr whose value differs from the stored one is
        // kept as stored, while a label key not yet present, or the same value again, is still
        // written.
        if (const auto held = attrs.find(key); held != attrs.end() && held->second != *text) continue;
      }
    }
    attrs.insert_or_assign(key, std::move(*text));
  }
  return {};
}

// Every field is parsed before the study check, so a malformed create is an error from any worker.
Result<void> JournalReplayState::apply_create_trial(const JournalLog& log, std::string_view replaying) {
  const RawMap& f = log.fields;
  JOURNAL_TRY(study_id, get_u32(f, "study_id"));
  // A missing "state" field leaves code 0, which is passed on to trial_state_from_journal_code.
  std::int64_t state_code = 0;
  if (const auto raw = get_optional_raw(f, "state")) {
    JOURNAL_TRY(code, parse_i64_raw(*raw));
    state_code = *code;
  }
  JOURNAL_TRY(values, get_optional_raw_vec(f));
  // Read without JOURNAL_TRY; an absent "value" is just an empty optional.
  const auto single_value = get_optional_raw(f, "value");
  JOURNAL_TRY(params, get_optional_raw_map(f, "params"));
  JOURNAL_TRY(distributions, get_optional_raw_map(f, "distributions"));
  JOURNAL_TRY(user_attrs, get_optional_raw_map(f, "user_attrs"));
  JOURNAL_TRY(system_attrs, get_optional_raw_map(f, "system_attrs"));
  JOURNAL_TRY(intermediate, get_optional_raw_map(f, "intermediate_values"));
  JOURNAL_TRY(start, get_time(f, "datetime_start"));
  JOURNAL_TRY(complete, get_time(f, "datetime_complete"));

  JOURNAL_TRY(exists, study_exists(*study_id, log.worker_id, replaying));
  if (!*exists) return {};
  if (next_trial_id >= kIdLimit) {
    return fail(ErrorKind::StorageError, "Failed to create a new trial: all trial ids are in use");
  }
  const auto trial_id = static_cast<std::uint32_t>(next_trial_id);
  auto& ids = study_trial_ids[*study_id];
  // Trial ids bound the numbers: a study never holds more trials than there are ids.
  const auto number = static_cast<std::uint32_t>(ids.size());
  PersistedTrial trial = PersistedTrial::make(trial_id, *study_id, number);

  // Parsed after the study check, so a bad state code in another worker's record for a missing
  // study is never seen.
  JOURNAL_TRY(state_values, state_with_values(state_code, *values, single_value));
  trial.state_values = std::move(*state_values);
  if (*params) {
    for (const auto& [name, raw] : **params) {
      JOURNAL_TRY(v, parse_f64_raw(raw));
      trial.params.insert_or_assign(name, *v);
    }
  }
  if (*distributions) {
    for (const auto& [name, raw] : **distributions) {
      std::optional<std::vector<CategoryLabel>> labels;
      JOURNAL_TRY(d, read_distribution(raw, labels));
      // Labels carried by the distribution are merged into the study's attrs; labels already there
      // are left as they are.
      if (labels) add_missing_labels(*study_id, name, *labels);
      trial.distributions.insert_or_assign(name, std::move(*d));
    }
  }
  // Both attr maps share one loop, each one paired with its key kind.
  for (auto [map, kind] : {std::pair{&*user_attrs, AttrKey::Kind::User},
                           std::pair{&*system_attrs, AttrKey::Kind::System}}) {
    if (!*map) continue;
    for (const auto& [name, raw] : **map) {
      JOURNAL_TRY(text, raw_value_to_attr_string(raw));
      trial.attrs.insert_or_assign(AttrKey{kind, kavelin_core::InternedString::intern(name)},
                                   std::move(*text));
    }
  }
  if (*intermediate) {
    JOURNAL_TRY(steps, intermediate_values_from_raw(**intermediate));
    // A later entry for the same step overwrites an earlier one.
    for (const auto& [step, v] : *steps) trial.intermediate_values.insert_or_assign(step, v);
  }
  if (*start) trial.datetime_start = std::move(*start);
  if (*complete) trial.datetime_complete = std::move(*complete);

  // Every distribution of the new trial is indexed for existing_distribution and labels_fixed.
  auto& holders = param_holders_[*study_id];
  auto& held_names = held_names_[*study_id];
  for (const auto& entry : trial.distributions) {
    holders[entry.first].insert(number);
    held_names.insert(entry.first);
  }
  // Noted before the move below, while `trial` is still valid.
  lists.note(*study_id, number, trial.state());
  // Pushed at index `number`, keeping the slot vector and the id list in step.
  trials[*study_id].push_back(std::move(trial));
  ids.push_back(trial_id);
  trial_locations.insert_or_assign(trial_id, TrialLocation{*study_id, number});
  ++next_trial_id;
  // Like last_created_study_id, this is only set by the replaying worker's own records.
  if (log.worker_id == replaying) last_created_trial_id = trial_id;
  return {};
}

// Raw fields are read before the updatable check, but the value and distribution are parsed after
// it. A bad value in a record that would be skipped is therefore never an error.
Result<void> JournalReplayState::apply_set_trial_param(const JournalLog& log, std::string_view replaying) {
  JOURNAL_TRY(trial_id, get_u32(log.fields, "trial_id"));
  JOURNAL_TRY(name_raw, get_raw(log.fields, "param_name"));
  JOURNAL_TRY(name, raw_value_to_plain_string(*name_raw));
  JOURNAL_TRY(value_raw, get_raw(log.fields, "param_value_internal"));
  JOURNAL_TRY(distribution_raw, get_raw(log.fields, "distribution"));
  JOURNAL_TRY(updatable, trial_exists_and_updatable(*trial_id, log.worker_id, replaying));
  if (!*updatable) return {};

  JOURNAL_TRY(value, parse_f64_raw(*value_raw));
  std::optional<std::vector<CategoryLabel>> labels;
  JOURNAL_TRY(distribution, read_distribution(*distribution_raw, labels));
  const auto loc = trial_locations.find(*trial_id);
  // The check above already found this id; it is looked up again for its location.
  if (loc == trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, std::string(kSetParam.no_location) + num(*trial_id));
  }
  const TrialLocation where = loc->second;
  // The new distribution must agree with a kept trial's distribution of the same name in the
  // study. A conflict is an error for the replaying worker; for any other worker the whole record
  // is dropped.
  if (const Distribution* existing = existing_distribution(where.study_id, *name);
      existing != nullptr && !existing->check_compatibility(*distribution)) {
    if (log.worker_id == replaying) {
      return fail(ErrorKind::IncompatibleDistribution,
                  "Incompatible distribution for parameter: param_name=" + *name);
    }
    return {};
  }
  if (labels) add_missing_labels(where.study_id, *name, *labels);
  JOURNAL_TRY(trial, slot_of(trials, where, kSetParam));
  (*trial)->params.insert_or_assign(*name, *value);
  (*trial)->distributions.insert_or_assign(*name, *distribution);
  // A trial that is discarded but kept is not added back to the holders, so it stays out of
  // existing_distribution.
  if (!discarded_ids_.contains(*trial_id)) param_holders_[where.study_id][*name].insert(where.number);
  // The name is still marked as held, which makes its labels fixed for apply_study_attrs.
  held_names_[where.study_id].insert(*name);
  // The study cache keeps the latest distribution set for each name.
  study_caches[where.study_id].distributions.insert_or_assign(*name, std::move(*distribution));
  return {};
}

Result<void> JournalReplayState::apply_set_trial_state_values(const JournalLog& log,
                                                              std::string_view replaying) {
  JOURNAL_TRY(trial_id, get_u32(log.fields, "trial_id"));
  JOURNAL_TRY(state_raw, get_raw(log.fields, "state"));
  JOURNAL_TRY(code, parse_i64_raw(*state_raw));
  JOURNAL_TRY(values, get_optional_raw_vec(log.fields));
  JOURNAL_TRY(start, get_time(log.fields, "datetime_start"));
  JOURNAL_TRY(complete, get_time(log.fields, "datetime_complete"));
  // Computed before the check so its error can be rewritten below.
  const bool to_running = *code == journal_state_code(TrialState::RUNNING);
  auto updatable = trial_exists_and_updatable(*trial_id, log.worker_id, replaying);
  if (!updatable) {
    // For the replaying worker, moving a finished trial to RUNNING is reported as
    // trial_not_waiting rather than TrialAlreadyFinished. Other workers never reach here, because
    // they get false instead of an error.
    if (to_running && updatable.error().kind == ErrorKind::TrialAlreadyFinished) {
      return kavelin_core::trial_not_waiting(*trial_id);
    }
    return std::unexpected(std::move(updatable.error()));
  }
  // Another worker's record for a missing, discarded or finished trial is skipped.
  if (!*updatable) return {};
  const auto loc = trial_locations.find(*trial_id);
  if (loc == trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, std::string(kSetState.no_location) + num(*trial_id));
  }
  JOURNAL_TRY(trial, slot_of(trials, loc->second, kSetState));
  // A trial starts running only from WAITING, decided here in file order so that every reader
  // agrees: of several writers that saw it waiting, the first record starts it; a later one is
  // its own writer's error and changes nothing (not even the start time) for anyone else.
  if (to_running && (*trial)->state() != TrialState::WAITING) {
    if (log.worker_id == replaying) return kavelin_core::trial_not_waiting(*trial_id);
    return {};
  }
  // The single "value" field belongs to trial creation only.
  JOURNAL_TRY(state_values, state_with_values(*code, *values, std::nullopt));
  PersistedTrial& t = **trial;
  // The start time is taken only when the trial moves to RUNNING, and the completion time only for
  // the three finished states. WAITING takes neither.
  switch (state_values->state()) {
    case TrialState::RUNNING:
      if (*start) t.datetime_start = std::move(*start);
      break;
    case TrialState::COMPLETE:
    case TrialState::PRUNED:
    case TrialState::FAIL:
      if (*complete) t.datetime_complete = std::move(*complete);
      break;
    case TrialState::WAITING:
      break;
  }
  t.state_values = std::move(*state_values);
  // Keeps the lists and study caches in line with the trial's new state.
  kavelin_core::note_trial_state(lists, study_caches, loc->second.study_id, loc->second.number,
                                 t.state());
  return {};
}

// The step and raw value are read before the check, and the value is parsed only for a record that
// will be applied.
Result<void> JournalReplayState::apply_set_trial_intermediate_value(const JournalLog& log,
                                                                    std::string_view replaying) {
  JOURNAL_TRY(trial_id, get_u32(log.fields, "trial_id"));
  JOURNAL_TRY(step, get_u32(log.fields, "step"));
  JOURNAL_TRY(value_raw, get_raw(log.fields, "intermediate_value"));
  JOURNAL_TRY(updatable, trial_exists_and_updatable(*trial_id, log.worker_id, replaying));
  if (!*updatable) return {};
  // A failed parse is an error from whichever worker wrote the record, since it comes after the
  // skip.
  JOURNAL_TRY(value, parse_f64_raw(*value_raw));
  const auto loc = trial_locations.find(*trial_id);
  if (loc == trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, std::string(kSetIntermediate.no_location) + num(*trial_id));
  }
  JOURNAL_TRY(trial, slot_of(trials, loc->second, kSetIntermediate));
  (*trial)->intermediate_values.insert_or_assign(*step, *value);
  return {};
}

// Absent attr map comes first, so it is a no-op even for a trial that is missing or finished.
Result<void> JournalReplayState::apply_set_trial_user_attrs(const JournalLog& log,
                                                            std::string_view replaying) {
  JOURNAL_TRY(trial_id, get_u32(log.fields, "trial_id"));
  JOURNAL_TRY(map, get_optional_raw_map(log.fields, "user_attr_str"));
  if (!*map) return {};
  JOURNAL_TRY(updatable, trial_exists_and_updatable(*trial_id, log.worker_id, replaying));
  if (!*updatable) return {};
  const auto loc = trial_locations.find(*trial_id);
  if (loc == trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, std::string(kSetUserAttr.no_location) + num(*trial_id));
  }
  JOURNAL_TRY(trial, slot_of(trials, loc->second, kSetUserAttr));
  for (const auto& [name, raw] : **map) {
    JOURNAL_TRY(text, raw_value_to_attr_string(raw));
    (*trial)->attrs.insert_or_assign(AttrKey::user(name), std::move(*text));
  }
  return {};
}

// Unlike the user attr path, the checks are done inline so their order can differ. An empty map
// returns before the finished test, so an empty map on a finished trial is not an error.
Result<void> JournalReplayState::apply_set_trial_system_attrs(const JournalLog& log,
                                                              std::string_view replaying) {
  JOURNAL_TRY(trial_id, get_u32(log.fields, "trial_id"));
  JOURNAL_TRY(map, get_optional_raw_map(log.fields, "system_attr_str"));
  if (!*map) return {};
  const bool own = log.worker_id == replaying;
  const auto loc = trial_locations.find(*trial_id);
  if (loc == trial_locations.end()) {
    if (own) return fail(ErrorKind::TrialNotFound, std::string(kSetSystemAttr.no_location) + num(*trial_id));
    return {};
  }
  auto trial = slot_of(trials, loc->second, kSetSystemAttr);
  if (!trial) {
    // As in trial_exists_and_updatable: another writer's record for a discarded trial is passed over.
    if (!own && trial.error().kind == ErrorKind::TrialDiscarded) return {};
    return std::unexpected(std::move(trial.error()));
  }
  if ((*map)->empty()) return {};
  if (kavelin_core::is_finished((*trial)->state())) {
    if (own) {
      return fail(ErrorKind::TrialAlreadyFinished,
                  "Trial already finished, cannot set system attr: key=" + (*map)->begin()->first);
    }
    return {};
  }
  for (const auto& [name, raw] : **map) {
    JOURNAL_TRY(text, raw_value_to_attr_string(raw));
    (*trial)->attrs.insert_or_assign(AttrKey::system(name), std::move(*text));
  }
  return {};
}

// With `apply_discard` set, slots are reset and counted. Without it, trials are only marked in
// `discarded_ids_`, dropped from param_holders_ and removed from the waiting list.
Result<void> JournalReplayState::apply_discard_trials(const JournalLog& log,
                                                      std::string_view replaying) {
  // A state that keeps discarded trials still notes which ones the journal discarded (for
  // existing_distribution), but a record it cannot use is not its error.
  const auto ids = get_trial_ids(log.fields);
  if (!ids) {
    // An unreadable id list is an error only for a state that applies discards.
    if (!apply_discard) return {};
    return std::unexpected(std::move(ids.error()));
  }

  // The state is captured before any change so that discarded_counts records what the trial was.
  struct Noted {
    TrialLocation where;
    std::uint32_t trial_id;
    TrialState state;
  };
  std::vector<Noted> noted;
  // Ids repeated in one record are handled once.
  std::unordered_set<std::uint32_t> seen;
  // Every id is validated before anything changes, so a record is applied in full or not at all.
  const auto check = [&]() -> Result<void> {
    for (const std::uint32_t id : *ids) {
      if (!seen.insert(id).second) continue;
      const auto loc = trial_locations.find(id);
      if (loc == trial_locations.end()) {
        return fail(ErrorKind::TrialNotFound, "Trial not found during discard: trial_id=" + num(id));
      }
      const auto list = trials.find(loc->second.study_id);
      if (list == trials.end()) {
        return fail(ErrorKind::StudyNotFound,
                    "Study not found during discard: study_id=" + num(loc->second.study_id));
      }
      if (loc->second.number >= list->second.size()) {
        return fail(ErrorKind::TrialNotFound,
                    "Trial not found at position during discard: trial_number=" + num(loc->second.number));
      }
      const auto& slot = list->second[loc->second.number];
      // A slot that is already reset, or a trial already marked discarded, is skipped, so
      // discarding twice counts once.
      if (!slot || discarded_ids_.contains(id)) continue;
      noted.push_back(Noted{loc->second, id, slot->state()});
    }
    return {};
  };
  if (auto checked = check(); !checked) {
    // Nothing is discarded then, for either kind of reader. A trial the writer saw may be gone by
    // the time its record comes (another writer deleted the study between the writer's check and
    // its append): like any late record, that is its writer's error only. Were it everyone's, no
    // storage that applies discards could ever open the journal again.
    if (!apply_discard || log.worker_id != replaying) return {};
    // The error surfaces only for the replaying worker's own record, and only when discards are
    // applied.
    return checked;
  }
  for (const Noted& n : noted) {
    // The check pass found every slot; nothing between can have moved them.
    auto& slot = trials.at(n.where.study_id)[n.where.number];
    // This trial's number is removed from each of its params' holder sets, and emptied sets are
    // dropped, so existing_distribution stops seeing it.
    if (auto holders = param_holders_.find(n.where.study_id); holders != param_holders_.end()) {
      for (const auto& entry : slot->distributions) {
        if (auto numbers = holders->second.find(entry.first); numbers != holders->second.end()) {
          numbers->second.erase(n.where.number);
          if (numbers->second.empty()) holders->second.erase(numbers);
        }
      }
    }
    discarded_ids_.insert(n.trial_id);
    // A discarded trial waits for nothing; kept visible, it still counts as what it was.
    lists.waiting.note(n.where.study_id, n.where.number, std::nullopt);
    // In keep mode the slot stays filled and the trial stays visible with its state.
    if (!apply_discard) continue;
    kavelin_core::note_trial_state(lists, study_caches, n.where.study_id, n.where.number,
                                   std::nullopt);
    // The slot is emptied but stays in the vector, so later trial numbers and locations still line
    // up.
    slot.reset();
    // Counted under the state the trial had before the discard.
    ++discarded_counts[DiscardKey{n.where.study_id, n.state}];
  }
  return {};
}

#undef JOURNAL_TRY

}  // namespace kavelin_storage::journal
