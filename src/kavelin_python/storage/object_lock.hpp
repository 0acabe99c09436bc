// One lock per storage object written in Python, shared by every adapter over that object in this
// process (ToNativeStorage and the backend of CachedStorage; each load_study over the object makes
// its own adapter, under a storage lock of its own).
//
// An adapter holds it alone across a decision and the write that rests on it: a trial read WAITING
// and set RUNNING, a parameter name's first distribution checked against the study's and recorded,
// labels checked against the trials that index them and written. Writes that such a decision must
// not miss (a parameter under a name already recorded, another state) hold it shared, so that they
// run beside each other and only wait while a decision is being made. The object's methods may let
// the interpreter lock go (they wait on I/O), so holding that lock would not keep another adapter's
// calls out; this lock does, whatever the object checks itself. Across processes only the object can
// decide (README).
//
// Lock order: a storage handle's lock, then this lock, then the interpreter lock. It is never
// waited for with the interpreter lock held. A thread that holds it may take it again (the object's
// methods calling back into another adapter over the same object), except alone while it holds it
// shared, which fails rather than waits for itself. A waiting decision keeps new shared holders
// out, so a stream of writes cannot hold it off.
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "kavelin_core/error.hpp"

namespace kavelin {

class ObjectLock {
 public:
  // How long a wait for the lock lasts before it fails: far beyond any one call of a storage
  // object, so that only a stuck holder makes it fail.
  static constexpr std::chrono::minutes kDeadline{10};

  // The lock of the object: the same for every caller while any holder of it lives. Keyed by the
  // object's identity, which a holder keeps alive by holding a reference to the object.
  static std::shared_ptr<ObjectLock> of(PyObject* object);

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

 private:
  // Takes it now if it is free for the mode, under mutex_.
  bool try_take(bool alone);
  kavelin_core::Result<Hold> acquire(bool alone);
  void release();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id owner_;        // the thread holding it alone, if any
  std::size_t owner_depth_ = 0;  // how many times that thread took it
  std::size_t shared_ = 0;       // shared holds, of any threads
  std::size_t waiting_alone_ = 0;
};

}  // namespace kavelin
