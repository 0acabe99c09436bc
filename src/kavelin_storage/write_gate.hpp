// The write gate of one database file: writers of several processes take turns at a lock on a file
// beside the database, in the order they came, before they ask for the database's own write
// lock.
//
// Without it, writers of several processes poll the database's own locks, each try stalls the
// holder's commit, and the growing sleeps between tries let the writer that came last take the file
// first, so some workers starve. The gate orders writers only: the database's own locks still
// decide who may write, so programs that do not take the gate (other programs using the file, a
// gate file that cannot be made or opened, a database in memory) work as before, only without the
// order. So the gate never makes a writer wait longer than the file alone would: the time there
// counts against the call's Wait (sqlite3_wait.hpp), which also ends it on an interrupt, and a
// hold that lasts kGatePatience (its process stopped, or waiting itself for a lock another program
// holds) is passed by, once per process: while that same hold lasts, the process's later writes go
// straight to the database's lock.
//
// The file: byte 0 is the gate, each process waiting for it holds a shared lock on byte 1, and the
// 8 bytes from offset 8 name the current hold (a number the holder writes each time it takes the
// gate), so that a waiter tells a hold that does not move from a new hold by the same process.
// Waiting writers stand in line, so that the gate goes round in the order they came: byte 2 guards
// the next ticket (the 8 bytes from offset 16), and each writer in line holds the lock on its
// ticket's place (a byte from offset 1 MiB) until it lets the gate go, while the writer with the
// next ticket waits for that lock. A reader kept out of the database by a commit waits for a shared
// lock on byte 0, which it has once the writer lets the gate go, and gives back at once.
// The locks belong to the process (see byte_lock.hpp): a process killed while holding the gate or
// a place in line loses it, a child process does not inherit it, and connections of one process
// never wait for each other there. Waiters sleep in the kernel until the lock they wait for is let
// go (see wait_byte_lock), waking at least at each stop check of their Wait.
//
// A WriteGate is used by one thread at a time (its connection's owner).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kavelin_storage/sqlite3_wait.hpp"

namespace kavelin_storage::sqlite {

// What is added to the database's path to name the file of the write gate.
inline constexpr std::string_view kWriteGateSuffix = "-lock";
// How long a writer waits at the gate while one hold lasts.
inline constexpr std::chrono::milliseconds kGatePatience{1000};

class WriteGate {
 public:
  WriteGate() noexcept = default;
  WriteGate(WriteGate&& other) noexcept;
  WriteGate& operator=(WriteGate&& other) noexcept;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;
  ~WriteGate() { close(); }

  // Whether open() was called (since the last close()).
  bool opened() const noexcept { return state_ != State::Unopened; }
  // Opens (making it when missing, with the database file's permissions whatever the umask) the
  // gate of the database file `database`. A null or empty name (a database in memory or a
  // temporary one, which no other process can reach) or a file that cannot be made or opened
  // leaves this gate without a file: take() then answers false at once.
  void open(const char* database) noexcept;
  // Waits for the gate, never past `wait`'s deadline, asking its stop check. True when taken here;
  // false when there is no gate, the wait ended, or a hold that lasts was passed by.
  bool take(Wait& wait) noexcept;
  // For a reader kept out of the database by a writer's commit: while a writer of another process
  // holds the gate, waits (asleep, sharing the wait with other readers) until that writer lets it
  // go, so that the reader's next try comes between two writers. Readers that only retried would
  // find the file locked again and again, on a slow disk for seconds, while the writers go round.
  // A hold that lasts kGatePatience is passed by, once per process, as by writers. True once the
  // hold ended; false at once when the gate is free or held by this process (the file is busy for
  // another reason), and when the wait ended first or `within` passed.
  bool wait_turn_to_read(Wait& wait, std::chrono::nanoseconds within) noexcept;
  // Lets the gate go when held here.
  void release() noexcept;
  bool held() const noexcept { return state_ == State::Held; }
  // Lets the gate go and closes the file.
  void close() noexcept;

  // The process holding the gate now and the number of its hold; pid 0 when none holds it.
  struct Hold {
    pid_t pid = 0;
    std::uint64_t number = 0;
    bool operator==(const Hold&) const = default;
  };
  Hold current_hold() const noexcept;

 private:
  enum class State : std::uint8_t { Unopened, None, Open, Held };
  // Where a waiting writer is: taking a ticket, waiting for the writer ahead in line, waiting at
  // the gate itself, or through.
  enum class Step : std::uint8_t { Ticket, Line, Gate, Done };
  struct Place {
    Step step = Step::Ticket;
    std::uint64_t ticket = 0;
    bool held = false;  // the lock on this ticket's place is held here
  };
  // Marks the gate held here, with a new number for the hold.
  bool hold() noexcept;
  // The number of the current hold, or of the last one when none holds the gate now.
  std::uint64_t hold_number() const noexcept;
  // The wait once the gate was found taken, shown to the others as waiting.
  bool wait_in_line(Wait& wait) noexcept;
  bool wait_turn(Wait& wait) noexcept;
  // The byte whose lock the waiter at `place` waits for.
  off_t byte_of(const Place& place) const noexcept;
  // Takes the step after `place`, whose byte's lock was just taken here.
  void move_on(Place& place) noexcept;
  // Lets the writer behind in line move on.
  void leave_line(Place& place) noexcept;
  // One sleep of at most `slice` until a lock of `type` on `byte` is taken here, asleep in the
  // kernel, or polled (`poll` is the next poll's length) when the thread cannot sleep so.
  enum class Slept : std::uint8_t { Taken, Waited, Stopped };
  Slept sleep_for_lock(Wait& wait, off_t byte, short type, std::chrono::steady_clock::duration slice,
                       std::chrono::nanoseconds& poll) noexcept;

  int fd_ = -1;
  State state_ = State::Unopened;
  // The gate file's identity, which the process's memory of held-up holds is kept by.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Gate turns taken in a row ahead of writers waiting for it.
  int turns_ahead_ = 0;
  // The number of this gate's last hold here (0 for none).
  std::uint64_t last_number_ = 0;
  // The ticket whose place in line is kept while the gate is held here, taken through the line.
  std::optional<std::uint64_t> kept_place_;
  // Jitter of the polls when the wait cannot sleep in the kernel.
  std::uint64_t random_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace kavelin_storage::sqlite
