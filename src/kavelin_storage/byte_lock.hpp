// Locks on single bytes of a file, and a wait for one that sleeps in the kernel for a bounded time.
//
// These are fcntl record locks: they belong to the process (any thread may let go of what another
// took, and two threads of one process never wait for each other), die with the process, and a
// child made by fork does not inherit them.
//
// The bounded wait blocks in F_SETLKW and is woken by a timer of the waiting thread that sends it a
// signal of its own (a real-time signal whose handler does nothing and restarts no call). So the
// wait costs what a blocked wait costs and still ends on its time. When that signal cannot be had
// (every real-time signal is in use, the process changed the handler since, a timer cannot be made)
// the wait reports itself unavailable and the caller polls instead.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>

namespace kavelin_storage::sqlite {

// Takes (type F_WRLCK or F_RDLCK) or lets go (F_UNLCK) of one byte without waiting. False when
// another process holds a conflicting lock, or the call failed.
bool set_byte_lock(int fd, off_t byte, short type) noexcept;

// The process that holds a lock on `byte` that a write lock would meet: 0 when none does, -1 when
// one does but its process is not known here (a holder on another machine).
pid_t byte_lock_holder(int fd, off_t byte) noexcept;

enum class ByteWait {
  Taken,        // the write lock on the byte is held now
  TimedOut,     // the time passed without it
  Interrupted,  // another signal came first: the caller may want to look at why
  Unavailable,  // this thread cannot sleep so: poll instead
};

// Waits at most `timeout` (positive) for a lock of `type` (a write lock unless F_RDLCK) on `byte`,
// asleep in the kernel. The timer is disarmed before it returns, so no signal of it reaches code
// that runs after.
ByteWait wait_byte_lock(int fd, off_t byte, std::chrono::nanoseconds timeout, short type = F_WRLCK) noexcept;

// The signal the bounded waits use, or 0 when they cannot be had in this process. Installs its
// handler the first time it is asked.
int byte_wait_signal() noexcept;

}  // namespace kavelin_storage::sqlite
