#include "kavelin_storage/sqlite3_connection.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace kavelin_storage::sqlite {

namespace {

// Tells the current call's wait which file kept a statement out, for its warning: a busy answer
// that comes at once (a lock that cannot be upgraded) meets no busy handler.
void note_busy_file(sqlite3* db, int rc) noexcept {
  if (db == nullptr || ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)) return;
  if (Wait* const call = Wait::current()) call->note_file(sqlite3_db_filename(db, "main"));
}

std::string version_text(int number) {
  // 3035000 -> "3.35.0"
  return std::to_string(number / 1000000) + "." + std::to_string(number / 1000 % 1000) + "." +
         std::to_string(number % 1000);
}

}  // namespace

std::string_view column_type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;        // no overlong forms
      if (c == 0xED) hi = 0x9F;        // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;        // no overlong forms
      if (c == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
    } else {
      return "invalid UTF-8 byte at offset " + std::to_string(i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return "incomplete UTF-8 sequence at offset " + std::to_string(i);
      const unsigned char b = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return "invalid UTF-8 sequence at offset " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

// --- Statement ------------------------------------------------------------------------------------

void StatementCache::clear() noexcept {
  for (auto& [sql, kept] : idle) sqlite3_finalize(kept.stmt);
  idle.clear();
}

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  auto cache = std::move(cache_);
  // A statement is reset before anything else: until then a read it made holds its lock.
  if (cache == nullptr || cache->closed || sqlite3_reset(stmt) != SQLITE_OK ||
      sqlite3_clear_bindings(stmt) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return;
  }
  if (cache->idle.size() >= StatementCache::kCapacity) {
    // Full: the statement idle the longest makes room, so that texts met once do not shut out
    // later ones, and those in steady use stay.
    auto oldest = std::min_element(
        cache->idle.begin(), cache->idle.end(),
        [](const auto& a, const auto& b) { return a.second.returned < b.second.returned; });
    sqlite3_finalize(oldest->second.stmt);
    cache->idle.erase(oldest);
  }
  try {
    cache->idle.emplace(std::move(sql_), StatementCache::Idle{stmt, ++cache->clock});
  } catch (...) {
    sqlite3_finalize(stmt);
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

DbError Statement::library_error(int rc) const {
  note_busy_file(db_, rc);
  // The connection's message belongs to the most recent failing call; fall back to the code's text
  // when the connection's code no longer matches.
  if (db_ != nullptr && sqlite3_extended_errcode(db_) == rc) {
    return DbError{rc, sqlite3_errmsg(db_)};
  }
  return DbError{rc, sqlite3_errstr(rc)};
}

DbResult<void> Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  switch (value.index()) {
    case 0: rc = sqlite3_bind_null(stmt_, index); break;
    case 1: rc = sqlite3_bind_int64(stmt_, index, std::get<1>(value)); break;
    case 2: rc = sqlite3_bind_double(stmt_, index, std::get<2>(value)); break;
    case 3: {
      const std::string_view text = std::get<3>(value);
      // A null data pointer would bind NULL; an empty view is the empty text.
      const char* data = text.data() != nullptr ? text.data() : "";
      rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return std::unexpected(library_error(rc));
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(library_error(rc));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

DbResult<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(library_error(rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

DbError Statement::type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return DbError{0, "Invalid column type " + std::string(column_type_name(sqlite3_column_type(stmt_, col))) +
                        " at index: " + std::to_string(col) + ", name: " + (name ? name : "")};
}

DbResult<std::int64_t> Statement::read_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(type_error(col));
  return sqlite3_column_int64(stmt_, col);
}

DbResult<std::uint32_t> Statement::read_u32(int col) const {
  auto v = read_i64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DbError{
        0, "Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col)});
  }
  return static_cast<std::uint32_t>(*v);
}

DbResult<std::string> Statement::read_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(type_error(col));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) {  // out of memory while converting
    return std::unexpected(library_error(sqlite3_errcode(db_)));
  }
  std::string text(data, static_cast<std::size_t>(size));
  if (auto bad = utf8_error(text)) {
    return std::unexpected(
        DbError{0, "Conversion error from type Text at index: " + std::to_string(col) + ", " + *bad});
  }
  return text;
}

DbResult<std::optional<std::string>> Statement::read_optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = read_text(col);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

DbResult<double> Statement::read_f64(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(stmt_, col));
    default: return std::unexpected(type_error(col));
  }
}

DbResult<std::optional<double>> Statement::read_optional_f64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<double>{};
  auto v = read_f64(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>(*v);
}

// --- Connection -----------------------------------------------------------------------------------

Connection::Connection(sqlite3* db)
    : db_(db),
      statements_(std::make_shared<StatementCache>()),
      busy_(std::make_unique<BusyWait>(BusyWait{
          .timeout = std::chrono::milliseconds(kBusyTimeoutMs),
          .started = {},
          .random = static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    reinterpret_cast<std::uintptr_t>(db) ^ 0x9E3779B97F4A7C15ULL,
          .db = db,
          .gate = {}})) {}

int Connection::on_busy(void* arg, int tries) noexcept {
  auto& busy = *static_cast<BusyWait*>(arg);
  Wait* const call = Wait::current();
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) busy.started = now;
  auto left = busy.timeout - (now - busy.started);
  if (call != nullptr) {
    if (call->stopped()) return 0;
    if (tries == 0 && busy.db != nullptr) call->note_file(sqlite3_db_filename(busy.db, "main"));
    left = std::min<std::chrono::nanoseconds>(left, call->left());
  }
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  // A statement that holds no lock of the file yet (a read, or a write that has not begun) and is
  // still kept out after a short sleep waits at the gate while another process's writer holds it,
  // and tries again as soon as it is let go. One that holds the gate, or a lock of the file, must
  // not wait there.
  if (tries >= kBusyTriesBeforeTurn && busy.db != nullptr && !busy.gate.held() &&
      sqlite3_txn_state(busy.db, "main") == SQLITE_TXN_NONE) {
    std::optional<Wait> own;
    Wait* wait = call != nullptr ? call : &own.emplace(left);
    if (opened_gate(busy).wait_turn_to_read(*wait, left)) return 1;
    if (wait->stopped()) return 0;
  }
  // Sleep a random time in [step / 2, step), where step doubles from the first to the last sleep.
  const int doublings = std::min(tries, 16);
  // Long by this statement's wait, or by its call's (which may have waited at the gate first).
  const bool long_hold = now - busy.started >= kLongHoldAfter ||
                         (call != nullptr && call->elapsed() >= kLongHoldAfter);
  const auto longest = long_hold ? std::chrono::nanoseconds(kLongHoldSleep)
                                 : std::chrono::nanoseconds(kLastBusySleep);
  const auto step = std::min<std::chrono::nanoseconds>(longest, kFirstBusySleep * (1LL << doublings));
  const auto sleep = std::min<std::chrono::nanoseconds>(jittered(busy.random, step), left);
  if (call != nullptr) return call->sleep(sleep) ? 1 : 0;
  std::this_thread::sleep_for(sleep);
  return 1;
}

DbResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  busy_->timeout = std::max(timeout, std::chrono::milliseconds::zero());
  if (const int r = sqlite3_busy_handler(db_, &Connection::on_busy, busy_.get()); r != SQLITE_OK) {
    return std::unexpected(library_error(r));
  }
  return {};
}

DbResult<Connection> Connection::open(std::string_view path) {
  const int version = sqlite3_libversion_number();
  if (version < kMinLibraryVersion) {
    return std::unexpected(DbError{0, "SQLite " + version_text(kMinLibraryVersion) +
                                          " or later is required, found " + sqlite3_libversion()});
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DbError{0, "the path contains a NUL character"});
  }
  const std::string c_path(path);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(c_path.c_str(), &db, flags, nullptr);
  Connection conn(db);  // closes the handle on every path below, failures included
  if (rc != SQLITE_OK) {
    return std::unexpected(
        DbError{rc, db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc))});
  }
  sqlite3_extended_result_codes(db, 1);
  if (auto set = conn.set_busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  int fk_enabled = 0;
  if (const int r = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_enabled); r != SQLITE_OK) {
    return std::unexpected(conn.library_error(r));
  }
  if (fk_enabled != 1) {
    return std::unexpected(DbError{0, "foreign-key enforcement could not be enabled"});
  }
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables);
  return conn;
}

// --- write gate ---------------------------------------------------------------------------------

WriteGate& Connection::opened_gate(BusyWait& busy) noexcept {
  if (!busy.gate.opened()) busy.gate.open(busy.db != nullptr ? sqlite3_db_filename(busy.db, "main") : nullptr);
  return busy.gate;
}

bool Connection::take_gate() noexcept {
  std::optional<Wait> own;
  Wait* wait = Wait::current();
  if (wait == nullptr) wait = &own.emplace(busy_->timeout);
  wait->note_file(sqlite3_db_filename(db_, "main"));
  return opened_gate(*busy_).take(*wait);
}

void Connection::close() noexcept {
  if (busy_) busy_->gate.close();  // lets the gate go when held
  if (db_ == nullptr) return;
  // close_v2 may keep a zombie handle until its last statement is finalized; it must not keep the
  // address of a wait state that is freed with this object.
  sqlite3_busy_handler(db_, nullptr, nullptr);
  if (statements_) {
    statements_->clear();
    statements_->closed = true;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement is finalized, so a statement outliving its
  // connection cannot touch freed memory.
  close();
}

DbError Connection::library_error(int rc) const {
  note_busy_file(db_, rc);
  if (db_ != nullptr && sqlite3_extended_errcode(db_) == rc) return DbError{rc, sqlite3_errmsg(db_)};
  return DbError{rc, sqlite3_errstr(rc)};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DbError{SQLITE_TOOBIG, "statement too long"});
  }
  std::string key(sql);
  if (statements_) {
    if (auto idle = statements_->idle.find(key); idle != statements_->idle.end()) {
      stmt = idle->second.stmt;
      statements_->idle.erase(idle);
      return Statement(db_, stmt, statements_, std::move(key));
    }
  }
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    DbError err = library_error(rc);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(std::move(err));
  }
  if (stmt == nullptr) return std::unexpected(DbError{0, "empty statement"});
  return Statement(db_, stmt, statements_, std::move(key));
}

DbResult<void> Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

DbResult<void> Connection::execute_script(const std::string& script) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError err{rc, message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc))};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// --- Transaction ----------------------------------------------------------------------------------

DbResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Only writers queue at the gate: readers share the file, and a reader waiting there would wait
  // for a whole write instead of the commit alone.
  const bool gated = mode == Mode::Immediate && conn.take_gate();
  // A wait stopped at the gate (Ctrl-C, a signal handler's exception) ends the call there: going
  // on to the file, which may be free, would write and lose the interrupt.
  if (const Wait* wait = Wait::current(); !gated && wait != nullptr && wait->stopped()) {
    return std::unexpected(DbError{SQLITE_BUSY, "interrupted while waiting for the write gate"});
  }
  auto begun = conn.execute(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) {
    if (gated) conn.release_gate();
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(conn, gated);
}

void Transaction::end() noexcept {
  if (gated_) conn_->release_gate();
  gated_ = false;
  conn_ = nullptr;
}

DbResult<void> Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(DbError{0, "the transaction is already finished"});
  auto done = conn_->execute("COMMIT");
  if (!done) {
    rollback();  // a commit refused as busy leaves the transaction open
    return std::unexpected(std::move(done.error()));
  }
  end();
  return {};
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  if (conn_->in_transaction()) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  end();
}

}  // namespace kavelin_storage::sqlite
