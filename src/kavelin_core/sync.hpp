// Poisonable locks.
//
// A lock holds the object it guards; the only way to the object is through a guard. A guard that is
// destroyed while an exception unwinds (a ProgramError thrown by a holder) marks its lock poisoned:
// the guarded object may be half-updated, so every later acquisition fails with PoisonError, whose
// text is kPoisonedLockText. Callers turn that into an Error of the kind and phrase their own code
// prescribes. A poisoned lock stays poisoned for the life of the object.
//
// Locks are not re-entrant: a thread must not acquire a lock it already holds.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kavelin_core/error.hpp"

namespace kavelin_core {

// What a poisoned acquisition gives instead of a guard.
struct PoisonError {
  // "poisoned lock: another task failed inside"
  static constexpr std::string_view text() { return kPoisonedLockText; }
  std::string to_string() const { return std::string(kPoisonedLockText); }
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
      lock_->mutex_.unlock();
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
      lock_->mutex_.unlock_shared();
      lock_ = nullptr;
    }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RwLock* lock_;
    int exceptions_;
  };

  // Blocks until exclusive access is granted; fails at once (without blocking) when already poisoned.
  std::expected<WriteGuard, PoisonError> write() {
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    mutex_.lock();
    if (poisoned_.load()) {  // poisoned while we waited
      mutex_.unlock();
      return std::unexpected(PoisonError{});
    }
    return WriteGuard(this);
  }

  // Blocks until shared access is granted; fails when poisoned.
  std::expected<ReadGuard, PoisonError> read() {
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    mutex_.lock_shared();
    if (poisoned_.load()) {
      mutex_.unlock_shared();
      return std::unexpected(PoisonError{});
    }
    return ReadGuard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

  // Marks the lock poisoned, as a failed holder would. For tests and for callers that detect that
  // the guarded object was left inconsistent.
  void poison() noexcept { poisoned_.store(true); }

 private:
  std::shared_mutex mutex_;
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
