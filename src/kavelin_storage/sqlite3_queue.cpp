#include "kavelin_storage/sqlite3_queue.hpp"

#include <chrono>
#include <utility>

namespace kavelin_storage {

using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;

namespace {

constexpr std::string_view kNextSequenceSql =
    "SELECT COALESCE(MAX(sequence), -1) + 1 \n"
    "                 FROM trial_queue \n"
    "                 WHERE namespace = ? AND enqueued_at = ?";

constexpr std::string_view kInsertSql =
    "INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) \n"
    "             VALUES (?, ?, ?, ?)";

constexpr std::string_view kDequeueSql =
    "DELETE FROM trial_queue\n"
    "                 WHERE rowid = (\n"
    "                     SELECT rowid FROM trial_queue \n"
    "                     WHERE namespace = ? \n"
    "                     ORDER BY enqueued_at ASC, sequence ASC\n"
    "                     LIMIT 1\n"
    "                 )\n"
    "                 RETURNING trial_id";

std::unexpected<kavelin_core::Error> storage_error(std::string_view phrase, std::string_view detail) {
  std::string message(phrase);
  message += detail;
  return fail(ErrorKind::StorageError, std::move(message));
}

// Runs "ROLLBACK"; nothing or the library's text.
sqlite::DbResult<void> roll_back(sqlite::Connection& conn) { return conn.execute("ROLLBACK"); }

// The statement part of a dequeue: the oldest entry's trial id, nothing when the namespace is empty.
// The statement is finalized before returning, so the transaction can be ended.
sqlite::DbResult<std::optional<std::uint32_t>> pop_oldest(sqlite::Connection& conn,
                                                          std::string_view queue_namespace) {
  auto stmt = conn.prepare(kDequeueSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(queue_namespace); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::uint32_t>{};
  // An id outside 32 bits fails the step; the rollback then keeps the entry.
  auto trial_id = stmt->read_u32(0);
  if (!trial_id) return std::unexpected(std::move(trial_id.error()));
  return std::optional<std::uint32_t>(*trial_id);
}

}  // namespace

std::int64_t unix_micros_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

SQLite3TrialQueue::SQLite3TrialQueue(std::string queue_namespace, sqlite::Connection connection,
                                     std::function<std::int64_t()> clock)
    : namespace_(std::move(queue_namespace)),
      clock_(clock ? std::move(clock) : std::function<std::int64_t()>(unix_micros_now)),
      connection_(std::in_place, std::move(connection)) {}

Result<std::unique_ptr<SQLite3TrialQueue>> SQLite3TrialQueue::open(std::string_view path,
                                                                   std::string queue_namespace) {
  return open(path, std::move(queue_namespace), Options{});
}

Result<std::unique_ptr<SQLite3TrialQueue>> SQLite3TrialQueue::open(std::string_view path,
                                                                   std::string queue_namespace,
                                                                   Options options) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return storage_error("Failed to open SQLite database: ", conn.error().message);
  if (options.busy_timeout_ms != sqlite::kBusyTimeoutMs) {
    if (auto set = conn->set_busy_timeout(std::chrono::milliseconds(options.busy_timeout_ms)); !set) {
      return storage_error("Failed to open SQLite database: ", set.error().message);
    }
  }
  if (auto created = conn->execute_script(std::string(kTrialQueueSchema)); !created) {
    return storage_error("Failed to create trial_queue table: ", created.error().message);
  }
  return std::make_unique<SQLite3TrialQueue>(std::move(queue_namespace), std::move(*conn),
                                             std::move(options.clock));
}

Result<void> SQLite3TrialQueue::enqueue(std::uint32_t trial_id) {
  auto guard = connection_.lock();
  if (!guard) return storage_error("Failed to acquire SQLite connection: ", guard.error().text());
  sqlite::Connection& conn = **guard;
  const std::int64_t enqueued_at = clock_();

  std::int64_t sequence = 0;
  {
    auto read = [&]() -> sqlite::DbResult<std::int64_t> {
      auto stmt = conn.prepare(kNextSequenceSql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto bound = stmt->bind_all(namespace_, enqueued_at); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(sqlite::DbError{0, "the query returned no row"});
      return stmt->read_i64(0);
    }();
    if (!read) return storage_error("Failed to determine trial queue sequence: ", read.error().message);
    sequence = *read;
  }

  auto stmt = conn.prepare(kInsertSql);
  if (!stmt) return storage_error("Failed to enqueue trial: ", stmt.error().message);
  auto inserted = stmt->bind_all(namespace_, trial_id, enqueued_at, sequence);
  if (inserted) inserted = stmt->run();
  if (!inserted) return storage_error("Failed to enqueue trial: ", inserted.error().message);
  return {};
}

Result<std::uint32_t> SQLite3TrialQueue::dequeue() {
  auto guard = connection_.lock();
  if (!guard) return storage_error("Failed to acquire SQLite connection: ", guard.error().text());
  sqlite::Connection& conn = **guard;

  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) {
    return storage_error("Failed to begin transaction: ", begun.error().message);
  }

  auto popped = pop_oldest(conn, namespace_);
  if (!popped) {
    auto rolled_back = roll_back(conn);
    std::string detail = popped.error().message;
    if (!rolled_back) {
      detail += "; failed to roll back transaction: ";
      detail += rolled_back.error().message;
    }
    return storage_error("Failed to dequeue trial: ", detail);
  }
  if (!*popped) {
    if (auto rolled_back = roll_back(conn); !rolled_back) {
      return storage_error("Failed to roll back empty dequeue transaction: ",
                           rolled_back.error().message);
    }
    return fail(ErrorKind::TrialQueueEmpty);
  }
  if (auto committed = conn.execute("COMMIT"); !committed) {
    // A commit refused as busy keeps the transaction open; a stray open transaction would make
    // every later BEGIN fail. Rolling back keeps the entry queued, so nothing is lost.
    if (conn.in_transaction()) (void)roll_back(conn);
    return storage_error("Failed to commit transaction: ", committed.error().message);
  }
  return **popped;
}

}  // namespace kavelin_storage
