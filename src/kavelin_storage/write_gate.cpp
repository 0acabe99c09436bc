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
constexpr off_t kTicketByte = 2;
constexpr off_t kHoldNumberOffset = 8;
constexpr off_t kNextTicketOffset = 16;
// The line: ticket t's place is the byte kFirstPlace + t % kPlaces. Locks beyond the end of a file
// are allowed, so the file stays 24 bytes long.
constexpr off_t kFirstPlace = off_t{1} << 20;
constexpr std::uint64_t kPlaces = std::uint64_t{1} << 16;

// A writer that asks again for the gate just after letting it go finds it free before the next
// writer in line, woken then, has run. It may take it again so many times in a row; then it takes
// a place at the end of the line. Turns taken in a row spare each transaction the wakeup of another
// process and the reload of the database pages it changed, and since every writer in line gets as
// many, the line stays fair (measured with bench/scale.py: more turns, more trials per second).
constexpr int kMostTurnsAhead = 32;
// Readers waiting for the gate (see wait_turn_to_read) stand in no line: a writer that took its
// turns in a row leaves them the gate for at most this long before it takes a place in line.
constexpr std::chrono::milliseconds kLongestCourtesy{2};
constexpr std::chrono::microseconds kCourtesyPause{20};
// The polls of a writer waiting at the gate when it cannot sleep in the kernel: the first, doubled
// up to the last.
constexpr std::chrono::microseconds kFirstGatePoll{40};
constexpr std::chrono::microseconds kLastGatePoll{400};

off_t place_byte(std::uint64_t ticket) noexcept {
  return kFirstPlace + static_cast<off_t>(ticket % kPlaces);
}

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

// Holders of the ticket byte that kept it for the patience (stopped while taking a ticket), by
// gate file: while such a holder keeps it, this process's writers skip the line and wait at the
// gate itself, as before there was a line.
struct StuckTicket {
  dev_t device;
  ino_t inode;
  pid_t pid;
};
std::vector<StuckTicket> g_stuck_tickets;

bool ticket_stuck_by(dev_t device, ino_t inode, pid_t pid) noexcept {
  std::lock_guard lock(g_passed_mutex);
  return std::any_of(g_stuck_tickets.begin(), g_stuck_tickets.end(), [&](const StuckTicket& s) {
    return s.device == device && s.inode == inode && s.pid == pid;
  });
}

void remember_stuck_ticket(dev_t device, ino_t inode, pid_t pid) noexcept {
  guard_fork();
  std::lock_guard lock(g_passed_mutex);
  try {
    auto same_file = std::find_if(g_stuck_tickets.begin(), g_stuck_tickets.end(),
                                  [&](const StuckTicket& s) { return s.device == device && s.inode == inode; });
    if (same_file != g_stuck_tickets.end()) {
      same_file->pid = pid;
    } else {
      g_stuck_tickets.push_back(StuckTicket{device, inode, pid});
    }
  } catch (...) {
    // Out of memory: the next writer waits out its patience again.
  }
}

}  // namespace

WriteGate::WriteGate(WriteGate&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, State::Unopened)),
      device_(other.device_),
      inode_(other.inode_),
      turns_ahead_(std::exchange(other.turns_ahead_, 0)),
      last_number_(std::exchange(other.last_number_, 0)),
      kept_place_(std::exchange(other.kept_place_, std::nullopt)),
      random_(other.random_) {}

WriteGate& WriteGate::operator=(WriteGate&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, State::Unopened);
    device_ = other.device_;
    inode_ = other.inode_;
    turns_ahead_ = std::exchange(other.turns_ahead_, 0);
    last_number_ = std::exchange(other.last_number_, 0);
    kept_place_ = std::exchange(other.kept_place_, std::nullopt);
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
  hold.number = hold_number();
  return hold;
}

std::uint64_t WriteGate::hold_number() const noexcept {
  // A file written by a writer that does not number its holds reads as 0.
  std::uint64_t number = 0;
  if (::pread(fd_, &number, sizeof number, kHoldNumberOffset) != sizeof number) return 0;
  return number;
}

bool WriteGate::hold() noexcept {
  state_ = State::Held;
  forget_passed(device_, inode_);
  last_number_ = next_hold_number();
  (void)!::pwrite(fd_, &last_number_, sizeof last_number_, kHoldNumberOffset);
  return true;
}

bool WriteGate::take(Wait& wait) noexcept {
  if (state_ != State::Open) return false;
  if (set_byte_lock(fd_, kGateByte, F_WRLCK)) {
    if (byte_lock_holder(fd_, kWaitingByte) == 0) {
      turns_ahead_ = 0;
      return hold();
    }
    // Found free while others wait: only the writer that held it last may take it, and only so
    // many times in a row; anyone else is next in line, waking now, or stopped there.
    const bool held_last = last_number_ != 0 && hold_number() == last_number_;
    if (held_last && ++turns_ahead_ < kMostTurnsAhead) return hold();
    (void)set_byte_lock(fd_, kGateByte, F_UNLCK);
    if (held_last) {
      const auto until = std::chrono::steady_clock::now() + kLongestCourtesy;
      while (byte_lock_holder(fd_, kWaitingByte) != 0 && byte_lock_holder(fd_, kGateByte) == 0 &&
             hold_number() == last_number_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kCourtesyPause);
      }
    }
  }
  return wait_in_line(wait) && hold();
}

WriteGate::Slept WriteGate::sleep_for_lock(Wait& wait, off_t byte, short type,
                                            std::chrono::steady_clock::duration slice,
                                            std::chrono::nanoseconds& poll) noexcept {
  switch (wait_byte_lock(fd_, byte, std::max<std::chrono::steady_clock::duration>(slice, std::chrono::microseconds(1)), type)) {
    case ByteWait::Taken:
      return Slept::Taken;
    case ByteWait::Interrupted:
      // A signal: Ctrl-C, say. Heard now rather than at the next due check.
      return wait.ask_now() ? Slept::Waited : Slept::Stopped;
    case ByteWait::TimedOut:
      return Slept::Waited;
    case ByteWait::Unavailable:
      break;
  }
  // Polled instead: short polls, soon at their longest, so a lock let go is taken within about
  // kLastGatePoll.
  if (set_byte_lock(fd_, byte, type)) return Slept::Taken;
  if (!wait.sleep(std::min<std::chrono::steady_clock::duration>(jittered(random_, poll), slice))) return Slept::Stopped;
  poll = std::min<std::chrono::nanoseconds>(poll * 2, kLastGatePoll);
  return Slept::Waited;
}

bool WriteGate::wait_turn_to_read(Wait& wait, std::chrono::nanoseconds within) noexcept {
  using Clock = std::chrono::steady_clock;
  if (state_ != State::Open) return false;
  // Looked at rather than taken: a lock taken and let go here would let go one that another
  // connection of this process holds.
  Hold watched = current_hold();
  if (watched.pid == 0) return false;
  if (g_any_passed.load(std::memory_order_relaxed) && was_passed(device_, inode_, watched)) return false;
  // Readers share the gate: each waits for a read lock on it, which it has once the writer holding
  // it lets it go, and gives back at once. They take no place in line: they wait for the hold,
  // not for the writers in line; shown as waiting, they bound the writer's turns in a row.
  (void)set_byte_lock(fd_, kWaitingByte, F_RDLCK);
  const auto until = Clock::now() + within;
  auto since = Clock::now();
  auto poll = std::chrono::nanoseconds(kFirstGatePoll);
  bool ended = false;
  for (;;) {
    if (!wait.go_on() || wait.expired() || Clock::now() >= until) break;
    const auto patience_left = since + kGatePatience - Clock::now();
    if (patience_left <= Clock::duration::zero()) {
      remember_passed(device_, inode_, watched);
      break;
    }
    const auto slice = std::min<Clock::duration>(
        wait.bounded(std::max<Clock::duration>(patience_left, kFirstGatePoll)), until - Clock::now());
    const Slept slept = sleep_for_lock(wait, kGateByte, F_RDLCK, slice, poll);
    if (slept == Slept::Taken) {
      (void)set_byte_lock(fd_, kGateByte, F_UNLCK);
      ended = true;
      break;
    }
    if (slept == Slept::Stopped) break;
    const Hold seen = current_hold();
    if (seen.pid == 0) {  // let go while this reader looked away
      ended = true;
      break;
    }
    if (seen != watched) {
      watched = seen;
      since = Clock::now();
    }
  }
  (void)set_byte_lock(fd_, kWaitingByte, F_UNLCK);
  return ended;
}

bool WriteGate::wait_in_line(Wait& wait) noexcept {
  turns_ahead_ = 0;
  // Waiting is shown to the others (see kMostTurnsAhead).
  (void)set_byte_lock(fd_, kWaitingByte, F_RDLCK);
  const bool taken = wait_turn(wait);
  (void)set_byte_lock(fd_, kWaitingByte, F_UNLCK);
  return taken;
}

off_t WriteGate::byte_of(const Place& place) const noexcept {
  switch (place.step) {
    case Step::Ticket: return kTicketByte;
    case Step::Line: return place_byte(place.ticket - 1);
    case Step::Gate:
    case Step::Done: break;
  }
  return kGateByte;
}

void WriteGate::move_on(Place& place) noexcept {
  switch (place.step) {
    case Step::Ticket: {
      // The ticket byte is held here: the next ticket, and the lock on its place, which the writer
      // with the ticket after it waits for. A place still locked by a writer stopped in line a
      // whole round of tickets ago cannot be had: the next writer then does not wait for this one.
      std::uint64_t next = 0;
      if (::pread(fd_, &next, sizeof next, kNextTicketOffset) != sizeof next) next = 0;
      place.ticket = next;
      place.held = set_byte_lock(fd_, place_byte(next), F_WRLCK);
      ++next;
      (void)!::pwrite(fd_, &next, sizeof next, kNextTicketOffset);
      (void)set_byte_lock(fd_, kTicketByte, F_UNLCK);
      place.step = Step::Line;
      break;
    }
    case Step::Line:
      // The writer ahead let the gate go, left the line or died: this one is next.
      (void)set_byte_lock(fd_, place_byte(place.ticket - 1), F_UNLCK);
      place.step = Step::Gate;
      break;
    case Step::Gate:
      // The place is kept until the gate is let go: the writer behind wakes then, and finds the
      // gate free.
      place.step = Step::Done;
      break;
    case Step::Done: break;
  }
}

void WriteGate::leave_line(Place& place) noexcept {
  if (place.held) (void)set_byte_lock(fd_, place_byte(place.ticket), F_UNLCK);
  place.held = false;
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
  // Writers wait in line, each for the one ahead to let the gate go (or to leave the line), so
  // that the gate goes round in the order they came, whatever order the kernel wakes waiters in,
  // and only one waiter wakes when it changes hands. A place is a lock: a writer killed in line
  // or at the gate leaves it at once, and the one behind moves on.
  Place place;
  if (!set_byte_lock(fd_, kTicketByte, F_WRLCK)) {
    const pid_t holder = byte_lock_holder(fd_, kTicketByte);
    if (holder != 0 && ticket_stuck_by(device_, inode_, holder)) place.step = Step::Gate;
  } else {
    move_on(place);
  }
  const auto started = Clock::now();
  auto since = started;
  // Since when the gate was seen free at every look (in line only); kNotSeenFree while it was not.
  constexpr Clock::time_point kNotSeenFree = Clock::time_point::max();
  Clock::time_point free_since = kNotSeenFree;
  auto poll = std::chrono::nanoseconds(kFirstGatePoll);
  for (;;) {
    // Moves on while the next lock is free.
    while (place.step != Step::Done && set_byte_lock(fd_, byte_of(place), F_WRLCK)) move_on(place);
    if (place.step == Step::Done) {
      kept_place_ = place.held ? std::optional<std::uint64_t>(place.ticket) : std::nullopt;
      return true;
    }
    if (!wait.go_on() || wait.expired()) break;
    if (place.step == Step::Ticket && Clock::now() - started >= kGatePatience) {
      // The ticket byte is held for a few system calls at a time: its holder is stopped. This
      // process's writers wait at the gate itself while that holder keeps it.
      if (const pid_t holder = byte_lock_holder(fd_, kTicketByte); holder != 0) {
        remember_stuck_ticket(device_, inode_, holder);
      }
      place.step = Step::Gate;
      continue;
    }
    if (place.step == Step::Line && free_since != kNotSeenFree &&
        Clock::now() - free_since >= kGatePatience) {
      // The gate was free at every look for this long, and nobody ahead took it: a writer ahead
      // in line is stopped. It is passed by, and the line goes on from here.
      place.step = Step::Gate;
      since = Clock::now();
      continue;
    }
    const auto patience_left = since + kGatePatience - Clock::now();
    if (patience_left <= Clock::duration::zero() && watched) {
      // The holder kept the gate for this long: it is stopped or waits itself. The database's own
      // lock decides from here, as it would without the gate, for every later write of the
      // process as well while that hold lasts; the writer behind in line moves on.
      if (watched->pid != 0) remember_passed(device_, inode_, *watched);
      break;
    }
    const auto slice = wait.bounded(std::max<Clock::duration>(patience_left, kFirstGatePoll));
    const Slept slept = sleep_for_lock(wait, byte_of(place), F_WRLCK, slice, poll);
    if (slept == Slept::Taken) {
      move_on(place);
      continue;
    }
    if (slept == Slept::Stopped) break;
    // Seen first now, the hold counts from now: it may have begun during the sleep. A hold let go
    // keeps its number, so a gate that goes round while this writer waits in line is told from
    // one that nobody takes.
    const Hold seen = current_hold();
    if (!watched || seen != *watched) {
      watched = seen;
      since = Clock::now();
    }
    if (seen.pid != 0) {
      free_since = kNotSeenFree;
    } else if (free_since == kNotSeenFree) {
      free_since = Clock::now();
    }
  }
  leave_line(place);
  return false;
}

void WriteGate::release() noexcept {
  if (state_ != State::Held) return;
  (void)set_byte_lock(fd_, kGateByte, F_UNLCK);
  if (kept_place_) (void)set_byte_lock(fd_, place_byte(*kept_place_), F_UNLCK);
  kept_place_.reset();
  state_ = State::Open;
}

void WriteGate::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // lets the gate go when held
    fd_ = -1;
  }
  state_ = State::Unopened;
  turns_ahead_ = 0;
  kept_place_.reset();
}

}  // namespace kavelin_storage::sqlite
