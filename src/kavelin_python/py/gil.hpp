// Releasing and taking the interpreter lock.
//
// The rule of the whole module: never wait for a storage or trial-queue lock while holding the
// interpreter lock. Release it (AllowThreads / without_gil), lock, copy C++ values out, unlock, take
// it back, and only then build Python objects.
#pragma once

#include <Python.h>

#include <utility>

namespace kavelin::py {

// Releases the interpreter lock for the guard's lifetime; the calling thread must hold it. Nothing
// Python may be touched inside. The lock is taken back on every exit, exceptions included.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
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
  GilEnsure() noexcept : state_(PyGILState_Ensure()) {}
  ~GilEnsure() { PyGILState_Release(state_); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace kavelin::py
