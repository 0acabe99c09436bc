// The write gate of one database file: writers of several processes take turns at a lock on a file
// beside the database, in about the order they came, before they ask for the database's own write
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
// The locks belong to the process (see byte_lock.hpp): a process killed while holding the gate
// loses it, a child process does not inherit it, and connections of one process never wait for
// each other there. Waiters sleep in the kernel until the gate is let go (see wait_byte_lock),
// waking at least at each stop check of their Wait.
//
// A WriteGate is used by one thread at a time (its connection's owner).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
  // Lets the gate go when held here.
  void release() noexcept;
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
  // Marks the gate held here, with a new number for the hold.
  bool hold() noexcept;
  // The wait once the gate was found taken.
  bool wait_turn(Wait& wait) noexcept;

  int fd_ = -1;
  State state_ = State::Unopened;
  // The gate file's identity, which the process's memory of held-up holds is kept by.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Gate turns taken in a row ahead of writers waiting for it.
  int turns_ahead_ = 0;
  // Jitter of the polls when the wait cannot sleep in the kernel.
  std::uint64_t random_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace kavelin_storage::sqlite
