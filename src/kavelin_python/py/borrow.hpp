// The borrow flag of an object of the module's classes: members take shared use for their whole
// run, a member that changes the object takes exclusive use. Nothing waits: a conflicting use fails
// at once with RuntimeError "Already borrowed" (exclusive use while any use is held) or "Already
// mutably borrowed" (shared use while exclusive use is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kavelin_python/py/result.hpp"

namespace kavelin::py {

class BorrowFlag {
 public:
  BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  class Shared;
  class Exclusive;

  // Shared use until the returned guard goes; "Already mutably borrowed" while exclusive use is held.
  PyResult<Shared> shared();
  // Exclusive use until the returned guard goes; "Already borrowed" while any use is held.
  PyResult<Exclusive> exclusive();

 private:
  // 0 free, n > 0 shared users, -1 exclusive.
  std::atomic<std::intptr_t> state_{0};
};

class BorrowFlag::Shared {
 public:
  Shared(Shared&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (flag_ != nullptr) flag_->state_.fetch_sub(1, std::memory_order_release);
  }

 private:
  friend class BorrowFlag;
  explicit Shared(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

class BorrowFlag::Exclusive {
 public:
  Exclusive(Exclusive&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (flag_ != nullptr) flag_->state_.store(0, std::memory_order_release);
  }

 private:
  friend class BorrowFlag;
  explicit Exclusive(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

inline PyResult<BorrowFlag::Shared> BorrowFlag::shared() {
  std::intptr_t current = state_.load(std::memory_order_relaxed);
  do {
    if (current < 0) return fail(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return Shared(this);
}

inline PyResult<BorrowFlag::Exclusive> BorrowFlag::exclusive() {
  std::intptr_t expected = 0;
  if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return fail(PyExc_RuntimeError, "Already borrowed");
  }
  return Exclusive(this);
}

}  // namespace kavelin::py
