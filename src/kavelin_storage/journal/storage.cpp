#include "kavelin_storage/journal/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <unordered_set>

#include "kavelin_core/datetime.hpp"
#include "kavelin_core/held_labels.hpp"
#include "kavelin_storage/distribution_json.hpp"
#include "kavelin_storage/journal/datetime.hpp"
#include "kavelin_storage/journal/encoding.hpp"
#include "kavelin_storage/journal/lock.hpp"
#include "kavelin_storage/journal/os_error.hpp"
#include "kavelin_storage/journal/worker.hpp"

namespace kavelin_storage::journal {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::IntermediateValueMap;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

// Nanoseconds since the epoch at construction. Two storages of this process never get the same
// value, even when the clock reads the same value twice (coarse or stepped-back clocks): they would
// take each other's records for their own.
// Lock-free, so that a fork() in another thread can never leave the child a held lock.
unsigned __int128 unique_construction_nanos() {
  static std::atomic<std::uint64_t> last{0};
  // 64 bits of nanoseconds reach the year 2554.
  const unsigned __int128 now = wall_clock_nanos();
  std::uint64_t nanos = now > UINT64_MAX - 1 ? UINT64_MAX - 1 : static_cast<std::uint64_t>(now);
  std::uint64_t seen = last.load();
  for (;;) {
    const std::uint64_t next = nanos > seen ? nanos : seen + 1;
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

std::string worker_id_prefix(std::string_view nanos, pid_t pid) {
  std::string out(nanos);
  out += '-';
  out += std::to_string(static_cast<long long>(pid));
  out += '-';
  return out;
}

std::string u32_text(std::uint32_t value) { return std::to_string(value); }

// The labels a value of `distribution` indexes, for its record: exactly the first `cardinality`
// stored, or none. A longer list left by earlier choices must not go into the record, which would
// read back with that list's length as its cardinality.
std::optional<std::vector<CategoryLabel>> value_labels(const JournalReplayState& state,
                                                       std::uint32_t study_id,
                                                       std::string_view name,
                                                       const Distribution& distribution) {
  const auto* categorical = distribution.as_categorical();
  if (categorical == nullptr || categorical->cardinality == 0) return std::nullopt;
  const auto study = state.studies.find(study_id);
  if (study == state.studies.end()) return std::nullopt;
  return kavelin_core::get_category_labels(study->second.attrs, name, categorical->cardinality);
}

}  // namespace

// ----- construction -----

JournalStorage::JournalStorage(std::unique_ptr<JournalBackend> backend, JournalReplayState state,
                               std::string construction_nanos, pid_t construction_pid)
    : state_(std::move(state)),
      backend_(std::move(backend)),
      construction_nanos_(std::move(construction_nanos)),
      construction_pid_(construction_pid) {}

Result<std::unique_ptr<JournalStorage>> JournalStorage::new_with_options(
    std::unique_ptr<JournalBackend> backend, bool apply_discard) {
  if (!backend) throw kavelin_core::ProgramError("JournalStorage needs a backend");
  std::string nanos = u128_to_decimal(unique_construction_nanos());
  const pid_t pid = ::getpid();
  JournalReplayState state(worker_id_prefix(nanos, pid), apply_discard);
  std::unique_ptr<JournalStorage> storage(
      new JournalStorage(std::move(backend), std::move(state), std::move(nanos), pid));
  if (auto synced = storage->sync_with_backend(); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  return storage;
}

Result<std::unique_ptr<JournalStorage>> JournalStorage::open_file(std::string path,
                                                                 bool apply_discard) {
  // The system would read the path only up to the NUL: another file than named.
  if (path.find('\0') != std::string::npos) {
    return fail(ErrorKind::StorageError, "file name contained an unexpected NUL byte");
  }
  // Fixed now: a relative path read again after the working directory changed would name another
  // journal, and the lock beside it another lock.
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) return fail(ErrorKind::StorageError, os_error_text(ec.value()));
  auto lock = default_journal_file_lock(absolute);
  return new_with_options(std::make_unique<JournalFileBackend>(std::move(absolute), std::move(lock)),
                          apply_discard);
}

Result<void> JournalStorage::ensure_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::StorageError, "file name contained an unexpected NUL byte");
  }
  const std::string owned(path);
  struct stat st;
  if (::stat(owned.c_str(), &st) == 0) return {};
  // Exclusive creation: never truncates a journal another process created since the stat, and
  // never creates a file at the far end of a dangling symbolic link. Losing that race is fine.
  int fd;
  do {
    fd = ::open(owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EEXIST) return {};
  // Named, as the lock's errors name its path: a missing directory is found here first.
  if (fd < 0) return fail(ErrorKind::StorageError, os_error_text(owned, errno));
  ::close(fd);
  return {};
}

std::string JournalStorage::current_worker_id() const {
  // A child forked from this process inherits the object, construction time, thread number and
  // all: it writes and replays under its own process id, or parent and child would take each
  // other's records for their own (and could both be handed one new trial).
  const pid_t pid = ::getpid();
  if (pid == construction_pid_) return worker_id(state_.worker_id_prefix);
  return worker_id(worker_id_prefix(construction_nanos_, pid));
}

// ----- the write path -----

Result<void> JournalStorage::write_log(OpCode op_code, RawMap fields) {
  std::vector<JournalLog> logs;
  logs.push_back(JournalLog{current_worker_id(), std::move(fields), static_cast<std::int32_t>(op_code)});
  return write_logs(std::move(logs));
}

Result<void> JournalStorage::write_logs(std::vector<JournalLog> logs) {
  return backend_->append_logs(logs);
}

Result<void> JournalStorage::sync_with_backend() {
  const std::string replaying = current_worker_id();
  std::optional<kavelin_core::Error> first_error;
  auto read = backend_->read_logs(state_.log_count, [&](JournalLog&& log) -> Result<void> {
    const std::int32_t op_code = log.op_code;
    if (auto applied = state_.apply_logs(std::move(log), replaying); !applied && !first_error) {
      first_error = std::move(applied.error());
      // A record no process can apply makes the journal unopenable: say where it stands and what is
      // wrong with it. Records are the file's lines, one each, so the count applied is the line's
      // number.
      if (first_error->kind == ErrorKind::StorageError) {
        std::string where = "line " + std::to_string(state_.log_count) + " of the journal file";
        if (const std::string_view name = backend_->name(); !name.empty()) {
          where += ' ';
          where += name;
        }
        std::string& message = first_error->message;
        if (!message.empty()) {
          message += " (" + where + ")";
        } else if (static_cast<std::uint32_t>(op_code) >= static_cast<std::uint32_t>(kOpCodeCount)) {
          message = where + " holds a record that cannot be applied: its operation code " +
                    std::to_string(op_code) + " is unknown to this version, which knows 0 to " +
                    std::to_string(kOpCodeCount - 1) + " (a later version may have written it)";
        } else {
          message = where + " holds a record that cannot be applied";
        }
      }
    }
    return {};
  });
  if (!read) return read;
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

// ----- studies -----

Result<const PersistedStudy*> JournalStorage::create_new_study(std::string name,
                                                               std::vector<Direction> directions) {
  auto fields = create_study_fields(name, directions);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto before = state_.last_created_study_id;
  if (auto ok = write_log(OpCode::CreateStudy, std::move(*fields)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  // The study this worker's record made, not whichever study has the name now: another writer may
  // have deleted it and made another of the name since. Study ids only grow, so an unchanged id
  // means the record was not applied.
  const auto& last = state_.last_created_study_id;
  if (!last || last == before) {
    return fail(ErrorKind::StorageError, "Failed to find study by name in replay state: " + name);
  }
  const auto study = state_.studies.find(*last);
  if (study == state_.studies.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Study deleted by another writer right after its creation: " + name);
  }
  return &study->second;
}

Result<void> JournalStorage::delete_study(std::uint32_t study_id) {
  if (auto ok = write_log(OpCode::DeleteStudy, delete_study_fields(study_id)); !ok) return ok;
  return sync_with_backend();
}

Result<const std::vector<PersistedStudy>*> JournalStorage::get_studies() {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  state_.study_list.clear();
  state_.study_list.reserve(state_.studies.size());
  for (const auto& [id, study] : state_.studies) state_.study_list.push_back(study);
  std::sort(state_.study_list.begin(), state_.study_list.end(),
            [](const PersistedStudy& a, const PersistedStudy& b) { return a.study_id < b.study_id; });
  return &state_.study_list;
}

Result<const PersistedStudy*> JournalStorage::get_study(std::uint32_t study_id) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto it = state_.studies.find(study_id);
  if (it == state_.studies.end()) {
    return fail(ErrorKind::StudyNotFound, "Study not found in storage: study_id=" + u32_text(study_id));
  }
  return &it->second;
}

Result<std::string> JournalStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  auto study = get_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  auto it = (*study)->attrs.find(key);
  if (it == (*study)->attrs.end()) return fail(ErrorKind::AttrNotFound);
  return it->second;
}

// The attribute records of a study or a trial: a user record, then a system record, each only when
// it has entries, handed to the backend as one append. One append keeps the write whole: a
// failure leaves neither record behind, where two appends could leave the first one applied.
Result<void> JournalStorage::write_attrs(bool for_study, std::uint32_t id, const AttrMap& attrs) {
  TextMap user;
  TextMap system;
  split_attrs(attrs, user, system);
  const std::string worker = current_worker_id();
  std::vector<JournalLog> logs;
  for (auto [kind, map] : {std::pair{AttrKey::Kind::User, &user}, std::pair{AttrKey::Kind::System, &system}}) {
    if (map->empty()) continue;
    auto fields = for_study ? study_attrs_fields(id, kind, *map) : trial_attrs_fields(id, kind, *map);
    if (!fields) return std::unexpected(std::move(fields.error()));
    const OpCode op = for_study ? study_attrs_op(kind) : trial_attrs_op(kind);
    logs.push_back(JournalLog{worker, std::move(*fields), static_cast<std::int32_t>(op)});
  }
  if (logs.empty()) return {};
  return write_logs(std::move(logs));
}

Result<void> JournalStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                             bool refuse_overwrite) {
  if (auto ok = sync_with_backend(); !ok) return ok;
  auto study = state_.studies.find(study_id);
  if (study == state_.studies.end()) {
    return fail(ErrorKind::StudyNotFound, "Study not found in storage: study_id=" + u32_text(study_id));
  }
  if (refuse_overwrite) {
    for (const auto& [key, value] : attrs) {
      if (study->second.attrs.contains(key)) {
        return fail(ErrorKind::AttrOverwriteNotAllowed,
                    "Attribute already exists and overwrite not allowed: key=" + key.debug_string());
      }
    }
  }
  // Labels that values of the study index never change (the replay passes over a record that
  // changes them after such a value, for writers that raced this check).
  auto held = [&](std::string_view param) -> Result<bool> { return state_.labels_fixed(study_id, param); };
  if (auto kept = kavelin_core::keep_held_labels(attrs, study->second.attrs, held); !kept) return kept;
  if (auto ok = write_attrs(true, study_id, attrs); !ok) return ok;
  return sync_with_backend();
}

Result<void> JournalStorage::set_category_labels(std::uint32_t study_id, std::string_view name,
                                                 std::vector<CategoryLabel> labels) {
  return set_study_attrs(study_id, kavelin_core::category_labels_to_attrs(name, labels), true);
}

Result<std::optional<std::vector<CategoryLabel>>> JournalStorage::get_category_labels(
    std::uint32_t study_id, std::string_view name, std::uint64_t n) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto study = state_.studies.find(study_id);
  if (study == state_.studies.end()) return fail(ErrorKind::StudyNotFound);
  return kavelin_core::get_category_labels(study->second.attrs, name, n);
}

// ----- trial creation -----

Result<const PersistedTrial*> JournalStorage::created_trial(
    std::uint32_t study_id, std::optional<std::uint32_t> before) const {
  // Trial ids only grow, so a trial this worker just created always changes the remembered id; an
  // unchanged one means its record was not applied, and the earlier trial must not pass for it.
  const auto& last = state_.last_created_trial_id;
  if (!last || last == before) {
    return fail(ErrorKind::StorageError, "Failed to get last created trial id by this process");
  }
  auto where = state_.trial_locations.find(*last);
  if (where == state_.trial_locations.end()) {
    // A trial's location goes only with its study: another writer deleted the study after this
    // worker's record and before its replay.
    if (!state_.studies.contains(study_id)) {
      return fail(ErrorKind::StudyNotFound,
                  "Study deleted by another writer right after the trial's creation: study_id=" +
                      u32_text(study_id));
    }
    return fail(ErrorKind::StorageError,
                "Failed to get study number for newly created trial: trial_id=" + u32_text(*last));
  }
  if (where->second.study_id != study_id) {
    return fail(ErrorKind::StorageError,
                "Trial study id mismatch: trial_study_id=" + u32_text(where->second.study_id) +
                    ", expected study_id=" + u32_text(study_id));
  }
  auto slots = state_.trials.find(study_id);
  if (slots == state_.trials.end()) {
    return fail(ErrorKind::StorageError,
                "Failed to find trials for study: study_id=" + u32_text(study_id));
  }
  const std::uint32_t number = where->second.number;
  if (number >= slots->second.size() || !slots->second[number]) {
    return fail(ErrorKind::TrialNotFound,
                "Failed to find trial at given number: trial_number=" + u32_text(number));
  }
  return &*slots->second[number];
}

Result<const PersistedTrial*> JournalStorage::create_new_trial(std::uint32_t study_id) {
  auto fields = create_trial_fields(study_id, now_aware_utc());
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto before = state_.last_created_trial_id;
  if (auto ok = write_log(OpCode::CreateTrial, std::move(*fields)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  return created_trial(study_id, before);
}

Result<const PersistedTrial*> JournalStorage::create_new_trial_from_template(
    std::uint32_t study_id, const PersistedTrial& template_trial) {
  // Labels as this storage last saw them: no replay before the append.
  auto fields = create_trial_from_template_fields(
      study_id, template_trial,
      [&](std::string_view name) {
        const auto d = template_trial.distributions.find(name);
        if (d == template_trial.distributions.end()) return std::optional<std::vector<CategoryLabel>>();
        return value_labels(state_, study_id, name, d->second);
      });
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto before = state_.last_created_trial_id;
  if (auto ok = write_log(OpCode::CreateTrial, std::move(*fields)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  return created_trial(study_id, before);
}

// ----- trial updates -----

Result<RawMap> JournalStorage::param_fields(
    std::uint32_t trial_id, std::string_view name, const Distribution& distribution, double value,
    std::optional<std::span<const CategoryLabel>> labels) const {
  if (auto ok = state_.ensure_trial_updatable(trial_id); !ok) return std::unexpected(std::move(ok.error()));
  auto where = state_.trial_locations.find(trial_id);
  if (where == state_.trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, "Trial not found in storage: trial_id=" + u32_text(trial_id));
  }
  const std::uint32_t study_id = where->second.study_id;
  if (const Distribution* recorded = state_.existing_distribution(study_id, name)) {
    if (!recorded->check_compatibility(distribution)) {
      return fail(ErrorKind::IncompatibleDistribution);
    }
  }
  const auto stored = value_labels(state_, study_id, name, distribution);
  if (labels && (!stored || !kavelin_core::stored_alike(*stored, *labels))) {
    return std::unexpected(kavelin_core::different_choices_error(name));
  }
  auto document = stored ? distribution_to_json(distribution, std::span<const CategoryLabel>(*stored))
                         : distribution_to_json(distribution);
  if (!document) return std::unexpected(std::move(document.error()));
  return set_trial_param_fields(trial_id, name, value, *document);
}

Result<void> JournalStorage::set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const Distribution& distribution, double value) {
  if (auto ok = sync_with_backend(); !ok) return ok;
  auto fields = param_fields(trial_id, name, distribution, value, std::nullopt);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto ok = write_log(OpCode::SetTrialParam, std::move(*fields)); !ok) return ok;
  return sync_with_backend();
}

Result<void> JournalStorage::set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                                   const Distribution& distribution, double value,
                                                   std::span<const CategoryLabel> labels) {
  kavelin_core::require_categorical_over(distribution, labels);
  // Caught up and checked first without the lock, so that a refusal costs no other writer a wait
  // and the replay under the lock reads only what was appended since.
  if (auto ok = sync_with_backend(); !ok) return ok;
  if (auto early = param_fields(trial_id, name, distribution, value, labels); !early) {
    return std::unexpected(std::move(early.error()));
  }
  // Decided where no other writer can append: labels that no value indexes yet may be replaced by
  // another writer up to the moment this record is in the file.
  auto appended = backend_->append_logs_prepared([&]() -> Result<std::vector<JournalLog>> {
    if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
    auto fields = param_fields(trial_id, name, distribution, value, labels);
    if (!fields) return std::unexpected(std::move(fields.error()));
    std::vector<JournalLog> logs;
    logs.push_back(JournalLog{current_worker_id(), std::move(*fields),
                              static_cast<std::int32_t>(OpCode::SetTrialParam)});
    return logs;
  });
  if (!appended) return appended;
  return sync_with_backend();
}

Result<void> JournalStorage::set_trial_state_values(std::uint32_t trial_id,
                                                    TrialStateValues state_values) {
  const TrialState next = state_values.state();
  if (auto ok = sync_with_backend(); !ok) return ok;
  if (auto ok = state_.ensure_trial_updatable(trial_id); !ok) {
    if (next == TrialState::RUNNING && ok.error().kind == ErrorKind::TrialAlreadyFinished) {
      return kavelin_core::trial_not_waiting(trial_id);
    }
    return ok;
  }
  auto where = state_.trial_locations.find(trial_id);
  if (where == state_.trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, "Trial not found in storage: trial_id=" + u32_text(trial_id));
  }
  auto trial = state_.trial_from_study_number(where->second.study_id, where->second.number);
  if (!trial) return std::unexpected(std::move(trial.error()));
  // Only a waiting trial starts. This check spares a record that could not apply; the decision
  // itself is the replay's, in file order, since another writer may start the trial meanwhile.
  if (next == TrialState::RUNNING && (*trial)->state() != TrialState::WAITING) {
    return kavelin_core::trial_not_waiting(trial_id);
  }

  std::optional<std::string> start;
  std::optional<std::string> complete;
  // A trial that starts running gets its start time now.
  if (next == TrialState::RUNNING) start = now_aware_utc();
  if (kavelin_core::is_finished(next)) complete = now_aware_utc();
  auto fields = set_trial_state_values_fields(trial_id, state_values, start, complete);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto ok = write_log(OpCode::SetTrialStateValues, std::move(*fields)); !ok) return ok;
  return sync_with_backend();
}

Result<void> JournalStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                           IntermediateValueMap values) {
  if (values.empty()) return {};
  if (auto ok = sync_with_backend(); !ok) return ok;
  if (auto ok = state_.ensure_trial_updatable(trial_id); !ok) return ok;
  const std::string worker = current_worker_id();
  std::vector<JournalLog> logs;
  logs.reserve(values.size());
  for (const auto& [step, value] : values) {
    logs.push_back(JournalLog{worker, set_trial_intermediate_value_fields(trial_id, step, value),
                              static_cast<std::int32_t>(OpCode::SetTrialIntermediateValue)});
  }
  if (auto ok = write_logs(std::move(logs)); !ok) return ok;
  return sync_with_backend();
}

Result<void> JournalStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                             bool refuse_overwrite) {
  if (auto ok = sync_with_backend(); !ok) return ok;
  auto where = state_.trial_locations.find(trial_id);
  if (where == state_.trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound,
                "Trial not found during set_trial_attrs: trial_id=" + u32_text(trial_id));
  }
  auto trial = state_.trial_from_study_number(where->second.study_id, where->second.number);
  if (!trial) return std::unexpected(std::move(trial.error()));
  if (refuse_overwrite) {
    for (const auto& [key, value] : attrs) {
      if ((*trial)->attrs.contains(key)) {
        return fail(ErrorKind::AttrOverwriteNotAllowed,
                    "Attribute already exists and overwrite not allowed: key=" + key.debug_string());
      }
    }
  }
  if (auto ok = write_attrs(false, trial_id, attrs); !ok) return ok;
  return sync_with_backend();
}

// ----- trial reads, counts and discarding -----

Result<const TrialSlots*> JournalStorage::get_trials(std::uint32_t study_id) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = state_.trials.find(study_id);
  if (slots == state_.trials.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Failed to get trials for study: study_id=" + u32_text(study_id));
  }
  return &slots->second;
}

Result<std::vector<std::uint32_t>> JournalStorage::get_waiting_trial_ids(std::uint32_t study_id) {
  // A read like the others: a trial enqueued by another writer is listed to the next ask.
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = state_.trials.find(study_id);
  if (slots == state_.trials.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Failed to get trials for study: study_id=" + u32_text(study_id));
  }
  return state_.lists.waiting.ids(study_id, slots->second);
}

Result<std::vector<const PersistedTrial*>> JournalStorage::get_complete_trials(
    std::uint32_t study_id) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = state_.trials.find(study_id);
  if (slots == state_.trials.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Failed to get trials for study: study_id=" + u32_text(study_id));
  }
  return state_.lists.complete.trials(study_id, slots->second);
}

Result<const PersistedTrial*> JournalStorage::get_cached_trial(std::uint32_t trial_id) const {
  auto where = state_.trial_locations.find(trial_id);
  if (where == state_.trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, "Trial not found in storage: trial_id=" + u32_text(trial_id));
  }
  const auto [study_id, number] = where->second;
  auto slots = state_.trials.find(study_id);
  if (slots == state_.trials.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Failed to get trials for study: study_id=" + u32_text(study_id));
  }
  if (number >= slots->second.size() || !slots->second[number]) {
    return fail(ErrorKind::TrialDiscarded,
                "Trial number out of bounds or discarded: trial_number=" + u32_text(number) +
                    ", num_trials=" + std::to_string(slots->second.size()));
  }
  return &*slots->second[number];
}

Result<const PersistedTrial*> JournalStorage::get_trial(std::uint32_t trial_id) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  return get_cached_trial(trial_id);
}

Result<std::uint32_t> JournalStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  auto where = state_.trial_locations.find(trial_id);
  if (where != state_.trial_locations.end()) return where->second.number;
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  where = state_.trial_locations.find(trial_id);
  if (where == state_.trial_locations.end()) {
    return fail(ErrorKind::TrialNotFound, "Trial not found in storage: trial_id=" + u32_text(trial_id));
  }
  return where->second.number;
}

Result<std::uint32_t> JournalStorage::get_trial_id_from_study_id_trial_number(
    std::uint32_t study_id, std::uint32_t number) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto ids = state_.study_trial_ids.find(study_id);
  if (ids == state_.study_trial_ids.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Study not found in trial id lookup: study_id=" + u32_text(study_id));
  }
  if (number >= ids->second.size()) {
    return fail(ErrorKind::TrialNotFound,
                "Trial not found at position in trial id lookup: trial_number=" + u32_text(number));
  }
  return ids->second[number];
}

Result<DistributionMap> JournalStorage::get_joint_search_space(std::uint32_t study_id) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = state_.trials.find(study_id);
  if (slots == state_.trials.end()) {
    return fail(ErrorKind::StudyNotFound,
                "Failed to get trials for study: study_id=" + u32_text(study_id));
  }
  kavelin_core::StudyCache& cache = state_.study_caches[study_id];
  cache.update_noted(slots->second);
  return cache.get_joint_search_space();
}

Result<std::uint32_t> JournalStorage::get_n_trials(
    std::uint32_t study_id, std::optional<std::span<const TrialState>> states) {
  if (auto ok = sync_with_backend(); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = state_.trials.find(study_id);
  if (!state_.studies.contains(study_id) || slots == state_.trials.end()) {
    return fail(ErrorKind::StudyNotFound);
  }
  std::array<bool, kavelin_core::kTrialStateCount> wanted{};
  if (states) {
    for (TrialState s : *states) {
      const auto code = static_cast<std::size_t>(s);
      if (code >= wanted.size()) throw kavelin_core::ProgramError("invalid trial state");
      wanted[code] = true;
    }
  } else {
    wanted.fill(true);
  }
  std::uint64_t count = 0;
  for (const auto& slot : slots->second) {
    if (slot && wanted[static_cast<std::size_t>(slot->state())]) ++count;
  }
  for (int s = 0; s < kavelin_core::kTrialStateCount; ++s) {
    if (!wanted[static_cast<std::size_t>(s)]) continue;
    auto it = state_.discarded_counts.find(DiscardKey{study_id, static_cast<TrialState>(s)});
    if (it != state_.discarded_counts.end()) count += it->second;
  }
  if (count > 0xffffffffu) {
    return fail(ErrorKind::StorageError, "The number of trials does not fit in 32 bits");
  }
  return static_cast<std::uint32_t>(count);
}

Result<void> JournalStorage::discard_trials(std::span<const std::uint32_t> trial_ids) {
  if (auto ok = sync_with_backend(); !ok) return ok;
  std::vector<std::uint32_t> collected;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t trial_id : trial_ids) {
    if (!seen.insert(trial_id).second) continue;
    auto where = state_.trial_locations.find(trial_id);
    if (where == state_.trial_locations.end()) return fail(ErrorKind::TrialNotFound);
    auto slots = state_.trials.find(where->second.study_id);
    if (slots == state_.trials.end()) return fail(ErrorKind::StudyNotFound);
    if (where->second.number >= slots->second.size()) return fail(ErrorKind::TrialNotFound);
    if (!slots->second[where->second.number]) continue;  // discarded before
    collected.push_back(trial_id);
  }
  if (auto ok = write_log(OpCode::DiscardTrials, discard_trials_fields(collected)); !ok) return ok;
  return sync_with_backend();
}

bool JournalStorage::may_omit_trials() const {
  // Every discarded slot of a live study is counted there, and a deleted study takes its counts
  // along: no need to walk every trial of every study.
  return !state_.discarded_counts.empty();
}

}  // namespace kavelin_storage::journal
