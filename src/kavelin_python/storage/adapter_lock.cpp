#include "kavelin_python/storage/adapter_lock.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kavelin_python/storage/wait_interrupt.hpp"

namespace kavelin {

namespace {

class AdapterLock;

// The locks this thread holds shared, once per hold.
thread_local std::vector<const AdapterLock*> held_shared;

// Every live lock, for the fork handlers. Never freed: adapters may outlive module teardown.
std::mutex& live_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::vector<AdapterLock*>& live() {
  static auto* locks = new std::vector<AdapterLock*>();
  return *locks;
}

class AdapterLock final : public kavelin_core::HandleLock {
 public:
  AdapterLock() {
    std::lock_guard guard(live_mutex());
    live().push_back(this);
  }

  ~AdapterLock() override {
    std::lock_guard guard(live_mutex());
    std::erase(live(), this);
  }

  AdapterLock(const AdapterLock&) = delete;
  AdapterLock& operator=(const AdapterLock&) = delete;

  kavelin_core::Result<void> lock(bool exclusive) override {
    const auto me = std::this_thread::get_id();
    {
      std::lock_guard guard(mutex_);
      if (owner_ == me || (exclusive && holding_shared())) {
        return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                                  "A storage object's own method used the storage that is calling "
                                  "it (a study or storage over the same adapter) before that call "
                                  "ended");
      }
      if (forsaken_) {
        return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                                  "This storage was in use by another thread when the process "
                                  "forked; use a new adapter over the storage object");
      }
      if (try_take(exclusive)) return {};
      if (exclusive) ++waiting_exclusive_;
    }
    return wait(exclusive);
  }

  void unlock(bool exclusive) noexcept override {
    {
      std::lock_guard guard(mutex_);
      if (exclusive) {
        owner_ = std::thread::id();
      } else {
        --shared_;
        held_shared.erase(std::find(held_shared.begin(), held_shared.end(), this));
      }
    }
    changed_.notify_all();
  }

  static void before_fork() noexcept {
    live_mutex().lock();
    for (AdapterLock* lock : live()) lock->mutex_.lock();
  }

  static void after_fork_in_parent() noexcept {
    for (AdapterLock* lock : live()) lock->mutex_.unlock();
    live_mutex().unlock();
  }

  static void after_fork_in_child() noexcept {
    for (AdapterLock* lock : live()) {
      lock->forget_other_threads();
      lock->mutex_.unlock();
    }
    live_mutex().unlock();
  }

 private:
  bool holding_shared() const {
    return std::find(held_shared.begin(), held_shared.end(), this) != held_shared.end();
  }

  // Takes it now if it is free for the mode, under mutex_.
  bool try_take(bool exclusive) {
    if (owner_ != std::thread::id()) return false;
    if (exclusive) {
      if (shared_ != 0) return false;
      owner_ = std::this_thread::get_id();
      return true;
    }
    // A shared holder taking it again goes ahead of a waiting writer, which waits for it anyway.
    if (waiting_exclusive_ != 0 && !holding_shared()) return false;
    ++shared_;
    held_shared.push_back(this);
    return true;
  }

  kavelin_core::Result<void> wait(bool exclusive) {
    auto waited = wait_until(mutex_, changed_, [&] {
      const bool took = try_take(exclusive);
      if (took && exclusive) --waiting_exclusive_;
      return took;
    }, "waiting for another user of the storage object");
    if (!waited && exclusive) {
      {
        std::lock_guard guard(mutex_);
        --waiting_exclusive_;
      }
      changed_.notify_all();
    }
    return waited;
  }

  // In a forked child, the forking thread alone: a lock another thread was inside stays refused.
  void forget_other_threads() noexcept {
    const auto me = std::this_thread::get_id();
    const auto mine =
        static_cast<std::size_t>(std::count(held_shared.begin(), held_shared.end(), this));
    if ((owner_ != std::thread::id() && owner_ != me) || shared_ != mine) forsaken_ = true;
    waiting_exclusive_ = 0;
    // Its waiters were other threads: a fresh one, the old one never destroyed (destroying or
    // notifying it could wait for them).
    new (&changed_) std::condition_variable();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_;  // the thread holding it exclusively, if any
  std::size_t shared_ = 0;  // shared holds, of any threads
  std::size_t waiting_exclusive_ = 0;
  bool forsaken_ = false;  // set only in a forked child
};

}  // namespace

std::unique_ptr<kavelin_core::HandleLock> make_adapter_lock() {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(&AdapterLock::before_fork, &AdapterLock::after_fork_in_parent,
                   &AdapterLock::after_fork_in_child);
  });
  return std::make_unique<AdapterLock>();
}

}  // namespace kavelin
