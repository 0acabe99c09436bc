/*
 * Implements ObjectCell's claim-and-wait protocol: begin either claims an empty cell or waits,
 * without the interpreter lock, for the current maker, and finish stores the object and wakes
 * every waiter.
 */
#include "kavelin_python/py/once.hpp"

#include "kavelin_python/py/gil.hpp"

namespace kavelin::py {

bool ObjectCell::begin() {
  std::unique_lock lock(mutex_);
  while (busy_) {
    if (maker_ == std::this_thread::get_id()) {
      lock.unlock();
      set_error(PyExc_RuntimeError, "recursive initialisation of a process-wide object");
      return false;
    }
    // Never block on the cell while holding the interpreter lock: the maker may need it.
    lock.unlock();
    {
      AllowThreads released;
      // The scope destroys wait before released, so the mutex is dropped before the interpreter
      // lock is taken back.
      std::unique_lock wait(mutex_);
      done_.wait(wait, [this] { return !busy_; });
    }
    lock.lock();
  }
  // A cell filled while this thread waited is not claimed; get_or_init then reads the stored
  // value.
  if (value_.load(std::memory_order_acquire) == nullptr) {
    busy_ = true;
    maker_ = std::this_thread::get_id();
  }
  return true;
}

void ObjectCell::finish(PyObject* made) {
  {
    std::lock_guard lock(mutex_);
    if (made != nullptr) value_.store(made, std::memory_order_release);
    busy_ = false;
    maker_ = std::thread::id();
  }
  done_.notify_all();
}

}  // namespace kavelin::py
