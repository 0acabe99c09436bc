#include "kavelin_storage/sqlite3_connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavelin_storage::sqlite {
namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-conn-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name = "db.sqlite3") const { return (dir_ / name).string(); }

  Connection open_db() {
    auto conn = Connection::open(path());
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }

  std::filesystem::path dir_;
};

TEST_F(ConnectionTest, OpenCreatesTheFileAndRefusesBadPaths) {
  EXPECT_FALSE(std::filesystem::exists(path()));
  { auto conn = open_db(); }
  EXPECT_TRUE(std::filesystem::exists(path()));

  auto missing_dir = Connection::open(path("no/such/dir.db"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message, "unable to open database file");

  auto nul = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "the path contains a NUL character");
}

TEST_F(ConnectionTest, UriPathsAreRead) {
  // "file:" names are URIs: an in-memory database leaves no file behind.
  auto conn = Connection::open("file:kavelin-memdb?mode=memory");
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(conn->execute("CREATE TABLE t (x)"));
  EXPECT_FALSE(std::filesystem::exists("kavelin-memdb"));
}

TEST_F(ConnectionTest, EverySettingIsApplied) {
  auto conn = open_db();
  ASSERT_TRUE(conn.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(conn.execute("CREATE TABLE child (id INTEGER REFERENCES parent (id))"));
  auto orphan = conn.execute("INSERT INTO child (id) VALUES (7)");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);  // extended codes, keys enforced
  EXPECT_TRUE(orphan.error().is_constraint());
  EXPECT_FALSE(orphan.error().is_unique_violation());

  EXPECT_EQ(sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), kMaxVariables);
  std::string sql = "SELECT 1";
  for (int i = 0; i < kMaxVariables; ++i) sql += ", ?";
  EXPECT_FALSE(conn.prepare(sql));  // one more than the limit
}

TEST_F(ConnectionTest, BindAllAndColumnReaders) {
  auto conn = open_db();
  auto stmt = conn.prepare("SELECT ?, ?, ?, ?, ?, ?");
  ASSERT_TRUE(stmt);
  const std::string text = "t\xC3\xA9xt";
  ASSERT_TRUE(stmt->bind_all(std::uint32_t{4294967295u}, -5, 2.5, text, std::nullopt, "lit"));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->read_u32(0).value(), 4294967295u);
  EXPECT_EQ(stmt->read_i64(1).value(), -5);
  EXPECT_EQ(stmt->read_f64(2).value(), 2.5);
  EXPECT_EQ(stmt->read_f64(1).value(), -5.0);  // an integer reads as a float
  EXPECT_EQ(stmt->read_text(3).value(), text);
  EXPECT_EQ(stmt->read_optional_text(4).value(), std::nullopt);
  EXPECT_EQ(stmt->read_optional_f64(4).value(), std::nullopt);
  EXPECT_EQ(stmt->read_optional_text(5).value(), "lit");

  EXPECT_EQ(stmt->read_u32(1).error().message, "Integer -5 out of range at index 1");
  EXPECT_EQ(stmt->read_u32(2).error().message, "Invalid column type Real at index: 2, name: ?");
  EXPECT_EQ(stmt->read_text(4).error().message, "Invalid column type Null at index: 4, name: ?");
  EXPECT_EQ(stmt->read_f64(3).error().message, "Invalid column type Text at index: 3, name: ?");
  EXPECT_FALSE(stmt->step().value());

  // An empty view binds the empty text, never NULL.
  auto empty = conn.prepare("SELECT typeof(?)");
  ASSERT_TRUE(empty && empty->bind_text(1, std::string_view()));
  ASSERT_TRUE(empty->step().value());
  EXPECT_EQ(empty->read_text(0).value(), "text");
}

TEST_F(ConnectionTest, TextThatIsNotUtf8IsRefused) {
  auto conn = open_db();
  auto stmt = conn.prepare("SELECT CAST(x'61FF' AS TEXT), x'00'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->read_text(0).error().message,
            "Conversion error from type Text at index: 0, invalid UTF-8 byte at offset 1");
  EXPECT_EQ(stmt->read_text(1).error().message, "Invalid column type Blob at index: 1, name: x'00'");
}

TEST(Utf8Test, Validation) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // 2-, 3- and 4-byte forms
      {"\xC0\xAF", "invalid UTF-8 byte at offset 0"},             // overlong
      {"a\xE0\x80\xAF", "invalid UTF-8 sequence at offset 1"},    // overlong 3-byte
      {"\xED\xA0\x80", "invalid UTF-8 sequence at offset 0"},     // surrogate
      {"\xF4\x90\x80\x80", "invalid UTF-8 sequence at offset 0"},  // above U+10FFFF
      {"ab\xE2\x82", "incomplete UTF-8 sequence at offset 2"},
      {"\x80", "invalid UTF-8 byte at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.text), c.error) << c.text;
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  auto conn = open_db();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  {
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    auto tx = Transaction::begin(conn, Transaction::Mode::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto stmt = conn.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->read_text(0).value(), "2");
}

TEST_F(ConnectionTest, BusyCommitIsRolledBack) {
  // A reader on another connection keeps the commit from getting its exclusive lock; the failed
  // commit must not leave this connection inside the transaction.
  auto writer = open_db();
  auto reader = open_db();
  ASSERT_TRUE(writer.execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (1)"));
  sqlite3_busy_timeout(writer.handle(), 10);
  auto read_tx = Transaction::begin(reader, Transaction::Mode::Deferred);
  ASSERT_TRUE(read_tx);
  ASSERT_TRUE(reader.execute("SELECT * FROM t"));  // takes the shared lock and keeps it

  auto tx = Transaction::begin(writer, Transaction::Mode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (2)"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is_busy());
  EXPECT_FALSE(writer.in_transaction());
}

TEST_F(ConnectionTest, BusyWaitTakesALockFreedInTimeAndGivesUpAfterTheTimeout) {
  struct Case {
    std::chrono::milliseconds timeout;
    bool holder_lets_go;  // the other connection ends its transaction while this one waits
    bool taken;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(0), false, false},
      {std::chrono::milliseconds(30), false, false},
      {std::chrono::milliseconds(kBusyTimeoutMs), true, true},
  };
  for (const Case& c : cases) {
    auto holder = open_db();
    auto waiter = open_db();
    ASSERT_TRUE(waiter.set_busy_timeout(c.timeout));
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    std::thread release;
    if (c.holder_lets_go) {
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(holder.execute("COMMIT"));
      });
    }
    auto begun = waiter.execute("BEGIN IMMEDIATE");
    if (release.joinable()) release.join();
    EXPECT_EQ(begun.has_value(), c.taken) << c.timeout.count();
    if (!begun) {
      EXPECT_TRUE(begun.error().is_busy());
    } else {
      EXPECT_TRUE(waiter.execute("COMMIT"));
    }
    if (holder.in_transaction()) {
      EXPECT_TRUE(holder.execute("ROLLBACK"));
    }
  }
}

}  // namespace
}  // namespace kavelin_storage::sqlite

namespace kavelin_storage::sqlite {
namespace {

// Statements come back to their connection for reuse; a statement used again must behave as one
// prepared afresh, and one dropped must let go of the file at once.
TEST_F(ConnectionTest, ReusedStatementsStartAfresh) {
  auto conn = open_db();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSelect = "SELECT x FROM t WHERE ?1 IS NULL OR x = ?1 ORDER BY x";

  // The same text twice at once: two statements, each with its own bindings and position.
  {
    auto outer = conn.prepare(kSelect);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->bind_int(1, 2));
    ASSERT_EQ(outer->step().value_or(false), true);
    auto inner = conn.prepare(kSelect);
    ASSERT_TRUE(inner);
    int rows = 0;
    while (inner->step().value_or(false)) ++rows;
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(outer->read_i64(0).value_or(-1), 2);
    EXPECT_EQ(outer->step().value_or(true), false);
  }

  // Handed back in the middle of its rows and with a value bound: taken again, it starts from the
  // first row with nothing bound.
  for (int round = 0; round < 3; ++round) {
    auto stmt = conn.prepare(kSelect);
    ASSERT_TRUE(stmt);
    std::vector<std::int64_t> seen;
    while (stmt->step().value_or(false)) seen.push_back(stmt->read_i64(0).value());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3})) << "round " << round;
    auto bound = conn.prepare(kSelect);
    ASSERT_TRUE(bound);
    ASSERT_TRUE(bound->bind_int(1, 3));
    ASSERT_EQ(bound->step().value_or(false), true);
  }

  // A failed statement (a constraint) is not kept in a failed state.
  ASSERT_TRUE(conn.execute("CREATE TABLE u (x UNIQUE)"));
  ASSERT_TRUE(conn.execute("INSERT INTO u VALUES (1)"));
  for (int round = 0; round < 2; ++round) {
    auto insert = conn.prepare("INSERT INTO u VALUES (?)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int(1, 1));
    EXPECT_FALSE(insert->run()) << "round " << round;
  }
  auto insert = conn.prepare("INSERT INTO u VALUES (?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_int(1, 2));
  EXPECT_TRUE(insert->run());
}

TEST_F(ConnectionTest, ADroppedReadEndsAtOnce) {
  auto reader = open_db();
  auto writer = open_db();
  ASSERT_TRUE(writer.set_busy_timeout(std::chrono::milliseconds(0)));
  ASSERT_TRUE(reader.execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(reader.execute("INSERT INTO t VALUES (1), (2)"));
  for (int round = 0; round < 2; ++round) {
    {
      auto stmt = reader.prepare("SELECT x FROM t");
      ASSERT_TRUE(stmt);
      ASSERT_EQ(stmt->step().value_or(false), true);  // a row left unread: the read is open
      EXPECT_FALSE(writer.execute("INSERT INTO t VALUES (3)")) << "round " << round;
    }
    // The statement went back to its connection; the file must be free for a writer now.
    EXPECT_TRUE(writer.execute("INSERT INTO t VALUES (3)")) << "round " << round;
  }
}

// Runs `take` in a child process, which then keeps what it took until killed. Returns the child's
// pid once `take` succeeded there.
template <class Take>
pid_t hold_elsewhere(Take take) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const char ok = take() ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 'n';
  const bool read_one = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!read_one || ok != 'y') {
    if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Takes the write gate of the database at `path` in a child process, as a writer of another
// process does, and keeps it until killed.
pid_t hold_gate_elsewhere(const std::string& path) {
  return hold_elsewhere([&] {
    const int fd = open((path + std::string(kWriteGateSuffix)).c_str(), O_RDWR | O_CREAT, 0644);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return fd >= 0 && fcntl(fd, F_SETLKW, &range) == 0;
  });
}

// The gate and the database's write lock, held in a child process until killed.
pid_t hold_gate_and_file_elsewhere(const std::string& path) {
  return hold_elsewhere([&] {
    static std::optional<Connection> conn;  // kept by the child until it is killed
    static std::optional<Transaction> tx;
    auto opened = Connection::open(path);
    if (!opened) return false;
    conn.emplace(std::move(*opened));
    auto begun = Transaction::begin(*conn, Transaction::Mode::Immediate);
    if (!begun) return false;
    tx.emplace(std::move(*begun));
    return true;
  });
}

TEST_F(ConnectionTest, WritersWaitAtTheGateForAnotherProcessUntilItDies) {
  // Another process's writer holds the gate, so a writer here waits for it (at the gate, not in
  // busy tries that fail); the lock dies with its holder, killed in the middle.
  auto conn = open_db();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(conn.set_busy_timeout(std::chrono::milliseconds(0)));
  Wait call(std::chrono::seconds(30));
  Wait::Scope scope(call);
  const pid_t holder = hold_gate_elsewhere(path());
  ASSERT_GT(holder, 0);
  std::chrono::steady_clock::time_point killed;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    killed = std::chrono::steady_clock::now();
    kill(holder, SIGKILL);
  });
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  const auto begun = std::chrono::steady_clock::now();
  killer.join();
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_GE(begun, killed);
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(tx->commit());
  // Let go at the commit: another process takes it at once.
  const pid_t next = hold_gate_elsewhere(path());
  EXPECT_GT(next, 0);
  if (next > 0) kill(next, SIGKILL), waitpid(next, nullptr, 0);
}

TEST_F(ConnectionTest, TheGateNeverMakesAWriterWaitLongerThanTheFileWould) {
  // The time at the gate counts against the call's deadline, a holder that does not move is passed
  // by, and an interrupt ends the wait there as anywhere else.
  { auto conn = open_db(); ASSERT_TRUE(conn.execute("CREATE TABLE t (x)")); }
  struct Case {
    const char* name;
    bool file_held;             // the holder keeps the database's write lock too
    std::chrono::milliseconds deadline;
    bool interrupted;           // the stop check answers with an error
    bool begins;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"gate only: passed by", false, std::chrono::milliseconds(60'000), false, true,
       kGatePatience + std::chrono::milliseconds(2'000)},
      {"gate and file: the deadline", true, std::chrono::milliseconds(300), false, false,
       std::chrono::milliseconds(1'500)},
      {"gate and file: interrupted", true, std::chrono::milliseconds(60'000), true, false,
       kStopCheckInterval + std::chrono::milliseconds(1'500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t holder = c.file_held ? hold_gate_and_file_elsewhere(path()) : hold_gate_elsewhere(path());
    ASSERT_GT(holder, 0);
    auto conn = open_db();
    if (c.interrupted) {
      set_stop_check([]() -> kavelin_core::Result<void> {
        return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, "stop");
      });
    }
    Wait call(c.deadline);
    const auto started = std::chrono::steady_clock::now();
    auto tx = [&] {
      Wait::Scope scope(call);
      return Transaction::begin(conn, Transaction::Mode::Immediate);
    }();
    const auto took = std::chrono::steady_clock::now() - started;
    set_stop_check(nullptr);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(static_cast<bool>(tx), c.begins);
    if (!tx) {
      EXPECT_TRUE(tx.error().is_busy()) << tx.error().message;
    }
    EXPECT_EQ(call.stopped().has_value(), c.interrupted);
    EXPECT_LT(took, c.at_most);
  }
}

TEST_F(ConnectionTest, AHoldThatLastsIsPassedByOncePerProcess) {
  // Another process keeps the gate (stopped, say) while the file is free: the first write here
  // waits out the patience, and no later write of this process, on any of its connections, waits
  // for that same hold again.
  { auto conn = open_db(); ASSERT_TRUE(conn.execute("CREATE TABLE t (x)")); }
  const pid_t holder = hold_gate_elsewhere(path());
  ASSERT_GT(holder, 0);
  auto first = open_db();
  auto second = open_db();
  std::vector<std::chrono::steady_clock::duration> took;
  for (Connection* conn : {&first, &first, &first, &second}) {
    Wait call(std::chrono::seconds(60));
    Wait::Scope scope(call);
    const auto started = std::chrono::steady_clock::now();
    auto tx = Transaction::begin(*conn, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    took.push_back(std::chrono::steady_clock::now() - started);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_GE(took[0], kGatePatience / 2);
  for (std::size_t i = 1; i < took.size(); ++i) {
    EXPECT_LT(took[i], kGatePatience / 2) << "write " << i << " waited for the same hold again";
  }
}

TEST_F(ConnectionTest, AWriterWaitingAtTheGateSleeps) {
  // The whole patience spent waiting for another process's hold costs the waiting thread next to
  // no CPU: it sleeps until the gate is let go or it must look again, instead of polling.
  { auto conn = open_db(); ASSERT_TRUE(conn.execute("CREATE TABLE t (x)")); }
  const pid_t holder = hold_gate_elsewhere(path());
  ASSERT_GT(holder, 0);
  auto conn = open_db();
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  Wait call(std::chrono::seconds(60));
  Wait::Scope scope(call);
  const auto cpu_before = thread_cpu();
  const auto started = std::chrono::steady_clock::now();
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  const auto took = std::chrono::steady_clock::now() - started;
  const auto cpu = thread_cpu() - cpu_before;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_GE(took, kGatePatience / 2);
  EXPECT_LT(cpu, std::chrono::milliseconds(10)) << "over " << std::chrono::duration<double>(took).count() << " s";
}

TEST_F(ConnectionTest, OnceAPassedHolderGoesOnTheOrderResumes) {
  // The holder keeps the gate, is passed by, then lets it go and takes it again: that is a new
  // hold, which a writer here waits for again, until it is let go.
  { auto conn = open_db(); ASSERT_TRUE(conn.execute("CREATE TABLE t (x)")); }
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WriteGate gate;
    gate.open(path().c_str());
    Wait forever(std::chrono::seconds(60));
    char c = 0;
    bool ok = gate.take(forever);
    (void)!write(from_child[1], ok ? "a" : "n", 1);
    ok = ok && read(to_child[0], &c, 1) == 1;  // let go, then take it again
    gate.release();
    ok = ok && gate.take(forever);
    (void)!write(from_child[1], ok ? "b" : "n", 1);
    ok = ok && read(to_child[0], &c, 1) == 1;  // let go for good
    gate.release();
    _exit(ok ? 0 : 1);
  }
  close(to_child[0]);
  close(from_child[1]);
  auto conn = open_db();
  auto write_once = [&] {
    Wait call(std::chrono::seconds(60));
    Wait::Scope scope(call);
    const auto started = std::chrono::steady_clock::now();
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    EXPECT_TRUE(tx && conn.execute("INSERT INTO t VALUES (1)") && tx->commit());
    return std::chrono::steady_clock::now() - started;
  };
  char c = 0;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'a');
  EXPECT_GE(write_once(), kGatePatience / 2);  // passed by
  EXPECT_LT(write_once(), kGatePatience / 2);  // not waited for again
  ASSERT_EQ(write(to_child[1], "r", 1), 1);
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'b');
  std::chrono::steady_clock::time_point let_go;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    let_go = std::chrono::steady_clock::now();
    (void)!write(to_child[1], "r", 1);
  });
  write_once();
  const auto done = std::chrono::steady_clock::now();
  later.join();
  EXPECT_GE(done, let_go) << "the new hold was passed by without a wait";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(to_child[1]);
  close(from_child[0]);
}

TEST_F(ConnectionTest, AWriterThatKeepsComingBackLetsAWaitingWriterIn) {
  // This process writes without a pause, so it asks for the gate again before a woken waiter has
  // run; a writer of another process waiting for the gate must still get in, long before the end.
  // The other process starts before any connection here is open: a connection must not cross fork.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t other = fork();
  if (other == 0) {
    char c = 0;
    bool in = read(go[0], &c, 1) == 1;
    auto mine = Connection::open(path());
    if (in && mine) {
      auto tx = Transaction::begin(*mine, Transaction::Mode::Immediate);  // waits at the gate
      in = tx && mine->execute("INSERT INTO t VALUES (-1)") && tx->commit();
    }
    c = in && mine ? 'y' : 'n';
    (void)!write(done[1], &c, 1);
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  auto conn = open_db();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  auto first = Transaction::begin(conn, Transaction::Mode::Immediate);  // the gate is held here
  ASSERT_TRUE(first);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits at the gate by now
  ASSERT_TRUE(first->commit());
  const int rounds = 400;
  for (int i = 0; i < rounds; ++i) {
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
    ASSERT_TRUE(tx->commit());
  }
  char c = 'n';
  EXPECT_EQ(read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(go[1]);
  close(done[0]);
  waitpid(other, nullptr, 0);
  // Its row came before this process's last one.
  auto later = conn.prepare("SELECT count(*) FROM t WHERE rowid > (SELECT rowid FROM t WHERE x = -1)");
  ASSERT_TRUE(later && later->step().value_or(false));
  EXPECT_GT(later->read_i64(0).value_or(0), 0);
}

TEST_F(ConnectionTest, AWaiterThatNeverComesHoldsNoWriterUp) {
  // A process stopped while it waited for the gate still shows as waiting: the writers here leave
  // it the gate for a moment now and then, and go on.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t stopped = fork();
  if (stopped == 0) {
    const int fd = open((path() + std::string(kWriteGateSuffix)).c_str(), O_RDWR | O_CREAT, 0644);
    struct flock waiting {};
    waiting.l_type = F_RDLCK;
    waiting.l_whence = SEEK_SET;
    waiting.l_start = 1;
    waiting.l_len = 1;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &waiting) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  auto conn = open_db();
  EXPECT_EQ(ok, 'y');
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  for (int i = 0; i < 200; ++i) {
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  kill(stopped, SIGKILL);
  waitpid(stopped, nullptr, 0);
}

TEST_F(ConnectionTest, AReaderKeptOutByWritersThatFollowOneAnotherGetsIn) {
  // Writers of other processes keep the file locked for slow commits, one after another, so that
  // it is free only for the moment between two of them: a crowd that takes turns at the gate, or
  // one writer that asks for the gate again at once. A reader here gets in between two writers
  // instead of trying again until its timeout.
  struct Case {
    const char* name;
    int writers;
    std::chrono::milliseconds pause;  // between a writer's transactions
  };
  const Case cases[] = {
      {"a crowd", 3, std::chrono::milliseconds(1)},
      {"one writer coming back at once", 1, std::chrono::milliseconds(0)},
  };
  { auto conn = open_db(); ASSERT_TRUE(conn.execute("CREATE TABLE t (x)")); }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> writers;
    for (int w = 0; w < c.writers; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        auto conn = Connection::open(path());
        if (!conn) _exit(1);
        WriteGate gate;
        gate.open(path().c_str());
        for (;;) {
          Wait wait(std::chrono::seconds(30));
          const bool held = gate.take(wait);
          if (conn->execute("BEGIN EXCLUSIVE")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            (void)conn->execute("INSERT INTO t VALUES (1)");
            (void)conn->execute("COMMIT");
          }
          if (held) gate.release();
          std::this_thread::sleep_for(c.pause);
        }
      }
      writers.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writers go round by now
    auto reader = open_db();
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      Wait call(std::chrono::seconds(30));
      Wait::Scope scope(call);
      const auto started = std::chrono::steady_clock::now();
      auto count = reader.prepare("SELECT count(*) FROM t");
      ASSERT_TRUE(count);
      auto row = count->step();
      took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      EXPECT_TRUE(row && *row) << (row ? "" : row.error().message);
    }
    for (pid_t pid : writers) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    for (double seconds : took) EXPECT_LT(seconds, 1.0);
  }
}

TEST_F(ConnectionTest, AReaderWaitingForItsTurnEndsOnItsDeadlineAndOnAnInterrupt) {
  // Another process keeps the gate and the file's exclusive lock: a reader here waits at the gate,
  // and that wait ends as every other does.
  { auto conn = open_db(); ASSERT_TRUE(conn.execute("CREATE TABLE t (x)")); }
  const pid_t holder = hold_elsewhere([&] {
    static std::optional<Connection> conn;  // kept by the child until it is killed
    static WriteGate gate;
    auto opened = Connection::open(path());
    if (!opened) return false;
    conn.emplace(std::move(*opened));
    gate.open(path().c_str());
    Wait wait(std::chrono::seconds(5));
    return gate.take(wait) && conn->execute("BEGIN EXCLUSIVE").has_value();
  });
  ASSERT_GT(holder, 0);
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool interrupted;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"the deadline", std::chrono::milliseconds(300), false, std::chrono::milliseconds(1'500)},
      {"interrupted", std::chrono::milliseconds(60'000), true, kStopCheckInterval + std::chrono::milliseconds(1'500)},
  };
  auto reader = open_db();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.interrupted) {
      set_stop_check([]() -> kavelin_core::Result<void> {
        return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, "stop");
      });
    }
    Wait call(c.deadline);
    const auto started = std::chrono::steady_clock::now();
    auto row = [&] {
      Wait::Scope scope(call);
      auto count = reader.prepare("SELECT count(*) FROM t");
      return count ? count->step() : DbResult<bool>(std::unexpected(count.error()));
    }();
    const auto took = std::chrono::steady_clock::now() - started;
    set_stop_check(nullptr);
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is_busy()) << row.error().message;
    EXPECT_EQ(call.stopped().has_value(), c.interrupted);
    EXPECT_LT(took, c.at_most);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST_F(ConnectionTest, TheGateNeverMakesWritersOfOneProcessWaitForEachOther) {
  // Two connections of one thread: the second writer finds the file busy (its own process holds
  // the write lock) instead of waiting for a gate that only the first could let go.
  auto first = open_db();
  auto second = open_db();
  ASSERT_TRUE(first.execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::milliseconds(10)));
  auto held = Transaction::begin(first, Transaction::Mode::Immediate);
  ASSERT_TRUE(held);
  auto waiting = Transaction::begin(second, Transaction::Mode::Immediate);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().is_busy());
  ASSERT_TRUE(held->commit());
  auto later = Transaction::begin(second, Transaction::Mode::Immediate);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->commit());
}

TEST_F(ConnectionTest, WritesGoOnWithoutAGate) {
  // A database in memory has no gate, and neither has one whose gate file cannot be made.
  auto memory = Connection::open(":memory:");
  ASSERT_TRUE(memory);
  std::filesystem::create_directory(path() + std::string(kWriteGateSuffix));
  auto file = open_db();
  for (Connection* conn : {&*memory, &file}) {
    ASSERT_TRUE(conn->execute("CREATE TABLE t (x)"));
    for (int round = 0; round < 2; ++round) {
      auto tx = Transaction::begin(*conn, Transaction::Mode::Immediate);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1)"));
      EXPECT_TRUE(tx->commit());
    }
  }
}

TEST_F(ConnectionTest, AStatementInSteadyUseStaysPreparedWhateverTextsComeAndGo) {
  // Texts met once (lists of every length) must not push out the statements used all the time.
  auto conn = open_db();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
  const std::string steady = "SELECT count(*) FROM t";
  const int rounds = 3 * static_cast<int>(StatementCache::kCapacity);
  for (int i = 0; i < rounds; ++i) {
    { auto once = conn.prepare("SELECT x FROM t WHERE x = " + std::to_string(i)); }
    auto stmt = conn.prepare(steady);
    ASSERT_TRUE(stmt && stmt->step());
  }
  // Its run count starts again whenever it is prepared anew.
  int runs = -1;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    if (sqlite3_sql(s) == steady) runs = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
  }
  EXPECT_EQ(runs, rounds);
}

TEST_F(ConnectionTest, AStatementMayOutliveItsConnection) {
  std::optional<Statement> kept;
  {
    auto conn = open_db();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
    { auto idle = conn.prepare("SELECT x FROM t"); }  // one idle in the cache when it closes
    auto stmt = conn.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(stmt);
    kept.emplace(std::move(*stmt));
  }
  kept.reset();  // finalized, not handed back to the closed connection
}

}  // namespace
}  // namespace kavelin_storage::sqlite
