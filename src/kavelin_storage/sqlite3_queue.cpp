#include "kavelin_storage/sqlite3_queue.hpp"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "kavelin_storage/sqlite3_wait.hpp"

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

constexpr std::string_view kPeekSql =
    "SELECT trial_id FROM trial_queue WHERE namespace = ? "
    "ORDER BY enqueued_at ASC, sequence ASC, rowid ASC";

constexpr std::string_view kRemoveSql =
    "DELETE FROM trial_queue WHERE rowid = ("
    "SELECT rowid FROM trial_queue WHERE namespace = ? AND trial_id = ? "
    "ORDER BY enqueued_at ASC, sequence ASC, rowid ASC LIMIT 1) "
    "RETURNING trial_id";

std::unexpected<kavelin_core::Error> storage_error(std::string_view phrase, std::string_view detail) {
  std::string message(phrase);
  message += detail;
  return fail(ErrorKind::StorageError, std::move(message));
}

// One try of an operation: remembers whether it failed because the file stayed busy past the busy
// timeout, which waiting longer may clear. A table locked within this connection would not clear.
struct Try {
  bool busy = false;

  std::unexpected<kavelin_core::Error> failed(std::string_view phrase, const sqlite::DbError& e) {
    busy = busy || (e.code & 0xff) == SQLITE_BUSY;
    return storage_error(phrase, e.message);
  }
};

// Runs `body(connection, try)` on the locked connection, tried again whole while the file is busy.
template <class Body>
auto with_retry(kavelin_core::Mutex<sqlite::Connection>& connection,
                std::chrono::steady_clock::duration deadline, Body&& body)
    -> std::invoke_result_t<Body&, sqlite::Connection&, Try&> {
  using R = std::invoke_result_t<Body&, sqlite::Connection&, Try&>;
  Try attempt;
  sqlite::Wait wait(deadline);
  return sqlite::retry_while_busy(
      wait,
      [&]() -> R {
        attempt = Try{};
        auto guard = connection.lock();
        if (!guard) {
          return storage_error("Failed to acquire SQLite connection: ", guard.error().text());
        }
        return body(**guard, attempt);
      },
      [&](const R&) { return attempt.busy; });
}

// Runs "ROLLBACK"; nothing or the library's text.
sqlite::DbResult<void> roll_back(sqlite::Connection& conn) { return conn.execute("ROLLBACK"); }

// Runs a DELETE ... RETURNING trial_id statement: the id of the row deleted, nothing when none was.
// The statement is finished before returning, so the transaction can be ended.
template <class... Args>
sqlite::DbResult<std::optional<std::uint32_t>> delete_one(sqlite::Connection& conn,
                                                          std::string_view sql,
                                                          const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::uint32_t>{};
  // An id outside 32 bits fails the step; the rollback then keeps the entry.
  auto trial_id = stmt->read_u32(0);
  if (!trial_id) return std::unexpected(std::move(trial_id.error()));
  return std::optional<std::uint32_t>(*trial_id);
}

// What a taking operation reports when it fails.
struct TakeTexts {
  std::string_view step;           // the DELETE failed
  std::string_view empty_rollback;  // nothing to take, and the rollback failed
};

// Deletes one entry inside an immediate transaction: the deleted entry's id, nothing when there was
// none. A failure leaves the entry queued and no transaction open (as far as the library allows).
template <class... Args>
Result<std::optional<std::uint32_t>> take_entry(sqlite::Connection& conn, Try& attempt,
                                                const TakeTexts& texts, std::string_view sql,
                                                const Args&... args) {
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) {
    return attempt.failed("Failed to begin transaction: ", begun.error());
  }
  auto taken = delete_one(conn, sql, args...);
  if (!taken) {
    auto rolled_back = roll_back(conn);
    sqlite::DbError error = std::move(taken.error());
    if (!rolled_back) {
      error.message += "; failed to roll back transaction: ";
      error.message += rolled_back.error().message;
    }
    return attempt.failed(texts.step, error);
  }
  if (!*taken) {
    if (auto rolled_back = roll_back(conn); !rolled_back) {
      return attempt.failed(texts.empty_rollback, rolled_back.error());
    }
    return std::optional<std::uint32_t>{};
  }
  if (auto committed = conn.execute("COMMIT"); !committed) {
    // A commit refused as busy keeps the transaction open; a stray open transaction would make
    // every later BEGIN fail. Rolling back keeps the entry queued, so nothing is lost.
    if (conn.in_transaction()) (void)roll_back(conn);
    return attempt.failed("Failed to commit transaction: ", committed.error());
  }
  return *taken;
}

}  // namespace

std::int64_t unix_micros_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

SQLite3TrialQueue::SQLite3TrialQueue(std::string queue_namespace, sqlite::Connection connection,
                                     std::function<std::int64_t()> clock,
                                     std::chrono::steady_clock::duration busy_deadline)
    : namespace_(std::move(queue_namespace)),
      clock_(clock ? std::move(clock) : std::function<std::int64_t()>(unix_micros_now)),
      busy_deadline_(busy_deadline),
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
  // Each statement of the batch creates only what is missing, so a retried batch is a plain re-run.
  Try attempt;
  sqlite::Wait wait(options.busy_deadline);
  auto created = sqlite::retry_while_busy(
      wait,
      [&]() -> Result<void> {
        attempt = Try{};
        auto done = conn->execute_script(std::string(kTrialQueueSchema));
        if (!done) return attempt.failed("Failed to create trial_queue table: ", done.error());
        return {};
      },
      [&](const Result<void>&) { return attempt.busy; });
  if (!created) return std::unexpected(std::move(created.error()));
  return std::make_unique<SQLite3TrialQueue>(std::move(queue_namespace), std::move(*conn),
                                             std::move(options.clock), options.busy_deadline);
}

Result<void> SQLite3TrialQueue::enqueue(std::uint32_t trial_id) {
  // A failed statement stores nothing, so each try starts afresh with a new stamp.
  auto body = [&](sqlite::Connection& conn, Try& attempt) -> Result<void> {
    const std::int64_t enqueued_at = clock_();
    std::int64_t sequence = 0;
    {
      auto stmt = conn.prepare(kNextSequenceSql);
      if (!stmt) return attempt.failed("Failed to determine trial queue sequence: ", stmt.error());
      auto read = [&]() -> sqlite::DbResult<std::int64_t> {
        if (auto bound = stmt->bind_all(namespace_, enqueued_at); !bound) {
          return std::unexpected(std::move(bound.error()));
        }
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(sqlite::DbError{0, "the query returned no row"});
        return stmt->read_i64(0);
      }();
      if (!read) return attempt.failed("Failed to determine trial queue sequence: ", read.error());
      sequence = *read;
    }
    auto stmt = conn.prepare(kInsertSql);
    if (!stmt) return attempt.failed("Failed to enqueue trial: ", stmt.error());
    auto inserted = stmt->bind_all(namespace_, trial_id, enqueued_at, sequence);
    if (inserted) inserted = stmt->run();
    if (!inserted) return attempt.failed("Failed to enqueue trial: ", inserted.error());
    return {};
  };
  return with_retry(connection_, busy_deadline_, body);
}

Result<std::uint32_t> SQLite3TrialQueue::dequeue() {
  static constexpr TakeTexts kTexts{"Failed to dequeue trial: ",
                                    "Failed to roll back empty dequeue transaction: "};
  auto taken = with_retry(connection_, busy_deadline_, [&](sqlite::Connection& conn, Try& attempt) {
    return take_entry(conn, attempt, kTexts, kDequeueSql, namespace_);
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return fail(ErrorKind::TrialQueueEmpty);
  return **taken;
}

Result<std::uint32_t> SQLite3TrialQueue::peek(const kavelin_core::SkipTrialId& skip) {
  static constexpr std::string_view kFailed = "Failed to peek at trial queue: ";
  auto body = [&](sqlite::Connection& conn, Try& attempt) -> Result<std::uint32_t> {
    auto stmt = conn.prepare(kPeekSql);
    if (!stmt) return attempt.failed(kFailed, stmt.error());
    if (auto bound = stmt->bind_all(namespace_); !bound) return attempt.failed(kFailed, bound.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return attempt.failed(kFailed, row.error());
      if (!*row) return fail(ErrorKind::TrialQueueEmpty);
      auto trial_id = stmt->read_u32(0);
      if (!trial_id) return attempt.failed(kFailed, trial_id.error());
      if (!skip(*trial_id)) return *trial_id;
    }
  };
  return with_retry(connection_, busy_deadline_, body);
}

Result<bool> SQLite3TrialQueue::remove(std::uint32_t trial_id) {
  static constexpr TakeTexts kTexts{"Failed to remove queued trial: ",
                                    "Failed to roll back transaction: "};
  auto taken = with_retry(connection_, busy_deadline_, [&](sqlite::Connection& conn, Try& attempt) {
    return take_entry(conn, attempt, kTexts, kRemoveSql, namespace_, trial_id);
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  return taken->has_value();
}

}  // namespace kavelin_storage
