// One lock per storage object written in Python, shared by every adapter over that object in this
// process (ToNativeStorage and the backend of CachedStorage; each load_study over the object makes
// its own adapter, under a storage lock of its own).
//
// An adapter holds it across a decision and the write that rests on it: a trial read WAITING and
// set RUNNING, a distribution checked against the study's and recorded, labels checked against the
// trials that index them and written. The object's own methods may let the interpreter lock go
// (they wait on I/O), so holding that lock would not keep another adapter's calls out; this lock
// does, whatever the object checks itself. Across processes only the object can decide (README).
//
// Lock order: a storage handle's lock, then this lock, then the interpreter lock. It is never
// waited for with the interpreter lock held. It is recursive: a thread holding it may take it again
// (the object's methods calling back into another adapter over the same object).
#pragma once

#include <Python.h>

#include <chrono>
#include <memory>
#include <mutex>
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

  // Held until destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (lock_ != nullptr) lock_->mutex_.unlock();
    }

   private:
    friend class ObjectLock;
    explicit Hold(ObjectLock* lock) : lock_(lock) {}
    ObjectLock* lock_;
  };

  // Takes the lock, waiting without the interpreter lock (given up for the wait when the thread
  // holds it). A signal handler that raises (Ctrl-C) ends the wait within about a tenth of a second,
  // its exception parked for the entry point; the deadline ends it with StorageError.
  kavelin_core::Result<Hold> acquire();

 private:
  std::recursive_timed_mutex mutex_;
};

}  // namespace kavelin
