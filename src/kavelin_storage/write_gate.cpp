#include "kavelin_storage/write_gate.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavelin_storage/byte_lock.hpp"

namespace kavelin_storage::sqlite {

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kWaitingByte = 1;
constexpr off_t kHoldNumberOffset = 8;

// A writer that asks again for the gate just after letting it go finds it free before the waiters
// woken then have run, and would take it again and again. It may do so this many times in a row;
// then it leaves the gate to a waiter, for at most kLongestCourtesy (a woken waiter takes it within
// microseconds unless its process is stopped). Turns taken in a row spare each transaction the
// wakeup of another process and the reload of the database pages it changed; a bounded run of them
// (about ten trials) keeps the throughput of the file while no worker falls far behind (measured
// with bench/scale.py: more turns, more trials per second and a wider gap between workers).
constexpr int kMostTurnsAhead = 32;
constexpr std::chrono::milliseconds kLongestCourtesy{2};
constexpr std::chrono::microseconds kCourtesyPause{20};
// The polls of a writer waiting at the gate when it cannot sleep in the kernel: the first, doubled
// up to the last.
constexpr std::chrono::microseconds kFirstGatePoll{40};
constexpr std::chrono::microseconds kLastGatePoll{400};

// The numbers of this process's holds. It starts from the clock, so that a later process given the
// same pid does not repeat the numbers of an earlier one.
std::uint64_t next_hold_number() noexcept {
  static std::atomic<std::uint64_t> next{static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()) | 1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The holds this process waited out its patience for, by gate file. Its later writes pass such a
// hold at once while it lasts. Kept per process, as the locks are: every connection of the process
// to that database is held up alike.
struct PassedHold {
  dev_t device;
  ino_t inode;
  WriteGate::Hold hold;
};
std::mutex g_passed_mutex;
std::vector<PassedHold> g_passed;
std::atomic<bool> g_any_passed{false};

// A fork while another thread holds the mutex must not leave it locked in the child.
void guard_fork() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::pthread_atfork([] { g_passed_mutex.lock(); }, [] { g_passed_mutex.unlock(); },
                           [] { g_passed_mutex.unlock(); });
  });
}

bool was_passed(dev_t device, ino_t inode, const WriteGate::Hold& hold) noexcept {
  if (!g_any_passed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_passed_mutex);
  return std::any_of(g_passed.begin(), g_passed.end(), [&](const PassedHold& p) {
    return p.device == device && p.inode == inode && p.hold == hold;
  });
}

void remember_passed(dev_t device, ino_t inode, const WriteGate::Hold& hold) noexcept {
  guard_fork();
  std::lock_guard lock(g_passed_mutex);
  try {
    auto same_file = std::find_if(g_passed.begin(), g_passed.end(), [&](const PassedHold& p) {
      return p.device == device && p.inode == inode;
    });
    if (same_file != g_passed.end()) {
      same_file->hold = hold;
    } else {
      g_passed.push_back(PassedHold{device, inode, hold});
    }
    g_any_passed.store(true, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: the next write waits out its patience again.
  }
}

// The gate moved: a hold passed by before is over.
void forget_passed(dev_t device, ino_t inode) noexcept {
  if (!g_any_passed.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_passed_mutex);
  std::erase_if(g_passed, [&](const PassedHold& p) { return p.device == device && p.inode == inode; });
  g_any_passed.store(!g_passed.empty(), std::memory_order_relaxed);
}

}  // namespace

WriteGate::WriteGate(WriteGate&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, State::Unopened)),
      device_(other.device_),
      inode_(other.inode_),
      turns_ahead_(std::exchange(other.turns_ahead_, 0)),
      random_(other.random_) {}

WriteGate& WriteGate::operator=(WriteGate&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, State::Unopened);
    device_ = other.device_;
    inode_ = other.inode_;
    turns_ahead_ = std::exchange(other.turns_ahead_, 0);
    random_ = other.random_;
  }
  return *this;
}

void WriteGate::open(const char* database) noexcept {
  close();
  state_ = State::None;
  if (database == nullptr || *database == '\0') return;
  std::string path;
  try {
    path = std::string(database) + std::string(kWriteGateSuffix);
  } catch (...) {
    return;
  }
  // Made with the database's permissions, whatever the umask, so that whoever may write to the
  // database may also wait at its gate.
  struct stat file {};
  const mode_t mode = ::stat(database, &file) == 0 ? (file.st_mode & 0666) : 0644;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    (void)::fchmod(fd, mode);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return;
  struct stat gate {};
  if (::fstat(fd, &gate) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  device_ = gate.st_dev;
  inode_ = gate.st_ino;
  random_ ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(this);
  if (random_ == 0) random_ = 1;
  state_ = State::Open;
}

WriteGate::Hold WriteGate::current_hold() const noexcept {
  Hold hold;
  if (fd_ < 0) return hold;
  hold.pid = byte_lock_holder(fd_, kGateByte);
  if (hold.pid == 0) return hold;
  // A file written by a writer that does not number its holds reads as 0.
  std::uint64_t number = 0;
  if (::pread(fd_, &number, sizeof number, kHoldNumberOffset) == sizeof number) hold.number = number;
  return hold;
}

bool WriteGate::hold() noexcept {
  state_ = State::Held;
  forget_passed(device_, inode_);
  const std::uint64_t number = next_hold_number();
  (void)!::pwrite(fd_, &number, sizeof number, kHoldNumberOffset);
  return true;
}

bool WriteGate::take(Wait& wait) noexcept {
  if (state_ != State::Open) return false;
  if (set_byte_lock(fd_, kGateByte, F_WRLCK)) {
    // Found free: taken ahead of writers waiting for it only so many times in a row.
    if (byte_lock_holder(fd_, kWaitingByte) == 0) {
      turns_ahead_ = 0;
      return hold();
    }
    if (++turns_ahead_ < kMostTurnsAhead) return hold();
    (void)set_byte_lock(fd_, kGateByte, F_UNLCK);
    const auto until = std::chrono::steady_clock::now() + kLongestCourtesy;
    while (byte_lock_holder(fd_, kWaitingByte) != 0 && byte_lock_holder(fd_, kGateByte) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kCourtesyPause);
    }
  }
  turns_ahead_ = 0;
  // Waiting is shown to the others (see kMostTurnsAhead).
  (void)set_byte_lock(fd_, kWaitingByte, F_RDLCK);
  const bool taken = wait_turn(wait);
  (void)set_byte_lock(fd_, kWaitingByte, F_UNLCK);
  return taken && hold();
}

bool WriteGate::wait_turn(Wait& wait) noexcept {
  using Clock = std::chrono::steady_clock;
  // The hold is looked at when it matters only: before the wait when the process passed a hold
  // of this gate before, else once the first sleep ends (most waits end before, with the gate).
  std::optional<Hold> watched;
  if (g_any_passed.load(std::memory_order_relaxed)) {
    watched = current_hold();
    // A hold this process already waited out: the database's own lock decides, at once.
    if (watched->pid != 0 && was_passed(device_, inode_, *watched)) return false;
  }
  auto since = Clock::now();
  auto poll = std::chrono::nanoseconds(kFirstGatePoll);
  for (;;) {
    if (!wait.go_on() || wait.expired()) return false;
    const auto patience_left = since + kGatePatience - Clock::now();
    if (patience_left <= Clock::duration::zero() && watched) {
      // A hold that lasts this long is stopped or waits itself; the database's own lock decides
      // from here, as it would without the gate, for every later write of the process as well
      // while this hold lasts.
      if (watched->pid != 0) remember_passed(device_, inode_, *watched);
      return false;
    }
    const auto slice = wait.bounded(std::max<Clock::duration>(patience_left, kFirstGatePoll));
    switch (wait_byte_lock(fd_, kGateByte, std::max<Clock::duration>(slice, std::chrono::microseconds(1)))) {
      case ByteWait::Taken:
        return true;
      case ByteWait::Interrupted:
        // A signal: Ctrl-C, say. Heard now rather than at the next due check.
        if (!wait.ask_now()) return false;
        break;
      case ByteWait::TimedOut:
        break;
      case ByteWait::Unavailable:
        // Polled instead: short polls, soon at their longest, so a gate let go is taken within
        // about kLastGatePoll and the waiters that came first are not passed by later ones.
        if (set_byte_lock(fd_, kGateByte, F_WRLCK)) return true;
        if (!wait.sleep(std::min<Clock::duration>(jittered(random_, poll), slice))) return false;
        poll = std::min<std::chrono::nanoseconds>(poll * 2, kLastGatePoll);
        break;
    }
    // Seen first now, the hold counts from now: it may have begun during the sleep.
    const Hold seen = current_hold();
    if (!watched || seen != *watched) {
      watched = seen;
      since = Clock::now();
    }
  }
}

void WriteGate::release() noexcept {
  if (state_ != State::Held) return;
  (void)set_byte_lock(fd_, kGateByte, F_UNLCK);
  state_ = State::Open;
}

void WriteGate::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // lets the gate go when held
    fd_ = -1;
  }
  state_ = State::Unopened;
  turns_ahead_ = 0;
}

}  // namespace kavelin_storage::sqlite
