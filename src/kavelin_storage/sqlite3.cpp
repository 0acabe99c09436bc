#include "kavelin_storage/sqlite3.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kavelin_core/datetime.hpp"
#include "kavelin_core/held_labels.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_storage/distribution_json.hpp"
#include "kavelin_storage/sqlite3_schema.hpp"
#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin_storage {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::IntermediateValueMap;
using kavelin_core::Location;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;
using sqlite::Connection;
using sqlite::DbError;
using sqlite::DbResult;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr std::int64_t kMaxId = std::numeric_limits<std::uint32_t>::max();

// Whether the last library failure turned into an Error on this thread was a file kept busy by
// another connection. Only the retry loop below reads it, on the thread that holds the connection.
// A table locked within this connection (SQLITE_LOCKED) would not clear by waiting, so it is not
// counted.
thread_local bool t_failed_busy = false;

void note_failure(const DbError& e) { t_failed_busy = (e.code & 0xff) == SQLITE_BUSY; }

std::unexpected<Error> query_failed(const DbError& e, Location loc = Location::here()) {
  note_failure(e);
  return fail(ErrorKind::StorageError, "Database query failed: " + e.message, loc);
}

// A failure already turned into an Error, passed on.
std::unexpected<Error> pass(Error e) { return std::unexpected<Error>(std::move(e)); }

// Prepares `sql` and binds `args` to its parameters 1, 2, ...
template <class... Args>
Result<Statement> prepare(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return query_failed(stmt.error());
  if (auto bound = stmt->bind_all(args...); !bound) return query_failed(bound.error());
  return std::move(*stmt);
}

// One step of a statement: true when a row is there.
Result<bool> next_row(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return query_failed(row.error());
  return *row;
}

// Runs a statement to its end.
template <class... Args>
Result<void> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare(conn, sql, args...);
  if (!stmt) return pass(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return query_failed(done.error());
  return {};
}

// A column read through one of the readers, its failure as "Database query failed: {}".
template <class T>
Result<T> column(DbResult<T> value) {
  if (!value) return query_failed(value.error());
  return std::move(*value);
}

Result<Transaction> begin_immediate(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return query_failed(tx.error());
  return std::move(*tx);
}

Result<void> commit(Transaction& tx) {
  if (auto done = tx.commit(); !done) return query_failed(done.error());
  return {};
}

// Runs `attempt` again while it fails because the database stays busy past the busy timeout of one
// statement, until `deadline` has passed since the first try or the wait is interrupted. An attempt
// that failed has changed nothing (its transaction was rolled back), so the next one starts afresh;
// the connection lock is not held between attempts. An attempt may therefore run several times: it
// reads what it captured and never moves it out.
template <class Attempt>
auto retry_while_busy(std::chrono::steady_clock::duration deadline, Attempt&& attempt)
    -> std::invoke_result_t<Attempt&> {
  sqlite::Wait wait(deadline);
  return sqlite::retry_while_busy(
      wait,
      [&] {
        t_failed_busy = false;
        return attempt();
      },
      [](const auto& result) {
        return t_failed_busy && result.error().kind == ErrorKind::StorageError;
      });
}

// A write transaction that the operations run on this thread join instead of taking the connection
// and opening their own (see SQLite3Storage::write_then_trials_diff). Per thread: another thread
// never sees it, and waits for the connection lock the unit holds.
struct WriteUnit {
  const kavelin_core::Mutex<Connection>* owner = nullptr;
  Connection* conn = nullptr;
};
thread_local WriteUnit t_unit;

// Runs `body(conn)` on the locked connection, retried while the database is busy (see above).
template <class Body>
auto on_connection(kavelin_core::Mutex<Connection>& connection,
                   std::chrono::steady_clock::duration deadline, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  using R = std::invoke_result_t<Body&, Connection&>;
  // Inside a unit the unit's retry covers the whole.
  if (t_unit.owner == &connection) return body(*t_unit.conn);
  return retry_while_busy(deadline, [&]() -> R {
    auto guard = connection.lock();
    if (!guard) return fail(ErrorKind::StorageError);
    return body(**guard);
  });
}

// Runs `body(conn)` on the locked connection inside one immediate transaction and commits only when
// it succeeds; a failure rolls back as the transaction goes out of scope. Taking the write lock up
// front makes every check-then-write one unit that other processes cannot interleave. Retried whole
// while the database is busy.
template <class Body>
auto in_write_transaction(kavelin_core::Mutex<Connection>& connection,
                          std::chrono::steady_clock::duration deadline, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  using R = std::invoke_result_t<Body&, Connection&>;
  // Inside a unit its transaction is this write's.
  if (t_unit.owner == &connection) return body(*t_unit.conn);
  return on_connection(connection, deadline, [&](Connection& conn) -> R {
    auto tx = begin_immediate(conn);
    if (!tx) return pass(std::move(tx.error()));
    auto result = body(conn);
    if (!result) return result;
    if (auto r = commit(*tx); !r) return pass(std::move(r.error()));
    return result;
  });
}

std::string_view direction_text(Direction d) {
  return d == Direction::Maximize ? "MAXIMIZE" : "MINIMIZE";
}

bool is_finished_text(std::string_view state) {
  return state == "COMPLETE" || state == "PRUNED" || state == "FAIL";
}

std::optional<TrialState> parse_state(std::string_view text) {
  if (text == "RUNNING") return TrialState::RUNNING;
  if (text == "COMPLETE") return TrialState::COMPLETE;
  if (text == "PRUNED") return TrialState::PRUNED;
  if (text == "WAITING") return TrialState::WAITING;
  if (text == "FAIL") return TrialState::FAIL;
  return std::nullopt;
}

// Rows (or listed ids) per statement. A statement carries at most sqlite::kMaxVariables parameters,
// so long lists are split into several statements inside one transaction.
constexpr std::size_t kRowsPerStatement = 500;
static_assert(kRowsPerStatement * 4 + 2 <= sqlite::kMaxVariables);

// The places of a list of `count` bound values in a read: the next power of two, so that lists of
// every length share a few statement texts, each prepared once per connection (see
// sqlite::StatementCache). The places beyond the list stay NULL, which no row matches.
std::size_t list_places(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(count, 1)); }

// "(?, ?, ?), (?, ?, ?)" for count rows of width placeholders.
std::string placeholder_rows(std::size_t count, std::string_view row) {
  std::string out;
  out.reserve(count * (row.size() + 2));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += row;
  }
  return out;
}

// --- checks on a locked connection ---

Result<bool> study_exists(Connection& conn, std::uint32_t study_id) {
  auto stmt = prepare(conn, "SELECT study_id FROM studies WHERE study_id = ?", study_id);
  if (!stmt) return pass(std::move(stmt.error()));
  return next_row(*stmt);
}

// The trial's study id, after checking that the trial exists and is not finished.
Result<std::uint32_t> updatable_trial_study(Connection& conn, std::uint32_t trial_id) {
  auto stmt = prepare(conn, "SELECT study_id, state FROM trials WHERE trial_id = ?", trial_id);
  if (!stmt) return pass(std::move(stmt.error()));
  auto row = next_row(*stmt);
  if (!row) return pass(std::move(row.error()));
  if (!*row) return fail(ErrorKind::TrialNotFound);
  auto state = column(stmt->read_text(1));
  if (!state) return pass(std::move(state.error()));
  if (is_finished_text(*state)) return fail(ErrorKind::TrialAlreadyFinished);
  return column(stmt->read_u32(0));
}

// --- writes on a locked connection, inside the caller's transaction ---

// Inserts a RUNNING trial with the next number of its study: one above the highest number there,
// read from the index on (study_id, number), so the cost does not grow with the study. Callers hold
// the database write lock, so no other process can take the same number meanwhile. As trials are
// never removed one by one, this is the count of the study's earlier trials; where rows were
// removed by hand, numbers still stay unique. `plain_keys`: the trials table numbers its rows with
// plain keys (sqlite3_schema.hpp).
Result<PersistedTrial> insert_trial(Connection& conn, std::uint32_t study_id, bool plain_keys) {
  std::uint32_t number = 0;
  {
    // The study's existence and the next number in one statement.
    auto next = prepare(conn,
                        "SELECT EXISTS (SELECT 1 FROM studies WHERE study_id = ?1), "
                        "(SELECT COALESCE(MAX(number) + 1, 0) FROM trials WHERE study_id = ?1)",
                        study_id);
    if (!next) return pass(std::move(next.error()));
    auto row = next_row(*next);
    if (!row) return pass(std::move(row.error()));
    if (!*row) return fail(ErrorKind::StorageError, "Database query failed: no number returned");
    auto exists = column(next->read_i64(0));
    if (!exists) return pass(std::move(exists.error()));
    if (*exists == 0) return fail(ErrorKind::StudyNotFound);
    auto read = column(next->read_u32(1));
    if (!read) return pass(std::move(read.error()));
    number = *read;
  }

  // NULL lets SQLite choose the id.
  sqlite::Param trial_id;
  if (plain_keys) {
    auto next = next_plain_key(conn, KeyedTable::Trials);
    if (!next) return query_failed(next.error());
    if (*next) trial_id = **next;
  }
  std::string start = kavelin_core::now_naive_utc();
  if (auto r = run(conn,
                   "INSERT INTO trials (trial_id, number, study_id, state, datetime_start, "
                   "datetime_complete) VALUES (?, ?, ?, ?, ?, NULL)",
                   trial_id, number, study_id, "RUNNING", start);
      !r) {
    return pass(std::move(r.error()));
  }
  const std::int64_t row_id = conn.last_insert_rowid();
  if (row_id < 0 || row_id > kMaxId) {
    return fail(ErrorKind::StorageError,
                "Database query failed: trial id " + std::to_string(row_id) + " is beyond 4294967295");
  }
  PersistedTrial trial = PersistedTrial::make(static_cast<std::uint32_t>(row_id), study_id, number);
  trial.datetime_start = std::move(start);
  return trial;
}

// The labels stored for a categorical parameter of the study, when all `n` are there.
Result<std::optional<std::vector<CategoryLabel>>> stored_labels(Connection& conn,
                                                                std::uint32_t study_id,
                                                                std::string_view name,
                                                                std::uint64_t n) {
  auto stmt = prepare(conn,
                      "SELECT key, value_json FROM study_system_attributes WHERE study_id = ? AND key "
                      "LIKE 'category_labels:%'",
                      study_id);
  if (!stmt) return pass(std::move(stmt.error()));
  // Only this parameter's entries are interned: the interner keeps every name for the process's life.
  const std::string prefix = std::string(kavelin_core::kCategoryLabelsPrefix) + std::string(name) + ":";
  AttrMap attrs;
  for (;;) {
    auto row = next_row(*stmt);
    if (!row) return pass(std::move(row.error()));
    if (!*row) break;
    auto key = column(stmt->read_text(0));
    if (!key) return pass(std::move(key.error()));
    auto value = column(stmt->read_text(1));
    if (!value) return pass(std::move(value.error()));
    if (key->starts_with(prefix)) attrs.insert_or_assign(AttrKey::system(*key), std::move(*value));
  }
  return kavelin_core::get_category_labels(attrs, name, n);
}

// Upserts the parameter with its document; a categorical's document lists `labels` when given,
// else its indices.
Result<void> insert_param(Connection& conn, std::uint32_t trial_id, std::string_view name,
                          const Distribution& distribution, double value,
                          const std::optional<std::vector<CategoryLabel>>& labels) {
  // SQLite stores NaN as NULL, which no reader accepts: the trial (and every read of its study)
  // would fail from then on.
  if (std::isnan(value)) {
    return fail(ErrorKind::StorageError,
                "Cannot store NaN as the value of parameter '" + std::string(name) + "'");
  }
  std::optional<std::span<const CategoryLabel>> label_span;
  if (labels) label_span = std::span<const CategoryLabel>(*labels);
  // A bound or step that is not finite is refused rather than written as null: the document could
  // not be read back, and with it no study of the file.
  auto document = distribution_to_json(distribution, label_span);
  if (!document) return pass(std::move(document.error()));
  return run(conn,
             "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES "
             "(?, ?, ?, ?) ON CONFLICT(trial_id, param_name) DO UPDATE SET "
             "param_value=excluded.param_value, distribution_json=excluded.distribution_json",
             trial_id, name, value, *document);
}

// Upserts the parameter; a categorical's document lists the study's stored labels when all of them
// are there.
Result<void> write_param(Connection& conn, std::uint32_t trial_id, std::uint32_t study_id,
                         std::string_view name, const Distribution& distribution, double value) {
  std::optional<std::vector<CategoryLabel>> labels;
  if (const auto* cat = distribution.as_categorical(); cat != nullptr && cat->cardinality >= 1) {
    auto found = stored_labels(conn, study_id, name, cat->cardinality);
    if (!found) return pass(std::move(found.error()));
    labels = std::move(*found);
  }
  return insert_param(conn, trial_id, name, distribution, value, labels);
}

// COMPLETE needs values, none of them NaN (SQLite would store NaN as NULL, which no reader accepts).
Result<void> check_values(std::uint32_t trial_id, const TrialStateValues& state) {
  if (state.state() != TrialState::COMPLETE) return {};
  if (state.values().empty()) {
    return fail(ErrorKind::InvalidObjectiveValues,
                "Cannot complete trial " + std::to_string(trial_id) + " without objective values");
  }
  for (const double v : state.values()) {
    if (std::isnan(v)) {
      return fail(ErrorKind::InvalidObjectiveValues,
                  "Cannot complete trial " + std::to_string(trial_id) + " with a NaN objective value");
    }
  }
  return {};
}

// The state change of an updatable trial.
Result<void> write_state(Connection& conn, std::uint32_t trial_id, const TrialStateValues& state) {
  const TrialState s = state.state();
  if (s == TrialState::RUNNING || s == TrialState::WAITING) {
    return run(conn, "UPDATE trials SET state = ?, datetime_complete = NULL WHERE trial_id = ?",
               kavelin_core::trial_state_name(s), trial_id);
  }
  if (s == TrialState::COMPLETE) {
    const auto& values = state.values();
    // Everything is bound, so the text depends only on the number of rows and the connection
    // prepares it once.
    for (std::size_t first = 0; first < values.size(); first += kRowsPerStatement) {
      const std::size_t end = std::min(values.size(), first + kRowsPerStatement);
      std::string sql = "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES ";
      sql += placeholder_rows(end - first, "(?, ?, ?, 'FINITE')");
      sql += " ON CONFLICT(trial_id, objective) DO UPDATE SET value=excluded.value, "
             "value_type=excluded.value_type";
      auto stmt = conn.prepare(sql);
      if (!stmt) return query_failed(stmt.error());
      for (std::size_t i = first; i < end; ++i) {
        const int at = static_cast<int>(i - first) * 3;
        DbResult<void> bound = stmt->bind_int(at + 1, trial_id);
        if (bound) bound = stmt->bind_int(at + 2, static_cast<std::int64_t>(i));
        if (bound) bound = stmt->bind_double(at + 3, values[i]);
        if (!bound) return query_failed(bound.error());
      }
      if (auto done = stmt->run(); !done) return query_failed(done.error());
    }
  }
  return run(conn, "UPDATE trials SET state = ?, datetime_complete = ? WHERE trial_id = ?",
             kavelin_core::trial_state_name(s), kavelin_core::now_naive_utc(), trial_id);
}

Result<void> write_intermediate_values(Connection& conn, std::uint32_t trial_id,
                                       const IntermediateValueMap& values) {
  auto next = values.begin();
  for (std::size_t left = values.size(); left > 0;) {
    const std::size_t count = std::min(left, kRowsPerStatement);
    left -= count;
    std::string sql =
        "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
        "intermediate_value_type) VALUES ";
    sql += placeholder_rows(count, "(?, ?, ?, ?)");
    sql += " ON CONFLICT(trial_id, step) DO UPDATE SET intermediate_value=excluded.intermediate_value, "
           "intermediate_value_type=excluded.intermediate_value_type";
    auto stmt = conn.prepare(sql);
    if (!stmt) return query_failed(stmt.error());
    int index = 0;
    for (std::size_t i = 0; i < count; ++i, ++next) {
      const auto& [step, value] = *next;
      DbResult<void> bound = stmt->bind_int(++index, trial_id);
      if (bound) bound = stmt->bind_int(++index, step);
      std::string_view type = "FINITE";
      if (std::isnan(value)) {
        type = "NAN";
      } else if (std::isinf(value)) {
        type = value > 0 ? "INF_POS" : "INF_NEG";
      }
      if (bound) bound = type == "FINITE" ? stmt->bind_double(++index, value) : stmt->bind_null(++index);
      if (bound) bound = stmt->bind_text(++index, type);
      if (!bound) return query_failed(bound.error());
    }
    if (auto done = stmt->run(); !done) return query_failed(done.error());
  }
  return {};
}

// The statements of one owner kind (study or trial).
struct AttrTables {
  std::string_view user_insert;    // up to "VALUES "
  std::string_view system_insert;  // up to "VALUES "
  std::string_view user_conflict;  // the upsert tail
  std::string_view system_conflict;
};

constexpr AttrTables kStudyAttrTables{
    "INSERT INTO study_user_attributes (study_id, key, value_json) VALUES ",
    "INSERT INTO study_system_attributes (study_id, key, value_json) VALUES ",
    " ON CONFLICT(study_id, key) DO UPDATE SET value_json=excluded.value_json",
    " ON CONFLICT(study_id, key) DO UPDATE SET value_json=excluded.value_json",
};

constexpr AttrTables kTrialAttrTables{
    "INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES ",
    "INSERT INTO trial_system_attributes (trial_id, key, value_json) VALUES ",
    " ON CONFLICT(trial_id, key) DO UPDATE SET value_json=excluded.value_json",
    " ON CONFLICT(trial_id, key) DO UPDATE SET value_json=excluded.value_json",
};

// The labels of a parameter that a trial of the study holds a value for (discarded trials
// included) never change: the value would read back as another choice. A write giving one of them
// another text is AttrOverwriteNotAllowed; run in the write's transaction, so that no process can
// record a value between the check and the write.
Result<void> keep_held_labels(Connection& conn, std::uint32_t study_id, const AttrMap& attrs) {
  auto held = [&](std::string_view param) -> Result<bool> {
    auto found = prepare(conn,
                         "SELECT 1 FROM trial_params AS tp JOIN trials AS t ON t.trial_id = tp.trial_id "
                         "WHERE t.study_id = ? AND tp.param_name = ? LIMIT 1",
                         study_id, param);
    if (!found) return pass(std::move(found.error()));
    auto row = next_row(*found);
    if (!row) return pass(std::move(row.error()));
    return *row;
  };
  auto stored = [&](const AttrKey& key) -> Result<std::optional<std::string>> {
    auto found = prepare(conn,
                         "SELECT value_json FROM study_system_attributes WHERE study_id = ? AND key = ?",
                         study_id, key.name.as_str());
    if (!found) return pass(std::move(found.error()));
    auto row = next_row(*found);
    if (!row) return pass(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    auto text = column(found->read_text(0));
    if (!text) return pass(std::move(text.error()));
    return std::optional<std::string>(std::string(*text));
  };
  return kavelin_core::keep_held_labels(attrs, held, stored);
}

// Inserts (refuse_overwrite) or upserts the pairs in one statement. An existing key with
// refuse_overwrite is AttrOverwriteNotAllowed; every other failure "Database query failed".
Result<void> insert_attr_rows(Connection& conn, std::string_view insert, std::string_view conflict,
                              std::uint32_t owner_id,
                              const std::vector<std::pair<std::string_view, const std::string*>>& pairs,
                              bool refuse_overwrite) {
  auto failed = [&](const DbError& e) {
    note_failure(e);
    if (refuse_overwrite && e.is_unique_violation()) return fail(ErrorKind::AttrOverwriteNotAllowed);
    return fail(ErrorKind::StorageError, "Database query failed");
  };
  for (std::size_t first = 0; first < pairs.size(); first += kRowsPerStatement) {
    const std::size_t end = std::min(pairs.size(), first + kRowsPerStatement);
    std::string sql(insert);
    sql += placeholder_rows(end - first, "(?, ?, ?)");
    if (!refuse_overwrite) sql += conflict;
    auto stmt = conn.prepare(sql);
    if (!stmt) return failed(stmt.error());
    int index = 0;
    for (std::size_t i = first; i < end; ++i) {
      DbResult<void> bound = stmt->bind_int(++index, owner_id);
      if (bound) bound = stmt->bind_text(++index, pairs[i].first);
      if (bound) bound = stmt->bind_text(++index, *pairs[i].second);
      if (!bound) return failed(bound.error());
    }
    if (auto done = stmt->run(); !done) return failed(done.error());
  }
  return {};
}

Result<void> write_attrs(Connection& conn, const AttrTables& tables, std::uint32_t owner_id,
                         const AttrMap& attrs, bool refuse_overwrite) {
  using Pairs = std::vector<std::pair<std::string_view, const std::string*>>;
  Pairs user, system;
  for (const auto& [key, value] : attrs) {
    (key.is_user() ? user : system).emplace_back(key.name.as_str(), &value);
  }
  // Sorted, so row ids do not depend on the hash map's order.
  std::sort(user.begin(), user.end());
  std::sort(system.begin(), system.end());
  if (!user.empty()) {
    if (auto r = insert_attr_rows(conn, tables.user_insert, tables.user_conflict, owner_id, user,
                                  refuse_overwrite);
        !r) {
      return r;
    }
  }
  if (!system.empty()) {
    if (auto r = insert_attr_rows(conn, tables.system_insert, tables.system_conflict, owner_id, system,
                                  refuse_overwrite);
        !r) {
      return r;
    }
  }
  return {};
}

// --- reads on a locked connection ---

// A stored distribution document, parsed once per thread: the trials of a study carry the same few
// documents, and under many workers each refresh reads the others' running trials again.
Result<DistributionDocument> read_document(std::string_view text) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  // Bounded: a study whose documents keep changing (growing choice lists) starts the map afresh,
  // and a long list of choices is parsed each time rather than kept.
  constexpr std::size_t kCapacity = 256;
  constexpr std::size_t kLongestKept = 4096;
  thread_local std::unordered_map<std::string, DistributionDocument, Hash, std::equal_to<>> parsed;
  if (auto it = parsed.find(text); it != parsed.end()) return it->second;
  auto document = json_to_distribution(text, DistributionJsonFlavor::Sqlite);
  if (!document || text.size() > kLongestKept) return document;
  if (parsed.size() >= kCapacity) parsed.clear();
  parsed.emplace(std::string(text), *document);
  return document;
}

// Reads one intermediate value row (step, value, type) from column `first` on into `values`.
Result<void> read_intermediate_row(const Statement& stmt, int first, IntermediateValueMap& values) {
  auto step = column(stmt.read_u32(first));
  if (!step) return pass(std::move(step.error()));
  auto stored = column(stmt.read_optional_f64(first + 1));
  if (!stored) return pass(std::move(stored.error()));
  auto type = column(stmt.read_text(first + 2));
  if (!type) return pass(std::move(type.error()));
  double value = 0.0;
  if (*type == "FINITE") {
    if (!*stored) return fail(ErrorKind::StorageError, "Finite intermediate value is NULL");
    value = **stored;
  } else if (*type == "NAN") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (*type == "INF_POS") {
    value = std::numeric_limits<double>::infinity();
  } else if (*type == "INF_NEG") {
    value = -std::numeric_limits<double>::infinity();
  } else {
    return fail(ErrorKind::StorageError, "Invalid intermediate value type: " + *type);
  }
  values.insert_or_assign(*step, value);
  return {};
}

// Reads one attribute row (key, value_json) from column `first` on into `attrs`, replacing.
Result<void> read_attr_row(const Statement& stmt, int first, AttrKey::Kind kind, AttrMap& attrs) {
  auto key = column(stmt.read_text(first));
  if (!key) return pass(std::move(key.error()));
  auto value = column(stmt.read_text(first + 1));
  if (!value) return pass(std::move(value.error()));
  AttrKey k = kind == AttrKey::Kind::User ? AttrKey::user(*key) : AttrKey::system(*key);
  attrs.insert_or_assign(k, std::move(*value));
  return {};
}

// Reads "SELECT key, value_json ..." rows into `attrs` under the given kind, replacing.
Result<void> read_attrs(Statement& stmt, AttrKey::Kind kind, AttrMap& attrs) {
  for (;;) {
    auto row = next_row(stmt);
    if (!row) return pass(std::move(row.error()));
    if (!*row) return {};
    if (auto r = read_attr_row(stmt, 0, kind, attrs); !r) return r;
  }
}

// The columns of a trials row that a trial record is built from.
struct TrialRow {
  std::uint32_t trial_id;
  std::uint32_t study_id;
  std::uint32_t number;
  std::string state;
  std::optional<std::string> datetime_start;
  std::optional<std::string> datetime_complete;
};

// The child rows of one trial, gathered by the batched reads. Each table keeps the first row it
// could not read as its error, and later rows of that trial in that table are skipped, so a record
// fails with the same error as when its rows are read one trial at a time.
struct TrialChildren {
  enum Table { Values, Params, UserAttrs, SystemAttrs, Intermediate, kTables };
  std::array<std::optional<Error>, kTables> errors;
  std::vector<double> values;
  kavelin_core::ParamMap params;
  kavelin_core::DistributionMap distributions;
  AttrMap attrs;
  IntermediateValueMap intermediate_values;
};

// Selects `columns` and then trial_id from `table` for the trials `ids` (ascending, at most
// kRowsPerStatement) and hands each row with its trial's index in `ids` to `on_row`. The table's
// columns come first so that a read error names the same column index as a read of one trial.
// The ids are bound, never written into the text.
template <class OnRow>
Result<void> for_each_child_row(Connection& conn, std::string_view columns, int column_count,
                                std::string_view table, std::string_view order,
                                std::span<const std::uint32_t> ids, OnRow on_row) {
  if (ids.empty()) return {};
  std::string sql = "SELECT ";
  sql += columns;
  sql += ", trial_id FROM ";
  sql += table;
  sql += " WHERE trial_id IN (";
  sql += placeholder_rows(list_places(ids.size()), "?");
  sql += ") ORDER BY trial_id, ";
  sql += order;
  auto stmt = conn.prepare(sql);
  if (!stmt) return query_failed(stmt.error());
  DbResult<void> bound;
  int index = 0;
  for (const std::uint32_t id : ids) {
    if (bound) bound = stmt->bind_int(++index, id);
  }
  if (!bound) return query_failed(bound.error());
  for (;;) {
    auto next = next_row(*stmt);
    if (!next) return pass(std::move(next.error()));
    if (!*next) return {};
    auto trial_id = column(stmt->read_u32(column_count));
    if (!trial_id) return pass(std::move(trial_id.error()));
    const auto it = std::lower_bound(ids.begin(), ids.end(), *trial_id);
    if (it == ids.end() || *it != *trial_id) continue;
    on_row(*stmt, static_cast<std::size_t>(it - ids.begin()));
  }
}

// Completes trial records from their trials rows (distinct trials, at most kRowsPerStatement, any
// order): state with
// values, params, attributes and intermediate values, with one statement per child table. Records
// are appended to `out` in the order of `rows`; the first record that cannot be built fails the
// whole read with its error.
Result<void> build_trials(Connection& conn, std::span<TrialRow> rows, std::vector<PersistedTrial>& out) {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> complete_ids;
  ids.reserve(rows.size());
  for (const TrialRow& row : rows) {
    ids.push_back(row.trial_id);
    if (row.state == "COMPLETE") complete_ids.push_back(row.trial_id);
  }
  std::sort(ids.begin(), ids.end());
  std::sort(complete_ids.begin(), complete_ids.end());

  std::vector<TrialChildren> children(ids.size());
  auto slot_of = [&](std::span<const std::uint32_t> list, std::size_t i) -> TrialChildren& {
    const auto it = std::lower_bound(ids.begin(), ids.end(), list[i]);
    return children[static_cast<std::size_t>(it - ids.begin())];
  };
  // Keeps a row's failure as its table's error for that trial.
  auto keep = [](TrialChildren& c, TrialChildren::Table t, Result<void> r) {
    if (!r) c.errors[t] = std::move(r.error());
  };

  // Values are read only for COMPLETE trials, as other trials' value rows are never looked at.
  if (auto r = for_each_child_row(
          conn, "value", 1, "trial_values", "objective", complete_ids,
          [&](const Statement& stmt, std::size_t i) {
            TrialChildren& c = slot_of(complete_ids, i);
            if (c.errors[TrialChildren::Values]) return;
            auto v = column(stmt.read_f64(0));
            if (!v) return keep(c, TrialChildren::Values, pass(std::move(v.error())));
            c.values.push_back(*v);
          });
      !r) {
    return r;
  }
  if (auto r = for_each_child_row(
          conn, "param_name, param_value, distribution_json", 3, "trial_params", "param_name", ids,
          [&](const Statement& stmt, std::size_t i) {
            TrialChildren& c = children[i];
            if (c.errors[TrialChildren::Params]) return;
            keep(c, TrialChildren::Params, [&]() -> Result<void> {
              auto name = column(stmt.read_text(0));
              if (!name) return pass(std::move(name.error()));
              auto value = column(stmt.read_f64(1));
              if (!value) return pass(std::move(value.error()));
              auto document = column(stmt.read_text(2));
              if (!document) return pass(std::move(document.error()));
              auto parsed = read_document(*document);
              if (!parsed) return pass(std::move(parsed.error()));
              c.distributions.insert_or_assign(*name, std::move(parsed->distribution));
              c.params.insert_or_assign(std::move(*name), *value);
              return {};
            }());
          });
      !r) {
    return r;
  }
  if (auto r = for_each_child_row(conn, "key, value_json", 2, "trial_user_attributes", "key", ids,
                                  [&](const Statement& stmt, std::size_t i) {
                                    TrialChildren& c = children[i];
                                    if (c.errors[TrialChildren::UserAttrs]) return;
                                    keep(c, TrialChildren::UserAttrs,
                                         read_attr_row(stmt, 0, AttrKey::Kind::User, c.attrs));
                                  });
      !r) {
    return r;
  }
  if (auto r = for_each_child_row(conn, "key, value_json", 2, "trial_system_attributes", "key", ids,
                                  [&](const Statement& stmt, std::size_t i) {
                                    TrialChildren& c = children[i];
                                    if (c.errors[TrialChildren::SystemAttrs]) return;
                                    keep(c, TrialChildren::SystemAttrs,
                                         read_attr_row(stmt, 0, AttrKey::Kind::System, c.attrs));
                                  });
      !r) {
    return r;
  }
  if (auto r = for_each_child_row(
          conn, "step, intermediate_value, intermediate_value_type", 3, "trial_intermediate_values",
          "step", ids,
          [&](const Statement& stmt, std::size_t i) {
            TrialChildren& c = children[i];
            if (c.errors[TrialChildren::Intermediate]) return;
            keep(c, TrialChildren::Intermediate,
                 read_intermediate_row(stmt, 0, c.intermediate_values));
          });
      !r) {
    return r;
  }

  for (TrialRow& row : rows) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), row.trial_id) - ids.begin();
    TrialChildren& c = children[static_cast<std::size_t>(at)];
    // Checked in the order the parts of a record are read: state, values, params, user attributes,
    // system attributes, intermediate values.
    const auto state = parse_state(row.state);
    if (!state) return fail(ErrorKind::StorageError);
    TrialStateValues state_values(*state);
    if (*state == TrialState::COMPLETE) {
      if (c.errors[TrialChildren::Values]) return pass(*c.errors[TrialChildren::Values]);
      if (c.values.empty()) {
        return fail(ErrorKind::StorageError,
                    "Trial " + std::to_string(row.trial_id) + " is COMPLETE but has no objective values");
      }
    }
    for (const auto t : {TrialChildren::Params, TrialChildren::UserAttrs, TrialChildren::SystemAttrs,
                         TrialChildren::Intermediate}) {
      if (c.errors[t]) return pass(*c.errors[t]);
    }
    if (*state == TrialState::COMPLETE) state_values = TrialStateValues::complete(std::move(c.values));
    PersistedTrial trial = PersistedTrial::make(row.trial_id, row.study_id, row.number);
    trial.state_values = std::move(state_values);
    trial.params = std::move(c.params);
    trial.distributions = std::move(c.distributions);
    trial.attrs = std::move(c.attrs);
    trial.intermediate_values = std::move(c.intermediate_values);
    trial.datetime_start = std::move(row.datetime_start);
    trial.datetime_complete = std::move(row.datetime_complete);
    out.push_back(std::move(trial));
  }
  return {};
}

// Reads state and both stamps from columns first .. first + 3 of a trials row.
Result<void> read_trial_row_tail(const Statement& stmt, int first, TrialRow& row) {
  auto state = column(stmt.read_text(first));
  if (!state) return pass(std::move(state.error()));
  auto start = column(stmt.read_optional_text(first + 1));
  if (!start) return pass(std::move(start.error()));
  auto complete = column(stmt.read_optional_text(first + 2));
  if (!complete) return pass(std::move(complete.error()));
  row.state = std::move(*state);
  row.datetime_start = std::move(*start);
  row.datetime_complete = std::move(*complete);
  return {};
}

Result<PersistedTrial> read_trial(Connection& conn, std::uint32_t trial_id) {
  TrialRow row{trial_id, 0, 0, {}, {}, {}};
  {
    auto stmt = prepare(conn,
                        "SELECT study_id, number, state, datetime_start, datetime_complete FROM trials "
                        "WHERE trial_id = ?",
                        trial_id);
    if (!stmt) return pass(std::move(stmt.error()));
    auto next = next_row(*stmt);
    if (!next) return pass(std::move(next.error()));
    if (!*next) return fail(ErrorKind::TrialNotFound);
    auto study_id = column(stmt->read_u32(0));
    if (!study_id) return pass(std::move(study_id.error()));
    auto number = column(stmt->read_u32(1));
    if (!number) return pass(std::move(number.error()));
    row.study_id = *study_id;
    row.number = *number;
    if (auto r = read_trial_row_tail(*stmt, 2, row); !r) return pass(std::move(r.error()));
  }
  std::vector<PersistedTrial> out;
  if (auto r = build_trials(conn, std::span<TrialRow>(&row, 1), out); !r) return pass(std::move(r.error()));
  return std::move(out.front());
}

// Checks that a template's parameters and distributions name the same parameters.
Result<void> check_template(const PersistedTrial& t) {
  if (!t.params.empty() && t.distributions.empty()) {
    return fail(ErrorKind::StorageError, "Template trial has internal_params['" +
                                             t.params.begin()->first +
                                             "'] but no matching distribution.");
  }
  for (const auto& [name, value] : t.params) {
    if (!t.distributions.contains(name)) {
      return fail(ErrorKind::StorageError,
                  "Template trial has internal_params['" + name + "'] but no matching distribution.");
    }
  }
  for (const auto& [name, distribution] : t.distributions) {
    if (!t.params.contains(name)) {
      return fail(ErrorKind::StorageError,
                  "Template trial has distributions['" + name + "'] but no matching internal_params.");
    }
  }
  return {};
}

// A study's directions and attributes, with the category labels rebuilt from its stored parameter
// documents, read into `study` (which has its id and name).
Result<void> read_study_details(Connection& conn, PersistedStudy& study) {
  const std::uint32_t study_id = study.study_id;
  {
    auto stmt = prepare(conn,
                        "SELECT direction FROM study_directions WHERE study_id = ? ORDER BY objective",
                        study_id);
    if (!stmt) return pass(std::move(stmt.error()));
    for (;;) {
      auto row = next_row(*stmt);
      if (!row) return pass(std::move(row.error()));
      if (!*row) break;
      auto text = column(stmt->read_text(0));
      if (!text) return pass(std::move(text.error()));
      if (*text == "MINIMIZE") {
        study.directions.push_back(Direction::Minimize);
      } else if (*text == "MAXIMIZE") {
        study.directions.push_back(Direction::Maximize);
      } else {
        return fail(ErrorKind::StorageError);
      }
    }
  }
  {
    auto stmt = prepare(conn, "SELECT key, value_json FROM study_user_attributes WHERE study_id = ?",
                        study_id);
    if (!stmt) return pass(std::move(stmt.error()));
    if (auto r = read_attrs(*stmt, AttrKey::Kind::User, study.attrs); !r) return r;
  }
  {
    auto stmt = prepare(conn, "SELECT key, value_json FROM study_system_attributes WHERE study_id = ?",
                        study_id);
    if (!stmt) return pass(std::move(stmt.error()));
    if (auto r = read_attrs(*stmt, AttrKey::Kind::System, study.attrs); !r) return r;
  }
  {
    // Labels kept only inside parameter documents are shown as system attributes; stored
    // attributes and earlier rows win.
    auto stmt = prepare(conn,
                        "SELECT DISTINCT tp.param_name, tp.distribution_json FROM trial_params AS tp "
                        "JOIN trials AS t ON t.trial_id = tp.trial_id WHERE t.study_id = ?",
                        study_id);
    if (!stmt) return pass(std::move(stmt.error()));
    for (;;) {
      auto row = next_row(*stmt);
      if (!row) return pass(std::move(row.error()));
      if (!*row) break;
      auto param = column(stmt->read_text(0));
      if (!param) return pass(std::move(param.error()));
      auto document = column(stmt->read_text(1));
      if (!document) return pass(std::move(document.error()));
      auto parsed = read_document(*document);
      if (!parsed) return pass(std::move(parsed.error()));
      if (!parsed->labels) continue;
      for (auto& [key, value] : kavelin_core::category_labels_to_attrs(*param, *parsed->labels)) {
        study.attrs.try_emplace(key, std::move(value));
      }
    }
  }
  return {};
}

// Every study in ascending id, each read as read_study_details does.
Result<std::vector<PersistedStudy>> read_studies(Connection& conn) {
  auto studies_stmt = prepare(conn, "SELECT study_id, study_name FROM studies ORDER BY study_id");
  if (!studies_stmt) return pass(std::move(studies_stmt.error()));
  std::vector<PersistedStudy> studies;
  for (;;) {
    auto next = next_row(*studies_stmt);
    if (!next) return pass(std::move(next.error()));
    if (!*next) break;
    auto study_id = column(studies_stmt->read_u32(0));
    if (!study_id) return pass(std::move(study_id.error()));
    auto name = column(studies_stmt->read_text(1));
    if (!name) return pass(std::move(name.error()));
    PersistedStudy study = PersistedStudy::make(*study_id, std::move(*name), {});
    if (auto r = read_study_details(conn, study); !r) return pass(std::move(r.error()));
    studies.push_back(std::move(study));
  }
  return studies;
}

// The n labels of a parameter as the study's record shows them (read_study_details): the stored
// label attributes, and where one is missing, the labels rebuilt from stored documents. Nothing when
// one is missing from both.
Result<std::optional<std::vector<CategoryLabel>>> labels_in_study_record(Connection& conn,
                                                                         std::uint32_t study_id,
                                                                         std::string_view name,
                                                                         std::uint64_t n) {
  PersistedStudy study = PersistedStudy::make(study_id, {}, {});
  if (auto r = read_study_details(conn, study); !r) return pass(std::move(r.error()));
  return kavelin_core::get_category_labels(study.attrs, name, n);
}

// The one study that `sql` selects (study_id, study_name) with `key` bound, read as
// read_study_details does, from one snapshot of the file; StudyNotFound when there is none. Only
// this study's rows are read, so the cost does not grow with the other studies of the file.
template <class Key>
Result<PersistedStudy> read_one_study(Connection& conn, std::string_view sql, const Key& key) {
  std::optional<Transaction> tx;
  if (!conn.in_transaction()) {
    auto begun = Transaction::begin(conn, Transaction::Mode::Deferred);
    if (!begun) return query_failed(begun.error());
    tx.emplace(std::move(*begun));
  }
  std::optional<PersistedStudy> study;
  {
    auto stmt = prepare(conn, sql, key);
    if (!stmt) return pass(std::move(stmt.error()));
    auto next = next_row(*stmt);
    if (!next) return pass(std::move(next.error()));
    if (!*next) return fail(ErrorKind::StudyNotFound);
    auto study_id = column(stmt->read_u32(0));
    if (!study_id) return pass(std::move(study_id.error()));
    auto name = column(stmt->read_text(1));
    if (!name) return pass(std::move(name.error()));
    study = PersistedStudy::make(*study_id, std::move(*name), {});
  }
  if (auto r = read_study_details(conn, *study); !r) return pass(std::move(r.error()));
  if (tx) {
    if (auto r = commit(*tx); !r) return pass(std::move(r.error()));
  }
  return std::move(*study);
}

}  // namespace

// --- opening ----------------------------------------------------------------------------------------

SQLite3Storage::SQLite3Storage(Connection conn, bool has_discarded_at, bool apply_discard)
    : connection_(std::make_unique<Connection>(std::move(conn))),
      has_discarded_at_(has_discarded_at),
      apply_discard_(apply_discard) {}

Result<std::unique_ptr<SQLite3Storage>> SQLite3Storage::new_with_option(std::string_view path,
                                                                        bool apply_discard) {
  auto conn = Connection::open(path);
  if (!conn) {
    return fail(ErrorKind::StorageError,
                "Failed to open " + std::string(path) + ": " + conn.error().message);
  }
  // Reading the schema waits for another connection's lock as every other call does.
  auto has_column = retry_while_busy(
      sqlite::kBusyDeadline, [&] { return has_discarded_at_column(*conn, &t_failed_busy); });
  if (!has_column) return pass(std::move(has_column.error()));
  return std::unique_ptr<SQLite3Storage>(
      new SQLite3Storage(std::move(*conn), *has_column, apply_discard));
}

Result<std::unique_ptr<SQLite3Storage>> SQLite3Storage::open(std::string_view path,
                                                             bool create_database,
                                                             bool apply_discard) {
  auto storage = new_with_option(path, apply_discard);
  if (!storage) return storage;
  if (create_database) {
    if (auto r = (*storage)->create_database(); !r) return pass(std::move(r.error()));
  }
  if (apply_discard && !(*storage)->has_discarded_at()) {
    return fail(ErrorKind::StorageError, std::string(kApplyDiscardRequiresColumn));
  }
  return storage;
}

Result<void> SQLite3Storage::create_database() {
  // A failed try changed nothing (one transaction), so a busy file is waited for like any write.
  auto has_column = on_connection(connection_, busy_deadline_.load(), [](Connection& conn) {
    return kavelin_storage::create_database(conn, &t_failed_busy);
  });
  if (!has_column) return pass(std::move(has_column.error()));
  has_discarded_at_.store(*has_column);
  return {};
}

Result<void> SQLite3Storage::validate_study_id(std::uint32_t study_id) {
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    auto exists = study_exists(conn, study_id);
    if (!exists) return pass(std::move(exists.error()));
    if (!*exists) return fail(ErrorKind::StudyNotFound);
    return {};
  });
}

Result<void> SQLite3Storage::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto conn = connection_.lock();
  if (!conn) return fail(ErrorKind::StorageError);
  if (auto r = (*conn)->set_busy_timeout(timeout); !r) return query_failed(r.error());
  return {};
}

Result<PlainKeys> SQLite3Storage::plain_keys(Connection& conn) {
  if (plain_keys_.known) return plain_keys_;
  auto found = find_plain_keys(conn);
  if (!found) return query_failed(found.error());
  // Kept once both tables exist; until then every write fails on the missing table anyway.
  if (found->known) plain_keys_ = *found;
  return *found;
}

// --- study writes -----------------------------------------------------------------------------------

Result<PersistedStudy> SQLite3Storage::create_new_study(std::string name,
                                                        std::vector<Direction> directions) {
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<PersistedStudy> {
    {
      auto stmt = prepare(conn, "SELECT study_id FROM studies WHERE study_name = ?", name);
      if (!stmt) return pass(std::move(stmt.error()));
      auto row = next_row(*stmt);
      if (!row) return pass(std::move(row.error()));
      if (*row) return fail(ErrorKind::DuplicatedStudy);
    }
    auto keys = plain_keys(conn);
    if (!keys) return pass(std::move(keys.error()));
    sqlite::Param id;  // NULL lets SQLite choose
    if (keys->studies) {
      auto next = next_plain_key(conn, KeyedTable::Studies);
      if (!next) return query_failed(next.error());
      if (*next) id = **next;
    }
    if (auto r = run(conn, "INSERT INTO studies (study_id, study_name) VALUES (?, ?)", id, name); !r) {
      return pass(std::move(r.error()));
    }
    const std::int64_t row_id = conn.last_insert_rowid();
    if (row_id < 0 || row_id > kMaxId) {
      return fail(ErrorKind::StorageError,
                  "Database query failed: study id " + std::to_string(row_id) + " is beyond 4294967295");
    }
    const auto study_id = static_cast<std::uint32_t>(row_id);
    for (std::size_t i = 0; i < directions.size(); ++i) {
      if (auto r = run(conn, "INSERT INTO study_directions (direction, study_id, objective) VALUES (?, ?, ?)",
                       direction_text(directions[i]), study_id, static_cast<std::int64_t>(i));
          !r) {
        return pass(std::move(r.error()));
      }
    }
    // Copies: a try whose commit is refused as busy runs again and needs them whole.
    return PersistedStudy::make(study_id, name, directions);
  });
}

Result<void> SQLite3Storage::delete_study(std::uint32_t study_id) {
  // Children before parents, as the enforced foreign keys require.
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM trial_values WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_intermediate_values WHERE trial_id IN (SELECT trial_id FROM trials WHERE "
      "study_id = ?)",
      "DELETE FROM trial_params WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_system_attributes WHERE trial_id IN (SELECT trial_id FROM trials WHERE "
      "study_id = ?)",
      "DELETE FROM trial_user_attributes WHERE trial_id IN (SELECT trial_id FROM trials WHERE "
      "study_id = ?)",
      "DELETE FROM trial_heartbeats WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trials WHERE study_id = ?",
      "DELETE FROM study_system_attributes WHERE study_id = ?",
      "DELETE FROM study_user_attributes WHERE study_id = ?",
      "DELETE FROM study_directions WHERE study_id = ?",
      "DELETE FROM studies WHERE study_id = ?",
  };
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    // In the same transaction, so the ids are kept exactly when the study goes.
    auto keys = plain_keys(conn);
    if (!keys) return pass(std::move(keys.error()));
    if (auto r = retire_highest_ids(conn, *keys); !r) return query_failed(r.error());
    for (std::string_view sql : kStatements) {
      if (auto r = run(conn, sql, study_id); !r) return r;
    }
    return {};
  });
}

// --- trial creation ---------------------------------------------------------------------------------

Result<PersistedTrial> SQLite3Storage::create_new_trial(std::uint32_t study_id) {
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<PersistedTrial> {
    auto keys = plain_keys(conn);
    if (!keys) return pass(std::move(keys.error()));
    return insert_trial(conn, study_id, keys->trials);
  });
}

Result<PersistedTrial> SQLite3Storage::create_new_trial_from_template(
    std::uint32_t study_id, const PersistedTrial& template_trial) {
  if (auto r = check_template(template_trial); !r) return pass(std::move(r.error()));

  // One transaction: other processes never see the trial half-copied, and a failure leaves no trial.
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<PersistedTrial> {
    auto keys = plain_keys(conn);
    if (!keys) return pass(std::move(keys.error()));
    auto created = insert_trial(conn, study_id, keys->trials);
    if (!created) return created;
    const std::uint32_t trial_id = created->trial_id;

    for (const auto& [name, distribution] : template_trial.distributions) {
      const double value = template_trial.params.find(name)->second;
      if (auto r = write_param(conn, trial_id, study_id, name, distribution, value); !r) {
        return pass(std::move(r.error()));
      }
    }
    if (!template_trial.attrs.empty()) {
      if (auto r = write_attrs(conn, kTrialAttrTables, trial_id, template_trial.attrs, false); !r) {
        return pass(std::move(r.error()));
      }
    }
    if (!template_trial.intermediate_values.empty()) {
      if (auto r = write_intermediate_values(conn, trial_id, template_trial.intermediate_values); !r) {
        return pass(std::move(r.error()));
      }
    }
    const TrialStateValues& state = template_trial.state_values;
    if (state.state() != TrialState::RUNNING) {
      if (auto r = check_values(trial_id, state); !r) return pass(std::move(r.error()));
      if (auto r = write_state(conn, trial_id, state); !r) return pass(std::move(r.error()));
    }
    if (auto r = run(conn, "UPDATE trials SET datetime_start = ?, datetime_complete = ? WHERE trial_id = ?",
                     template_trial.datetime_start, template_trial.datetime_complete, trial_id);
        !r) {
      return pass(std::move(r.error()));
    }
    return read_trial(conn, trial_id);
  });
}

// --- trial writes -----------------------------------------------------------------------------------

Result<void> SQLite3Storage::set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const Distribution& distribution, double value) {
  // The state check and the write form one unit, so a trial finished meanwhile by another process
  // stays unchanged.
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    auto study_id = updatable_trial_study(conn, trial_id);
    if (!study_id) return pass(std::move(study_id.error()));
    return write_param(conn, trial_id, *study_id, name, distribution, value);
  });
}

Result<void> SQLite3Storage::set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                                   const Distribution& distribution, double value,
                                                   std::span<const CategoryLabel> labels) {
  kavelin_core::require_categorical_over(distribution, labels);
  // The labels are read where no other writer can replace them before the value is in.
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    auto study_id = updatable_trial_study(conn, trial_id);
    if (!study_id) return pass(std::move(study_id.error()));
    auto stored = stored_labels(conn, *study_id, name, labels.size());
    if (!stored) return pass(std::move(stored.error()));
    std::optional<std::vector<CategoryLabel>> shown = *stored;
    if (!shown) {
      // Stored attributes win over rebuilt labels at every index, so the study's record (a read
      // over all its parameters) is needed only when one of them is missing.
      auto rebuilt = labels_in_study_record(conn, *study_id, name, labels.size());
      if (!rebuilt) return pass(std::move(rebuilt.error()));
      shown = std::move(*rebuilt);
    }
    if (!shown || !kavelin_core::stored_alike(*shown, labels)) {
      return std::unexpected(kavelin_core::different_choices_error(name));
    }
    // The document set_trial_param would write: the stored labels, else the indices.
    if (labels.empty()) stored->reset();
    return insert_param(conn, trial_id, name, distribution, value, *stored);
  });
}

Result<void> SQLite3Storage::set_trial_state_values(std::uint32_t trial_id,
                                                    TrialStateValues state_values) {
  if (auto r = check_values(trial_id, state_values); !r) return r;
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    if (state_values.state() == TrialState::RUNNING) {
      // Only a waiting trial is started, read under the write lock: of several processes that saw
      // it waiting, one starts it and the others learn that it runs elsewhere.
      auto stmt = prepare(conn, "SELECT state FROM trials WHERE trial_id = ?", trial_id);
      if (!stmt) return pass(std::move(stmt.error()));
      auto row = next_row(*stmt);
      if (!row) return pass(std::move(row.error()));
      if (!*row) return fail(ErrorKind::TrialNotFound);
      auto state = column(stmt->read_text(0));
      if (!state) return pass(std::move(state.error()));
      if (*state != "WAITING") {
        return kavelin_core::trial_not_waiting(trial_id);
      }
    } else if (auto r = updatable_trial_study(conn, trial_id); !r) {
      return pass(std::move(r.error()));
    }
    return write_state(conn, trial_id, state_values);
  });
}

Result<void> SQLite3Storage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                           IntermediateValueMap values) {
  if (values.empty()) return {};
  // Check and write in one transaction: a trial finished meanwhile keeps its values.
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    if (auto r = updatable_trial_study(conn, trial_id); !r) return pass(std::move(r.error()));
    return write_intermediate_values(conn, trial_id, values);
  });
}

// --- attribute writes and discarding ----------------------------------------------------------------

Result<void> SQLite3Storage::set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                             bool refuse_overwrite) {
  // The owner check and the inserts form one unit. The write lock is taken up front: a read lock
  // upgraded later can fail at once as busy instead of waiting.
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    auto exists = study_exists(conn, study_id);
    if (!exists) return pass(std::move(exists.error()));
    if (!*exists) return fail(ErrorKind::StudyNotFound);
    if (auto kept = keep_held_labels(conn, study_id, attrs); !kept) return kept;
    return write_attrs(conn, kStudyAttrTables, study_id, attrs, refuse_overwrite);
  });
}

Result<void> SQLite3Storage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                             bool refuse_overwrite) {
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    if (auto r = updatable_trial_study(conn, trial_id); !r) return pass(std::move(r.error()));
    return write_attrs(conn, kTrialAttrTables, trial_id, attrs, refuse_overwrite);
  });
}

Result<void> SQLite3Storage::discard_trials(std::span<const std::uint32_t> trial_ids) {
  if (!has_discarded_at()) {
    return fail(ErrorKind::StorageError, std::string(kDiscardRequiresColumn));
  }
  if (trial_ids.empty()) return {};
  // The stamps double as other processes' discard cursors, so they must follow commit order: they
  // are taken only once the write lock is held. A stamp taken while waiting for another writer could
  // fall below a cursor already handed out, and that discard would never be picked up.
  return in_write_transaction(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<void> {
    for (const std::uint32_t trial_id : trial_ids) {
      if (auto r = run(conn,
                       "UPDATE trials SET discarded_at = ? WHERE trial_id = ? AND discarded_at IS NULL",
                       kavelin_core::now_naive_utc(), trial_id);
          !r) {
        return r;
      }
      if (conn.changes() > 0) continue;
      // Nothing changed: already discarded (keeps its first stamp) or no such trial.
      auto stmt = prepare(conn, "SELECT trial_id FROM trials WHERE trial_id = ?", trial_id);
      if (!stmt) return pass(std::move(stmt.error()));
      auto row = next_row(*stmt);
      if (!row) return pass(std::move(row.error()));
      if (!*row) return fail(ErrorKind::TrialNotFound);
    }
    return {};
  });
}

// --- reads ------------------------------------------------------------------------------------------

Result<std::vector<PersistedStudy>> SQLite3Storage::get_studies() {
  return on_connection(connection_, busy_deadline_.load(), read_studies);
}

Result<PersistedStudy> SQLite3Storage::get_study(std::uint32_t study_id) {
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) {
    return read_one_study(conn, "SELECT study_id, study_name FROM studies WHERE study_id = ?",
                          study_id);
  });
}

Result<PersistedStudy> SQLite3Storage::get_study_by_name(std::string_view name) {
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) {
    return read_one_study(conn, "SELECT study_id, study_name FROM studies WHERE study_name = ?",
                          name);
  });
}

Result<std::string> SQLite3Storage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<std::string> {
    // The table is one of two fixed names chosen by the key's kind; the name itself is bound.
    const std::string_view sql =
        key.is_system()
            ? "SELECT value_json FROM study_system_attributes WHERE study_id = ? AND key = ?"
            : "SELECT value_json FROM study_user_attributes WHERE study_id = ? AND key = ?";
    auto stmt = prepare(conn, sql, study_id, key.name.as_str());
    if (!stmt) return pass(std::move(stmt.error()));
    auto row = next_row(*stmt);
    if (!row) return pass(std::move(row.error()));
    if (!*row) return fail(ErrorKind::AttrNotFound);
    return column(stmt->read_text(0));
  });
}

Result<std::uint32_t> SQLite3Storage::get_n_trials(
    std::uint32_t study_id, std::optional<std::span<const TrialState>> states) {
  // Each state once: the list stays within the parameter limit however long the caller's is.
  std::vector<TrialState> distinct;
  if (states) {
    for (const TrialState s : *states) {
      if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
    }
  }
  // The study's existence and its count in one statement, so from one snapshot: checked apart, a
  // study another process deletes in between would count 0 trials instead of being gone.
  std::string count = "SELECT COUNT(*) FROM trials WHERE study_id = ?1";
  if (states && states->empty()) {
    count = "SELECT 0";
  } else if (states) {
    count += " AND state IN (" + placeholder_rows(distinct.size(), "?") + ")";
  }
  const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM studies WHERE study_id = ?1), (" + count + ")";

  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<std::uint32_t> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return query_failed(stmt.error());
    DbResult<void> bound = stmt->bind_int(1, study_id);
    int index = 1;
    for (const TrialState s : distinct) {
      if (bound) bound = stmt->bind_text(++index, kavelin_core::trial_state_name(s));
    }
    if (!bound) return query_failed(bound.error());
    auto row = next_row(*stmt);
    if (!row) return pass(std::move(row.error()));
    if (!*row) return fail(ErrorKind::StorageError, "Database query failed: no count returned");
    auto exists = column(stmt->read_i64(0));
    if (!exists) return pass(std::move(exists.error()));
    if (*exists == 0) return fail(ErrorKind::StudyNotFound);
    return column(stmt->read_u32(1));
  });
}

Result<PersistedTrial> SQLite3Storage::get_trial(std::uint32_t trial_id) {
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<PersistedTrial> {
    return read_trial(conn, trial_id);
  });
}

// --- diffs ------------------------------------------------------------------------------------------

Result<std::vector<PersistedTrial>> SQLite3Storage::get_trials_diff(
    std::uint32_t study_id, std::span<const std::uint32_t> unfinished_numbers, std::int64_t cursor) {
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) {
    return read_trials_diff(conn, study_id, unfinished_numbers, cursor);
  });
}

Result<std::vector<PersistedTrial>> SQLite3Storage::write_then_trials_diff(
    std::uint32_t study_id, const std::function<Result<void>()>& write,
    std::span<const std::uint32_t> unfinished_numbers, std::int64_t cursor,
    const TrialsCheck& check) {
  // Read inside the write's transaction, the trials need no read lock of their own: under many
  // writers each lock taken is a wait for (and a hold-up of) the others' commits. The unit is
  // retried whole while busy, under one deadline for all it holds.
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<std::vector<PersistedTrial>> {
    auto tx = begin_immediate(conn);
    if (!tx) return pass(std::move(tx.error()));
    auto written = [&] {
      // Left even when the write throws: the unit's connection must not outlive it here.
      struct Leave {
        ~Leave() { t_unit = WriteUnit{}; }
      } leave;
      t_unit = WriteUnit{&connection_, &conn};
      return write();
    }();
    if (!written) return pass(std::move(written.error()));
    // The write found its trial or study, in this transaction: the study is there.
    auto trials =
        read_trials_diff(conn, study_id, unfinished_numbers, cursor, /*known_there=*/true);
    if (!trials) return trials;
    if (check) {
      if (auto checked = check(*trials); !checked) return pass(std::move(checked.error()));
    }
    if (auto r = commit(*tx); !r) return pass(std::move(r.error()));
    return trials;
  });
}

Result<std::vector<PersistedTrial>> SQLite3Storage::read_trials_diff(
    Connection& conn, std::uint32_t study_id, std::span<const std::uint32_t> unfinished_numbers,
    std::int64_t cursor, bool known_there) {
  const std::string_view filter =
      apply_discard_ && has_discarded_at() ? " AND discarded_at IS NULL" : "";
  // Numbers above the cursor come with the first part already; a number listed twice is read once.
  std::vector<std::uint32_t> kept;
  if (cursor >= 0) {
    for (const std::uint32_t n : unfinished_numbers) {
      if (n <= cursor) kept.push_back(n);
    }
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  // The listed numbers are read in chunks, so one read transaction keeps every statement (and the
  // records built afterwards) on the same snapshot.
  std::optional<Transaction> tx;
  if (!conn.in_transaction()) {
    auto begun = Transaction::begin(conn, Transaction::Mode::Deferred);
    if (!begun) return query_failed(begun.error());
    tx.emplace(std::move(*begun));
  }

  constexpr std::string_view kBase =
      "SELECT trial_id, number, state, datetime_start, datetime_complete FROM trials";
  std::vector<TrialRow> rows;
  auto read_rows = [&](Statement& stmt) -> Result<void> {
    for (;;) {
      auto next = next_row(stmt);
      if (!next) return pass(std::move(next.error()));
      if (!*next) return {};
      auto trial_id = column(stmt.read_u32(0));
      if (!trial_id) return pass(std::move(trial_id.error()));
      auto number = column(stmt.read_u32(1));
      if (!number) return pass(std::move(number.error()));
      TrialRow row{*trial_id, study_id, *number, {}, {}, {}};
      if (auto r = read_trial_row_tail(stmt, 2, row); !r) return pass(std::move(r.error()));
      rows.push_back(std::move(row));
    }
  };
  // No number is above the highest: a read of listed numbers only needs no statement for them.
  if (cursor < kMaxId) {
    std::string sql(kBase);
    sql += " WHERE study_id = ? AND number > ?";
    sql += filter;
    auto stmt = prepare(conn, sql, study_id, cursor);
    if (!stmt) return pass(std::move(stmt.error()));
    if (auto r = read_rows(*stmt); !r) return pass(std::move(r.error()));
  }
  for (std::size_t first = 0; first < kept.size(); first += kRowsPerStatement) {
    const std::size_t end = std::min(kept.size(), first + kRowsPerStatement);
    std::string sql(kBase);
    sql += " WHERE study_id = ? AND number IN (";
    sql += placeholder_rows(list_places(end - first), "?");
    sql += ")";
    sql += filter;
    auto stmt = conn.prepare(sql);
    if (!stmt) return query_failed(stmt.error());
    DbResult<void> bound = stmt->bind_int(1, study_id);
    int index = 1;
    for (std::size_t i = first; i < end; ++i) {
      if (bound) bound = stmt->bind_int(++index, kept[i]);
    }
    if (!bound) return query_failed(bound.error());
    if (auto r = read_rows(*stmt); !r) return pass(std::move(r.error()));
  }
  if (rows.empty() && !known_there) {
    // Nothing new, or the study is gone (another handle deleted it): told apart in the same
    // snapshot, so a deleted study's trials are never served as if it were still there.
    auto exists = study_exists(conn, study_id);
    if (!exists) return pass(std::move(exists.error()));
    if (!*exists) return fail(ErrorKind::StudyNotFound);
  }
  // The parts are disjoint (above the cursor / at or below it); merged in trial id order.
  std::sort(rows.begin(), rows.end(),
            [](const TrialRow& a, const TrialRow& b) { return a.trial_id < b.trial_id; });

  std::vector<PersistedTrial> trials;
  trials.reserve(rows.size());
  for (std::size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
    const std::size_t count = std::min(rows.size() - first, kRowsPerStatement);
    if (auto r = build_trials(conn, std::span<TrialRow>(rows).subspan(first, count), trials); !r) {
      return pass(std::move(r.error()));
    }
  }
  if (tx) {
    if (auto r = commit(*tx); !r) return pass(std::move(r.error()));
  }
  return trials;
}

Result<std::optional<std::uint64_t>> SQLite3Storage::others_write_mark() {
  // A read like the others: on a busy file it waits as they do, under the same deadline.
  return on_connection(connection_, busy_deadline_.load(),
                       [](Connection& conn) -> Result<std::optional<std::uint64_t>> {
    auto stmt = prepare(conn, "PRAGMA data_version");
    if (!stmt) return pass(std::move(stmt.error()));
    auto next = next_row(*stmt);
    if (!next) return pass(std::move(next.error()));
    if (!*next) return std::optional<std::uint64_t>{};
    auto version = column(stmt->read_i64(0));
    if (!version) return pass(std::move(version.error()));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*version));
  });
}

Result<DiscardedTrialsDiff> SQLite3Storage::get_discarded_trials_diff(
    std::uint32_t study_id, std::optional<std::string_view> cursor) {
  if (!has_discarded_at()) return DiscardedTrialsDiff{};
  return on_connection(connection_, busy_deadline_.load(), [&](Connection& conn) -> Result<DiscardedTrialsDiff> {
    // An absent cursor is the empty text, which every stamp is at or after.
    auto stmt = prepare(conn,
                        "SELECT number, discarded_at FROM trials WHERE study_id = ? AND discarded_at IS "
                        "NOT NULL AND discarded_at >= ?",
                        study_id, cursor.value_or(std::string_view()));
    if (!stmt) return pass(std::move(stmt.error()));
    DiscardedTrialsDiff diff;
    for (;;) {
      auto next = next_row(*stmt);
      if (!next) return pass(std::move(next.error()));
      if (!*next) break;
      auto number = column(stmt->read_u32(0));
      if (!number) return pass(std::move(number.error()));
      auto stamp = column(stmt->read_text(1));
      if (!stamp) return pass(std::move(stamp.error()));
      diff.numbers.push_back(*number);
      if (!diff.cursor || *stamp > *diff.cursor) diff.cursor = std::move(*stamp);
    }
    return diff;
  });
}

}  // namespace kavelin_storage
