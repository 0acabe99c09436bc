/*
 * Tests of SQLite3TrialQueue against a fresh database file, each test in its own temporary
 * directory. Queues are opened through the fixture or SQLite3TrialQueue::open, while separate raw
 * connections to the same file count rows, insert rows directly, or hold locks that the queue's
 * connection must wait for. The checks cover queue order, namespaces, peek and remove, the stamp
 * and sequence columns, persistence across queue objects, busy-file retrying and giving up, a
 * refused commit, out-of-range ids, opening failures and several concurrent dequeuers.
 */
#include "kavelin_storage/sqlite3_queue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavelin_storage {
namespace {

using kavelin_core::ErrorKind;

// How long the tests of a busy file let an operation keep trying.
constexpr std::chrono::milliseconds kShortDeadline{300};

class SQLite3TrialQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then names the created
    // directory; ASSERT_NE stops the test there if no directory could be made.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-queue-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "queue.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // On failure the error text is recorded through EXPECT_TRUE and nullptr is returned, so the test
  // carries on to its next line.
  std::unique_ptr<SQLite3TrialQueue> open(const std::string& ns,
                                          SQLite3TrialQueue::Options options = {}) {
    auto queue = SQLite3TrialQueue::open(path_, ns, std::move(options));
    EXPECT_TRUE(queue) << queue.error().to_string();
    return queue ? std::move(*queue) : nullptr;
  }
  // A connection of its own, separate from every queue's, so it sees only committed rows and can
  // hold locks that the queues must wait for.
  sqlite::Connection raw() { return std::move(sqlite::Connection::open(path_).value()); }
  // Counts rows of every namespace through a new connection.
  std::int64_t count_rows() {
    auto conn = raw();
    auto stmt = conn.prepare("SELECT COUNT(*) FROM trial_queue").value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.read_i64(0).value();
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SQLite3TrialQueueTest, FirstInFirstOut) {
  auto queue = open("ns");
  // 0 and 4294967295 are the ends of the 32-bit id range, so both extremes round-trip through the
  // INTEGER column.
  for (std::uint32_t id : {7u, 3u, 9u, 0u, 4294967295u}) ASSERT_TRUE(queue->enqueue(id));
  for (std::uint32_t id : {7u, 3u, 9u, 0u, 4294967295u}) EXPECT_EQ(queue->dequeue().value(), id);
  auto empty = queue->dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(empty.error().message, "");
  // No transaction was left open: another connection takes the write lock at once.
  auto other = raw();
  // A zero busy timeout makes BEGIN IMMEDIATE fail at once if a write lock were still held,
  // instead of waiting and passing late.
  sqlite3_busy_timeout(other.handle(), 0);
  EXPECT_TRUE(other.execute("BEGIN IMMEDIATE"));
  EXPECT_TRUE(other.execute("ROLLBACK"));
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(SQLite3TrialQueueTest, NamespacesAreIndependentQueues) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a->enqueue(1));
  ASSERT_TRUE(b->enqueue(2));
  ASSERT_TRUE(a->enqueue(3));
  EXPECT_EQ(b->dequeue().value(), 2u);
  EXPECT_EQ(b->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(a->dequeue().value(), 1u);
  EXPECT_EQ(a->dequeue().value(), 3u);
  // A namespace is bound as a value, never spliced into the statement.
  auto odd = open("x' OR '1'='1");
  // The quoted text is matched as an ordinary namespace, which has no rows, so none of a's or b's
  // entries come back.
  EXPECT_EQ(odd->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
}

// peek looks past the ids it is told to skip without changing the table; remove takes out the
// oldest entry of one id. Both keep to their namespace.
TEST_F(SQLite3TrialQueueTest, PeekAndRemove) {
  auto queue = open("ns");
  auto other = open("other");
  EXPECT_TRUE(queue->can_peek());
  auto nothing = [](std::uint32_t) { return false; };
  EXPECT_EQ(queue->peek(nothing).error().kind, ErrorKind::TrialQueueEmpty);
  ASSERT_TRUE(other->enqueue(1));
  EXPECT_EQ(queue->peek(nothing).error().kind, ErrorKind::TrialQueueEmpty);
  // Queue order of ns is now 3, 1, 3, 5, with two entries of 3.
  for (std::uint32_t id : {3u, 1u, 3u, 5u}) ASSERT_TRUE(queue->enqueue(id));

  struct Case {
    std::vector<std::uint32_t> skipped;
    std::optional<std::uint32_t> peeked;
    std::vector<std::uint32_t> asked;  // what skip was called with, in order
  };
  // peek calls skip once per row in queue order, so repeated ids are asked about again: with {3,
  // 1} skipped it asks 3, 1, 3 and then returns 5.
  const std::vector<Case> cases = {
      {{}, 3u, {3}},
      {{3}, 1u, {3, 1}},
      {{3, 1}, 5u, {3, 1, 3, 5}},
      {{3, 1, 5}, std::nullopt, {3, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> asked;
    auto peeked = queue->peek([&](std::uint32_t id) {
      asked.push_back(id);
      return std::find(c.skipped.begin(), c.skipped.end(), id) != c.skipped.end();
    });
    if (c.peeked) {
      ASSERT_TRUE(peeked) << peeked.error().to_string();
      EXPECT_EQ(*peeked, *c.peeked);
    } else {
      ASSERT_FALSE(peeked);
      EXPECT_EQ(peeked.error().kind, ErrorKind::TrialQueueEmpty);
      EXPECT_EQ(peeked.error().message, "");
    }
    EXPECT_EQ(asked, c.asked);
    // Five rows: the four of ns and the one of other, so peek changed nothing.
    EXPECT_EQ(count_rows(), 5);
  }

  EXPECT_TRUE(queue->remove(3).value());  // the oldest entry of 3
  EXPECT_FALSE(queue->remove(9).value());
  EXPECT_TRUE(queue->remove(1).value());
  EXPECT_FALSE(queue->remove(1).value());  // the other namespace's 1 stays
  // Left are ns's later 3 and its 5, plus other's 1.
  EXPECT_EQ(count_rows(), 3);
  EXPECT_EQ(queue->dequeue().value(), 3u);
  EXPECT_EQ(queue->dequeue().value(), 5u);
  EXPECT_EQ(other->dequeue().value(), 1u);
  // No transaction was left open.
  auto conn = raw();
  sqlite3_busy_timeout(conn.handle(), 0);
  EXPECT_TRUE(conn.execute("BEGIN IMMEDIATE"));
  EXPECT_TRUE(conn.execute("ROLLBACK"));
}

// A remover that lost the entry to another connection learns it; the entry is removed once.
TEST_F(SQLite3TrialQueueTest, RemoveFromTwoConnections) {
  auto a = open("ns");
  auto b = open("ns");
  ASSERT_TRUE(a->enqueue(7));
  // b sees the entry a committed; after a removes it, b's remove reports false rather than an
  // error.
  EXPECT_EQ(b->peek([](std::uint32_t) { return false; }).value(), 7u);
  EXPECT_TRUE(a->remove(7).value());
  EXPECT_FALSE(b->remove(7).value());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(SQLite3TrialQueueTest, EnqueuesInOneMicrosecondAreOrderedBySequence) {
  std::int64_t now = 1'700'000'000'000'000;
  // A fixed clock lets the test choose every enqueued_at stamp.
  auto queue = open("ns", {.clock = [&] { return now; }});
  ASSERT_TRUE(queue->enqueue(5));
  ASSERT_TRUE(queue->enqueue(4));
  now -= 1;  // an earlier stamp (the clock went back) sorts first
  ASSERT_TRUE(queue->enqueue(6));
  {
    auto conn = raw();
    auto stmt = conn.prepare("SELECT trial_id, enqueued_at, sequence FROM trial_queue ORDER BY rowid")
                    .value();
    std::vector<std::vector<std::int64_t>> rows;
    while (stmt.step().value()) {
      rows.push_back({stmt.read_i64(0).value(), stmt.read_i64(1).value(), stmt.read_i64(2).value()});
    }
    // The first two share stamp now+1, so the sequence query gives 0 and then 1; 6 has a new stamp
    // with no rows yet, so COALESCE(MAX, -1) + 1 gives 0.
    EXPECT_EQ(rows, (std::vector<std::vector<std::int64_t>>{
                        {5, now + 1, 0}, {4, now + 1, 1}, {6, now, 0}}));
  }
  // 6 comes out first because its enqueued_at is the smallest, even though it was stored last.
  EXPECT_EQ(queue->dequeue().value(), 6u);
  EXPECT_EQ(queue->dequeue().value(), 5u);
  EXPECT_EQ(queue->dequeue().value(), 4u);
}

TEST_F(SQLite3TrialQueueTest, WallClockStampIsInMicroseconds) {
  const auto before = unix_micros_now();
  auto queue = open("ns");
  ASSERT_TRUE(queue->enqueue(1));
  const auto after = unix_micros_now();
  auto conn = raw();
  auto stmt = conn.prepare("SELECT enqueued_at FROM trial_queue").value();
  ASSERT_TRUE(stmt.step().value());
  const auto stamp = stmt.read_i64(0).value();
  // The stamp falls between two readings taken around the enqueue, which a stamp in milliseconds
  // or nanoseconds would not.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(SQLite3TrialQueueTest, EntriesOutliveTheQueueObject) {
  // Each temporary queue is destroyed at the end of its statement, closing its connection before
  // the next one opens.
  ASSERT_TRUE(open("ns")->enqueue(11));
  ASSERT_TRUE(open("ns")->enqueue(12));
  auto later = open("ns");
  EXPECT_EQ(later->dequeue().value(), 11u);
  EXPECT_EQ(later->dequeue().value(), 12u);
}

TEST_F(SQLite3TrialQueueTest, LockedDatabaseFailsAfterTheBusyTimeout) {
  // other holds the write lock through both calls, so each operation keeps trying until the 300 ms
  // deadline passes and then reports the last error.
  auto queue = open("ns", {.busy_timeout_ms = 50, .busy_deadline = kShortDeadline, .clock = {}});
  ASSERT_TRUE(queue->enqueue(1));
  auto other = raw();
  ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));

  auto dequeued = queue->dequeue();
  ASSERT_FALSE(dequeued);
  EXPECT_EQ(dequeued.error().kind, ErrorKind::StorageError);
  // dequeue fails at BEGIN IMMEDIATE; enqueue gets past its sequence SELECT, since reads pass a
  // reserved lock, and fails at the INSERT.
  EXPECT_EQ(dequeued.error().message, "Failed to begin transaction: database is locked");
  auto enqueued = queue->enqueue(2);
  ASSERT_FALSE(enqueued);
  EXPECT_EQ(enqueued.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(enqueued.error().message, "Failed to enqueue trial: database is locked");

  ASSERT_TRUE(other.execute("ROLLBACK"));
  EXPECT_EQ(count_rows(), 1);  // the failed enqueue stored nothing
  EXPECT_EQ(queue->dequeue().value(), 1u);
  EXPECT_EQ(queue->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
}

// An operation that meets a lock held past one statement's busy timeout is tried again until the
// lock is released, opening included.
TEST_F(SQLite3TrialQueueTest, OperationsWaitForALockHeldPastTheBusyTimeout) {
  const SQLite3TrialQueue::Options patient{
      .busy_timeout_ms = 50, .busy_deadline = std::chrono::seconds(20), .clock = {}};
  // The ns queue is destroyed at once, and seed is reset before the loop, so only queue, holder
  // and the open case's new queue use the file during the timings.
  open("ns");  // the table exists
  auto seed = open("seed");
  for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(seed->enqueue(id));
  seed.reset();
  auto queue = open("seed", patient);
  constexpr auto kHold = std::chrono::milliseconds(200);  // four busy timeouts

  struct Case {
    const char* name;
    std::function<std::string(SQLite3TrialQueue&)> run;  // "" on success
  };
  // Turns a result into "" or its error text, so a failure shows its message in the EXPECT_EQ
  // output.
  const auto text = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  const std::vector<Case> cases = {
      {"open",
       [&](SQLite3TrialQueue&) { return text(SQLite3TrialQueue::open(path_, "o", patient)); }},
      {"enqueue", [&](SQLite3TrialQueue& q) { return text(q.enqueue(9)); }},
      {"dequeue", [&](SQLite3TrialQueue& q) { return text(q.dequeue()); }},
      {"peek", [&](SQLite3TrialQueue& q) { return text(q.peek([](std::uint32_t) { return false; })); }},
      {"remove", [&](SQLite3TrialQueue& q) { return text(q.remove(3)); }},
  };
  // An exclusive lock blocks every reader and writer; an immediate one blocks only other writers.
  for (const char* lock : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lock) + ": " + c.name);
      auto holder = raw();
      ASSERT_TRUE(holder.execute(lock));
      // Committing after kHold releases the lock while the operation is still trying; holder is
      // used again only after join.
      std::thread release([&] {
        std::this_thread::sleep_for(kHold);
        ASSERT_TRUE(holder.execute("COMMIT"));
      });
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(c.run(*queue), "");
      const auto waited = std::chrono::steady_clock::now() - begun;
      release.join();
      // Reads pass a reserved lock; everything waits for an exclusive one.
      const bool reads = std::string(c.name) == "peek" || std::string(c.name) == "open";
      if (std::string(lock) == "BEGIN EXCLUSIVE" || !reads) {
        // Half the hold is 100 ms, longer than one 50 ms busy timeout, so the operation went on
        // trying after its first statement gave up; reads under an immediate lock may finish at
        // once, so they are not timed.
        EXPECT_GE(waited, kHold / 2);
      }
    }
  }
}

// When the deadline passes the operations fail with their own texts; nothing is changed.
TEST_F(SQLite3TrialQueueTest, OperationsGiveUpAfterTheBusyDeadline) {
  const SQLite3TrialQueue::Options impatient{
      .busy_timeout_ms = 20, .busy_deadline = kShortDeadline, .clock = {}};
  auto queue = open("ns", impatient);
  ASSERT_TRUE(queue->enqueue(4));
  auto holder = raw();
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
  // Opening runs the schema batch, which cannot even read the schema while the exclusive lock is
  // held.
  auto opened = SQLite3TrialQueue::open(path_, "ns", impatient);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Failed to create trial_queue table: database is locked");
  auto peeked = queue->peek([](std::uint32_t) { return false; });
  ASSERT_FALSE(peeked);
  EXPECT_EQ(peeked.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(peeked.error().message, "Failed to peek at trial queue: database is locked");
  auto removed = queue->remove(4);
  ASSERT_FALSE(removed);
  // remove fails at its BEGIN IMMEDIATE, before its DELETE runs.
  EXPECT_EQ(removed.error().message, "Failed to begin transaction: database is locked");
  ASSERT_TRUE(holder.execute("ROLLBACK"));
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SQLite3TrialQueueTest, RefusedCommitKeepsTheEntryAndLeavesNoTransactionOpen) {
  auto queue = open("ns", {.busy_timeout_ms = 50, .busy_deadline = kShortDeadline, .clock = {}});
  ASSERT_TRUE(queue->enqueue(1));
  auto reader = raw();
  // A deferred BEGIN takes no lock until the first read.
  ASSERT_TRUE(reader.execute("BEGIN"));
  {
    auto read = reader.prepare("SELECT trial_id FROM trial_queue").value();
    ASSERT_TRUE(read.step().value());  // the reader now holds a read lock: no commit can finish

    auto dequeued = queue->dequeue();
    ASSERT_FALSE(dequeued);
    EXPECT_EQ(dequeued.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(dequeued.error().message, "Failed to commit transaction: database is locked");
  }
  ASSERT_TRUE(reader.execute("COMMIT"));
  EXPECT_EQ(count_rows(), 1);  // the entry stayed
  EXPECT_EQ(queue->dequeue().value(), 1u);
  EXPECT_EQ(queue->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
}

TEST_F(SQLite3TrialQueueTest, StoredIdOutside32BitsFailsAndStays) {
  auto queue = open("ns");
  {
    auto conn = raw();
    // 4294967296 is one past the largest 32-bit value, so read_u32 refuses it.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) "
        "VALUES ('ns', 4294967296, 1, 0)"));
  }
  auto dequeued = queue->dequeue();
  ASSERT_FALSE(dequeued);
  EXPECT_EQ(dequeued.error().kind, ErrorKind::StorageError);
  // The failed read makes delete_one fail, and the rollback puts the deleted row back.
  EXPECT_EQ(dequeued.error().message,
            "Failed to dequeue trial: Integer 4294967296 out of range at index 0");
  EXPECT_EQ(count_rows(), 1);
  auto peeked = queue->peek([](std::uint32_t) { return false; });
  ASSERT_FALSE(peeked);
  EXPECT_EQ(peeked.error().message,
            "Failed to peek at trial queue: Integer 4294967296 out of range at index 0");
  ASSERT_TRUE(queue->enqueue(3));  // the connection is usable: no transaction left open
}

TEST_F(SQLite3TrialQueueTest, OpeningFailuresAreReported) {
  struct Case {
    std::string path;
    std::string message;
  };
  {
    // 4096 bytes of 'x' open as a file but carry no SQLite header, so the failure comes from the
    // schema batch, not from opening.
    std::ofstream junk(dir_ / "junk.db");
    junk << std::string(4096, 'x');
  }
  const std::vector<Case> cases = {
      {(dir_ / "missing" / "q.db").string(), "Failed to open SQLite database: unable to open database file"},
      {std::string("a\0b", 3), "Failed to open SQLite database: the path contains a NUL character"},
      {(dir_ / "junk.db").string(), "Failed to create trial_queue table: file is not a database"},
  };
  for (const auto& c : cases) {
    auto queue = SQLite3TrialQueue::open(c.path, "ns");
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(queue.error().message, c.message);
  }
}

TEST_F(SQLite3TrialQueueTest, ConcurrentDequeuersNeverShareAnEntry) {
  constexpr int kEntries = 40;
  constexpr int kWorkers = 4;
  {
    auto producer = open("ns");
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(producer->enqueue(static_cast<std::uint32_t>(i)));
  }
  std::vector<std::vector<std::uint32_t>> got(kWorkers);
  std::vector<std::string> errors(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    // Each thread writes only its own pre-sized slot of got and errors, so the vectors need no
    // lock.
    threads.emplace_back([&, w] {
      auto queue = SQLite3TrialQueue::open(path_, "ns");  // a connection of its own
      if (!queue) {
        errors[w] = queue.error().to_string();
        return;
      }
      for (;;) {
        auto id = (*queue)->dequeue();
        if (id) {
          got[w].push_back(*id);
          continue;
        }
        // The loop ends at the first empty queue, the normal end, or at the first other error,
        // which is kept.
        if (id.error().kind != ErrorKind::TrialQueueEmpty) errors[w] = id.error().to_string();
        return;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint32_t> all;
  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_EQ(errors[w], "");
    all.insert(all.end(), got[w].begin(), got[w].end());
    // Each worker takes the oldest remaining entry each time, and ids were enqueued in ascending
    // order, so a worker's own ids ascend.
    EXPECT_TRUE(std::is_sorted(got[w].begin(), got[w].end()));
  }
  std::sort(all.begin(), all.end());
  // Forty ids, and all[i] equal to i after sorting, show each id was handed out exactly once: none
  // lost, none shared.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(all[i], static_cast<std::uint32_t>(i));
}

}  // namespace
}  // namespace kavelin_storage
