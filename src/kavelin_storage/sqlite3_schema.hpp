// The database schema of the SQLite storage: version 12 of the relational schema for studies and
// trials, plus the column trials.discarded_at and two indexes of our own. Other processes and tools
// read the file, so table, column and index names and the version row are fixed. New files number
// studies and trials with AUTOINCREMENT, so an id is never given twice; older files keep their
// plain keys.
#pragma once

#include <cstdint>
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
// trials (study_id, discarded_at). All in one immediate transaction; on failure nothing is changed.
// Returns whether trials has the discarded_at column afterwards. Errors are StorageError:
//   "Failed to start database initialization: {}", "Failed to inspect database schema: {}",
//   "Failed to create database: {}", "Failed to create trial lookup index: {}",
//   "Failed to inspect trials schema: {}", "Failed to add the discarded_at column: {}",
//   "Failed to create discard lookup index: {}", "Failed to commit database initialization: {}".
kavelin_core::Result<bool> create_database(sqlite::Connection& conn, bool* busy = nullptr);

}  // namespace kavelin_storage
