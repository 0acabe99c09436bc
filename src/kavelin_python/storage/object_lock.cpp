#include "kavelin_python/storage/object_lock.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"

namespace kavelin {

namespace {

// The locks this thread holds shared, once per hold.
thread_local std::vector<const ObjectLock*> held_shared;

bool holds_shared(const ObjectLock* lock) {
  return std::find(held_shared.begin(), held_shared.end(), lock) != held_shared.end();
}

}  // namespace

std::shared_ptr<ObjectLock> ObjectLock::of(PyObject* object) {
  static std::mutex registry_mutex;
  // Never freed: adapters may outlive module teardown.
  static auto* registry = new std::unordered_map<PyObject*, std::weak_ptr<ObjectLock>>();
  std::lock_guard guard(registry_mutex);
  if (auto found = registry->find(object); found != registry->end()) {
    if (auto held = found->second.lock()) return held;
  }
  // The entries of objects no adapter holds any more go as new ones come.
  std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<ObjectLock>();
  registry->insert_or_assign(object, made);
  return made;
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
  if (owner_ != std::thread::id() || (waiting_alone_ != 0 && !holds_shared(this))) return false;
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
      held_shared.erase(std::find(held_shared.begin(), held_shared.end(), this));
    }
  }
  changed_.notify_all();
}

kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire_alone() { return acquire(true); }
kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire_shared() { return acquire(false); }

kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire(bool alone) {
  {
    std::lock_guard guard(mutex_);
    if (try_take(alone)) return Hold(this);
    if (alone && holds_shared(this)) {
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
    if (taken) return Hold(this);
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
