// The storage over one SQLite database file: a CachedStorageBackend used behind CachedStorage.
//
// Several processes may share one file; they meet only through it and SQLite's file locks. Within a
// process the one connection sits behind a mutex held from an operation's first statement to its
// last. Every value from callers reaches the database through bound "?" parameters.
//
// Errors. A failing statement is StorageError "Database query failed: {library text}"; a required
// row that is absent is the domain kind with an empty message (StudyNotFound, TrialNotFound); a
// poisoned connection lock is StorageError with an empty message. Every write that runs more than
// one statement runs in one transaction and is rolled back on any failure, so it is stored whole or
// not at all.
//
// A busy file. A statement waits for another connection's lock up to the busy timeout, retrying
// after short sleeps (sqlite3_connection.hpp). An operation whose statement still finds the file
// busy is tried again whole, until its deadline (sqlite::kBusyDeadline unless set) has passed since
// its first try; only then does it fail with "Database query failed: database is locked". An
// interrupt ends the wait at once with the stop check's error (sqlite3_wait.hpp).
//
// Stored forms: directions "MINIMIZE"/"MAXIMIZE"; states "RUNNING", "COMPLETE", "PRUNED", "FAIL",
// "WAITING"; stamps as naive UTC texts; objective values as REAL with type "FINITE"; intermediate
// values as REAL with "FINITE", or NULL with "NAN", "INF_POS", "INF_NEG"; attribute names and values
// unchanged; distributions as the distribution document.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/sync.hpp"
#include "kavelin_storage/cache_backend.hpp"
#include "kavelin_storage/sqlite3_connection.hpp"
#include "kavelin_storage/sqlite3_schema.hpp"

namespace kavelin_storage {

// Texts of the opening checks, for callers that report them.
inline constexpr std::string_view kApplyDiscardRequiresColumn =
    "apply_discard requires the Kavelin-specific `discarded_at` column on the trials table. Open the "
    "database with create_database enabled to add it.";
inline constexpr std::string_view kDiscardRequiresColumn =
    "Cannot discard trials: the trials table has no `discarded_at` column. Open the database with "
    "create_database enabled to add it.";

class SQLite3Storage final : public CachedStorageBackend {
 public:
  // Opens (creating an empty file when missing) the database at `path`; a path starting with
  // "file:" is an SQLite URI. Creates no table. StorageError "Failed to open {path}: {reason}"
  // (also for a path holding a NUL character and for a library older than 3.35), or the column
  // check's error.
  static kavelin_core::Result<std::unique_ptr<SQLite3Storage>> new_with_option(std::string_view path,
                                                                               bool apply_discard);

  // What the Python class does when built: new_with_option, then create_database() when asked,
  // then refuses apply_discard on a file without the discarded_at column (StorageError
  // kApplyDiscardRequiresColumn).
  static kavelin_core::Result<std::unique_ptr<SQLite3Storage>> open(std::string_view path,
                                                                    bool create_database,
                                                                    bool apply_discard);

  // Creates the schema when missing and upgrades an older file (see sqlite3_schema.hpp).
  kavelin_core::Result<void> create_database();

  // StudyNotFound when no study has the id.
  kavelin_core::Result<void> validate_study_id(std::uint32_t study_id);

  // How long one statement waits for another connection's lock before its operation is tried again
  // (sqlite::kBusyTimeoutMs unless set). StorageError with an empty message for a poisoned lock.
  kavelin_core::Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // How long each later operation keeps trying while the file stays busy (sqlite::kBusyDeadline
  // unless set).
  void set_busy_deadline(std::chrono::steady_clock::duration deadline) { busy_deadline_.store(deadline); }

  // Whether trials has the discarded_at column (set when opened and by create_database).
  bool has_discarded_at() const { return has_discarded_at_.load(); }

  // --- CachedStorageBackend ---

  // The name check and the inserts form one transaction: a name taken meanwhile by another process
  // is DuplicatedStudy, and a failure leaves no study behind. Study and trial ids are never given
  // twice, also on files with plain keys (sqlite3_schema.hpp).
  kavelin_core::Result<kavelin_core::PersistedStudy> create_new_study(
      std::string name, std::vector<kavelin_core::Direction> directions) override;
  // Removes the study with every row under it, in one transaction; on a file with plain keys the
  // same transaction keeps the highest ids from being given again. An unknown id deletes nothing and
  // succeeds (another process may have deleted it first).
  kavelin_core::Result<void> delete_study(std::uint32_t study_id) override;
  // Number = one above the study's highest (0 for its first trial), read from the index on
  // (study_id, number) under the database write lock, so processes sharing the file agree and the
  // cost does not grow with the study. StudyNotFound.
  kavelin_core::Result<kavelin_core::PersistedTrial> create_new_trial(std::uint32_t study_id) override;
  // Checks that the template's params and distributions have the same names (StorageError
  // "Template trial has internal_params['{}'] but no matching distribution." or "Template trial has
  // distributions['{}'] but no matching internal_params."), then stores the copy in one transaction
  // and returns it as read back. StudyNotFound; the errors of set_trial_param and
  // set_trial_state_values.
  kavelin_core::Result<kavelin_core::PersistedTrial> create_new_trial_from_template(
      std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial) override;
  // Upserts the parameter. A categorical's document lists the study's stored labels when all of
  // them are present, else the indices. TrialNotFound, TrialAlreadyFinished. Refused with
  // StorageError, as nothing could read them back: a NaN value ("Cannot store NaN as the value of
  // parameter '{}'") and a float bound or step that is not finite ("Failed to convert high f64 to
  // JSON: inf" and the like).
  kavelin_core::Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const kavelin_core::Distribution& distribution,
                                             double value) override;
  // The labels' check and the write in one transaction: TrialNotFound, TrialAlreadyFinished, then
  // different_choices_error unless the study's labels of the name (stored attributes, else those
  // rebuilt from stored documents, as get_study shows them) are the given ones; then as
  // set_trial_param.
  kavelin_core::Result<void> set_categorical_param(
      std::uint32_t trial_id, std::string_view name, const kavelin_core::Distribution& distribution,
      double value, std::span<const kavelin_core::CategoryLabel> labels) override;
  // InvalidObjectiveValues "Cannot complete trial {id} without objective values" or "Cannot
  // complete trial {id} with a NaN objective value" before anything else; TrialNotFound;
  // TrialAlreadyFinished (also for the same state). RUNNING only from WAITING, read inside the
  // write: TrialAlreadyFinished "Trial {id} is not waiting, so it cannot be set running" otherwise.
  // The finished states stamp datetime_complete, RUNNING and WAITING clear it; the start stamp is
  // never touched.
  kavelin_core::Result<void> set_trial_state_values(std::uint32_t trial_id,
                                                    kavelin_core::TrialStateValues state_values) override;
  // An empty map succeeds at once. TrialNotFound, TrialAlreadyFinished; the check and the write form
  // one transaction. At most 8191 steps per call (the parameter limit of one statement).
  kavelin_core::Result<void> set_trial_intermediate_values(
      std::uint32_t trial_id, kavelin_core::IntermediateValueMap values) override;
  // Ascending study id, with the category labels rebuilt from stored parameter documents added as
  // system attributes (stored attributes win). A direction text other than "MINIMIZE"/"MAXIMIZE":
  // StorageError with an empty message; an unreadable document: the document reader's error.
  kavelin_core::Result<std::vector<kavelin_core::PersistedStudy>> get_studies() override;
  // The study with the id, read as get_studies reads each study but alone (its rows only, in one
  // read transaction); StudyNotFound.
  kavelin_core::Result<kavelin_core::PersistedStudy> get_study(std::uint32_t study_id) override;
  // As get_study, found by its name.
  kavelin_core::Result<kavelin_core::PersistedStudy> get_study_by_name(
      std::string_view name) override;
  // The trial in full, discarded or not. TrialNotFound; a state text not stored by this system:
  // StorageError with an empty message; "Trial {id} is COMPLETE but has no objective values";
  // "Finite intermediate value is NULL"; "Invalid intermediate value type: {}".
  kavelin_core::Result<kavelin_core::PersistedTrial> get_trial(std::uint32_t trial_id) override;
  // The stored text of the attribute. AttrNotFound (also for an unknown study).
  kavelin_core::Result<std::string> get_study_attr(std::uint32_t study_id,
                                                   const kavelin_core::AttrKey& key) override;
  // With refuse_overwrite true an existing key fails the whole call with AttrOverwriteNotAllowed and
  // nothing is stored; any other failure of the inserts is StorageError "Database query failed".
  // StudyNotFound.
  kavelin_core::Result<void> set_study_attrs(std::uint32_t study_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  // As set_study_attrs, on the trial. TrialNotFound, TrialAlreadyFinished.
  kavelin_core::Result<void> set_trial_attrs(std::uint32_t trial_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  bool apply_discard() override { return apply_discard_; }
  // Stamps discarded_at on each live trial (an already discarded one keeps its first stamp), all in
  // one transaction. StorageError kDiscardRequiresColumn without the column (checked first, also for
  // an empty list); TrialNotFound for an unknown id, and nothing is discarded.
  kavelin_core::Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override;
  // Trials discarded at or after the cursor (a stamp text), with the greatest stamp as new cursor.
  // Without the discarded_at column: nothing.
  kavelin_core::Result<DiscardedTrialsDiff> get_discarded_trials_diff(
      std::uint32_t study_id, std::optional<std::string_view> cursor) override;
  // Ascending trial id, each trial once. StudyNotFound for a study that is not there (deleted by
  // another handle), told from one with nothing new in the same read.
  kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> get_trials_diff(
      std::uint32_t study_id, std::span<const std::uint32_t> unfinished_numbers,
      std::int64_t cursor) override;
  // The write, the read and the check in one immediate transaction; a failed read or check undoes
  // the write. While the file stays busy the unit is run again whole, so `write` and `check` may be
  // called more than once and must consume nothing they need again.
  kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> write_then_trials_diff(
      std::uint32_t study_id, const std::function<kavelin_core::Result<void>()>& write,
      std::span<const std::uint32_t> unfinished_numbers, std::int64_t cursor,
      const TrialsCheck& check = {}) override;
  bool reads_in_write_units() const override { return true; }
  // The connection's data version: it moves exactly when another connection (another process,
  // or another storage object on the file) commits. Read as the other reads are (waits included).
  kavelin_core::Result<std::optional<std::uint64_t>> others_write_mark() override;
  // Discarded trials count too. StudyNotFound; an empty state list gives 0.
  kavelin_core::Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id,
      std::optional<std::span<const kavelin_core::TrialState>> states) override;

 private:
  SQLite3Storage(sqlite::Connection conn, bool has_discarded_at, bool apply_discard);
  // get_trials_diff on the locked connection, inside the caller's transaction when there is one.
  // `known_there`: the caller's transaction has found the study, so a read that finds nothing new
  // need not look for it.
  kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> read_trials_diff(
      sqlite::Connection& conn, std::uint32_t study_id,
      std::span<const std::uint32_t> unfinished_numbers, std::int64_t cursor,
      bool known_there = false);

  // Which of studies and trials number rows with plain keys (sqlite3_schema.hpp); read once, on the
  // locked connection.
  kavelin_core::Result<PlainKeys> plain_keys(sqlite::Connection& conn);

  kavelin_core::Mutex<sqlite::Connection> connection_;
  // Guarded by the connection lock.
  PlainKeys plain_keys_;
  std::atomic<bool> has_discarded_at_;
  const bool apply_discard_;
  std::atomic<std::chrono::steady_clock::duration> busy_deadline_{sqlite::kBusyDeadline};
};

}  // namespace kavelin_storage
