/*
 * Exercises DirectoryTrialQueue and its name helpers against real directories: the entry name
 * format and its parsing, FIFO order, how often the pending directory is listed, peek and remove,
 * hand-made entries, creation, missing directories, NUL paths and claims from several forked
 * processes. Each fixture test gets a fresh mkdtemp directory that TearDown removes. Two queue
 * objects over the same two directories act as two processes, because the only state a queue keeps
 * in memory is its batch of listed names. The forked test checks exclusive claiming across real
 * processes.
 */
#include "kavelin_storage/directory_queue.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavelin_storage {
namespace {

namespace fs = std::filesystem;
using kavelin_core::ErrorKind;

class DirectoryQueueTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed; after success the
  // pattern holds the created directory's path.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavelin-dirq-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all also deletes pending, processing and the claimed-* files written by the forked
  // test.
  void TearDown() override { fs::remove_all(dir_); }

  // The base dir_/q does not exist yet, so create must make it and both of its subdirectories.
  std::unique_ptr<DirectoryTrialQueue> make_queue() {
    auto queue = DirectoryTrialQueue::create((dir_ / "q").string());
    EXPECT_TRUE(queue) << queue.error().to_string();
    return std::move(*queue);
  }

  // Sorted so results do not depend on directory iteration order; for fixed-width entry names the
  // sorted order is the queue order.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Makes an empty file directly, so a hand-made name reaches pending without going through
  // enqueue.
  static void touch(const fs::path& path) { std::ofstream(path).flush(); }

  fs::path dir_;
};

// Time is 32 lowercase hex digits (high 64 bits, then low), the counter 16 hex digits, and the id
// 10 zero-padded decimal digits.
TEST(DirectoryQueueNames, FixedWidthFieldsOrderByTimeThenCounter) {
  EXPECT_EQ(directory_queue_entry_name(0, 0, 0),
            "00000000000000000000000000000000_0000000000000000_0000000000");
  const std::string big = directory_queue_entry_name(
      (static_cast<unsigned __int128>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL,
      0xffffffffffffffffULL, 4294967295u);
  EXPECT_EQ(big, "0123456789abcdeffedcba9876543210_ffffffffffffffff_4294967295");
  EXPECT_EQ(big.size(), 60u);
  // A later time sorts after a larger counter and id; an equal time sorts by counter.
  EXPECT_LT(directory_queue_entry_name(1, 0xffff, 9), directory_queue_entry_name(2, 0, 1));
  // Counter 9 becomes "...0009" and counter 10 becomes "...000a"; '9' sorts below 'a', so
  // lowercase hex keeps byte order equal to numeric order.
  EXPECT_LT(directory_queue_entry_name(5, 9, 9), directory_queue_entry_name(5, 10, 1));
  // The id "0000000000" reads back as 0: leading zeros are allowed.
  EXPECT_EQ(directory_queue_trial_id(directory_queue_entry_name(7, 1, 0)), 0u);
  EXPECT_EQ(directory_queue_trial_id(big), 4294967295u);
}

// The third piece ends at the next "_", so "0042_extra" gives 42. "__7" shows the first two pieces
// may be empty. 4294967296 is one past the uint32 range. A sign other than "+", an empty piece, a
// lone "+", a space or letters all fail. "x_42" has no second "_".
TEST(DirectoryQueueNames, TrialIdIsTheThirdPiece) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"x_y_42", 42u},
      {"x_y_+42", 42u},
      {"x_y_0042_extra", 42u},
      {"__7", 7u},
      {"x_y_4294967295", 4294967295u},
      {"x_y_4294967296", std::nullopt},
      {"x_y_-1", std::nullopt},
      {"x_y_", std::nullopt},
      {"x_y_+", std::nullopt},
      {"x_y_4 2", std::nullopt},
      {"a_b_c", std::nullopt},
      {"x_42", std::nullopt},
      {"nounderscore", std::nullopt},
      {"x\xff_y_42", std::nullopt},  // not UTF-8
  };
  // The name is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(directory_queue_trial_id(c.name), c.id) << c.name;
}

TEST_F(DirectoryQueueTest, FirstInFirstOutThenEmpty) {
  auto queue = make_queue();
  // Ids are enqueued out of numeric order: time and counter come before the id, so ids come back
  // in enqueue order, not in id order.
  for (std::uint32_t id : {7u, 3u, 9u}) ASSERT_TRUE(queue->enqueue(id));
  ASSERT_EQ(names_in(queue->pending_dir()).size(), 3u);
  for (std::uint32_t expected : {7u, 3u, 9u}) {
    auto id = queue->dequeue();
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(*id, expected);
  }
  auto empty = queue->dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::TrialQueueEmpty);
  // An empty queue is reported as an error of kind TrialQueueEmpty whose message is empty, not as
  // a value.
  EXPECT_EQ(empty.error().message, "");
  // Claimed entries are never deleted; all three stay in processing.
  EXPECT_EQ(names_in(queue->processing_dir()).size(), 3u);
}

TEST_F(DirectoryQueueTest, DrainingListsThePendingDirectoryOnceNotPerEntry) {
  auto queue = make_queue();
  constexpr std::uint32_t kEntries = 1000;
  for (std::uint32_t id = 0; id < kEntries; ++id) ASSERT_TRUE(queue->enqueue(id));
  for (std::uint32_t id = 0; id < kEntries; ++id) ASSERT_EQ(queue->dequeue(), id);
  EXPECT_EQ(queue->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
  // One listing for the entries and one that finds the directory empty.
  EXPECT_EQ(queue->pending_listings(), 2u);
}

TEST_F(DirectoryQueueTest, NamesListedEarlierAndClaimedElsewhereArePassedOver) {
  auto a = make_queue();
  DirectoryTrialQueue b(a->pending_dir(), a->processing_dir());
  for (std::uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(a->enqueue(id));
  // a lists 1 to 5 and claims 1. b has no batch yet, so its first dequeue lists the directory and
  // sees 2 to 5.
  ASSERT_EQ(a->dequeue(), 1u);  // a now holds the names of 2 to 5
  ASSERT_EQ(b.dequeue(), 2u);
  ASSERT_EQ(b.dequeue(), 3u);
  // a tries its cached names 2 and 3. Their renames fail because b moved them, so they are marked
  // gone and a goes on to claim 4.
  ASSERT_EQ(a->dequeue(), 4u);  // 2 and 3 are gone: passed over
  ASSERT_EQ(b.dequeue(), 5u);
  ASSERT_TRUE(b.enqueue(6));
  ASSERT_TRUE(a->enqueue(7));
  // a's names are used up or gone: it lists again and finds the new entries, in order.
  EXPECT_EQ(a->dequeue(), 6u);
  EXPECT_EQ(b.dequeue(), 7u);
  EXPECT_EQ(a->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(b.dequeue().error().kind, ErrorKind::TrialQueueEmpty);
  // Both objects claim into the same processing directory, so all seven entries end up there.
  EXPECT_EQ(names_in(a->processing_dir()).size(), 7u);
}

// peek looks past the ids it is told to skip and moves no file; remove claims the oldest entry of
// one id into processing, as dequeue would.
TEST_F(DirectoryQueueTest, PeekAndRemove) {
  auto queue = make_queue();
  EXPECT_TRUE(queue->can_peek());
  // A skip predicate that never skips.
  auto nothing = [](std::uint32_t) { return false; };
  EXPECT_EQ(queue->peek(nothing).error().kind, ErrorKind::TrialQueueEmpty);
  // Id 3 is enqueued twice, so remove can be checked to take the oldest of the two. After sorting,
  // pending holds the names of 3, 1, 3 and 5 in that order.
  for (std::uint32_t id : {3u, 1u, 3u, 5u}) ASSERT_TRUE(queue->enqueue(id));
  const std::vector<std::string> pending = names_in(queue->pending_dir());

  struct Case {
    std::vector<std::uint32_t> skipped;
    std::optional<std::uint32_t> peeked;
  };
  // Skipping 3 passes over both entries of 3 and stops at 1. Skipping 3 and 1 walks 3, 1, 3 and
  // reaches 5. Skipping all three ids leaves no entry that serves.
  const std::vector<Case> cases = {
      {{}, 3u}, {{3}, 1u}, {{3, 1}, 5u}, {{3, 1, 5}, std::nullopt}};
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
    // The first entry is always 3, so the predicate is first asked about 3 in every case.
    EXPECT_EQ(asked.front(), 3u);  // in queue order
    // peek only reads the directory: pending is unchanged and processing stays empty after every
    // case.
    EXPECT_EQ(names_in(queue->pending_dir()), pending);
    EXPECT_TRUE(names_in(queue->processing_dir()).empty());
  }

  // remove(3) must move pending[0], the older entry of 3, and leave pending[2] waiting.
  EXPECT_TRUE(queue->remove(3).value());  // the oldest entry of 3
  EXPECT_EQ(names_in(queue->processing_dir()), std::vector<std::string>{pending[0]});
  // Id 9 was never enqueued.
  EXPECT_FALSE(queue->remove(9).value());
  EXPECT_TRUE(queue->remove(5).value());
  // Only one entry of 5 existed, so the second remove finds none.
  EXPECT_FALSE(queue->remove(5).value());
  EXPECT_EQ(queue->dequeue().value(), 1u);
  EXPECT_EQ(queue->dequeue().value(), 3u);
  EXPECT_EQ(queue->dequeue().error().kind, ErrorKind::TrialQueueEmpty);
  // Every original name is now in processing, byte for byte the same names.
  EXPECT_EQ(names_in(queue->processing_dir()), pending);
}

// Another process's claims and enqueues since the last listing: peek passes over claimed names and
// finds new entries; remove of an id claimed elsewhere answers false.
TEST_F(DirectoryQueueTest, PeekAndRemoveSeeOtherProcessesChanges) {
  auto a = make_queue();
  DirectoryTrialQueue b(a->pending_dir(), a->processing_dir());
  auto nothing = [](std::uint32_t) { return false; };
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(a->enqueue(id));
  // This peek lists the directory, so a's batch now holds 1 to 3 while b claims 1 behind its back.
  ASSERT_EQ(a->peek(nothing).value(), 1u);  // a now holds the names of 1 to 3
  ASSERT_EQ(b.dequeue().value(), 1u);
  EXPECT_EQ(a->peek(nothing).value(), 2u);
  // The entry of 1 was claimed by b, so a's remove answers false instead of failing.
  EXPECT_FALSE(a->remove(1).value());
  ASSERT_EQ(b.dequeue().value(), 2u);
  ASSERT_EQ(b.dequeue().value(), 3u);
  ASSERT_TRUE(b.enqueue(4));
  // Both of a's cached names are gone, so a must list again to see 4, which b enqueued.
  EXPECT_EQ(a->peek(nothing).value(), 4u);
  EXPECT_TRUE(a->remove(4).value());
  EXPECT_EQ(a->peek(nothing).error().kind, ErrorKind::TrialQueueEmpty);
}

// Taking a long queue by peek and remove lists the pending directory once, not per entry.
TEST_F(DirectoryQueueTest, DrainingByPeekAndRemoveListsOnce) {
  auto queue = make_queue();
  constexpr std::uint32_t kEntries = 300;
  for (std::uint32_t id = 0; id < kEntries; ++id) ASSERT_TRUE(queue->enqueue(id));
  for (std::uint32_t id = 0; id < kEntries; ++id) {
    ASSERT_EQ(queue->peek([](std::uint32_t) { return false; }).value(), id);
    ASSERT_TRUE(queue->remove(id).value());
  }
  // Unlike the dequeue drain, no call is made after the last entry, so the single listing that
  // found all 300 is the only one.
  EXPECT_EQ(queue->pending_listings(), 1u);
}

TEST_F(DirectoryQueueTest, PeekClaimsAndReportsANameWithoutATrialId) {
  auto queue = make_queue();
  ASSERT_TRUE(queue->enqueue(8));
  // "a_b_c" sorts after the entry because that name begins with the digit '0', which is below 'a'.
  touch(fs::path(queue->pending_dir()) / "a_b_c");  // sorts after the entry of 8
  // The entry of 8 is skipped, so peek reaches "a_b_c". It holds no trial id, so peek claims it
  // into processing and reports it instead of passing over it.
  auto peeked = queue->peek([](std::uint32_t id) { return id == 8; });
  ASSERT_FALSE(peeked);
  EXPECT_EQ(peeked.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(peeked.error().message, "Invalid trial queue filename: \"a_b_c\"");
  EXPECT_EQ(names_in(queue->processing_dir()), std::vector<std::string>{"a_b_c"});
  // The entry of 8 was only looked past, so it still waits and a non-skipping peek returns it.
  EXPECT_EQ(queue->peek([](std::uint32_t) { return false; }).value(), 8u);
}

TEST_F(DirectoryQueueTest, ClaimMovesTheSameNameIntoProcessing) {
  auto queue = make_queue();
  ASSERT_TRUE(queue->enqueue(0));
  const auto pending = names_in(queue->pending_dir());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].size(), 60u);
  EXPECT_TRUE(pending[0].ends_with("_0000000000"));
  // The entry carries everything in its name: the file itself is empty.
  EXPECT_EQ(fs::file_size(fs::path(queue->pending_dir()) / pending[0]), 0u);

  ASSERT_EQ(queue->dequeue(), 0u);
  EXPECT_TRUE(names_in(queue->pending_dir()).empty());
  EXPECT_EQ(names_in(queue->processing_dir()), pending);
}

TEST_F(DirectoryQueueTest, HandMadeEntries) {
  auto queue = make_queue();
  const fs::path pending = queue->pending_dir();
  // The first two pieces are not examined, so any name whose third piece is an id counts as a
  // valid entry.
  touch(pending / "x_y_42");
  ASSERT_EQ(queue->dequeue(), 42u);

  // Each bad name is planted and dequeued alone. Each dequeue claims the name and then reports it,
  // so the next iteration starts with an empty pending directory.
  for (const std::string bad : {"a_b_c", "nounderscore"}) {
    touch(pending / bad);
    auto id = queue->dequeue();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(id.error().message, "Invalid trial queue filename: \"" + bad + "\"");
    // The entry stays claimed.
    EXPECT_TRUE(fs::exists(fs::path(queue->processing_dir()) / bad));
    EXPECT_FALSE(fs::exists(pending / bad));
  }

  touch(pending / "q\"\xff_y_1");
  auto id = queue->dequeue();
  ASSERT_FALSE(id);
  // The quote and the non-UTF-8 byte are escaped inside the quoted name, as \" and \xff.
  EXPECT_EQ(id.error().message, "Invalid trial queue filename: \"q\\\"\\xff_y_1\"");
}

TEST_F(DirectoryQueueTest, CreateMakesParentsAndKeepsExistingLayout) {
  // Neither a nor b exists yet, so create must make all missing parents.
  const fs::path base = dir_ / "a" / "b";
  auto queue = DirectoryTrialQueue::create(base.string());
  ASSERT_TRUE(queue);
  EXPECT_EQ((*queue)->pending_dir(), (base / "pending").string());
  EXPECT_EQ((*queue)->processing_dir(), (base / "processing").string());
  ASSERT_TRUE((*queue)->enqueue(5));
  // Opening again keeps the waiting entry.
  auto again = DirectoryTrialQueue::create(base.string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->dequeue(), 5u);

  // A regular file as the base makes creating base/pending fail. The processing directory is then
  // not attempted.
  touch(dir_ / "file");
  auto on_file = DirectoryTrialQueue::create((dir_ / "file").string());
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().kind, ErrorKind::StorageError);
  EXPECT_TRUE(on_file.error().message.starts_with("Failed to create pending directory: "))
      << on_file.error().message;
}

TEST_F(DirectoryQueueTest, MissingDirectoriesAreErrorsNotAnEmptyQueue) {
  // The constructor creates nothing, so both operations below hit missing directories and fail
  // with a StorageError carrying the system's ENOENT text.
  DirectoryTrialQueue missing((dir_ / "nope" / "pending").string(),
                              (dir_ / "nope" / "processing").string());
  auto listed = missing.dequeue();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::StorageError);
  EXPECT_TRUE(listed.error().message.starts_with("Failed to read pending directory: No such file"))
      << listed.error().message;
  auto created = missing.enqueue(1);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message.starts_with("Failed to create trial file: No such file"))
      << created.error().message;

  // Without a processing directory a claim fails, and the entry keeps waiting.
  auto queue = make_queue();
  ASSERT_TRUE(queue->enqueue(8));
  // processing is empty at this point, so a plain remove can delete it.
  fs::remove(queue->processing_dir());
  auto moved = queue->dequeue();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::StorageError);
  EXPECT_TRUE(moved.error().message.starts_with("Failed to move trial file: No such file"))
      << moved.error().message;
  // The rename failed, so the entry is still in pending and not lost.
  EXPECT_EQ(names_in(queue->pending_dir()).size(), 1u);
  fs::create_directory(queue->processing_dir());
  // After processing is recreated, the same entry is claimed normally.
  EXPECT_EQ(queue->dequeue(), 8u);
}

TEST_F(DirectoryQueueTest, APathHoldingANulIsRefusedNotCutShort) {
  // Cut at the NUL, the path would name the existing base directory: entries would land there, or
  // an enqueue would meet that directory's name again and again.
  const std::string base = dir_.string();
  // The two-byte literal keeps the NUL followed by 'x'; the std::string constructor taking a
  // length does not stop at the NUL.
  const std::string nul = base + std::string("\0x", 2);
  auto created = DirectoryTrialQueue::create(nul);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Failed to create pending directory: file name contained an unexpected NUL byte");
  // The constructor performs no checks, so the refusal must come from enqueue and dequeue
  // themselves.
  DirectoryTrialQueue direct(nul, nul);
  EXPECT_EQ(direct.enqueue(1).error().message, "Failed to create trial file: file name contained an unexpected NUL byte");
  EXPECT_EQ(direct.dequeue().error().message,
            "Failed to read pending directory: file name contained an unexpected NUL byte");
  // Nothing appeared in dir_, the directory the path would name if it were cut at the NUL.
  EXPECT_EQ(names_in(dir_).size(), 0u);
}

// 400 entries are drained by four forked children racing on the same directories, each with its
// own queue object.
TEST_F(DirectoryQueueTest, SeveralProcessesNeverClaimOneEntryTwice) {
  auto queue = make_queue();
  constexpr std::uint32_t kEntries = 400;
  constexpr int kWorkers = 4;
  for (std::uint32_t id = 0; id < kEntries; ++id) ASSERT_TRUE(queue->enqueue(id));

  std::vector<pid_t> children;
  std::vector<fs::path> outputs;
  for (int w = 0; w < kWorkers; ++w) {
    outputs.push_back(dir_ / ("claimed-" + std::to_string(w)));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child works on its own queue object over the shared directory.
      DirectoryTrialQueue mine(queue->pending_dir(), queue->processing_dir());
      std::ofstream out(outputs.back());
      for (;;) {
        auto id = mine.dequeue();
        // Exit 0 only when the queue ran empty; any other error gives 1, which the parent's
        // exit-status check turns into a failure. _exit skips the child's atexit handlers, and no
        // output is lost because every line was already flushed.
        if (!id) _exit(id.error().kind == ErrorKind::TrialQueueEmpty ? 0 : 1);
        out << *id << '\n' << std::flush;
      }
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::multiset<std::uint32_t> claimed;
  for (const auto& path : outputs) {
    std::ifstream in(path);
    for (std::uint32_t id; in >> id;) claimed.insert(id);
  }
  // Exactly 400 ids, each seen once: no entry was lost and none was handed to two children.
  ASSERT_EQ(claimed.size(), kEntries);
  for (std::uint32_t id = 0; id < kEntries; ++id) EXPECT_EQ(claimed.count(id), 1u) << id;
  EXPECT_TRUE(names_in(queue->pending_dir()).empty());
  EXPECT_EQ(names_in(queue->processing_dir()).size(), kEntries);
}

}  // namespace
}  // namespace kavelin_storage
