#include "kavelin_storage/sqlite3_queue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavelin_storage {
namespace {

using kavelin_core::ErrorKind;

class SQLite3TrialQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-queue-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "queue.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<SQLite3TrialQueue> open(const std::string& ns,
                                          SQLite3TrialQueue::Options options = {}) {
    auto queue = SQLite3TrialQueue::open(path_, ns, std::move(options));
    EXPECT_TRUE(queue) << queue.error().to_string();
    return queue ? std::move(*queue) : nullptr;
  }
  sqlite::Connection raw() { return std::move(sqlite::Connection::open(path_).value()); }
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
  for (std::uint32_t id : {7u, 3u, 9u, 0u, 4294967295u}) ASSERT_TRUE(queue->enqueue(id));
  for (std::uint32_t id : {7u, 3u, 9u, 0u, 4294967295u}) EXPECT_EQ(queue->dequeue().value(), id);
  auto empty = queue->dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(empty.error().message, "");
  // No transaction was left open: another connection takes the write lock at once.
  auto other = raw();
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
  EXPECT_EQ(odd->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
}

TEST_F(SQLite3TrialQueueTest, EnqueuesInOneMicrosecondAreOrderedBySequence) {
  std::int64_t now = 1'700'000'000'000'000;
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
    EXPECT_EQ(rows, (std::vector<std::vector<std::int64_t>>{
                        {5, now + 1, 0}, {4, now + 1, 1}, {6, now, 0}}));
  }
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
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(SQLite3TrialQueueTest, EntriesOutliveTheQueueObject) {
  ASSERT_TRUE(open("ns")->enqueue(11));
  ASSERT_TRUE(open("ns")->enqueue(12));
  auto later = open("ns");
  EXPECT_EQ(later->dequeue().value(), 11u);
  EXPECT_EQ(later->dequeue().value(), 12u);
}

TEST_F(SQLite3TrialQueueTest, LockedDatabaseFailsAfterTheBusyTimeout) {
  auto queue = open("ns", {.busy_timeout_ms = 50, .clock = {}});
  ASSERT_TRUE(queue->enqueue(1));
  auto other = raw();
  ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));

  auto dequeued = queue->dequeue();
  ASSERT_FALSE(dequeued);
  EXPECT_EQ(dequeued.error().kind, ErrorKind::StorageError);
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

TEST_F(SQLite3TrialQueueTest, RefusedCommitKeepsTheEntryAndLeavesNoTransactionOpen) {
  auto queue = open("ns", {.busy_timeout_ms = 50, .clock = {}});
  ASSERT_TRUE(queue->enqueue(1));
  auto reader = raw();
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
    ASSERT_TRUE(conn.execute(
        "INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) "
        "VALUES ('ns', 4294967296, 1, 0)"));
  }
  auto dequeued = queue->dequeue();
  ASSERT_FALSE(dequeued);
  EXPECT_EQ(dequeued.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(dequeued.error().message,
            "Failed to dequeue trial: Integer 4294967296 out of range at index 0");
  EXPECT_EQ(count_rows(), 1);
  ASSERT_TRUE(queue->enqueue(3));  // the connection is usable: no transaction left open
}

TEST_F(SQLite3TrialQueueTest, OpeningFailuresAreReported) {
  struct Case {
    std::string path;
    std::string message;
  };
  {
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
    EXPECT_TRUE(std::is_sorted(got[w].begin(), got[w].end()));
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(all[i], static_cast<std::uint32_t>(i));
}

}  // namespace
}  // namespace kavelin_storage
