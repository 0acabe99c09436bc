// The storage over an append-only journal.
//
// Nothing is updated in place: every change is appended as journal records through the backend, and
// every answer is read from a replay state that the storage brings up to date by replaying the
// records appended since its last replay, by any process. Every process replays the same records
// in the same order, so all agree on study ids, trial ids and trial numbers, which the replay
// assigns; a writer learns whether its own record was accepted only from the replay that follows its
// append.
//
// Which operations replay: every read replays first, except get_cached_trial and may_omit_trials
// (never) and get_trial_number_from_id (only for an id it does not know). create_new_study,
// delete_study and the two trial-creating operations append without replaying first; every writing
// operation replays after its append.
//
// The storage has no lock of its own and keeps no per-thread state: use it through a StorageHandle,
// whose write lock every caller takes, so an operation's append and its replay are never separated
// by another operation of the same object. Between processes and between storage objects on one
// file, appends are serialised by the journal file lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/storage.hpp"
#include "kavelin_storage/journal/file.hpp"
#include "kavelin_storage/journal/line.hpp"
#include "kavelin_storage/journal/records.hpp"
#include "kavelin_storage/journal/replay.hpp"

namespace kavelin_storage::journal {

class JournalStorage final : public kavelin_core::Storage {
 public:
  // Takes the backend over, fixes this storage's worker-id prefix ("<construction ns>-<pid>-") and
  // replays the whole journal once. The replay's first error is returned unchanged, and then
  // nothing of the storage survives: a journal holding a record that no process can apply (malformed,
  // or with an unknown operation code) cannot be opened.
  static kavelin_core::Result<std::unique_ptr<JournalStorage>> new_with_options(
      std::unique_ptr<JournalBackend> backend, bool apply_discard);

  // The storage over the journal file at `path` (which must exist, see ensure_file) with the
  // symbolic-link lock beside it: new_with_options over a JournalFileBackend. A relative path is
  // made absolute now, so a later change of the working directory does not move the journal.
  static kavelin_core::Result<std::unique_ptr<JournalStorage>> open_file(std::string path,
                                                                        bool apply_discard);

  // Makes sure a journal file exists at `path`: a path whose status can be read (following
  // symbolic links) is left alone; otherwise an empty file is created exclusively (mode 0o666 less
  // the umask), so a file another process just made is kept and a dangling symbolic link is left
  // dangling (opening the storage then fails) rather than followed to create its target.
  // StorageError "{path}: {system error}" ("file name contained an unexpected NUL byte" for a path
  // holding a NUL character).
  static kavelin_core::Result<void> ensure_file(std::string_view path);

  // ---- Studies. ----

  // Appends CreateStudy, replays, returns the study that record made. A name taken by an earlier
  // study is found by the replay of this record: DuplicatedStudy "Study already exists: {}" (the
  // record stays in the journal, without effect). StudyNotFound when another writer deleted the new
  // study before the replay (a study made again under the name since is another study).
  kavelin_core::Result<const kavelin_core::PersistedStudy*> create_new_study(
      std::string name, std::vector<kavelin_core::Direction> directions) override;
  // Appends DeleteStudy and replays; an unknown id is reported by that replay (StudyNotFound
  // "Study not found during replay: study_id={}").
  kavelin_core::Result<void> delete_study(std::uint32_t study_id) override;
  // Every study, by ascending id (rebuilt on each call).
  kavelin_core::Result<const std::vector<kavelin_core::PersistedStudy>*> get_studies() override;
  // StudyNotFound "Study not found in storage: study_id={}".
  kavelin_core::Result<const kavelin_core::PersistedStudy*> get_study(std::uint32_t study_id) override;
  // get_study, then AttrNotFound (empty message) for a missing key.
  kavelin_core::Result<std::string> get_study_attr(std::uint32_t study_id,
                                                   const kavelin_core::AttrKey& key) override;
  // StudyNotFound "Study not found in storage: study_id={}"; with refuse_overwrite a key the study
  // holds gives AttrOverwriteNotAllowed "Attribute already exists and overwrite not allowed: key={}"
  // and nothing is appended. The user and the system attributes go into one append (a record
  // each), so a failed write leaves neither behind.
  kavelin_core::Result<void> set_study_attrs(std::uint32_t study_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  // set_study_attrs of the labels' attributes with refuse_overwrite: a parameter's labels are
  // stored once. An empty list appends nothing.
  kavelin_core::Result<void> set_category_labels(std::uint32_t study_id, std::string_view name,
                                                 std::vector<kavelin_core::CategoryLabel> labels) override;
  // StudyNotFound (empty message); otherwise the n labels, or nothing when one is missing.
  kavelin_core::Result<std::optional<std::vector<kavelin_core::CategoryLabel>>> get_category_labels(
      std::uint32_t study_id, std::string_view name, std::uint64_t n) override;

  // ---- Trial creation. Neither replays first; the new trial's id and number come from the
  // replay of its own record. A study deleted by another writer before that record is reported by
  // its replay, one deleted after it (before the replay) found then: StudyNotFound either way. ----

  kavelin_core::Result<const kavelin_core::PersistedTrial*> create_new_trial(
      std::uint32_t study_id) override;
  // Template errors before anything is appended: StorageError "Template trial has no internal param
  // for '{}'", and the distribution document's errors.
  kavelin_core::Result<const kavelin_core::PersistedTrial*> create_new_trial_from_template(
      std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial) override;

  // ---- Trial updates: replay, check, append, replay. ----

  kavelin_core::Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const kavelin_core::Distribution& distribution,
                                             double value) override;
  // The same checks and record as set_trial_param, made under the journal's write lock after
  // replaying every record appended before, with the labels' check (Storage::set_categorical_param):
  // so no writer can replace the labels between the check and the record, and a refused value
  // leaves nothing in the journal. The record is the one set_trial_param writes.
  kavelin_core::Result<void> set_categorical_param(
      std::uint32_t trial_id, std::string_view name, const kavelin_core::Distribution& distribution,
      double value, std::span<const kavelin_core::CategoryLabel> labels) override;
  // RUNNING only from WAITING: otherwise TrialAlreadyFinished "Trial {id} is not waiting, so it
  // cannot be set running", and nothing is appended; when another writer started the trial between
  // this check and the append, the replay of this record says so (the record stays, without effect).
  kavelin_core::Result<void> set_trial_state_values(
      std::uint32_t trial_id, kavelin_core::TrialStateValues state_values) override;
  // An empty map does nothing at all (no check, no replay). Otherwise one record per step, all in
  // one append.
  kavelin_core::Result<void> set_trial_intermediate_values(
      std::uint32_t trial_id, kavelin_core::IntermediateValueMap values) override;
  // The trial's state is checked by the replay of the records, not before: a finished trial's
  // records are appended and refused (TrialAlreadyFinished).
  kavelin_core::Result<void> set_trial_attrs(std::uint32_t trial_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;

  // ---- Trial reads, counts and discarding. ----

  kavelin_core::Result<const kavelin_core::TrialSlots*> get_trials(std::uint32_t study_id) override;
  // Replays first (what is new since the last replay), so a trial enqueued by another writer is
  // listed to the next ask.
  kavelin_core::Result<std::vector<std::uint32_t>> get_waiting_trial_ids(
      std::uint32_t study_id) override;
  // Replays first, then answers from the numbers the replay keeps.
  kavelin_core::Result<std::vector<const kavelin_core::PersistedTrial*>> get_complete_trials(
      std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> get_trial(std::uint32_t trial_id) override;
  // Never replays: trials created elsewhere since the last replay are not seen.
  kavelin_core::Result<const kavelin_core::PersistedTrial*> get_cached_trial(
      std::uint32_t trial_id) const override;
  kavelin_core::Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  kavelin_core::Result<std::uint32_t> get_trial_id_from_study_id_trial_number(
      std::uint32_t study_id, std::uint32_t number) override;
  kavelin_core::Result<kavelin_core::DistributionMap> get_joint_search_space(
      std::uint32_t study_id) override;
  kavelin_core::Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id,
      std::optional<std::span<const kavelin_core::TrialState>> states) override;
  // Checks the ids, then appends one DiscardTrials record of the ids still live (in order, each
  // once; also when none is left) whatever apply_discard says; the replay applies it only when
  // this storage was built with apply_discard. Unknown id: TrialNotFound; its study gone:
  // StudyNotFound; nothing is appended then. A trial gone between the check and the append (another
  // writer deleted its study) makes the record discard nothing: its replay reports it here
  // ("Trial not found during discard: trial_id={}") and every other reader passes it over.
  kavelin_core::Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override;
  // Whether some study holds a discarded slot (so always false without apply_discard). Never
  // replays.
  bool may_omit_trials() const override;

  // The replay state (read-only), for tests and diagnostics.
  const JournalReplayState& replay_state() const { return state_; }
  // The worker id of the calling thread (in a forked child, with the child's process id).
  std::string current_worker_id() const;

 private:
  JournalStorage(std::unique_ptr<JournalBackend> backend, JournalReplayState state,
                 std::string construction_nanos, pid_t construction_pid);

  // Appends one record under the calling thread's worker id; never replays.
  kavelin_core::Result<void> write_log(OpCode op_code, RawMap fields);
  // Appends several records, in order, in one append.
  kavelin_core::Result<void> write_logs(std::vector<JournalLog> logs);
  // Applies every record appended since the last replay; the first failure is returned after all
  // of them were applied (or the backend's read error).
  kavelin_core::Result<void> sync_with_backend();
  // The trial the operation's own CreateTrial record made; `before` is last_created_trial_id as it
  // was before the append.
  kavelin_core::Result<const kavelin_core::PersistedTrial*> created_trial(
      std::uint32_t study_id, std::optional<std::uint32_t> before) const;
  kavelin_core::Result<void> write_attrs(bool for_study, std::uint32_t id,
                                         const kavelin_core::AttrMap& attrs);
  // After a replay: set_trial_param's checks (and, with `labels`, that the study's first labels of
  // the name are these), then the fields of its record.
  kavelin_core::Result<RawMap> param_fields(
      std::uint32_t trial_id, std::string_view name, const kavelin_core::Distribution& distribution,
      double value, std::optional<std::span<const kavelin_core::CategoryLabel>> labels) const;

  JournalReplayState state_;
  std::unique_ptr<JournalBackend> backend_;
  // The two parts of the worker-id prefix, kept apart for a child process forked from this one.
  std::string construction_nanos_;
  pid_t construction_pid_;
};

}  // namespace kavelin_storage::journal
