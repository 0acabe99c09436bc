#include "kavelin_python/py/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace kavelin::py {

namespace {

// The thread state this thread gave up in save_thread and has not taken back: a GilEnsure inside
// an AllowThreads takes the lock back with it.
thread_local PyThreadState* given_up = nullptr;

// Set on a thread that gave the lock up while the interpreter finalises: only the finalising
// thread holds the lock then, so it is the one thread that may take it back.
thread_local bool finalizing_thread = false;

// Gives the lock back for good: a thread other than the finalising one that still holds the lock
// once finalisation started lets the finalising thread go on, and never comes back.
[[noreturn]] void give_up_for_good() noexcept {
  if (holds_gil()) (void)PyEval_SaveThread();
  park_thread_forever();
}

}  // namespace

// Reads only what stays readable through finalisation: the thread's own attached state (3.12 on),
// or the process-wide holder compared with the thread's own state (3.11; null once finalisation
// dropped the thread states). The holder's state is never dereferenced: another thread may free
// it meanwhile.
bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

bool interpreter_ending() noexcept {
  if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void park_thread_forever() noexcept {
  for (;;) ::pause();
}

bool cut_off_by_finalization() noexcept { return interpreter_ending() && !holds_gil(); }

namespace {
// Whether the calling thread may not take the lock: cut off, and not the finalising thread.
bool must_park() noexcept { return !finalizing_thread && cut_off_by_finalization(); }
}  // namespace

PyThreadState* save_thread() noexcept {
  if (interpreter_ending()) finalizing_thread = true;
  PyThreadState* state = PyEval_SaveThread();
  given_up = state;
  return state;
}

// When finalisation starts during the call, the interpreter ends the thread from inside the lock
// acquisition with pthread_exit; its forced unwind is caught right here, before it reaches any frame
// of ours, and the thread stays parked in the handler (leaving the handler would resume the
// unwind).
void restore_thread(PyThreadState* state) noexcept {
  if (must_park()) park_thread_forever();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
  given_up = nullptr;
}

GilTaken ensure_gil() noexcept {
  if (holds_gil()) return GilTaken::Nothing;
  if (PyThreadState* own = given_up) {
    restore_thread(own);
    return GilTaken::OwnState;
  }
  // A thread that gave up no state here: PyGILState finds or makes one. It reads the interpreter,
  // which finalisation frees, so check first.
  if (must_park()) park_thread_forever();
  try {
    return PyGILState_Ensure() == PyGILState_LOCKED ? GilTaken::GilStateLocked
                                                     : GilTaken::GilState;
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
}

void release_gil(GilTaken taken) noexcept {
  if (interpreter_ending() && !finalizing_thread) {
    // Cut off inside the guard (unwinding out of Python code the interpreter ended): there is no
    // lock to give back, and the thread state may be gone.
    if (!holds_gil()) park_thread_forever();
    if (taken != GilTaken::Nothing) give_up_for_good();
    return;
  }
  switch (taken) {
    case GilTaken::Nothing:
      return;
    case GilTaken::OwnState:
      (void)save_thread();
      return;
    case GilTaken::GilState:
      PyGILState_Release(PyGILState_UNLOCKED);
      return;
    case GilTaken::GilStateLocked:
      PyGILState_Release(PyGILState_LOCKED);
      return;
  }
}

}  // namespace kavelin::py
