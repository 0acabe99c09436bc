// A thin owning layer over one SQLite connection: opening with the settings every connection of the
// system uses, prepared statements with positional "?" parameters, the column readers, and
// transactions that roll back when they are left without a commit.
//
// Nothing here locks: a Connection is used by one thread at a time (it is opened without SQLite's
// per-connection mutex), so its owner keeps it behind a lock of its own.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kavelin_storage/sqlite3_wait.hpp"
#include "kavelin_storage/write_gate.hpp"

namespace kavelin_storage::sqlite {

// A failure of the library or of this layer.
struct DbError {
  // The library's extended result code; 0 for a failure found by this layer itself.
  int code = 0;
  // The library's error text for the connection, or this layer's own text.
  std::string message;

  // Any constraint violation (unique, foreign key, check, not null...).
  bool is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
  // A unique or primary-key violation: the row already exists.
  bool is_unique_violation() const {
    return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  }
  bool is_busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

// The least library release that has everything the storages use (RETURNING).
inline constexpr int kMinLibraryVersion = 3035000;
// How long a statement waits for a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;
// The waits between two tries for a lock held by another connection: the first, doubled after each
// try up to the last. Locks are held for about a commit (a fraction of a millisecond on a fast disk,
// tens on a slow one), so the first sleeps are short and a lock freed soon is taken soon. Waiters
// that keep finding it taken back off far: with many processes, each one still trying takes a
// turn at the file's locks and stalls the others' commits, so fewer contenders finish more trials
// in all (measured with bench/sqlite_contention.py). The library's own handler starts at a
// millisecond, which leaves the lock idle after most short holds.
inline constexpr std::chrono::microseconds kFirstBusySleep{20};
inline constexpr std::chrono::microseconds kLastBusySleep{32000};
// A statement that holds no lock of the file and is still kept out after this many tries waits at
// the write gate instead, for the writer that holds it to let it go (see on_busy): a crowd of
// writers, each taking the gate as the one before lets it go, keeps the file locked but for those
// moments, which a reader that only tries again after a sleep seldom meets on a slow disk.
inline constexpr int kBusyTriesBeforeTurn = 1;
// A statement or call that has waited this long meets a long hold (another program's transaction,
// a stopped writer): it then sleeps up to kLongHoldSleep between tries, so that a crowd of waiters
// stays near idle, and notices the hold's end later by a fraction of the time it already waited.
inline constexpr std::chrono::milliseconds kLongHoldAfter{1000};
inline constexpr std::chrono::milliseconds kLongHoldSleep{128};
// The most "?" parameters one statement may carry. The library's own default build limit; set on
// every connection so that the bound does not depend on how the system library was built.
inline constexpr int kMaxVariables = 32766;

// A value bound to one positional parameter.
using Param = std::variant<std::monostate, std::int64_t, double, std::string_view>;

class Connection;

// Statements of one connection that are prepared and idle, by text. Preparing is most of the cost of
// a short statement, and it would be paid while the file is locked; reset and kept here, a
// statement is prepared once per connection.
struct StatementCache {
  // The most idle statements kept; texts built for long lists vary, so the cache is bounded. It
  // holds every text a refresh under many workers uses (lists are built in a few lengths only).
  static constexpr std::size_t kCapacity = 128;
  struct Idle {
    sqlite3_stmt* stmt;
    // When it was handed back: the one handed back longest ago makes room for a new text.
    std::uint64_t returned;
  };
  std::unordered_multimap<std::string, Idle> idle;
  std::uint64_t clock = 0;
  // Set when the connection closes: a statement that comes back later is finalized.
  bool closed = false;
  // Finalizes every idle statement.
  void clear() noexcept;
};

// One prepared statement; reset and handed back to its connection's cache (or finalized) when
// destroyed, so a read it made ends at once.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        cache_(std::move(other.cache_)),
        sql_(std::move(other.sql_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (from 1).
  DbResult<void> bind(int index, const Param& value);
  DbResult<void> bind_null(int index) { return bind(index, Param{}); }
  DbResult<void> bind_int(int index, std::int64_t v) { return bind(index, Param{v}); }
  DbResult<void> bind_double(int index, double v) { return bind(index, Param{v}); }
  DbResult<void> bind_text(int index, std::string_view v) { return bind(index, Param{v}); }

  // Binds the values to parameters 1, 2, ... in order. Integral values bind as integers,
  // floating-point ones as doubles, text-like ones as text, std::nullopt / monostate as NULL.
  template <class... Args>
  DbResult<void> bind_all(const Args&... args) {
    int index = 0;
    DbResult<void> result;
    ((result = result ? bind(++index, to_param(args)) : result), ...);
    return result;
  }

  // Runs one step: true when a row is available, false when the statement is done.
  DbResult<bool> step();
  // Runs the statement to its end, ignoring any rows.
  DbResult<void> run();
  // Back to the start, bindings kept.
  DbResult<void> reset();

  int column_count() const;

  // Column readers. A value of a type the reader does not accept fails with
  // "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {column name}".
  //
  // An INTEGER in 0 .. 2^32 - 1; otherwise "Integer {v} out of range at index {i}".
  DbResult<std::uint32_t> read_u32(int col) const;
  // Any INTEGER.
  DbResult<std::int64_t> read_i64(int col) const;
  // A TEXT value that is valid UTF-8, byte for byte; otherwise
  // "Conversion error from type Text at index: {i}, {what is wrong}".
  DbResult<std::string> read_text(int col) const;
  // NULL (absent) or as read_text.
  DbResult<std::optional<std::string>> read_optional_text(int col) const;
  // A REAL, or an INTEGER converted to the nearest double.
  DbResult<double> read_f64(int col) const;
  // NULL (absent) or as read_f64.
  DbResult<std::optional<double>> read_optional_f64(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::string sql)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}
  // Resets the statement and hands it back to the cache (or finalizes it).
  void release() noexcept;

  static Param to_param(std::monostate) { return Param{}; }
  static Param to_param(std::nullopt_t) { return Param{}; }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  static Param to_param(T v) {
    return Param{static_cast<std::int64_t>(v)};
  }
  static Param to_param(double v) { return Param{v}; }
  static Param to_param(std::string_view v) { return Param{v}; }
  static Param to_param(const std::string& v) { return Param{std::string_view(v)}; }
  static Param to_param(const char* v) { return Param{std::string_view(v)}; }
  static Param to_param(const Param& v) { return v; }
  static Param to_param(const std::optional<std::string>& v) {
    return v ? Param{std::string_view(*v)} : Param{};
  }

  DbError type_error(int col) const;
  DbError library_error(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::shared_ptr<StatementCache> cache_;
  // The text it was prepared from: its key in the cache.
  std::string sql_;
};

// One open connection; closed when destroyed.
//
// Write gate. Each write transaction begun through Transaction waits first for the database's
// WriteGate (write_gate.hpp), opened for the first one, and lets it go when the transaction ends.
class Connection {
 public:
  // Opens (creating when missing) the database at `path`, read-write, with URI file names
  // ("file:..." is read as a URI) and without the per-connection mutex; then turns on extended
  // result codes and foreign-key enforcement, installs the busy handler (kBusyTimeoutMs) and sets
  // the parameter limit. Fails for a library older than kMinLibraryVersion and for a path holding a
  // NUL character.
  static DbResult<Connection> open(std::string_view path);

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        statements_(std::move(other.statements_)),
        busy_(std::move(other.busy_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement, or takes an idle one of the same text from the connection's cache.
  DbResult<Statement> prepare(std::string_view sql);
  // Prepares and runs one statement, ignoring any rows.
  DbResult<void> execute(std::string_view sql);
  // Runs a script of several statements separated by semicolons.
  DbResult<void> execute_script(const std::string& script);

  // True while an explicit transaction is open (the autocommit flag is off).
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // How long one statement waits for a lock held by another connection before it fails as busy.
  // While it waits it retries after short sleeps with jitter (kFirstBusySleep doubling up to
  // kLastBusySleep, or kLongHoldSleep once the wait is long), never past the timeout nor past the current call's Wait, which it asks for an
  // interrupt; 0 fails at once. Outside a call it also bounds the wait at the write gate.
  DbResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

  sqlite3* handle() const { return db_; }

 private:
  friend class Transaction;
  struct BusyWait {
    std::chrono::nanoseconds timeout{std::chrono::milliseconds(kBusyTimeoutMs)};
    // When the current wait began (its first try).
    std::chrono::steady_clock::time_point started;
    // Jitter, so that waiters of several processes do not wake in step.
    std::uint64_t random = 0;
    sqlite3* db = nullptr;
    // Opened for the first write transaction, or the first read kept out by a writer.
    WriteGate gate;
  };
  static int on_busy(void* wait, int tries) noexcept;

  explicit Connection(sqlite3* db);
  DbError library_error(int rc) const;
  void close() noexcept;
  // Waits for the write gate under the current call's Wait (outside a call, under the busy
  // timeout): true when taken, false when this connection has none or the wait ended without it
  // (the transaction then goes on without it).
  bool take_gate() noexcept;
  void release_gate() noexcept { busy_->gate.release(); }
  // Opens the gate of this connection's database, the first time.
  static WriteGate& opened_gate(BusyWait& busy) noexcept;

  sqlite3* db_;
  // Shared with the statements handed out, which come back to it.
  std::shared_ptr<StatementCache> statements_;
  // Heap-held: the library keeps its address as the busy handler's argument across moves.
  std::unique_ptr<BusyWait> busy_;
};

// An explicit transaction. Leaving it without a successful commit rolls it back (when the
// connection is still inside it), ignoring the rollback's own failure, so the first error is the one
// reported and the connection is never left inside a stray transaction.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  // "BEGIN DEFERRED" or "BEGIN IMMEDIATE" (the latter takes the database write lock at once, after
  // the connection's write gate).
  static DbResult<Transaction> begin(Connection& conn, Mode mode);

  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), gated_(std::exchange(other.gated_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT". On failure the transaction is rolled back when still open. Either way the write gate
  // is let go.
  DbResult<void> commit();
  // "ROLLBACK" when still inside the transaction; failures ignored. Idempotent.
  void rollback() noexcept;

 private:
  Transaction(Connection& conn, bool gated) : conn_(&conn), gated_(gated) {}
  void end() noexcept;
  Connection* conn_;
  // Whether this transaction holds its connection's write gate.
  bool gated_;
};

// "Null", "Integer", "Real", "Text" or "Blob".
std::string_view column_type_name(int sqlite_type);

// Nothing when `text` is valid UTF-8, else a description of the first fault.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace kavelin_storage::sqlite
