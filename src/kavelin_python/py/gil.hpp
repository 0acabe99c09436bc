// Releasing and taking the interpreter lock.
//
// The rule of the whole module: never wait for a storage or trial-queue lock while holding the
// interpreter lock. Release it (AllowThreads / without_gil), lock, copy C++ values out, unlock, take
// it back, and only then build Python objects.
//
// Interpreter exit: while the interpreter finalises, a thread other than the finalising one that
// tries to take the lock back is ended by the interpreter with pthread_exit, whose forced unwind
// would run into noexcept frames and destructors that need the lock (std::terminate, SIGABRT). Such
// a thread is parked instead: it sleeps until the process exits and never returns into C++ code.
#pragma once

#include <Python.h>

#include <utility>

namespace kavelin::py {

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread_forever() noexcept;

// Whether the interpreter is finalising and the calling thread does not hold the interpreter lock:
// the state of a thread that the finalising interpreter has cut off (it is unwinding out of Python
// code that tried to take the lock back). Nothing Python may be touched then.
bool cut_off_by_finalization() noexcept;

// PyEval_RestoreThread and PyGILState_Ensure, except that a thread the finalising interpreter would
// end is parked instead.
void restore_thread(PyThreadState* state) noexcept;
PyGILState_STATE ensure_gil() noexcept;
// PyGILState_Release, except that a thread cut off by finalisation (which no longer holds the lock)
// is parked instead.
void release_gil(PyGILState_STATE state) noexcept;

// Releases the interpreter lock for the guard's lifetime; the calling thread must hold it. Nothing
// Python may be touched inside. The lock is taken back on every exit, exceptions included.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { restore_thread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its result.
template <class F>
decltype(auto) without_gil(F&& work) {
  AllowThreads released;
  return std::forward<F>(work)();
}

// Takes the interpreter lock on any thread for the guard's lifetime. Re-entrant: a thread that
// already holds it takes and releases nothing.
class GilEnsure {
 public:
  GilEnsure() noexcept : state_(ensure_gil()) {}
  ~GilEnsure() { release_gil(state_); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace kavelin::py
