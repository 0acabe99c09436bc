#include "kavelin_storage/write_gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kavelin_storage::sqlite {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class WriteGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-gate-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    database_ = (dir_ / "db.sqlite3").string();
  }
  void TearDown() override {
    for (pid_t pid : children_) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    if (gate_fd_ >= 0) close(gate_fd_);
    std::filesystem::remove_all(dir_);
  }

  // Starts a writer in another process: it waits for the gate, writes `name` to `out` once it has
  // it (or 'n' when the wait ended without it), keeps it for `keep`, and lets it go.
  pid_t writer(char name, int out, milliseconds keep) {
    const pid_t pid = fork();
    if (pid == 0) {
      WriteGate gate;
      gate.open(database_.c_str());
      Wait wait(std::chrono::seconds(30));
      const char c = gate.take(wait) ? name : 'n';
      (void)!write(out, &c, 1);
      std::this_thread::sleep_for(keep);
      gate.release();
      _exit(0);
    }
    children_.push_back(pid);
    return pid;
  }

  // Tickets given so far in the line of this database's gate. Read through a descriptor kept
  // open for the whole test: closing one would let go every lock this process holds on the file.
  std::uint64_t tickets() {
    if (gate_fd_ < 0) gate_fd_ = open((database_ + std::string(kWriteGateSuffix)).c_str(), O_RDWR | O_CREAT, 0644);
    std::uint64_t next = 0;
    if (pread(gate_fd_, &next, sizeof next, 16) != sizeof next) next = 0;
    return next;
  }

  // Starts a writer as writer() does and returns once it stands in line.
  pid_t writer_in_line(char name, int out, milliseconds keep) {
    const std::uint64_t before = tickets();
    const pid_t pid = writer(name, out, keep);
    const auto until = Clock::now() + milliseconds(10'000);
    while (tickets() == before && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));  // and waits, asleep
    return pid;
  }

  void reap(pid_t pid) {
    waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }

  std::filesystem::path dir_;
  std::string database_;
  std::vector<pid_t> children_;
  int gate_fd_ = -1;
};

// Reads one character, waiting at most `within`; '?' when none came.
char read_within(int fd, milliseconds within) {
  const auto until = Clock::now() + within;
  const int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char c = '?';
  while (Clock::now() < until) {
    if (read(fd, &c, 1) == 1) break;
    c = '?';
    std::this_thread::sleep_for(milliseconds(1));
  }
  (void)fcntl(fd, F_SETFL, flags);
  return c;
}

TEST_F(WriteGateTest, WritersTakeTheGateInTheOrderTheyCame) {
  // Writers of other processes come one after another while the gate is held here; once it is
  // let go they take it in that order, whichever of them the kernel wakes first.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    WriteGate here;
    here.open(database_.c_str());
    Wait wait(std::chrono::seconds(30));
    ASSERT_TRUE(here.take(wait));
    int order[2];
    ASSERT_EQ(pipe(order), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
      pids.push_back(writer_in_line(static_cast<char>('a' + i), order[1], milliseconds(5)));
    }
    here.release();
    std::string taken;
    for (int i = 0; i < 5; ++i) taken += read_within(order[0], milliseconds(10'000));
    EXPECT_EQ(taken, "abcde");
    for (pid_t pid : pids) reap(pid);
    close(order[0]);
    close(order[1]);
  }
}

TEST_F(WriteGateTest, AWriterThatLeavesTheLineHoldsNobodyBehindIt) {
  // A writer killed or stopped while it waits in line: the writer that came after it takes the
  // gate once it is let go, at once after a kill, after the patience behind a stopped one; and
  // the line goes on behind it.
  struct Case {
    const char* name;
    int signal;
    milliseconds at_most;
  };
  const Case cases[] = {
      {"killed", SIGKILL, milliseconds(500)},
      {"stopped", SIGSTOP, kGatePatience + milliseconds(1'500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteGate here;
    here.open(database_.c_str());
    Wait wait(std::chrono::seconds(30));
    ASSERT_TRUE(here.take(wait));
    int order[2];
    ASSERT_EQ(pipe(order), 0);
    const pid_t gone = writer_in_line('x', order[1], milliseconds(0));
    const pid_t next = writer_in_line('b', order[1], milliseconds(0));
    const pid_t last = writer_in_line('c', order[1], milliseconds(0));
    ASSERT_EQ(kill(gone, c.signal), 0);
    std::this_thread::sleep_for(milliseconds(100));  // stopped or dead by now, still in line
    const auto let_go = Clock::now();
    here.release();
    std::string taken;
    taken += read_within(order[0], c.at_most);
    taken += read_within(order[0], milliseconds(500));
    // Behind a stopped writer, each waiter finds the line stuck on its own: their order may turn.
    if (c.signal == SIGSTOP && taken == "cb") taken = "bc";
    EXPECT_EQ(taken, "bc");
    EXPECT_LT(Clock::now() - let_go, c.at_most + milliseconds(500));
    reap(next);
    reap(last);
    kill(gone, SIGKILL);
    reap(gone);
    close(order[0]);
    close(order[1]);
  }
}

TEST_F(WriteGateTest, AWriterStoppedWhileTakingATicketIsPassedByOncePerProcess) {
  // Another process keeps the byte that guards the tickets (stopped while it takes one): a writer
  // of a third process waits out the patience there once, then waits at the gate itself, without
  // a line, while that holder keeps it.
  int ready[2], go[2], order[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(order), 0);
  const pid_t keeper = fork();
  if (keeper == 0) {
    const int fd = open((database_ + std::string(kWriteGateSuffix)).c_str(), O_RDWR | O_CREAT, 0644);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 2;
    range.l_len = 1;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &range) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  children_.push_back(keeper);
  ASSERT_EQ(read_within(ready[0], milliseconds(5'000)), 'y');
  constexpr int kWrites = 3;
  const pid_t other = fork();
  if (other == 0) {
    WriteGate gate;
    gate.open(database_.c_str());
    for (int i = 0; i < kWrites; ++i) {
      char c = 0;
      if (read(go[0], &c, 1) != 1) _exit(1);
      Wait wait(std::chrono::seconds(30));
      c = gate.take(wait) ? 'o' : 'n';
      (void)!write(order[1], &c, 1);
      gate.release();
    }
    _exit(0);
  }
  children_.push_back(other);
  WriteGate here;
  here.open(database_.c_str());
  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    Wait wait(std::chrono::seconds(30));
    ASSERT_TRUE(here.take(wait));  // free: taken without a line
    ASSERT_EQ(write(go[1], "g", 1), 1);
    std::this_thread::sleep_for(milliseconds(100));  // the other writer waits by now
    const auto let_go = Clock::now();
    here.release();
    // The first write waits out the patience at the ticket; the later ones only for the gate.
    const milliseconds at_most = i == 0 ? kGatePatience + milliseconds(1'500) : milliseconds(500);
    EXPECT_EQ(read_within(order[0], at_most), 'o');
    EXPECT_LT(Clock::now() - let_go, at_most);
  }
  reap(other);
  for (int fd : {ready[0], ready[1], go[0], go[1], order[0], order[1]}) close(fd);
}

}  // namespace
}  // namespace kavelin_storage::sqlite
