/*
 * Tests the schema functions against fresh files in a temporary directory. Each test opens
 * connections through the SchemaTest fixture and checks names, version rows and error texts read
 * back from sqlite_master. They cover a new file, the upgrade of a plain version 12 file written
 * by kPlainVersion12, id reuse, rollback on failure and busy answers from a second connection.
 * RequireSchemaTest adds checks that require_existing_schema refuses missing or partial files
 * without creating or changing them, and that a stop check ends its wait.
 */
#include "kavelin_storage/sqlite3_schema.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace kavelin_storage {
namespace {

using sqlite::Connection;

// The plain version 12 schema as other tools write it: no discarded_at, no added indexes.
constexpr const char* kPlainVersion12 = R"sql(
CREATE TABLE studies (study_id INTEGER NOT NULL, study_name VARCHAR(512) NOT NULL, PRIMARY KEY (study_id));
CREATE UNIQUE INDEX ix_studies_study_name ON studies (study_name);
CREATE TABLE version_info (version_info_id INTEGER NOT NULL, schema_version INTEGER,
  library_version VARCHAR(256), PRIMARY KEY (version_info_id), CHECK (version_info_id=1));
CREATE TABLE trials (trial_id INTEGER NOT NULL, number INTEGER, study_id INTEGER,
  state VARCHAR(8) NOT NULL, datetime_start DATETIME, datetime_complete DATETIME,
  PRIMARY KEY (trial_id), FOREIGN KEY(study_id) REFERENCES studies (study_id));
CREATE INDEX trials_study_id_key ON trials (study_id);
INSERT INTO version_info VALUES (1, 12, '3.0.0');
INSERT INTO studies VALUES (1, 'old');
INSERT INTO trials VALUES (1, 0, 1, 'COMPLETE', NULL, NULL);
)sql";

// Each test gets its own mkdtemp directory, removed with everything in it afterwards.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-schema-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every call opens a new connection to the same file, so two calls give connections that contend
  // for its locks.
  Connection open_db() {
    auto conn = Connection::open((dir_ / "db.sqlite3").string());
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }

  static std::set<std::string> names(Connection& conn, std::string_view type) {
    std::set<std::string> out;
    // sqlite_% names are left out; AUTOINCREMENT makes SQLite add sqlite_sequence, which would
    // otherwise show up as a table.
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(stmt && stmt->bind_text(1, type));
    while (stmt->step().value()) out.insert(stmt->read_text(0).value());
    return out;
  }

  // Each row ends with ";", so a second version row would show as extra text rather than pass
  // unseen.
  static std::string version_row(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT version_info_id || ',' || schema_version || ',' || library_version FROM version_info");
    EXPECT_TRUE(stmt);
    std::string out;
    while (stmt->step().value()) out += stmt->read_text(0).value() + ";";
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(SchemaTest, NewFileGetsEveryTableIndexAndTheVersionRow) {
  auto conn = open_db();
  // A brand-new file has no trials table, so the check answers false rather than failing.
  EXPECT_FALSE(has_discarded_at_column(conn).value());  // no trials table yet
  ASSERT_TRUE(create_database(conn).value());
  EXPECT_EQ(names(conn, "table"),
            (std::set<std::string>{"studies", "version_info", "study_directions", "trials",
                                   "alembic_version", "trial_heartbeats", "study_user_attributes",
                                   "study_system_attributes", "trial_user_attributes",
                                   "trial_system_attributes", "trial_params",
                                   "trial_intermediate_values", "trial_values"}));
  EXPECT_EQ(names(conn, "index"),
            (std::set<std::string>{"ix_studies_study_name", "trials_study_id_key",
                                   "trials_study_id_number_key", "trials_study_id_discarded_at_key"}));
  EXPECT_EQ(version_row(conn), "1,12,4.6.0.dev;");
  // The commit has ended the initialization transaction.
  EXPECT_FALSE(conn.in_transaction());

  // A second run changes nothing.
  ASSERT_TRUE(create_database(conn).value());
  EXPECT_EQ(version_row(conn), "1,12,4.6.0.dev;");
  EXPECT_EQ(names(conn, "index").size(), 4u);
}

TEST_F(SchemaTest, StatementsAreStoredWithTheirExactText) {
  auto conn = open_db();
  ASSERT_TRUE(create_database(conn));
  auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE name = 'trial_values'");
  ASSERT_TRUE(stmt && stmt->step().value());
  // SQLite records the statement without "IF NOT EXISTS" but otherwise byte for byte, tabs and
  // newlines included.
  EXPECT_EQ(stmt->read_text(0).value(),
            "CREATE TABLE \"trial_values\" (\n"
            "\ttrial_value_id INTEGER NOT NULL,\n"
            "\ttrial_id INTEGER NOT NULL,\n"
            "\tobjective INTEGER NOT NULL,\n"
            "\tvalue FLOAT,\n"
            "\tvalue_type VARCHAR(7) NOT NULL,\n"
            "\tPRIMARY KEY (trial_value_id),\n"
            "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
            "\tUNIQUE (trial_id, objective)\n"
            ")");
  // The script ends with the version row, without a semicolon.
  EXPECT_TRUE(kSchemaScript.ends_with("VALUES (1, 12, '4.6.0.dev')\n"));
}

TEST_F(SchemaTest, NewFileNeverGivesADeletedRowsIdAgain) {
  // A deleted study's or trial's id handed to the next row would let a process still holding it
  // write into the newcomer.
  auto conn = open_db();
  ASSERT_TRUE(create_database(conn));
  const char* steps[] = {
      "INSERT INTO studies (study_name) VALUES ('a')",
      "INSERT INTO trials (number, study_id, state) VALUES (0, 1, 'RUNNING')",
      "DELETE FROM trials",
      "DELETE FROM studies",
      "INSERT INTO studies (study_name) VALUES ('b')",
      "INSERT INTO trials (number, study_id, state) VALUES (0, 2, 'RUNNING')",
  };
  for (const char* sql : steps) ASSERT_TRUE(conn.execute(sql)) << sql;
  auto stmt = conn.prepare("SELECT s.study_id || ',' || t.trial_id FROM studies s JOIN trials t USING (study_id)");
  ASSERT_TRUE(stmt && stmt->step().value());
  // With AUTOINCREMENT the deleted rows' ids 1 stay used, so the new study and trial get 2. Plain
  // keys would have handed out 1 again.
  EXPECT_EQ(stmt->read_text(0).value(), "2,2");
}

TEST_F(SchemaTest, PlainVersion12FileIsUpgradedInPlace) {
  auto conn = open_db();
  // Builds a file as another tool would: plain keys, no discarded_at column, none of the added
  // indexes.
  ASSERT_TRUE(conn.execute_script(kPlainVersion12));
  EXPECT_FALSE(has_discarded_at_column(conn).value());
  ASSERT_TRUE(create_database(conn).value());
  EXPECT_TRUE(has_discarded_at_column(conn).value());
  // The script was skipped: no other table was made and the version row is the old one.
  EXPECT_EQ(names(conn, "table"), (std::set<std::string>{"studies", "version_info", "trials"}));
  EXPECT_EQ(names(conn, "index"),
            (std::set<std::string>{"ix_studies_study_name", "trials_study_id_key",
                                   "trials_study_id_number_key", "trials_study_id_discarded_at_key"}));
  EXPECT_EQ(version_row(conn), "1,12,3.0.0;");
  auto stmt = conn.prepare("SELECT count(*) FROM trials WHERE discarded_at IS NULL");
  ASSERT_TRUE(stmt && stmt->step().value());
  // The added column is NULL for the one existing trial, so it counts as live.
  EXPECT_EQ(stmt->read_i64(0).value(), 1);  // existing trials stay live
}

TEST_F(SchemaTest, ColumnNameIsMatchedExactly) {
  auto conn = open_db();
  // Discarded_At differs from discarded_at in case, and the comparison is exact.
  ASSERT_TRUE(conn.execute("CREATE TABLE trials (trial_id INTEGER, Discarded_At DATETIME)"));
  EXPECT_FALSE(has_discarded_at_column(conn).value());
}

TEST_F(SchemaTest, FailureLeavesTheDatabaseUnchanged) {
  // A trials table without version_info gets the script, whose discard index then fails when the
  // column check has not run yet: the whole initialization is rolled back.
  auto conn = open_db();
  // With no version_info the script runs, keeps this trials table without discarded_at, and then
  // fails on its discard index.
  ASSERT_TRUE(conn.execute("CREATE TABLE trials (trial_id INTEGER, study_id INTEGER, number INTEGER)"));
  // Starts true so the test shows that the failure clears it.
  bool busy = true;
  auto created = create_database(conn, &busy);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, kavelin_core::ErrorKind::StorageError);
  EXPECT_EQ(created.error().message, "Failed to create database: no such column: discarded_at");
  // "no such column" is not a busy code, so waiting longer would not help.
  EXPECT_FALSE(busy);  // waiting would not help
  EXPECT_FALSE(conn.in_transaction());
  // The rollback also removed every table the script had created before failing.
  EXPECT_EQ(names(conn, "table"), (std::set<std::string>{"trials"}));
}

TEST_F(SchemaTest, BusyDatabaseFailsToStart) {
  auto conn = open_db();
  auto other = open_db();
  // The other connection holds the write lock, yet readers still get in, so only the immediate
  // transaction fails.
  ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
  // Shortens this connection's own wait so the failure arrives quickly.
  sqlite3_busy_timeout(conn.handle(), 10);  // the real 5000 ms wait is tested through the storage
  bool busy = false;
  auto created = create_database(conn, &busy);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Failed to start database initialization: database is locked");
  EXPECT_TRUE(busy);  // the caller may wait longer and try again
  ASSERT_TRUE(other.execute("ROLLBACK"));
  // An exclusive lock also blocks reads, so even the plain column inspection fails busy.
  ASSERT_TRUE(other.execute("BEGIN EXCLUSIVE"));  // readers shut out too
  busy = false;
  auto inspected = has_discarded_at_column(conn, &busy);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().message, "Failed to inspect trials schema: database is locked");
  EXPECT_TRUE(busy);
  ASSERT_TRUE(other.execute("ROLLBACK"));
  // Neither failed call left a table behind.
  EXPECT_TRUE(names(conn, "table").empty());
}

// --- opening without creating -------------------------------------------------------------------

class RequireSchemaTest : public SchemaTest {
 protected:
  // The same file that open_db opens.
  std::string path() const { return (dir_ / "db.sqlite3").string(); }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  // Returns the message of the expected refusal, or empty text after recording a failure when the
  // call passed.
  std::string refusal() const {
    auto found = require_existing_schema(path());
    EXPECT_FALSE(found);
    if (found) return {};
    EXPECT_EQ(found.error().kind, kavelin_core::ErrorKind::StorageError);
    return found.error().message;
  }
};

TEST_F(RequireSchemaTest, MissingFileIsRefusedAndNotMade) {
  EXPECT_EQ(refusal(), "Failed to open " + path() +
                           ": there is no database file. Open it with create_database enabled to "
                           "create one.");
  // The refused open made neither the database file nor a journal.
  EXPECT_TRUE(files().empty());
}

TEST_F(RequireSchemaTest, FileWithoutTheTablesIsRefusedAndLeftAlone) {
  {
    auto conn = open_db();
    ASSERT_TRUE(conn.execute("CREATE TABLE measurements (x REAL)"));
  }
  // Taken so the later check can show that the refusals wrote nothing that would shrink the file.
  const auto size = std::filesystem::file_size(path());
  EXPECT_EQ(refusal(), "Failed to open " + path() +
                           ": it holds no kavelin database. Open it with create_database enabled "
                           "to create one.");
  {
    auto conn = open_db();
    ASSERT_TRUE(conn.execute_script(kPlainVersion12));
  }
  // Three of the eleven tables exist; the other nine are listed in kUsedTables order.
  EXPECT_EQ(refusal(),
            "Failed to open " + path() +
                ": its kavelin database lacks the tables study_directions, trial_heartbeats, "
                "study_user_attributes, study_system_attributes, trial_user_attributes, "
                "trial_system_attributes, trial_params, trial_intermediate_values, trial_values. "
                "Open it with create_database enabled to add them.");
  EXPECT_GE(std::filesystem::file_size(path()), size);
  // No journal or WAL file is left behind by the probe.
  EXPECT_EQ(files(), (std::set<std::string>{"db.sqlite3"}));
}

TEST_F(RequireSchemaTest, FileWithTheSchemaPasses) {
  {
    auto conn = open_db();
    ASSERT_TRUE(create_database(conn));
    // Only the tables count: neither the added column nor the added indexes are required.
    ASSERT_TRUE(conn.execute("DROP INDEX trials_study_id_discarded_at_key"));
    ASSERT_TRUE(conn.execute("DROP TABLE alembic_version"));
  }
  const auto before = files();
  EXPECT_TRUE(require_existing_schema(path()));
  // The same file as a URI with a query parameter, which the probe's URI flag accepts.
  EXPECT_TRUE(require_existing_schema("file:" + path() + "?cache=private"));
  EXPECT_EQ(files(), before);
}

TEST_F(RequireSchemaTest, BusyFileIsWaitedForUntilTheStopCheckEndsTheWait) {
  {
    auto conn = open_db();
    ASSERT_TRUE(create_database(conn));
  }
  auto other = open_db();
  ASSERT_TRUE(other.execute("BEGIN EXCLUSIVE"));  // readers shut out
  // Static so the captureless lambda can count its calls.
  static int asked = 0;
  asked = 0;
  // The first two calls let the wait continue; the third returns an error that ends it.
  sqlite::set_stop_check([]() -> kavelin_core::Result<void> {
    if (++asked < 3) return {};
    return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, "stopped");
  });
  auto found = require_existing_schema(path());
  sqlite::set_stop_check(nullptr);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "stopped");
  // The error text is exactly the stop check's, and the wait asked it exactly three times.
  EXPECT_EQ(asked, 3);
  ASSERT_TRUE(other.execute("ROLLBACK"));
  // Once the lock is gone, the same call succeeds.
  EXPECT_TRUE(require_existing_schema(path()));
}

}  // namespace
}  // namespace kavelin_storage
