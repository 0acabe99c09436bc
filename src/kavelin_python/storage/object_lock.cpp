#include "kavelin_python/storage/object_lock.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"

namespace kavelin {

namespace {

// The locks this thread holds shared, once per hold.
thread_local std::vector<const ObjectLock*> held_shared;
// The handles this thread holds shared, once per hold.
thread_local std::vector<const ObjectHandleLock*> held_handles;

template <class T>
bool holds(const std::vector<const T*>& held, const T* lock) {
  return std::find(held.begin(), held.end(), lock) != held.end();
}

template <class T>
void drop_one(std::vector<const T*>& held, const T* lock) {
  held.erase(std::find(held.begin(), held.end(), lock));
}

// Never freed: adapters may outlive module teardown.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::unordered_map<PyObject*, std::weak_ptr<ObjectLock>>& registry() {
  static auto* map = new std::unordered_map<PyObject*, std::weak_ptr<ObjectLock>>();
  return *map;
}

// The locks whose mutex_ the forking thread holds across fork.
std::vector<std::shared_ptr<ObjectLock>>* forking = nullptr;

}  // namespace

// One handle's side of the object's lock; it knows who is inside the handle.
class ObjectHandleLock final : public kavelin_core::HandleLock {
 public:
  explicit ObjectHandleLock(std::shared_ptr<ObjectLock> object) : object_(std::move(object)) {
    std::lock_guard guard(object_->mutex_);
    object_->handles_.push_back(this);
  }

  ~ObjectHandleLock() override {
    std::lock_guard guard(object_->mutex_);
    std::erase(object_->handles_, this);
  }

  ObjectHandleLock(const ObjectHandleLock&) = delete;
  ObjectHandleLock& operator=(const ObjectHandleLock&) = delete;

  kavelin_core::Result<void> lock(bool exclusive) override {
    const auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me || (exclusive && holds(held_handles, this))) {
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
    if (auto taken = object_->take(exclusive); !taken) return taken;
    if (object_->last_handle_.exchange(this, std::memory_order_relaxed) != this) {
      object_->handovers_.fetch_add(1, std::memory_order_relaxed);
    }
    if (exclusive) {
      owner_.store(me, std::memory_order_relaxed);
    } else {
      shared_.fetch_add(1, std::memory_order_relaxed);
      held_handles.push_back(this);
    }
    return {};
  }

  void unlock(bool exclusive) noexcept override {
    if (exclusive) {
      owner_.store(std::thread::id(), std::memory_order_relaxed);
    } else {
      shared_.fetch_sub(1, std::memory_order_relaxed);
      drop_one(held_handles, static_cast<const ObjectHandleLock*>(this));
    }
    object_->release();
  }

  // In a forked child, the forking thread alone: a handle another thread was inside stays refused.
  void forget_other_threads(std::thread::id me) noexcept {
    const auto owner = owner_.load(std::memory_order_relaxed);
    const auto mine = static_cast<std::size_t>(
        std::count(held_handles.begin(), held_handles.end(), this));
    if ((owner != std::thread::id() && owner != me) ||
        shared_.load(std::memory_order_relaxed) != mine) {
      forsaken_ = true;
    }
  }

 private:
  std::shared_ptr<ObjectLock> object_;
  std::atomic<std::thread::id> owner_{};  // the thread inside it exclusively
  std::atomic<std::size_t> shared_{0};    // shared holds, of any threads
  bool forsaken_ = false;                 // set only in a forked child, before it has threads
};

std::shared_ptr<ObjectLock> ObjectLock::of(PyObject* object) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    pthread_atfork(&ObjectLock::before_fork, &ObjectLock::after_fork_in_parent,
                   &ObjectLock::after_fork_in_child);
  });
  std::lock_guard guard(registry_mutex());
  auto& locks = registry();
  if (auto found = locks.find(object); found != locks.end()) {
    if (auto held = found->second.lock()) return held;
  }
  // The entries of objects no adapter holds any more go as new ones come.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<ObjectLock>();
  locks.insert_or_assign(object, made);
  return made;
}

std::unique_ptr<kavelin_core::HandleLock> ObjectLock::for_handle(PyObject* object) {
  return std::make_unique<ObjectHandleLock>(of(object));
}

void ObjectLock::before_fork() noexcept {
  registry_mutex().lock();
  try {
    forking = new std::vector<std::shared_ptr<ObjectLock>>();
    for (auto& [object, weak] : registry()) {
      if (auto lock = weak.lock()) forking->push_back(std::move(lock));
    }
  } catch (...) {
    // Out of memory: the child may find a lock in use by a thread it does not have, and waits for
    // it until the deadline or Ctrl-C.
  }
  if (forking != nullptr) {
    for (auto& lock : *forking) lock->mutex_.lock();
  }
}

void ObjectLock::after_fork_in_parent() noexcept {
  if (forking != nullptr) {
    for (auto& lock : *forking) lock->mutex_.unlock();
    delete std::exchange(forking, nullptr);
  }
  registry_mutex().unlock();
}

void ObjectLock::after_fork_in_child() noexcept {
  if (forking != nullptr) {
    for (auto& lock : *forking) {
      lock->forget_other_threads();
      lock->mutex_.unlock();
    }
    delete std::exchange(forking, nullptr);
  }
  registry_mutex().unlock();
}

void ObjectLock::forget_other_threads() noexcept {
  const auto me = std::this_thread::get_id();
  if (owner_ != me) {
    owner_ = std::thread::id();
    owner_depth_ = 0;
  }
  shared_ = static_cast<std::size_t>(std::count(held_shared.begin(), held_shared.end(), this));
  waiting_alone_ = 0;
  // Its waiters were other threads: a fresh one, the old one never destroyed (destroying or
  // notifying it could wait for them).
  new (&changed_) std::condition_variable();
  for (ObjectHandleLock* handle : handles_) handle->forget_other_threads(me);
}

bool ObjectLock::try_take(bool alone) {
  const auto me = std::this_thread::get_id();
  if (owner_ == me) {  // taken again inside its own hold, in either mode
    ++owner_depth_;
    return true;
  }
  if (alone) {
    if (owner_ != std::thread::id() || shared_ != 0) return false;
    owner_ = me;
    owner_depth_ = 1;
    return true;
  }
  // A shared holder taking it again goes ahead of a waiting decision, which waits for it anyway.
  if (owner_ != std::thread::id() || (waiting_alone_ != 0 && !holds(held_shared, this))) {
    return false;
  }
  ++shared_;
  held_shared.push_back(this);
  return true;
}

void ObjectLock::release() {
  {
    std::lock_guard guard(mutex_);
    if (owner_ == std::this_thread::get_id()) {
      if (--owner_depth_ == 0) owner_ = std::thread::id();
    } else {
      --shared_;
      drop_one(held_shared, static_cast<const ObjectLock*>(this));
    }
  }
  changed_.notify_all();
}

kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire_alone() { return acquire(true); }
kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire_shared() { return acquire(false); }

kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire(bool alone) {
  if (auto taken = take(alone); !taken) return std::unexpected(std::move(taken.error()));
  return Hold(this);
}

kavelin_core::Result<void> ObjectLock::take(bool alone) {
  {
    std::lock_guard guard(mutex_);
    if (try_take(alone)) return {};
    if (alone && holds(held_shared, this)) {
      // It would wait for itself.
      return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                                "A storage object's own method used another study over the same "
                                "object while a write of it was under way");
    }
    if (alone) ++waiting_alone_;
  }
  auto stop_waiting = [&] {
    if (!alone) return;
    {
      std::lock_guard guard(mutex_);
      --waiting_alone_;
    }
    changed_.notify_all();
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kDeadline;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    bool taken = false;
    {
      std::optional<py::AllowThreads> released;
      if (PyGILState_Check() != 0) released.emplace();
      std::unique_lock guard(mutex_);
      taken = changed_.wait_for(guard, kSlice, [&] {
        const bool took = try_take(alone);
        if (took && alone) --waiting_alone_;
        return took;
      });
    }
    if (taken) return {};
    if (auto go_on = stop_wait_on_signal("Interrupted while waiting for another user of the "
                                         "storage object");
        !go_on) {
      stop_waiting();
      return std::unexpected(std::move(go_on.error()));
    }
    if (Clock::now() >= deadline) {
      stop_waiting();
      return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                                "Timed out after 10 minutes waiting for another user of the "
                                "storage object");
    }
  }
}

}  // namespace kavelin
