// Owning references to Python objects.
#pragma once

#include <Python.h>

#include <utility>

#include "kavelin_python/py/gil.hpp"

namespace kavelin::py {

// One strong reference to a Python object, or none. Copying adds a reference, destruction drops it;
// both need the interpreter lock whenever the reference is not empty.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : ptr_(Py_XNewRef(other.ptr_)) {}
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  // A thread cut off by interpreter finalisation unwinds without the lock: it leaks rather than
  // touch the count.
  ~Ref() {
    if (ptr_ != nullptr && !cut_off_by_finalization()) Py_DECREF(ptr_);
  }

  // Takes over a new reference, as returned by most C API calls (null stays empty).
  [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed pointer.
  [[nodiscard]] static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

  PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller (for example to return it to the interpreter).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset() noexcept { Py_CLEAR(ptr_); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : ptr_(object) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace kavelin::py
