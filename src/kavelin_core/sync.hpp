// Poisonable locks.
//
// A lock holds the object it guards; the only way to the object is through a guard. A guard that is
// destroyed while an exception unwinds (a ProgramError thrown by a holder) marks its lock poisoned:
// the guarded object may be half-updated, so every later acquisition fails with PoisonError, whose
// text is kPoisonedLockText. Callers turn that into an Error of the kind and phrase their own code
// prescribes. A poisoned lock stays poisoned for the life of the object.
//
// Locks are not re-entrant: a thread must not acquire a lock it already holds.
//
// An RwLock may be given a HandleLock to take in place of its own mutex: one lock kept elsewhere
// and shared by several RwLocks (all handles over one outside object). Its acquisition may fail (a
// wait that was stopped); that failure comes as a PoisonError that carries the reason and leaves
// the RwLock unpoisoned.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kavelin_core/error.hpp"

namespace kavelin_core {

// What a failed acquisition gives instead of a guard: the lock is poisoned, or, with `cause` set,
// the HandleLock in its place refused (why, in `cause`).
struct PoisonError {
  // "poisoned lock: another task failed inside"
  static constexpr std::string_view text() { return kPoisonedLockText; }
  std::optional<std::string> cause;
  std::string to_string() const { return cause ? *cause : std::string(kPoisonedLockText); }
};

// The lock an RwLock takes in place of its own mutex (see above).
class HandleLock {
 public:
  virtual ~HandleLock() = default;
  // Exclusive or shared; an error ends the acquisition (nothing is held then).
  virtual Result<void> lock(bool exclusive) = 0;
  virtual void unlock(bool exclusive) noexcept = 0;
};

// A reader-writer lock around one T. The object is owned through a unique_ptr so that T may be an
// abstract interface (RwLock<Storage> holding an InMemoryStorage).
template <class T>
class RwLock {
 public:
  // Default-constructs the guarded object.
  RwLock()
    requires std::is_default_constructible_v<T>
      : value_(std::make_unique<T>()) {}

  // Constructs the guarded object in place from the arguments.
  template <class... Args>
  explicit RwLock(std::in_place_t, Args&&... args)
      : value_(std::make_unique<T>(std::forward<Args>(args)...)) {}

  // Takes over an object (possibly of a derived type). A null pointer is a program error.
  explicit RwLock(std::unique_ptr<T> value) : value_(std::move(value)) {
    if (!value_) throw ProgramError("RwLock: null object");
  }

  // Takes over an object, locked with `lock` instead of a mutex of its own. A null lock gives the
  // RwLock its own mutex.
  RwLock(std::unique_ptr<T> value, std::unique_ptr<HandleLock> lock)
      : RwLock(std::move(value)) {
    external_ = std::move(lock);
  }

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Exclusive access. Releases the lock when destroyed; poisons it when destroyed by unwinding.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }

    T& operator*() const { return *lock_->value_; }
    T* operator->() const { return lock_->value_.get(); }
    T* get() const { return lock_->value_.get(); }

    // Releases the lock early; the guard is empty afterwards.
    void unlock() noexcept {
      if (lock_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->release(true);
      lock_ = nullptr;
    }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RwLock* lock_;
    int exceptions_;
  };

  // Shared access. Poisons like WriteGuard.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }

    const T& operator*() const { return *lock_->value_; }
    const T* operator->() const { return lock_->value_.get(); }
    const T* get() const { return lock_->value_.get(); }

    void unlock() noexcept {
      if (lock_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->release(false);
      lock_ = nullptr;
    }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RwLock* lock_;
    int exceptions_;
  };

  // Blocks until exclusive access is granted; fails at once (without blocking) when already poisoned.
  // With a HandleLock, fails as that lock's acquisition does.
  std::expected<WriteGuard, PoisonError> write() {
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    if (auto refused = take(true)) return std::unexpected(std::move(*refused));
    if (poisoned_.load()) {  // poisoned while we waited
      release(true);
      return std::unexpected(PoisonError{});
    }
    return WriteGuard(this);
  }

  // Blocks until shared access is granted; fails when poisoned (or as write() does).
  std::expected<ReadGuard, PoisonError> read() {
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    if (auto refused = take(false)) return std::unexpected(std::move(*refused));
    if (poisoned_.load()) {
      release(false);
      return std::unexpected(PoisonError{});
    }
    return ReadGuard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

  // Marks the lock poisoned, as a failed holder would. For tests and for callers that detect that
  // the guarded object was left inconsistent.
  void poison() noexcept { poisoned_.store(true); }

 private:
  // Nothing when taken; the refusal of the HandleLock otherwise.
  std::optional<PoisonError> take(bool exclusive) {
    if (external_) {
      auto taken = external_->lock(exclusive);
      if (!taken) {
        Error& error = taken.error();
        return PoisonError{error.message.empty() ? error.to_string() : std::move(error.message)};
      }
    } else if (exclusive) {
      mutex_.lock();
    } else {
      mutex_.lock_shared();
    }
    return std::nullopt;
  }

  void release(bool exclusive) noexcept {
    if (external_) {
      external_->unlock(exclusive);
    } else if (exclusive) {
      mutex_.unlock();
    } else {
      mutex_.unlock_shared();
    }
  }

  std::shared_mutex mutex_;
  std::unique_ptr<HandleLock> external_;
  std::atomic<bool> poisoned_{false};
  std::unique_ptr<T> value_;
};

// A mutual-exclusion lock around one T, poisoned like RwLock.
template <class T>
class Mutex {
 public:
  Mutex()
    requires std::is_default_constructible_v<T>
      : value_(std::make_unique<T>()) {}

  template <class... Args>
  explicit Mutex(std::in_place_t, Args&&... args)
      : value_(std::make_unique<T>(std::forward<Args>(args)...)) {}

  explicit Mutex(std::unique_ptr<T> value) : value_(std::move(value)) {
    if (!value_) throw ProgramError("Mutex: null object");
  }

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return *lock_->value_; }
    T* operator->() const { return lock_->value_.get(); }
    T* get() const { return lock_->value_.get(); }

    void unlock() noexcept {
      if (lock_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
      lock_ = nullptr;
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    Mutex* lock_;
    int exceptions_;
  };

  std::expected<Guard, PoisonError> lock() {
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(PoisonError{});
    }
    return Guard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }
  void poison() noexcept { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unique_ptr<T> value_;
};

}  // namespace kavelin_core
