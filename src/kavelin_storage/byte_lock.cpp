#include "kavelin_storage/byte_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kavelin_storage::sqlite {

namespace {

struct flock byte_range(off_t byte, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// When the wake-up signal came before the wait began to sleep (the thread was preempted between
// arming and blocking), the timer fires again this often, so the wait still ends soon after its time.
constexpr std::chrono::milliseconds kRefire{5};

extern "C" void on_wake_signal(int) {}

std::atomic<int> g_signal{0};
std::once_flag g_install;

// Takes the highest real-time signal that nothing in the process uses yet (its disposition is the
// default). Its handler does nothing; without SA_RESTART, a wait it interrupts returns EINTR.
// Bumped in a child made by fork, which has none of its parent's timers.
std::atomic<unsigned> g_process_generation{1};

void install_wake_signal() noexcept {
  (void)::pthread_atfork(nullptr, nullptr, [] { g_process_generation.fetch_add(1); });
  struct sigaction ours {};
  ours.sa_handler = &on_wake_signal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = 0;
  for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
    struct sigaction seen {};
    if (::sigaction(sig, nullptr, &seen) != 0) continue;
    if ((seen.sa_flags & SA_SIGINFO) != 0 || seen.sa_handler != SIG_DFL) continue;
    struct sigaction before {};
    if (::sigaction(sig, &ours, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL) {
      g_signal.store(sig);
      return;
    }
    (void)::sigaction(sig, &before, nullptr);  // taken by someone else in between: give it back
  }
}

// Whether the signal still runs the handler installed here: a process may set its own later.
bool still_ours(int sig) noexcept {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == &on_wake_signal;
}

// The timer of one thread, made when it first waits and deleted when the thread ends. A child made
// by fork has none of its parent's timers, so a timer is made again in a new process.
class ThreadTimer {
 public:
  ThreadTimer() = default;
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;
  ~ThreadTimer() {
    if (generation_ != 0 && generation_ == g_process_generation.load()) (void)::timer_delete(id_);
  }

  // The timer, or null when none can be made.
  timer_t* get(int sig) noexcept {
    const unsigned now = g_process_generation.load(std::memory_order_relaxed);
    if (generation_ == now) return &id_;
    generation_ = 0;  // a timer of the parent process: not this process's to delete
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = sig;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &id_) != 0) return nullptr;
    generation_ = now;
    return &id_;
  }

 private:
  timer_t id_{};
  // The process generation that made it; 0 for none.
  unsigned generation_ = 0;
};

thread_local ThreadTimer t_timer;

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

}  // namespace

bool set_byte_lock(int fd, off_t byte, short type) noexcept {
  struct flock range = byte_range(byte, type);
  for (;;) {
    if (::fcntl(fd, F_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

pid_t byte_lock_holder(int fd, off_t byte) noexcept {
  struct flock range = byte_range(byte, F_WRLCK);
  if (::fcntl(fd, F_GETLK, &range) != 0 || range.l_type == F_UNLCK) return 0;
  return range.l_pid > 0 ? range.l_pid : -1;
}

int byte_wait_signal() noexcept {
  std::call_once(g_install, install_wake_signal);
  return g_signal.load();
}

ByteWait wait_byte_lock(int fd, off_t byte, std::chrono::nanoseconds timeout, short type) noexcept {
  const int sig = byte_wait_signal();
  if (sig == 0 || timeout <= std::chrono::nanoseconds::zero() || !still_ours(sig)) {
    return ByteWait::Unavailable;
  }
  timer_t* timer = t_timer.get(sig);
  if (timer == nullptr) return ByteWait::Unavailable;
  // A thread that blocks the signal would sleep through it.
  sigset_t just, before;
  sigemptyset(&just);
  sigaddset(&just, sig);
  if (::pthread_sigmask(SIG_UNBLOCK, &just, &before) != 0) return ByteWait::Unavailable;
  const auto started = std::chrono::steady_clock::now();
  itimerspec arm{};
  arm.it_value = to_timespec(timeout);
  arm.it_interval = to_timespec(kRefire);
  ByteWait result = ByteWait::Unavailable;
  if (::timer_settime(*timer, 0, &arm, nullptr) == 0) {
    struct flock range = byte_range(byte, type);
    const int rc = ::fcntl(fd, F_SETLKW, &range);
    const int error = errno;
    // Disarmed before anything else runs: a signal sent until now is delivered when this call
    // returns, to the handler that does nothing.
    const itimerspec off{};
    (void)::timer_settime(*timer, 0, &off, nullptr);
    if (rc == 0) {
      result = ByteWait::Taken;
    } else if (error == EINTR) {
      result = std::chrono::steady_clock::now() - started >= timeout ? ByteWait::TimedOut
                                                                      : ByteWait::Interrupted;
    }
    // Anything else (a deadlock the kernel saw, no lock records left): poll instead.
  }
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

}  // namespace kavelin_storage::sqlite
