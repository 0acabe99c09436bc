#include "kavelin_python/storage/object_lock.hpp"

#include <unordered_map>
#include <utility>

#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"

namespace kavelin {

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

kavelin_core::Result<ObjectLock::Hold> ObjectLock::acquire() {
  if (mutex_.try_lock()) return Hold(this);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kDeadline;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    bool taken = false;
    if (PyGILState_Check() != 0) {
      py::AllowThreads released;
      taken = mutex_.try_lock_for(kSlice);
    } else {
      taken = mutex_.try_lock_for(kSlice);
    }
    if (taken) return Hold(this);
    if (auto go_on = stop_wait_on_signal("Interrupted while waiting for another user of the "
                                         "storage object");
        !go_on) {
      return std::unexpected(std::move(go_on.error()));
    }
    if (Clock::now() >= deadline) {
      return kavelin_core::fail(kavelin_core::ErrorKind::StorageError,
                                "Timed out after 10 minutes waiting for another user of the "
                                "storage object");
    }
  }
}

}  // namespace kavelin
