#include "kavelin_storage/journal/lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include "kavelin_storage/journal/test_support.hpp"
#include "kavelin_storage/wait_notice.hpp"

namespace kavelin_storage::journal {
namespace {

using namespace std::chrono_literals;
using testing::error_message;
using testing::TempDir;
using kavelin_core::ErrorKind;

// A holder no waiter here can judge: a writer of a machine with another boot.
const std::string kOtherMachinesHolder =
    "kavelin-lock:1:00000000-0000-0000-0000-000000000000:4026531836:1:1";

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
  // The target names the holder (where this process can name itself), else it is the journal.
  const auto holder = journal_lock_holder_id();
  EXPECT_TRUE(holder) << "this machine should let a process name itself";
  EXPECT_EQ(std::filesystem::read_symlink(lock.lock_path()).string(), holder.value_or(journal));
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
  // The path and the system's reason: the user can see what to fix.
  EXPECT_EQ(error_message(missing_dir.acquire()), "Failed to create a symlink filej: " +
                                                      dir.file("no/such/dir/j.log.lock") +
                                                      ": No such file or directory (os error 2)");
  EXPECT_EQ(sleeps, 0);
  // A directory that refuses the link (a regular file stands where a directory should be: a
  // read-only directory refuses nobody when run as root).
  testing::write_file(dir.file("plain"), "");
  JournalFileSymlinkLock not_dir(dir.file("plain/j.log"), [&](std::chrono::nanoseconds) { ++sleeps; });
  EXPECT_EQ(error_message(not_dir.acquire()),
            "Failed to create a symlink filej: " + dir.file("plain/j.log.lock") + ": Not a directory (os error 20)");
  EXPECT_EQ(sleeps, 0);

  JournalFileSymlinkLock lock(dir.file("j.log"));
  EXPECT_EQ(error_message(lock.release()), "Failed to rename lock file: No such file or directory (os error 2)");
}

TEST(JournalLockTest, ALinkThatStaysIsPolledLessOftenUpToOnceASecond) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  // A link left behind by a holder that cannot be judged: acquire keeps waiting until someone
  // removes it.
  ASSERT_EQ(::symlink(journal.c_str(), (journal + ".lock").c_str()), 0);
  std::vector<std::chrono::nanoseconds> waits;
  std::chrono::nanoseconds slept{};
  JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    slept += d;
    if (slept >= 4s) ::unlink((journal + ".lock").c_str());
  }, [](const JournalLockWait&) -> kavelin_core::Result<void> { return {}; });
  ASSERT_TRUE(lock.acquire());
  // Short random sleeps first, then doubling from 1 ms up to 1 s once the link has stood a while.
  std::chrono::nanoseconds stood{};
  std::size_t i = 0;
  for (; i < waits.size() && stood < JournalFileSymlinkLock::kShortPhase; ++i) {
    EXPECT_LE(waits[i], std::chrono::nanoseconds(JournalFileSymlinkLock::kShortSleepCap)) << i;
    EXPECT_GE(waits[i], std::chrono::nanoseconds(JournalFileSymlinkLock::kShortestSleepCap) / 2) << i;
    stood += waits[i];
  }
  const std::vector<std::chrono::nanoseconds> long_waits(waits.begin() + static_cast<std::ptrdiff_t>(i), waits.end());
  const std::vector<std::chrono::nanoseconds> expected = {1ms,  2ms,   4ms,   8ms,   16ms,  32ms, 64ms,
                                                          128ms, 256ms, 512ms, 1000ms, 1000ms, 1000ms};
  EXPECT_EQ(long_waits, std::vector(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(long_waits.size())));
  EXPECT_GE(long_waits.size(), 11u);
  EXPECT_TRUE(lock.release());
}

TEST(JournalLockTest, ALinkThatChangesHandsIsPolledOften) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  const std::string link = journal + ".lock";
  ASSERT_EQ(::symlink(journal.c_str(), link.c_str()), 0);
  // Each holder keeps the lock briefly, then the next one takes it: far longer in all than the
  // short phase, yet every sleep stays short -- the lock is free again soon.
  std::vector<std::chrono::nanoseconds> waits;
  std::chrono::nanoseconds slept{};
  JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    slept += d;
    if (waits.size() % 4 == 0) {
      const std::string aside = link + ".aside";
      ASSERT_EQ(::symlink(journal.c_str(), aside.c_str()), 0);
      ASSERT_EQ(::rename(aside.c_str(), link.c_str()), 0);  // a new holder's link
    }
    if (slept >= 2 * JournalFileSymlinkLock::kShortPhase) ::unlink(link.c_str());
  });
  ASSERT_TRUE(lock.acquire());
  for (const auto d : waits) EXPECT_LE(d, std::chrono::nanoseconds(JournalFileSymlinkLock::kShortSleepCap));
  EXPECT_TRUE(lock.release());
}

TEST(JournalLockTest, ALongWaitReportsItselfAndCanBeEnded) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  const std::string link = journal + ".lock";
  ASSERT_EQ(::symlink(kOtherMachinesHolder.c_str(), link.c_str()), 0);
  std::chrono::nanoseconds slept{};
  std::vector<JournalLockWait> reports;
  std::vector<std::chrono::nanoseconds> reported_at;
  JournalFileSymlinkLock lock(
      journal, [&](std::chrono::nanoseconds d) { slept += d; },
      [&](const JournalLockWait& wait) -> kavelin_core::Result<void> {
        reports.push_back(JournalLockWait{{}, wait.waited, wait.warning});
        reported_at.push_back(slept);
        EXPECT_EQ(wait.lock_path, link);
        EXPECT_EQ(wait.waited, slept);
        if (reports.size() == 8) return kavelin_core::fail(ErrorKind::StorageError, "interrupted");
        return {};
      });
  EXPECT_EQ(error_message(lock.acquire()), "interrupted");
  ASSERT_EQ(reports.size(), 8u);
  // About once a second of waiting; the warning once, after a few seconds, naming the lock and how
  // to remove it.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_GE(reported_at[i], std::chrono::seconds(i + 1) - 0ms) << i;
    EXPECT_LT(reported_at[i], std::chrono::seconds(i + 2)) << i;
  }
  std::vector<std::size_t> warned;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].warning) warned.push_back(i);
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_GE(reported_at[warned[0]], std::chrono::nanoseconds(kJournalLockWarnAfter));
  const std::string& warning = *reports[warned[0]].warning;
  EXPECT_NE(warning.find("'" + link + "'"), std::string::npos) << warning;
  EXPECT_NE(warning.find("rm '" + link + "'"), std::string::npos) << warning;
  // The link is someone else's: the wait never removes it.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), kOtherMachinesHolder);
}

TEST(JournalLockTest, UnderANoticeTheFirstReportSaysWhatTheWaitIsForAndTheWarningStillFollows) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  const std::string link = journal + ".lock";
  ASSERT_EQ(::symlink(kOtherMachinesHolder.c_str(), link.c_str()), 0);
  const kavelin_storage::WaitNotice notice("recording trial 2 as failed", "a second Ctrl-C ends it.");
  std::chrono::nanoseconds slept{};
  std::vector<std::optional<std::string>> warnings;
  JournalFileSymlinkLock lock(
      journal, [&](std::chrono::nanoseconds d) { slept += d; },
      [&](const JournalLockWait& wait) -> kavelin_core::Result<void> {
        warnings.push_back(wait.warning);
        if (slept >= kJournalLockWarnAfter + 1s) return kavelin_core::fail(ErrorKind::StorageError, "interrupted");
        return {};
      });
  EXPECT_EQ(error_message(lock.acquire()), "interrupted");
  ASSERT_GE(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "kavelin: recording trial 2 as failed waits for the journal lock '" + link +
                             "', held by the same writer for 1 s; a second Ctrl-C ends it.");
  std::vector<std::string> later;
  for (std::size_t i = 1; i < warnings.size(); ++i) {
    if (warnings[i]) later.push_back(*warnings[i]);
  }
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0].find("rm '" + link + "'"), std::string::npos) << later[0];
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

// Everything a pipe's read end gives until its writers close it; the end is closed then.
std::string read_to_end(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Forks a child that runs `body` and exits with its result; the child's pid.
template <class F>
pid_t run_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Waits until the child has exited, every thread of it, and leaves it unreaped (a zombie).
bool wait_exited_unreaped(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && info.si_pid == pid;
}

// The holder id of a child process that has exited: reaped, or left a zombie.
std::string exited_child_holder_id(bool reap, pid_t* pid_out = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = run_child([&] {
    const std::string id = journal_lock_holder_id().value_or("");
    return ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1;
  });
  ::close(fds[1]);
  const std::string id = read_to_end(fds[0]);
  if (reap) {
    EXPECT_EQ(wait_exit_code(pid), 0);
  } else {
    EXPECT_TRUE(wait_exited_unreaped(pid));  // it stays a zombie until reaped
  }
  if (pid_out != nullptr) *pid_out = pid;
  return id;
}

// The start time (clock ticks after boot) that this process's /proc shows of `pid`; empty when it
// cannot be read.
std::string start_time_seen(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return "";
  std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
  for (int i = 0; i < 19; ++i) rest.remove_prefix(rest.find(' ') + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

// The time namespace `pid` lives in, as its /proc/<pid>/ns/time link reads; empty without one.
std::string time_namespace_of(const std::string& pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/time", ec).string();
}

// Moves this process, a forked and single-threaded child, into a new time namespace whose boot
// clock runs 1000 s ahead: the start times it sees, its own among them, are shifted by that much.
// False where the kernel or the privileges refuse it.
bool enter_shifted_time_namespace() {
  if (::unshare(CLONE_NEWTIME) != 0) return false;
  const int offsets = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
  if (offsets < 0) return false;
  constexpr std::string_view kShift = "boottime 1000 0\n";
  const bool shifted = ::write(offsets, kShift.data(), kShift.size()) == static_cast<ssize_t>(kShift.size());
  ::close(offsets);
  const int ns = ::open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool entered = shifted && ::setns(ns, CLONE_NEWTIME) == 0;
  ::close(ns);
  return entered;
}

bool time_namespaces_can_be_made() {
  return wait_exit_code(run_child([] { return enter_shifted_time_namespace() ? 0 : 1; })) == 0;
}

TEST(JournalLockTest, OnlyAHolderThatIsSurelyGoneCountsAsGone) {
  const auto self = journal_lock_holder_id();
  ASSERT_TRUE(self);
  // kavelin-lock:1:<boot>:<namespace>:<pid>:<start>
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = self->find(':', start);
    parts.push_back(self->substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ASSERT_EQ(parts.size(), 6u) << *self;
  const std::string boot = parts[2], ns = parts[3], pid = parts[4], start = parts[5];
  EXPECT_EQ(pid, std::to_string(::getpid()));
  const auto id = [](const std::string& b, const std::string& n, const std::string& p, const std::string& s) {
    return "kavelin-lock:1:" + b + ":" + n + ":" + p + ":" + s;
  };
  pid_t zombie_pid = 0;
  const std::string zombie = exited_child_holder_id(/*reap=*/false, &zombie_pid);
  const std::string reaped = exited_child_holder_id(/*reap=*/true);
  ASSERT_FALSE(zombie.empty());
  ASSERT_FALSE(reaped.empty());
  const std::string reaped_pid = reaped.substr(reaped.rfind(':', reaped.rfind(':') - 1) + 1,
                                               reaped.rfind(':') - reaped.rfind(':', reaped.rfind(':') - 1) - 1);
  // pid 1 is told from an earlier process of its id only when its time namespace can be read (a
  // container may forbid it) and is this process's: only then do its start times read alike.
  const bool init_shares_our_clock = time_namespace_of("1") == time_namespace_of("self");
  const std::string other_boot = boot == "00000000-0000-0000-0000-000000000000"
                                     ? "11111111-1111-1111-1111-111111111111"
                                     : "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string target;
    bool gone;
  };
  const Case cases[] = {
      {*self, false},                                   // this process
      {id(boot, ns, pid, start + "0"), true},           // an earlier process that had this id
      {reaped, true},                                   // exited and reaped
      {zombie, true},                                   // exited, not yet reaped
      {id(boot, ns, "1", "0"), init_shares_our_clock},  // pid 1 started at boot, not at tick 0
      {id(other_boot, ns, reaped_pid, "1"), false},     // another machine: cannot tell
      {id(boot, ns + "1", reaped_pid, "1"), false},     // another container: cannot tell
      {"/some/journal.log", false},                     // a holder that names no process
      {"kavelin-lock:2:" + boot + ":" + ns + ":" + reaped_pid + ":1", false},
      {id(boot, ns, "0", "1"), false},
      {id(boot, ns, "-5", "1"), false},
      {id(boot, ns, "99999999999", "1"), false},
      {id(boot, ns, reaped_pid, ""), false},
      {id(boot, ns, reaped_pid, "1:2"), false},
      {"kavelin-lock:1:" + boot + ":" + ns + ":" + reaped_pid, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_lock_holder_is_gone(c.target), c.gone) << c.target;
  // pid 1 with its real start time is alive.
  if (const std::string init = start_time_seen(1); !init.empty()) {
    EXPECT_FALSE(journal_lock_holder_is_gone(id(boot, ns, "1", init)));
  }
  EXPECT_EQ(wait_exit_code(zombie_pid), 0);
}

TEST(JournalLockTest, AProcessWhoseFirstThreadEndedIsStillAlive) {
  // Its first thread shows as exited, like a process awaiting its parent, while another runs on.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = run_child([&] {
    const std::string id = journal_lock_holder_id().value_or("");
    std::thread([] {
      std::this_thread::sleep_for(600ms);
      ::_exit(0);
    }).detach();
    if (::write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) return 1;
    ::close(fds[1]);
    ::syscall(SYS_exit, 0);  // ends this thread alone, without unwinding into the test runner
    return 2;
  });
  ::close(fds[1]);
  const std::string id = read_to_end(fds[0]);
  ASSERT_FALSE(id.empty());
  bool leader_exited = false;
  for (int i = 0; i < 300 && !leader_exited; ++i) {
    leader_exited = testing::read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
    if (!leader_exited) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(leader_exited);
  EXPECT_FALSE(journal_lock_holder_is_gone(id));
  EXPECT_EQ(wait_exit_code(pid), 0);
  EXPECT_TRUE(journal_lock_holder_is_gone(id));
}

TEST(JournalLockTest, ALinkLeftByADeadHolderIsRemovedAtOnce) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  testing::write_file(journal, "");
  // A holder in another time namespace sees its start time shifted: once it is gone, that must not
  // matter.
  const bool shifts = time_namespaces_can_be_made();
  enum class Ending { Reaped, Zombie, ZombieWhoseLastThreadEndedLate, Killed };
  for (const bool shifted : {false, true}) {
    if (shifted && !shifts) continue;
    for (const Ending ending :
         {Ending::Reaped, Ending::Zombie, Ending::ZombieWhoseLastThreadEndedLate, Ending::Killed}) {
      SCOPED_TRACE(::testing::Message() << "shifted " << shifted << ", ending " << static_cast<int>(ending));
      int held[2];
      ASSERT_EQ(::pipe(held), 0);
      const pid_t pid = run_child([&] {
        if (shifted && !enter_shifted_time_namespace()) return 1;
        if (!JournalFileSymlinkLock(journal).acquire()) return 1;
        // And what it would have left had it been killed inside a release.
        const std::string aside = journal + ".lock.7-ThreadId(1).rename";
        if (::symlink(journal_lock_holder_id().value_or("").c_str(), aside.c_str()) != 0) return 1;
        if (ending == Ending::Killed) {
          if (::write(held[1], "x", 1) != 1) return 1;
          ::pause();
        }
        if (ending == Ending::ZombieWhoseLastThreadEndedLate) {
          // Its first thread ends before another one (as a sanitizer's may): the process has not
          // exited until that one ends too.
          std::thread([] {
            std::this_thread::sleep_for(200ms);
            ::_exit(0);
          }).detach();
          ::syscall(SYS_exit, 0);
        }
        return 0;
      });
      ::close(held[1]);
      if (ending == Ending::Killed) {
        char c;
        ASSERT_EQ(::read(held[0], &c, 1), 1);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
      }
      ::close(held[0]);
      // The child died holding the lock; wait until it has exited, reaped or not. Not judged by
      // /proc: its first thread shows as exited while others may still run.
      if (ending == Ending::Reaped) {
        ASSERT_EQ(wait_exit_code(pid), 0);
      } else {
        ASSERT_TRUE(wait_exited_unreaped(pid));
      }
      ASSERT_TRUE(exists_no_follow(journal + ".lock"));
      int sleeps = 0;
      JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds) { ++sleeps; });
      ASSERT_TRUE(lock.acquire());
      EXPECT_EQ(sleeps, 0);
      EXPECT_EQ(std::filesystem::read_symlink(lock.lock_path()).string(), journal_lock_holder_id().value());
      ASSERT_TRUE(lock.release());
      EXPECT_EQ(entries(dir), std::vector<std::string>{"j.log"});  // nothing set aside is left
      if (ending == Ending::Killed) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else if (ending != Ending::Reaped) {
        EXPECT_EQ(wait_exit_code(pid), 0);
      }
    }
  }
}

// A holder in another time namespace sees its own start time elsewhere than this process sees it:
// alive, it keeps the lock and its leftovers, both ways round.
TEST(JournalLockTest, ALiveHolderInAnotherTimeNamespaceIsWaitedFor) {
  if (!time_namespaces_can_be_made()) GTEST_SKIP() << "no time namespace can be made here";
  TempDir dir;
  const std::string journal = dir.file("j.log");
  testing::write_file(journal, "");
  const std::string ours = journal_lock_holder_id().value();
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = run_child([&] {
    if (!enter_shifted_time_namespace()) return 1;
    if (journal_lock_holder_is_gone(ours)) return 2;  // the parent, seen from the shifted clock
    JournalFileSymlinkLock lock(journal);
    if (!lock.acquire()) return 3;
    const std::string id = journal_lock_holder_id().value_or("");
    if (::write(held[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) return 4;
    ::close(held[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) return 5;
    return lock.release() ? 0 : 6;
  });
  ::close(held[1]);
  ::close(go[0]);
  const std::string holder = read_to_end(held[0]);
  ASSERT_FALSE(holder.empty());
  const std::string recorded_start = holder.substr(holder.rfind(':') + 1);
  // The shift is real: what the holder recorded is not what this process sees of it.
  ASSERT_NE(recorded_start, start_time_seen(pid));
  EXPECT_FALSE(journal_lock_holder_is_gone(holder));
  // Nor is an earlier process under its id told from it: the two start times are of two clocks.
  EXPECT_FALSE(journal_lock_holder_is_gone(holder.substr(0, holder.rfind(':') + 1) + start_time_seen(pid) + "1"));

  const std::string aside = journal + ".lock.7-ThreadId(1).rename";
  ASSERT_EQ(::symlink(holder.c_str(), aside.c_str()), 0);
  int sleeps = 0;
  JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds d) {
    // Some time into the wait, the holder lets go.
    if (++sleeps == 100) {
      EXPECT_EQ(::write(go[1], "x", 1), 1);
    }
    std::this_thread::sleep_for(d);
  });
  ASSERT_TRUE(lock.acquire());
  EXPECT_GE(sleeps, 100);
  EXPECT_EQ(wait_exit_code(pid), 0);
  EXPECT_TRUE(exists_no_follow(aside));  // kept while its holder lived
  ASSERT_TRUE(lock.release());
  ::close(go[1]);
}

TEST(JournalLockTest, SomethingOtherThanALinkAtTheLockIsRefusedAtOnce) {
  // No writer makes it, so no writer would ever take the lock: the advice must be one that works.
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    std::string removal;
  };
  const Case cases[] = {
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "rmdir"},
      {"a regular file", [](const std::string& p) { testing::write_file(p, ""); }, "rm"},
      {"a special file", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "rm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string lock_path = dir.file("j.log.lock");
    c.make(lock_path);
    int sleeps = 0;
    JournalFileSymlinkLock lock(
        dir.file("j.log"), [&](std::chrono::nanoseconds) { ++sleeps; },
        [](const JournalLockWait&) -> kavelin_core::Result<void> {
          return kavelin_core::fail(ErrorKind::StorageError, "a wait that would never end");
        });
    EXPECT_EQ(error_message(lock.acquire()),
              "The journal lock '" + lock_path + "' is " + c.what +
                  ", not the link writers make, so no writer can take the lock. If no process is "
                  "writing to this journal, remove it (" + c.removal + " '" + lock_path +
                  "') and write again.");
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(exists_no_follow(lock_path));  // not ours to remove
  }
}

// What no writer made stands there for good: the refusal names it and gives a command that works on
// it as written, and that keeps whatever is someone's (a directory's files, a link's target).
TEST(JournalLockTest, WhatNoWriterMadeIsRefusedWithAdviceThatWorksOnIt) {
  struct Case {
    const char* what;
    void (*make)(const TempDir& dir, const std::string& lock_path);
    std::string is;       // what the message says stands there
    std::string advice;   // its words after "... so no writer can take the lock. "
    std::string command;  // the command in them
    std::string kept;     // a file that still holds "mine" after the command ("" for none)
  };
  const Case cases[] = {
      {"an empty directory",
       [](const TempDir&, const std::string& l) { ASSERT_EQ(::mkdir(l.c_str(), 0755), 0); },
       "a directory",
       "If no process is writing to this journal, remove it (rmdir {q}) and write again.",
       "rmdir {q}", ""},
      {"a directory holding a file",
       [](const TempDir&, const std::string& l) {
         ASSERT_EQ(::mkdir(l.c_str(), 0755), 0);
         testing::write_file(l + "/notes", "mine");
       },
       "a directory that is not empty",
       "Move it out of the way with what it holds (mv {q} '{lock}.moved') and write again.",
       "mv {q} '{lock}.moved'", "{lock}.moved/notes"},
      {"a link to some text",
       [](const TempDir&, const std::string& l) { ASSERT_EQ(::symlink("held by me", l.c_str()), 0); },
       "a symbolic link to 'held by me'",
       "If no process is writing to this journal, remove the link (rm {q}; what it points to stays as "
       "it is) and write again.",
       "rm {q}", ""},
      {"a link to a directory holding a file",
       [](const TempDir& dir, const std::string& l) {
         ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
         testing::write_file(dir.file("data/notes"), "mine");
         ASSERT_EQ(::symlink(dir.file("data").c_str(), l.c_str()), 0);
       },
       "a symbolic link to '{dir}/data'",
       "If no process is writing to this journal, remove the link (rm {q}; what it points to stays as "
       "it is) and write again.",
       "rm {q}", "{dir}/data/notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string journal = dir.file("j.log");
    testing::write_file(journal, "");
    const std::string lock_path = journal + ".lock";
    const auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{q}", "'" + lock_path + "'"},
                                       {"{lock}", lock_path},
                                       {"{dir}", dir.path().string()}}) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    c.make(dir, lock_path);
    int sleeps = 0;
    JournalFileSymlinkLock lock(
        journal, [&](std::chrono::nanoseconds) { ++sleeps; },
        [](const JournalLockWait&) -> kavelin_core::Result<void> {
          return kavelin_core::fail(ErrorKind::StorageError, "a wait that would never end");
        });
    EXPECT_EQ(error_message(lock.acquire()),
              "The journal lock '" + lock_path + "' is " + fill(c.is) +
                  ", not the link writers make, so no writer can take the lock. " + fill(c.advice));
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(exists_no_follow(lock_path));  // not ours to remove
    // The advice, run as written, clears the way and keeps what was someone's.
    ASSERT_EQ(std::system(fill(c.command).c_str()), 0) << fill(c.command);
    if (!c.kept.empty()) {
      EXPECT_EQ(testing::read_file(fill(c.kept)), "mine");
    }
    ASSERT_TRUE(lock.acquire());
    ASSERT_TRUE(lock.release());
  }
}

// Every form a writer gives its link is a lock that may be held: waited for, never refused. The
// journal's path is what a writer that cannot name itself writes (and older releases wrote, as
// they were given the path).
TEST(JournalLockTest, EveryFormOfAWritersLinkIsWaitedFor) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  testing::write_file(journal, "");
  const std::string lock_path = journal + ".lock";
  for (const std::string& target :
       {kOtherMachinesHolder, journal, std::string("j.log"), std::string("../elsewhere/j.log"),
        std::string("kavelin-lock:2:a later release's form")}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::symlink(target.c_str(), lock_path.c_str()), 0);
    int sleeps = 0;
    JournalFileSymlinkLock lock(
        journal, [&](std::chrono::nanoseconds) { ++sleeps; },
        [](const JournalLockWait&) -> kavelin_core::Result<void> {
          return kavelin_core::fail(ErrorKind::StorageError, "still waiting");
        });
    EXPECT_EQ(error_message(lock.acquire()), "still waiting");
    EXPECT_GT(sleeps, 0);
    EXPECT_EQ(std::filesystem::read_symlink(lock_path).string(), target);
    ASSERT_EQ(::unlink(lock_path.c_str()), 0);
  }
}

// An unprivileged waiter may not signal another user's process, nor read its time namespace: a dead
// holder's id that such a process took over is told by the link's owner.
TEST(JournalLockTest, ADeadHoldersIdTakenByAnotherUsersProcessIsToldByTheLinksOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a waiter and a process as two other users";
  constexpr uid_t kWaiter = 54321;  // users no one else runs as
  constexpr uid_t kOther = 54322;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string journal = dir.file("j.log");
  testing::write_file(journal, "");
  ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
  const auto become = [](uid_t user) { return ::setgid(user) == 0 && ::setuid(user) == 0; };

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = run_child([&] {
    if (!become(kOther) || ::write(ready[1], "x", 1) != 1) return 1;
    ::close(ready[1]);
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  ASSERT_EQ(read_to_end(ready[0]), "x");
  const std::string start = start_time_seen(other);
  ASSERT_FALSE(start.empty());
  const std::string ours = journal_lock_holder_id().value();
  // This process's id with the other user's pid and a start time: the holder that had the pid.
  const std::string named = ours.substr(0, ours.rfind(':', ours.rfind(':') - 1) + 1) + std::to_string(other) + ":";

  struct Case {
    const char* what;
    std::string target;
    uid_t owner;
    bool gone;
  };
  const Case cases[] = {
      {"the waiter's dead holder", named + start + "1", kWaiter, true},
      {"made by that user", named + start + "1", kOther, false},
      {"the process's own start time", named + start, kWaiter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lock_path = journal + ".lock";
    ASSERT_EQ(::symlink(c.target.c_str(), lock_path.c_str()), 0);
    ASSERT_EQ(::lchown(lock_path.c_str(), c.owner, c.owner), 0);
    const pid_t waiter = run_child([&] {
      if (!become(kWaiter)) return 1;
      // A wait that does not end at once is ended at its first report.
      JournalFileSymlinkLock lock(journal, {}, [](const JournalLockWait&) -> kavelin_core::Result<void> {
        return kavelin_core::fail(ErrorKind::StorageError, "still waiting");
      });
      auto taken = lock.acquire();
      if (taken.has_value() != c.gone) return 3;
      if (taken && !lock.release()) return 4;
      return 0;
    });
    EXPECT_EQ(wait_exit_code(waiter), 0);
    EXPECT_EQ(exists_no_follow(lock_path), !c.gone);
    ::unlink(lock_path.c_str());
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(JournalLockTest, ALiveHoldersLinkIsNeverRemoved) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  testing::write_file(journal, "");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = run_child([&] {
    JournalFileSymlinkLock lock(journal);
    if (!lock.acquire()) return 1;
    if (::write(fds[1], "x", 1) != 1) return 2;
    std::this_thread::sleep_for(300ms);
    return lock.release() ? 0 : 3;  // fails if someone took the link away meanwhile
  });
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  JournalFileSymlinkLock lock(journal);
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(wait_exit_code(pid), 0);
  ASSERT_TRUE(lock.release());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(JournalLockTest, BreakersTakeTurns) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  const std::string stale = exited_child_holder_id(/*reap=*/true);
  ASSERT_EQ(::symlink(stale.c_str(), (journal + ".lock").c_str()), 0);
  // Without the journal there is nothing to take turns on: the link is waited for. Then another
  // breaker holds the turn: still waited for, never blocked on.
  int sleeps = 0;
  int turn = -1;
  JournalFileSymlinkLock lock(journal, [&](std::chrono::nanoseconds) {
    ++sleeps;
    if (sleeps == 2) {
      testing::write_file(journal, "");
      turn = ::open(journal.c_str(), O_RDONLY);
      ASSERT_EQ(::flock(turn, LOCK_EX), 0);
    }
    if (sleeps == 4) ::close(turn);
  });
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(sleeps, 4);
  ASSERT_TRUE(lock.release());
}

// Workers take the lock in turns and increment a counter under it, while writers that die between
// acquire and release come and go; half of the workers (and the writers they start) in a time
// namespace of their own when `shift_half`.
void expect_exclusion_while_some_die_holding_the_lock(bool shift_half) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  const std::string counter = dir.file("counter");
  testing::write_file(journal, "");
  testing::write_file(counter, "0");
  constexpr int kWorkers = 4;
  constexpr int kRounds = 60;
  const auto work = [&](int w) {
    if (shift_half && w % 2 == 1 && !enter_shifted_time_namespace()) return 4;
    JournalFileSymlinkLock lock(journal);
    for (int i = 0; i < kRounds; ++i) {
      if (i % 15 == 7) {
        // A writer that dies between acquire and release.
        const pid_t crasher = run_child([&] { return JournalFileSymlinkLock(journal).acquire() ? 0 : 1; });
        if (wait_exit_code(crasher) != 0) return 1;
      }
      if (!lock.acquire()) return 2;
      // Read without throwing: a counter torn by a writer that broke in is a failure of this child,
      // not an exception that would run the rest of the tests in it.
      const std::string text = testing::read_file(counter);
      int value = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return 5;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      testing::write_file(counter, std::to_string(value + 1));
      if (!lock.release()) return 3;
    }
    return 0;
  };
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) workers.push_back(run_child([&] { return work(w); }));
  for (const pid_t pid : workers) EXPECT_EQ(wait_exit_code(pid), 0);
  EXPECT_EQ(testing::read_file(counter), std::to_string(kWorkers * kRounds));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"counter", "j.log"}));
}

TEST(JournalLockTest, ExcludesProcessesWhileSomeDieHoldingTheLock) {
  expect_exclusion_while_some_die_holding_the_lock(/*shift_half=*/false);
}

TEST(JournalLockTest, ExcludesProcessesInOtherTimeNamespacesWhileSomeDieHoldingTheLock) {
  if (!time_namespaces_can_be_made()) GTEST_SKIP() << "no time namespace can be made here";
  expect_exclusion_while_some_die_holding_the_lock(/*shift_half=*/true);
}

// A holder killed inside release, between its rename and its unlink, leaves its link set aside under
// a ".rename" name. The next taker removes it, and every link set aside whose holder is gone; nothing
// else.
TEST(JournalLockTest, LinksThatKilledHoldersSetAsideAreRemovedByTheNextTaker) {
  TempDir dir;
  const std::string journal = dir.file("j.log");
  testing::write_file(journal, "");
  const pid_t pid = run_child([&] {
    JournalFileSymlinkLock lock(journal);
    lock.set_after_rename_for_testing([] { ::raise(SIGKILL); });
    if (!lock.acquire()) return 1;
    (void)lock.release();
    return 2;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto left = entries(dir);
  ASSERT_EQ(left.size(), 2u);
  const std::string killed = left[1];  // after "j.log"
  ASSERT_TRUE(killed.starts_with("j.log.lock.") && killed.ends_with(".rename")) << killed;
  const std::string dead = std::filesystem::read_symlink(dir.file(killed)).string();
  ASSERT_TRUE(journal_lock_holder_is_gone(dead)) << dead;

  struct Case {
    std::string name;
    std::optional<std::string> target;  // none: a regular file
    bool removed;
  };
  const Case cases[] = {
      {"j.log.lock.17-ThreadId(2).stale", dead, true},  // a breaker killed likewise
      {"j.log.lock.18-ThreadId(1).rename", journal_lock_holder_id().value(), false},  // a live holder's
      {"j.log.lock.19-ThreadId(1).rename", journal, false},  // names no holder: cannot be judged
      {"j.log.lock.20-ThreadId(1).rename.bak", dead, false},
      {"j.log.lock.x-ThreadId(1).rename", dead, false},
      {"j.log.lock.21-ThreadId().rename", dead, false},
      {"j.log.lock.-ThreadId(1).rename", dead, false},
      {"j.log.lock.22-ThreadId(1).rename", std::nullopt, false},
      {"k.log.lock.23-ThreadId(1).rename", dead, false},  // another journal's
  };
  for (const Case& c : cases) {
    if (c.target) {
      ASSERT_EQ(::symlink(c.target->c_str(), dir.file(c.name).c_str()), 0) << c.name;
    } else {
      testing::write_file(dir.file(c.name), "");
    }
  }
  JournalFileSymlinkLock lock(journal);
  ASSERT_TRUE(lock.acquire());
  EXPECT_FALSE(exists_no_follow(dir.file(killed)));
  for (const Case& c : cases) EXPECT_EQ(exists_no_follow(dir.file(c.name)), !c.removed) << c.name;
  ASSERT_TRUE(lock.release());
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
