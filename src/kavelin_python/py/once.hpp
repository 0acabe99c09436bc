// A process-wide cell holding one Python object, made on first need and kept until the process ends.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kavelin_python/py/result.hpp"

namespace kavelin::py {

// Filled once per process even when several threads need it at once: the first thread runs the
// maker with the interpreter lock held; a thread that finds the work under way releases the
// interpreter lock while it waits, then uses the stored object. A maker that fails leaves the cell
// empty (the next need tries again). A maker that needs its own cell fails with RuntimeError instead
// of waiting for itself. The object is never released.
class ObjectCell {
 public:
  ObjectCell() = default;
  ObjectCell(const ObjectCell&) = delete;
  ObjectCell& operator=(const ObjectCell&) = delete;

  // The stored object (borrowed, valid for the rest of the process), making it with `make` when the
  // cell is empty. `make` returns a new reference, or null with an exception set.
  template <class Make>
  PyResult<PyObject*> get_or_init(Make&& make) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    if (!begin()) return kRaised;
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;  // made meanwhile
    PyObject* made = std::forward<Make>(make)();
    finish(made);
    if (made == nullptr) return kRaised;
    return made;
  }

  // The stored object, or null while the cell is empty.
  PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  // Waits (without the interpreter lock) while another thread is making the object; false with
  // RuntimeError set when the calling thread is that maker. Claims the cell when it is empty.
  bool begin();
  void finish(PyObject* made);

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::condition_variable done_;
  bool busy_ = false;
  std::thread::id maker_;
};

}  // namespace kavelin::py
