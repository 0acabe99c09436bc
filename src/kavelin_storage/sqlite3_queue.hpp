// A trial queue kept in the table trial_queue of an SQLite database file.
//
// Many queues share the table, each under its own namespace, and any number of processes may enqueue
// into and dequeue from one queue; each entry is handed out once. The file may be an SQLite storage's
// file too: the queue keeps its own connection and never touches the storage's tables. Queue order
// is ascending (enqueued_at, sequence); entries outlive the process.
//
// A busy file. A statement waits for another connection's lock up to the busy timeout; an operation
// (opening included) whose statement still finds the file busy is tried again whole, as the SQLite
// storage's are, until the busy deadline has passed since its first try. Only then does it fail,
// with the texts below. An interrupt ends the wait at once (sqlite3_wait.hpp).
//
// Lock order: the trial-queue handle's write lock, then this queue's connection mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavelin_core/error.hpp"
#include "kavelin_core/sync.hpp"
#include "kavelin_core/trial_queue.hpp"
#include "kavelin_storage/sqlite3.hpp"
#include "kavelin_storage/sqlite3_connection.hpp"

namespace kavelin_storage {

// The batch run right after opening, so the table and its index exist before the first operation.
inline constexpr std::string_view kTrialQueueSchema =
    "CREATE TABLE IF NOT EXISTS trial_queue (\n"
    "                rowid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                namespace TEXT NOT NULL,\n"
    "                trial_id INTEGER NOT NULL,\n"
    "                enqueued_at INTEGER NOT NULL,\n"
    "                sequence INTEGER NOT NULL\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS idx_trial_queue_namespace_order \n"
    "                ON trial_queue(namespace, enqueued_at, sequence);";

class SQLite3TrialQueue final : public kavelin_core::TrialQueue {
 public:
  struct Options {
    // How long a statement waits for a lock held by another connection.
    int busy_timeout_ms = sqlite::kBusyTimeoutMs;
    // How long an operation keeps trying while the file stays busy.
    std::chrono::steady_clock::duration busy_deadline = sqlite::kBusyDeadline;
    // Microseconds since the Unix epoch; the system wall clock when empty.
    std::function<std::int64_t()> clock;
  };

  // Opens the database at `path` (creating the file when missing; "file:..." is an SQLite URI) and
  // creates the table and its index when missing. StorageError "Failed to open SQLite database: {}"
  // or "Failed to create trial_queue table: {}".
  static kavelin_core::Result<std::unique_ptr<SQLite3TrialQueue>> open(std::string_view path,
                                                                       std::string queue_namespace);
  static kavelin_core::Result<std::unique_ptr<SQLite3TrialQueue>> open(std::string_view path,
                                                                       std::string queue_namespace,
                                                                       Options options);

  // Stores the id with the current time and the next sequence of that time. Errors (StorageError):
  // "Failed to acquire SQLite connection: {}", "Failed to determine trial queue sequence: {}",
  // "Failed to enqueue trial: {}". A failed enqueue stores no row.
  kavelin_core::Result<void> enqueue(std::uint32_t trial_id) override;

  // Removes and returns the oldest entry of the namespace inside one immediate transaction;
  // TrialQueueEmpty (empty message) when there is none. Errors (StorageError): "Failed to acquire
  // SQLite connection: {}", "Failed to begin transaction: {}", "Failed to dequeue trial: {}" (with
  // "; failed to roll back transaction: {}" when the rollback fails too), "Failed to roll back empty
  // dequeue transaction: {}", "Failed to commit transaction: {}". A failed dequeue leaves the entry
  // queued and no transaction open.
  kavelin_core::Result<std::uint32_t> dequeue() override;

  bool can_peek() const override { return true; }
  // The first id of the namespace, in queue order, that `skip` does not pass over, read in one
  // statement (one snapshot of the table); nothing is changed. TrialQueueEmpty (empty message) when
  // there is none. Errors (StorageError): "Failed to acquire SQLite connection: {}", "Failed to
  // peek at trial queue: {}" (also for a stored id outside 32 bits).
  kavelin_core::Result<std::uint32_t> peek(const kavelin_core::SkipTrialId& skip) override;
  // Deletes the oldest entry of the id in the namespace inside one immediate transaction; false
  // when there is none. Errors (StorageError): "Failed to acquire SQLite connection: {}", "Failed
  // to begin transaction: {}", "Failed to remove queued trial: {}" (with "; failed to roll back
  // transaction: {}" when the rollback fails too), "Failed to roll back transaction: {}", "Failed
  // to commit transaction: {}". A failed removal leaves the entry queued.
  kavelin_core::Result<bool> remove(std::uint32_t trial_id) override;

  const std::string& queue_namespace() const { return namespace_; }

  SQLite3TrialQueue(std::string queue_namespace, sqlite::Connection connection,
                    std::function<std::int64_t()> clock,
                    std::chrono::steady_clock::duration busy_deadline = sqlite::kBusyDeadline);

 private:
  std::string namespace_;
  std::function<std::int64_t()> clock_;
  std::chrono::steady_clock::duration busy_deadline_;
  kavelin_core::Mutex<sqlite::Connection> connection_;
};

// The system wall clock in microseconds since the Unix epoch (nanoseconds / 1000, rounded down).
std::int64_t unix_micros_now();

}  // namespace kavelin_storage
