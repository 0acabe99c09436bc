#include "kavelin_storage/journal/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using namespace std::chrono_literals;
using testing::error_message;
using testing::TempDir;

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JournalLockTest, AcquireCreatesTheLinkAndReleaseLeavesNothing) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  int sleeps = 0;
  JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds) { ++sleeps; });
  EXPECT_EQ(lock.lock_path(), journal + ".lock");
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(sleeps, 0);
  struct stat st;
  ASSERT_EQ(::lstat(lock.lock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(lock.lock_path()).string(), journal);
  ASSERT_TRUE(lock.release());
  EXPECT_TRUE(entries(dir).empty());  // neither the link nor a ".rename" file
  // The journal itself need not exist: the link is never followed.
  ASSERT_TRUE(lock.acquire());
  ASSERT_TRUE(lock.release());
}

TEST(JournalLockTest, FailuresOtherThanAHeldLockEndAtOnce) {
  TempDir dir;
  int sleeps = 0;
  JournalFileSymlinkLock missing_dir(dir.file("no/such/dir/j.log"), [&](std::chrono::nanoseconds) { ++sleeps; });
  EXPECT_EQ(error_message(missing_dir.acquire()), "Failed to create a symlink filej");
  EXPECT_EQ(sleeps, 0);

  JournalFileSymlinkLock lock(dir.file("j.log"));
  EXPECT_EQ(error_message(lock.release()), "Failed to rename lock file: No such file or directory (os error 2)");
}

TEST(JournalLockTest, WaitsDoubleUpToOneSecondWhileTheNameExists) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  // A link left behind by a holder that died: acquire keeps waiting until someone removes it.
  ASSERT_EQ(::symlink(journal.c_str(), (journal + ".lock").c_str()), 0);
  std::vector<std::chrono::nanoseconds> waits;
  JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (waits.size() == 13) ::unlink((journal + ".lock").c_str());
  });
  ASSERT_TRUE(lock.acquire());
  const std::vector<std::chrono::nanoseconds> expected = {1ms,  2ms,   4ms,   8ms,   16ms,  32ms, 64ms,
                                                          128ms, 256ms, 512ms, 1000ms, 1000ms, 1000ms};
  EXPECT_EQ(waits, expected);
  EXPECT_TRUE(lock.release());
}

TEST(JournalLockTest, ExcludesOtherProcesses) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  const std::string counter = dir.file("counter");
  testing::write_file(counter, "0");
  constexpr int kRounds = 200;
  // Each process increments a counter file under the lock by reading, sleeping briefly and
  // rewriting it: without exclusion, increments would be lost.
  const auto work = [&] {
    JournalFileSymlinkLock lock(journal);
    for (int i = 0; i < kRounds; ++i) {
      if (!lock.acquire()) return false;
      const int value = std::stoi(testing::read_file(counter));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      testing::write_file(counter, std::to_string(value + 1));
      if (!lock.release()) return false;
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(work() ? 0 : 1);
  const bool parent_ok = work();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parent_ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(counter), std::to_string(2 * kRounds));
  EXPECT_FALSE(exists_no_follow(journal + ".lock"));
}

TEST(JournalLockTest, ReleaseNamesDifferAcrossThreads) {
  // Two threads releasing at once must never rename onto one name; hammer two locks on one path.
  TempDir dir;
  const std::string journal = dir.file("j.log");
  std::atomic<int> failures{0};
  const auto work = [&] {
    JournalFileSymlinkLock lock(journal);
    for (int i = 0; i < 300; ++i) {
      if (!lock.acquire() || !lock.release()) ++failures;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(entries(dir).empty());
}

}  // namespace
}  // namespace kavelin_storage::journal
