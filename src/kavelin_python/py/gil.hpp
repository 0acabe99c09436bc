// Releasing and taking the interpreter lock.
//
// The rule of the whole module: never wait for a storage or trial-queue lock while holding the
// interpreter lock. Release it (AllowThreads / without_gil), lock, copy C++ values out, unlock, take
// it back, and only then build Python objects.
//
// Interpreter exit: once the interpreter finalises, only the finalising thread may take the lock.
// Any other thread that reaches for it (a daemon thread inside a kavelin call) is parked: the
// interpreter would end it with pthread_exit, whose forced unwind runs into noexcept frames and
// destructors that need the lock (SIGABRT), and late in finalisation the interpreter and its
// thread states are freed, so that PyGILState_Ensure and PyGILState_Release crash (SIGSEGV in
// new_threadstate, or "no thread-state for this thread"). So a thread that gave the lock up here
// takes it back with its own thread state (the interpreter checks for finalisation before it
// touches that state), never through PyGILState, and a parked thread sleeps until the process
// exits and never returns into C++ code.
#pragma once

#include <Python.h>

#include <utility>

namespace kavelin::py {

// The interpreter is finalising, or finished.
bool interpreter_ending() noexcept;

// Whether the calling thread holds the interpreter lock: the module's one way of asking. Unlike
// PyGILState_Check, which answers yes on every thread once any subinterpreter has existed, it
// stays right then, and it reads nothing that finalisation frees, so any thread may ask at any
// time, before initialisation and after finalisation included.
bool holds_gil() noexcept;

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread_forever() noexcept;

// Whether the interpreter is finalising or gone and the calling thread does not hold the lock: it
// must not touch any Python object (a thread unwinding out of Python code that the finalising
// interpreter ended is in this state).
bool cut_off_by_finalization() noexcept;

// PyEval_SaveThread and PyEval_RestoreThread, except that a thread cut off by finalisation is
// parked instead of taking the lock back (before the call, or inside it when finalisation starts
// during the call).
PyThreadState* save_thread() noexcept;
void restore_thread(PyThreadState* state) noexcept;

// What a GilEnsure took.
enum class GilTaken : unsigned char {
  Nothing,        // the thread held the lock already
  OwnState,       // restored the state the thread gave up in save_thread
  GilState,       // PyGILState_Ensure gave PyGILState_UNLOCKED
  GilStateLocked  // PyGILState_Ensure gave PyGILState_LOCKED
};
// Takes the lock for a GilEnsure, or parks a thread cut off by finalisation.
GilTaken ensure_gil() noexcept;
// Gives back what ensure_gil took. Once finalisation started, a thread other than the finalising
// one releases the lock without touching its thread state and parks.
void release_gil(GilTaken taken) noexcept;

// Releases the interpreter lock for the guard's lifetime; the calling thread must hold it. Nothing
// Python may be touched inside. The lock is taken back on every exit, exceptions included.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(save_thread()) {}
  ~AllowThreads() { restore_thread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Releases the interpreter lock for the guard's lifetime when the calling thread holds it, and
// does nothing when it does not: for code that may be reached with or without the lock and must
// not wait under it.
class AllowThreadsIfHeld {
 public:
  AllowThreadsIfHeld() noexcept : state_(holds_gil() ? save_thread() : nullptr) {}
  ~AllowThreadsIfHeld() {
    if (state_ != nullptr) restore_thread(state_);
  }
  AllowThreadsIfHeld(const AllowThreadsIfHeld&) = delete;
  AllowThreadsIfHeld& operator=(const AllowThreadsIfHeld&) = delete;

 private:
  PyThreadState* state_;  // null when the lock was not held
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
  GilEnsure() noexcept : taken_(ensure_gil()) {}
  ~GilEnsure() { release_gil(taken_); }
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  GilTaken taken_;
};

}  // namespace kavelin::py
