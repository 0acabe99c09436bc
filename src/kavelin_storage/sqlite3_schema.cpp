/*
 * Checks, creates and upgrades the SQLite schema, and keeps plain integer keys from being reused.
 * create_database first reads the schema through schema_is_current without a write lock. Only when
 * something is missing does it take an immediate transaction, re-read the state and add the script
 * or the later additions; has_discarded_at_column is used both as the final check and as its
 * answer. require_existing_schema looks at the file through a Probe connection of its own and
 * retries table_names while the file is busy. find_plain_keys, retire_highest_ids and
 * next_plain_key share the kavelin_retired_ids table: retiring writes the highest ids, and
 * next_plain_key numbers new rows above them.
 */
#include "kavelin_storage/sqlite3_schema.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin_storage {

using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;

// Table and column definitions stay byte for byte as other tools write them (the tab indentation is
// part of what sqlite_master records), except that studies and trials take their ids with
// AUTOINCREMENT: a plain integer key hands the highest id to the next row once that row is deleted,
// and a process still holding a deleted study's ids would then write into its successor. Readers
// see the same columns either way; files made with plain keys keep them.
const std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS studies (\n"
    "\tstudy_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\tstudy_name VARCHAR(512) NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_studies_study_name ON studies (study_name);\n"
    "CREATE TABLE IF NOT EXISTS version_info (\n"
    "\tversion_info_id INTEGER NOT NULL,\n"
    "\tschema_version INTEGER,\n"
    "\tlibrary_version VARCHAR(256),\n"
    "\tPRIMARY KEY (version_info_id),\n"
    "\tCHECK (version_info_id=1)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS study_directions (\n"
    "\tstudy_direction_id INTEGER NOT NULL,\n"
    "\tdirection VARCHAR(8) NOT NULL,\n"
    "\tstudy_id INTEGER NOT NULL,\n"
    "\tobjective INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (study_direction_id),\n"
    "\tUNIQUE (study_id, objective),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trials (\n"
    "\ttrial_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\tnumber INTEGER,\n"
    "\tstudy_id INTEGER,\n"
    "\tstate VARCHAR(8) NOT NULL,\n"
    "\tdatetime_start DATETIME,\n"
    "\tdatetime_complete DATETIME,\n"
    "\t-- Kavelin-specific column; it is not part of the version 12 schema.\n"
    "\t-- NULL means the trial is live. It hides the trial from reads and doubles as the\n"
    "\t-- synchronization cursor other processes use to pick up newly discarded trials.\n"
    "\t-- Stored as naive UTC, unlike datetime_start and datetime_complete above.\n"
    "\tdiscarded_at DATETIME,\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS alembic_version (\n"
    "\tversion_num VARCHAR(32) NOT NULL,\n"
    "\tCONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trial_heartbeats (\n"
    "\ttrial_heartbeat_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\theartbeat DATETIME NOT NULL,\n"
    "\tPRIMARY KEY (trial_heartbeat_id),\n"
    "\tUNIQUE (trial_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"study_user_attributes\" (\n"
    "\tstudy_user_attribute_id INTEGER NOT NULL,\n"
    "\tstudy_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (study_user_attribute_id),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id),\n"
    "\tUNIQUE (study_id, \"key\")\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"study_system_attributes\" (\n"
    "\tstudy_system_attribute_id INTEGER NOT NULL,\n"
    "\tstudy_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (study_system_attribute_id),\n"
    "\tUNIQUE (study_id, \"key\"),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_user_attributes\" (\n"
    "\ttrial_user_attribute_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (trial_user_attribute_id),\n"
    "\tUNIQUE (trial_id, \"key\"),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_system_attributes\" (\n"
    "\ttrial_system_attribute_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (trial_system_attribute_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, \"key\")\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_params\" (\n"
    "\tparam_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\tparam_name VARCHAR(512),\n"
    "\tparam_value FLOAT,\n"
    "\tdistribution_json TEXT,\n"
    "\tPRIMARY KEY (param_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, param_name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_intermediate_values\" (\n"
    "\ttrial_intermediate_value_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tstep INTEGER NOT NULL,\n"
    "\tintermediate_value FLOAT,\n"
    "\tintermediate_value_type VARCHAR(7) NOT NULL,\n"
    "\tPRIMARY KEY (trial_intermediate_value_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, step)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_values\" (\n"
    "\ttrial_value_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tobjective INTEGER NOT NULL,\n"
    "\tvalue FLOAT,\n"
    "\tvalue_type VARCHAR(7) NOT NULL,\n"
    "\tPRIMARY KEY (trial_value_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, objective)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_key ON trials (study_id);\n"
    "-- This composite index is not included in the version 12 schema. Kavelin adds it\n"
    "-- to efficiently refresh trials by study and trial number.\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number);\n"
    "-- This index is not included in the version 12 schema either. Kavelin adds it so that\n"
    "-- picking up trials discarded by other processes costs one range scan over the new entries\n"
    "-- instead of a scan over every discarded trial.\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at);\n"
    "INSERT OR IGNORE INTO version_info (version_info_id, schema_version, library_version) VALUES (1, 12, '4.6.0.dev')\n";

namespace {

// Also tells the caller, through `busy` when given, whether waiting longer may clear the failure.
std::unexpected<kavelin_core::Error> storage_error(std::string_view phrase, const sqlite::DbError& e,
                                                   bool* busy,
                                                   kavelin_core::Location loc =
                                                       kavelin_core::Location::here()) {
  // Extended result codes carry the primary code in the low byte, so every busy variant counts.
  // For example, SQLITE_BUSY_RECOVERY is 5 | (1 << 8) = 261, and 261 & 0xff = 5 = SQLITE_BUSY.
  if (busy != nullptr) *busy = (e.code & 0xff) == SQLITE_BUSY;
  return fail(ErrorKind::StorageError, std::string(phrase) + ": " + e.message, loc);
}

}  // namespace

Result<bool> has_discarded_at_column(sqlite::Connection& conn, bool* busy) {
  constexpr std::string_view kPhrase = "Failed to inspect trials schema";
  auto stmt = conn.prepare("PRAGMA table_info(trials)");
  if (!stmt) return storage_error(kPhrase, stmt.error(), busy);
  for (;;) {
    auto row = stmt->step();
    if (!row) return storage_error(kPhrase, row.error(), busy);
    if (!*row) return false;
    auto name = stmt->read_text(1);
    if (!name) return storage_error(kPhrase, name.error(), busy);
    // A plain byte comparison, so a column spelled Discarded_At does not match.
    if (*name == "discarded_at") return true;
  }
}

namespace {

// Whether the transaction below would change nothing: the version table, both added indexes and the
// discarded_at column are there. Read without the write lock, so that opening a file in use queues
// behind no writer.
Result<bool> schema_is_current(sqlite::Connection& conn, bool* busy) {
  constexpr std::string_view kPhrase = "Failed to inspect database schema";
  // Counts the version table and both added indexes in one query; trials_study_id_key and the
  // other tables are not checked here.
  auto stmt = conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'version_info') OR "
      "(type = 'index' AND name IN ('trials_study_id_number_key', "
      "'trials_study_id_discarded_at_key'))");
  if (!stmt) return storage_error(kPhrase, stmt.error(), busy);
  auto row = stmt->step();
  if (!row) return storage_error(kPhrase, row.error(), busy);
  // count(*) yields a row even when nothing matches; the 0 only covers a step that returns none.
  auto found = *row ? stmt->read_i64(0) : sqlite::DbResult<std::int64_t>(0);
  if (!found) return storage_error(kPhrase, found.error(), busy);
  // 3 means all three names were found. Any smaller count sends the caller into the transaction,
  // whose statements leave what exists alone.
  if (*found != 3) return false;
  return has_discarded_at_column(conn, busy);
}

}  // namespace

Result<bool> create_database(sqlite::Connection& conn, bool* busy) {
  // Returns both on error and when the schema is already current; in the second case the value is
  // true, since current implies the column exists.
  if (auto current = schema_is_current(conn, busy); !current || *current) return current;
  // The write lock is taken at the start, so two processes that both saw something missing run one
  // after the other instead of both applying the script.
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Immediate);
  if (!tx) return storage_error("Failed to start database initialization", tx.error(), busy);

  // Only the version table tells whether the schema was made; the script's statements leave any
  // existing table alone.
  bool schema_exists = false;
  {
    // Read again under the lock: another process may have made the schema between the unlocked
    // check and this transaction.
    auto stmt =
        conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'version_info'");
    if (!stmt) return storage_error("Failed to inspect database schema", stmt.error(), busy);
    auto row = stmt->step();
    if (!row) return storage_error("Failed to inspect database schema", row.error(), busy);
    schema_exists = *row;
  }
  // Files without version_info get the whole script. Its CREATE TABLE IF NOT EXISTS keeps any
  // existing trials table, so such a table may still lack discarded_at when the script's own
  // discard index is built, and then the script fails.
  if (!schema_exists) {
    if (auto created = conn.execute_script(std::string(kSchemaScript)); !created) {
      return storage_error("Failed to create database", created.error(), busy);
    }
  }
  // Plain version 12 files skip the script, so they get this index here.
  if (auto r = conn.execute("CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number)");
      !r) {
    return storage_error("Failed to create trial lookup index", r.error(), busy);
  }
  auto has_column = has_discarded_at_column(conn, busy);
  // has_discarded_at_column has already built the StorageError and set `busy`, so the error is
  // passed through unchanged.
  if (!has_column) return std::unexpected(std::move(has_column.error()));
  if (!*has_column) {
    // Existing rows get NULL in the new column, so every trial already in the file stays live.
    if (auto r = conn.execute("ALTER TABLE trials ADD COLUMN discarded_at DATETIME"); !r) {
      return storage_error("Failed to add the discarded_at column", r.error(), busy);
    }
  }
  // Must follow the column check: the index names discarded_at and would fail on a table that
  // lacks it.
  if (auto r = conn.execute(
          "CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at)");
      !r) {
    return storage_error("Failed to create discard lookup index", r.error(), busy);
  }
  // Every earlier return leaves the transaction uncommitted, and nothing done in it stays in the
  // file.
  if (auto r = tx->commit(); !r) {
    return storage_error("Failed to commit database initialization", r.error(), busy);
  }
  // Read back after the commit, so the answer reflects the file as it now stands.
  return has_discarded_at_column(conn, busy);
}

namespace {

// The tables the storage's operations use (alembic_version and version_info are only written).
constexpr std::array<std::string_view, 11> kUsedTables = {
    "studies",
    "study_directions",
    "trials",
    "trial_heartbeats",
    "study_user_attributes",
    "study_system_attributes",
    "trial_user_attributes",
    "trial_system_attributes",
    "trial_params",
    "trial_intermediate_values",
    "trial_values",
};

// How long one look at the schema waits in the library's own handler before the call's wait (which
// asks the stop check) decides whether to look again.
constexpr int kProbeBusyTimeoutMs = 100;

// A connection that opens an existing file only; closed when destroyed.
class Probe {
 public:
  // db_ stays null until sqlite3_open_v2 fills it, and closing a null handle does nothing, so the
  // destructor runs on every path.
  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { sqlite3_close_v2(db_); }

  // The failure's text: the library's, then the system's when the library names one.
  std::string failure(int rc) const {
    // Even a failed open usually yields a handle that holds the message; without one, only the
    // code's generic text is available.
    std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A nonzero system errno is added as strerror text plus the number, for example " (No such
    // file or directory (os error 2))".
    const int os_error = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    if (os_error != 0) {
      text += " (";
      text += std::strerror(os_error);
      text += " (os error " + std::to_string(os_error) + "))";
    }
    return text;
  }
  // Whether the file was missing.
  bool missing() const { return db_ != nullptr && sqlite3_system_errno(db_) == ENOENT; }

  // Public because sqlite3_open_v2 writes the handle through its address.
  sqlite3* db_ = nullptr;
};

// The names of the database's tables; StorageError "{prefix}{why}" when they cannot be read, with
// `busy` set when another connection kept the file locked.
Result<std::set<std::string>> table_names(Probe& probe, const std::string& prefix, bool& busy) {
  sqlite3_stmt* stmt = nullptr;
  // If prepare fails, stmt stays null, the loop never runs, and finalizing null is harmless; rc
  // then carries prepare's error.
  int rc = sqlite3_prepare_v2(probe.db_, "SELECT name FROM sqlite_master WHERE type = 'table'", -1,
                              &stmt, nullptr);
  std::set<std::string> names;
  // Runs on SQLITE_OK from prepare and on each row; it stops at SQLITE_DONE (101) or at any error
  // code.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // A NULL name is skipped rather than inserted.
      if (text != nullptr) names.emplace(reinterpret_cast<const char*>(text));
    }
  }
  sqlite3_finalize(stmt);
  // Set on every attempt, success included. DONE gives 101 & 0xff = 101, not 5, so a successful
  // read clears a flag left by an earlier busy try.
  busy = (rc & 0xff) == SQLITE_BUSY;
  if (rc == SQLITE_DONE) return names;
  return fail(ErrorKind::StorageError, prefix + probe.failure(rc));
}

}  // namespace

Result<void> require_existing_schema(std::string_view path) {
  // c_str() would cut the path at the NUL and probe a different file.
  if (path.find('\0') != std::string_view::npos) return {};
  const std::string prefix = "Failed to open " + std::string(path) + ": ";
  Probe probe;
  // Without SQLITE_OPEN_CREATE a missing file fails the open instead of being made.
  // SQLITE_OPEN_URI lets "file:" paths with query parameters through, and NOMUTEX is enough
  // because the handle stays in this call.
  const int rc = sqlite3_open_v2(std::string(path).c_str(), &probe.db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    if (probe.missing()) {
      return fail(ErrorKind::StorageError,
                  prefix + "there is no database file. Open it with create_database enabled to "
                           "create one.");
    }
    return fail(ErrorKind::StorageError, prefix + probe.failure(rc));
  }
  // Extended codes make rc values richer, which is why every busy test masks with 0xff.
  sqlite3_extended_result_codes(probe.db_, 1);
  sqlite3_busy_timeout(probe.db_, kProbeBusyTimeoutMs);

  // The attempts are repeated under sqlite::Wait with kBusyDeadline; the stop check can end this
  // wait with its own error.
  sqlite::Wait wait(sqlite::kBusyDeadline);
  wait.note_file(sqlite3_db_filename(probe.db_, "main"));  // the probe's busy answers come unseen
  bool busy = false;
  auto names = sqlite::retry_while_busy(
      wait, [&] { return table_names(probe, prefix, busy); }, [&](const auto&) { return busy; });
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::string_view> lacking;
  // std::string(table) is needed because the set's plain std::less<std::string> has no lookup by
  // string_view.
  for (std::string_view table : kUsedTables) {
    if (!names->contains(std::string(table))) lacking.push_back(table);
  }
  if (lacking.empty()) return {};
  // All 11 missing means a file unrelated to kavelin, which gets a different message from a
  // partial schema.
  if (lacking.size() == kUsedTables.size()) {
    return fail(ErrorKind::StorageError,
                prefix + "it holds no kavelin database. Open it with create_database enabled to "
                         "create one.");
  }
  // Listed in kUsedTables order and separated by ", ", for example "study_directions,
  // trial_heartbeats, ...".
  std::string list;
  for (std::string_view table : lacking) {
    if (!list.empty()) list += ", ";
    list += table;
  }
  // "table" or "tables" and "it" or "them" follow the count, so a single missing table reads
  // "lacks the table trial_values. ... to add it.".
  return fail(ErrorKind::StorageError,
              prefix + "its kavelin database lacks the table" + (lacking.size() > 1 ? "s " : " ") +
                  list + ". Open it with create_database enabled to add " +
                  (lacking.size() > 1 ? "them." : "it."));
}

// Reads the recorded CREATE text of studies and trials and takes a table as plain when that text,
// in upper case, holds no "AUTOINCREMENT". kSchemaScript's tables give false; a file made like
// kPlainVersion12 gives true for both.
sqlite::DbResult<PlainKeys> find_plain_keys(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name IN ('studies', 'trials')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  PlainKeys keys;
  int found = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto name = stmt->read_text(0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto sql = stmt->read_optional_text(1);
    if (!sql) return std::unexpected(std::move(sql.error()));
    // A NULL sql text becomes empty and so counts as plain.
    std::string upper = sql->value_or("");
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const bool plain = upper.find("AUTOINCREMENT") == std::string::npos;
    (*name == "studies" ? keys.studies : keys.trials) = plain;
    ++found;
  }
  // Only two rows can match, so known is false when either table is absent; its flag then stays
  // false.
  keys.known = found == 2;
  return keys;
}

sqlite::DbResult<void> retire_highest_ids(sqlite::Connection& conn, const PlainKeys& keys) {
  // With no plain-key table there is nothing to guard, and kavelin_retired_ids is never made.
  if (!keys.studies && !keys.trials) return {};
  if (auto r = conn.execute(
          "CREATE TABLE IF NOT EXISTS kavelin_retired_ids (\n"
          "\ttable_name VARCHAR(64) NOT NULL,\n"
          "\thighest_id INTEGER NOT NULL,\n"
          "\tPRIMARY KEY (table_name)\n"
          ")");
      !r) {
    // The error goes back unchanged, and the caller's transaction is left to the caller.
    return r;
  }
  // Fixed texts: the table and column names are never bound.
  constexpr std::string_view kStudies =
      "INSERT INTO kavelin_retired_ids (table_name, highest_id) VALUES ('studies', "
      "COALESCE((SELECT MAX(study_id) FROM studies), 0)) ON CONFLICT(table_name) DO UPDATE SET "
      "highest_id = MAX(highest_id, excluded.highest_id)";
  // The upsert keeps the larger of the stored and current highest. For example, a stored 7 with
  // MAX(trial_id) now 5 stays 7, so an earlier retirement is never lowered. An empty table
  // contributes 0.
  constexpr std::string_view kTrials =
      "INSERT INTO kavelin_retired_ids (table_name, highest_id) VALUES ('trials', "
      "COALESCE((SELECT MAX(trial_id) FROM trials), 0)) ON CONFLICT(table_name) DO UPDATE SET "
      "highest_id = MAX(highest_id, excluded.highest_id)";
  if (keys.studies) {
    if (auto r = conn.execute(kStudies); !r) return r;
  }
  if (keys.trials) {
    if (auto r = conn.execute(kTrials); !r) return r;
  }
  return {};
}

// Without kavelin_retired_ids no id was ever retired, so nullopt lets SQLite choose.
sqlite::DbResult<std::optional<std::int64_t>> next_plain_key(sqlite::Connection& conn,
                                                             KeyedTable table) {
  {
    auto stmt = conn.prepare(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kavelin_retired_ids'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
  }
  // For example, with studies holding ids up to 3 and a retired 7, this gives MAX(3, 7) + 1 = 8.
  // With no retired row for this table, COALESCE gives 0 and the result equals SQLite's own MAX +
  // 1.
  auto stmt = conn.prepare(
      table == KeyedTable::Studies
          ? "SELECT MAX(COALESCE((SELECT MAX(study_id) FROM studies), 0), COALESCE((SELECT highest_id "
            "FROM kavelin_retired_ids WHERE table_name = 'studies'), 0)) + 1"
          : "SELECT MAX(COALESCE((SELECT MAX(trial_id) FROM trials), 0), COALESCE((SELECT highest_id "
            "FROM kavelin_retired_ids WHERE table_name = 'trials'), 0)) + 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto id = stmt->read_i64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  return *id;
}

}  // namespace kavelin_storage
