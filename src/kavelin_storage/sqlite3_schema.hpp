// The database schema of the SQLite storage: version 12 of the relational schema for studies and
// trials, plus the column trials.discarded_at and two indexes of our own. Other processes and tools
// read the file, so table, column and index names and the version row are fixed. New files number
// studies and trials with AUTOINCREMENT, so an id is never given twice; older files keep their
// plain keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kavelin_core/error.hpp"
#include "kavelin_storage/sqlite3_connection.hpp"

namespace kavelin_storage {

inline constexpr std::int64_t kSchemaVersion = 12;

// The script that creates every table and index and the version row. Each statement leaves existing
// tables and indexes alone and keeps an existing version row.
extern const std::string_view kSchemaScript;

// On failure both functions below set `*busy`, when given, to whether the file was kept busy by
// another connection past the busy timeout: a caller that waits longer may try again.

// Whether table trials has a column named exactly "discarded_at" (false when there is no trials
// table). StorageError "Failed to inspect trials schema: {}" when the table info cannot be read.
kavelin_core::Result<bool> has_discarded_at_column(sqlite::Connection& conn, bool* busy = nullptr);

// Creates the schema when table version_info is missing, then (every time) adds what older files
// lack: the index on trials (study_id, number), the column discarded_at and the index on
// trials (study_id, discarded_at). All in one immediate transaction, taken only when something is
// missing (read first, without the write lock); on failure nothing is changed.
// Returns whether trials has the discarded_at column afterwards. Errors are StorageError:
//   "Failed to start database initialization: {}", "Failed to inspect database schema: {}",
//   "Failed to create database: {}", "Failed to create trial lookup index: {}",
//   "Failed to inspect trials schema: {}", "Failed to add the discarded_at column: {}",
//   "Failed to create discard lookup index: {}", "Failed to commit database initialization: {}".
kavelin_core::Result<bool> create_database(sqlite::Connection& conn, bool* busy = nullptr);

// For opening without creating the database: the file at `path` (a URI when it starts with
// "file:") must exist and hold every table the storage reads and writes. Looks through a
// connection of its own that never creates the file and writes nothing, waiting for another
// connection's lock as every call does (sqlite::kBusyDeadline, ended by the stop check), and
// closes it again. StorageError "Failed to open {path}: {why}", where {why} says that there is no
// database file, that the database holds none of the tables or which ones it lacks (each with the
// advice to open it with create_database enabled), or is the library's text (with the system's
// when there is one). A path holding a NUL character is left to the storage's own opening to
// refuse.
kavelin_core::Result<void> require_existing_schema(std::string_view path);

// Files made by other tools may number studies and trials with plain integer keys, which SQLite sets
// one above the highest row present: once the study with the highest ids is deleted, the next study
// and trial would take its ids, and a process still holding them would write into the newcomer. On
// such tables the storage keeps the highest ids present at each deletion in a table of its own,
// kavelin_retired_ids (other tools ignore it), and numbers its new rows above them. The user's
// tables stay as they are.

// Which of studies and trials number their rows with plain keys (without AUTOINCREMENT). `known` is
// false while either table is missing.
struct PlainKeys {
  bool known = false;
  bool studies = false;
  bool trials = false;
};
sqlite::DbResult<PlainKeys> find_plain_keys(sqlite::Connection& conn);

// Inside the caller's deletion transaction, before the rows go: keeps the highest ids now present in
// the plain-key tables from being given again.
sqlite::DbResult<void> retire_highest_ids(sqlite::Connection& conn, const PlainKeys& keys);

enum class KeyedTable { Studies, Trials };
// The id for a new row of a plain-key table, inside the caller's write transaction: one above both
// the highest present and the highest retired. Nothing when no id was ever retired: SQLite's own
// choice is then the same.
sqlite::DbResult<std::optional<std::int64_t>> next_plain_key(sqlite::Connection& conn, KeyedTable table);

}  // namespace kavelin_storage
