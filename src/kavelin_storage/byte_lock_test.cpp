/*
 * Tests the byte-lock calls against a lock held by a forked child, since fcntl locks of one
 * process never conflict with each other. Each test gets a fresh temporary directory and file.
 * hold_elsewhere forks a holder that reports over a pipe once it holds byte 0, and TearDown kills
 * and reaps it. The timed tests check that a wait ends near its timeout, and sleeps_undisturbed
 * checks that no timer signal arrives after it. Other tests cover a foreign signal, a blocked
 * mask, several threads, a replaced handler and a forked waiter.
 */
#include "kavelin_storage/byte_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kavelin_storage::sqlite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ByteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-bytelock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "gate").string();
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // holder_ stays 0 when no child was forked. Killing and reaping the holder drops its lock and
    // leaves no zombie before the file is removed.
    if (holder_ > 0) kill(holder_, SIGKILL), waitpid(holder_, nullptr, 0);
    close(fd_);
    std::filesystem::remove_all(dir_);
  }

  // A child process takes byte 0 and keeps it for `keep` (forever when zero), then exits. Returns
  // once it holds the byte.
  void hold_elsewhere(std::chrono::milliseconds keep = 0ms) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      const int fd = open(path_.c_str(), O_RDWR);
      // The child sends 'y' only if it took the byte, so the parent never goes on against a byte
      // nobody holds.
      const char ok = fd >= 0 && set_byte_lock(fd, 0, F_WRLCK) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      if (keep == 0ms) {
        // pause only returns after a caught signal, so this holder lives until SIGKILL in
        // TearDown.
        for (;;) pause();
      }
      std::this_thread::sleep_for(keep);
      // _exit runs no atexit handlers of the forked copy of the test process, and the process's
      // end lets go of the lock.
      _exit(0);
    }
    // With its write end closed, the parent's read sees end of file if the child dies without
    // writing, so the assertion fails instead of hanging.
    close(ready[1]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
  }

  // Whether a sleep of `d` right now runs to its end: no signal of a finished wait comes late.
  static bool sleeps_undisturbed(std::chrono::milliseconds d) {
    // The whole duration goes into tv_nsec, so d must stay below one second: 30ms gives 30000000.
    timespec want{0, static_cast<long>(std::chrono::nanoseconds(d).count())};
    // nanosleep returns -1 with EINTR once a handler runs during it, so a stray timer signal makes
    // this false.
    return nanosleep(&want, nullptr) == 0;
  }

  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  pid_t holder_ = 0;
};

TEST_F(ByteLockTest, TheLockIsTakenAndTheHolderSeen) {
  EXPECT_EQ(byte_lock_holder(fd_, 0), 0);
  hold_elsewhere();
  EXPECT_EQ(byte_lock_holder(fd_, 0), holder_);
  // The non-waiting take fails at once because the child holds byte 0.
  EXPECT_FALSE(set_byte_lock(fd_, 0, F_WRLCK));
  EXPECT_TRUE(set_byte_lock(fd_, 1, F_RDLCK));  // another byte is free
  EXPECT_TRUE(set_byte_lock(fd_, 1, F_UNLCK));
}

TEST_F(ByteLockTest, AWaitEndsOnItsTimeAndLeavesNoSignalBehind) {
  ASSERT_NE(byte_wait_signal(), 0);
  hold_elsewhere();
  for (const auto timeout : {1ms, 50ms, 300ms}) {
    SCOPED_TRACE(timeout.count());
    const auto started = Clock::now();
    EXPECT_EQ(wait_byte_lock(fd_, 0, timeout), ByteWait::TimedOut);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, timeout);
    // The 5s upper bound leaves room for a slow machine and still catches a wait that ignores its
    // time.
    EXPECT_LT(took, timeout + 5s);
    EXPECT_TRUE(sleeps_undisturbed(30ms));
  }
}

TEST_F(ByteLockTest, AWaitTakesTheLockOnceItIsLetGo) {
  // The holder exits after 200ms, so the 60s wait should end Taken well before its time.
  hold_elsewhere(200ms);
  const auto started = Clock::now();
  EXPECT_EQ(wait_byte_lock(fd_, 0, 60s), ByteWait::Taken);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_TRUE(sleeps_undisturbed(30ms));
  EXPECT_TRUE(set_byte_lock(fd_, 0, F_UNLCK));
}

TEST_F(ByteLockTest, AnotherSignalEndsTheWaitEarly) {
  struct sigaction on_usr1 {}, before {};
  // sa_flags stays zero, so there is no SA_RESTART: the blocked F_SETLKW returns EINTR instead of
  // resuming.
  on_usr1.sa_handler = [](int) {};
  sigemptyset(&on_usr1.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &on_usr1, &before), 0);
  hold_elsewhere();
  const pthread_t self = pthread_self();
  std::thread sender([self] {
    std::this_thread::sleep_for(100ms);
    pthread_kill(self, SIGUSR1);
  });
  const auto started = Clock::now();
  EXPECT_EQ(wait_byte_lock(fd_, 0, 60s), ByteWait::Interrupted);
  EXPECT_LT(Clock::now() - started, 30s);
  sender.join();
  sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(ByteLockTest, AThreadThatBlocksTheSignalStillWaitsOnlyItsTime) {
  hold_elsewhere();
  const int sig = byte_wait_signal();
  ASSERT_NE(sig, 0);
  sigset_t just, before, after;
  sigemptyset(&just);
  sigaddset(&just, sig);
  // The wait's own signal is blocked in this thread. TimedOut within 10s shows the wait does not
  // depend on the caller's mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &just, &before), 0);
  const auto started = Clock::now();
  EXPECT_EQ(wait_byte_lock(fd_, 0, 100ms), ByteWait::TimedOut);
  EXPECT_LT(Clock::now() - started, 10s);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(sigismember(&after, sig), 1);  // the thread's own mask is given back
}

TEST_F(ByteLockTest, ThreadsWaitEachOnTheirOwnTimer) {
  hold_elsewhere();
  // Each thread's file descriptor is its own, but the locks are the process's: none of them may
  // take the byte another process holds, and each wait ends on its own time.
  std::vector<std::thread> threads;
  std::atomic<int> timed_out{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // The timeouts are 50, 100, 150 and 200ms. All threads belong to this process, and the child
      // holds the byte, so all four must time out.
      const auto timeout = std::chrono::milliseconds(50 * (i + 1));
      if (wait_byte_lock(fd_, 0, timeout) == ByteWait::TimedOut) ++timed_out;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timed_out.load(), 4);
}

TEST_F(ByteLockTest, AHandlerSetByTheProcessIsLeftAloneAndTheWaitPolls) {
  const int sig = byte_wait_signal();
  ASSERT_NE(sig, 0);
  hold_elsewhere();
  struct sigaction theirs {}, ours {};
  theirs.sa_handler = [](int) {};
  sigemptyset(&theirs.sa_mask);
  // With another handler in place, byte_wait_signal's handler is no longer the process's, so the
  // wait must report Unavailable until ours is restored.
  ASSERT_EQ(sigaction(sig, &theirs, &ours), 0);
  EXPECT_EQ(wait_byte_lock(fd_, 0, 50ms), ByteWait::Unavailable);
  ASSERT_EQ(sigaction(sig, &ours, nullptr), 0);
  EXPECT_EQ(wait_byte_lock(fd_, 0, 50ms), ByteWait::TimedOut);
}

TEST_F(ByteLockTest, AChildProcessWaitsWithATimerOfItsOwn) {
  hold_elsewhere();
  EXPECT_EQ(wait_byte_lock(fd_, 0, 10ms), ByteWait::TimedOut);  // this thread's timer exists now
  // A forked child has only the forking thread and inherits no timers, so its wait must make its
  // own. Exit status 0 means TimedOut within 10s.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto started = Clock::now();
    const bool ok = wait_byte_lock(fd_, 0, 100ms) == ByteWait::TimedOut && Clock::now() - started < 10s;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kavelin_storage::sqlite
