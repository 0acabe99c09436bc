// One lock per storage object written in Python, shared by every adapter over that object in this
// process (ToNativeStorage and the backend of CachedStorage; each load_study over the object makes
// its own adapter).
//
// It is also the lock of each such adapter's storage handle (for_handle): an operation through any
// adapter over the object holds it alone, a read of the handle's shared side (get_cached_trial,
// may_omit_trials) shared. So a thread waiting to use one adapter holds nothing of another, and the
// object's methods, run while their caller holds it, may use any other adapter over the object: the
// thread takes it again. They may not use the adapter that is calling them (that call is half done),
// which fails at once.
//
// Inside an operation an adapter takes it again, alone across a decision and the write that rests
// on it (a trial read WAITING and set RUNNING, a parameter name's first distribution checked against
// the study's and recorded, labels checked against the trials that index them and written), shared
// for other writes. The object's methods may let the interpreter lock go (they wait on I/O), so
// holding that lock would not keep another adapter's calls out; this lock does, whatever the object
// checks itself. Across processes only the object can decide (README).
//
// Lock order: this lock, then the interpreter lock; it is never waited for with the interpreter
// lock held. A thread that holds it may take it again, except alone while it holds it only shared,
// which fails rather than waits for itself. A waiting decision keeps new shared holders out, so a
// stream of writes cannot hold it off.
//
// Fork: in the child the holds and waits of the parent's other threads are gone, so the lock is free
// at once for new adapters and for adapters that were idle; a handle that another thread of the
// parent was inside refuses every use (its adapter may be half-updated). The forking thread keeps
// its own holds.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/sync.hpp"

namespace kavelin {

class ObjectHandleLock;

class ObjectLock {
 public:
  // How long a wait for the lock lasts before it fails: far beyond any one call of a storage
  // object, so that only a stuck holder makes it fail.
  static constexpr std::chrono::minutes kDeadline{10};

  // The lock of the object: the same for every caller while any holder of it lives. Keyed by the
  // object's identity, which a holder keeps alive by holding a reference to the object.
  static std::shared_ptr<ObjectLock> of(PyObject* object);

  // The lock for one storage handle over the object (see above): exclusive takes this lock alone,
  // shared takes it shared; a wait fails as acquire's does. The thread inside the handle taking it
  // again in any mode, exclusive while it holds it shared included, fails with StorageError.
  static std::unique_ptr<kavelin_core::HandleLock> for_handle(PyObject* object);

  // Held until destroyed (or moved from).
  class Hold {
   public:
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class ObjectLock;
    explicit Hold(ObjectLock* lock) : lock_(lock) {}
    ObjectLock* lock_;
  };

  // Takes the lock alone, or shared. Waits without the interpreter lock (given up for the wait when
  // the thread holds it). A signal handler that raises (Ctrl-C) ends the wait within about a tenth
  // of a second, its exception parked for the entry point; the deadline ends it with StorageError.
  kavelin_core::Result<Hold> acquire_alone();
  kavelin_core::Result<Hold> acquire_shared();

  // How many times a handle took the lock after another handle had it: an adapter that read a study
  // at the same count knows that no other adapter over the object in this process has used the
  // object since, so its copy of what this process wrote there is whole.
  std::uint64_t handovers() const noexcept { return handovers_.load(std::memory_order_relaxed); }

 private:
  friend class ObjectHandleLock;

  // Takes it now if it is free for the mode, under mutex_.
  bool try_take(bool alone);
  kavelin_core::Result<void> take(bool alone);
  kavelin_core::Result<Hold> acquire(bool alone);
  void release();

  // Around fork: every lock's mutex_ is held across it, and the child forgets other threads.
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;
  void forget_other_threads() noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_;        // the thread holding it alone, if any
  std::size_t owner_depth_ = 0;  // how many times that thread took it
  std::size_t shared_ = 0;       // shared holds, of any threads
  std::size_t waiting_alone_ = 0;
  std::vector<ObjectHandleLock*> handles_;  // the handles locked with it
  std::atomic<const void*> last_handle_{nullptr};
  std::atomic<std::uint64_t> handovers_{0};
};

}  // namespace kavelin
