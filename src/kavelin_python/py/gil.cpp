#include "kavelin_python/py/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace kavelin::py {

namespace {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void park_thread_forever() noexcept {
  for (;;) ::pause();
}

bool cut_off_by_finalization() noexcept {
  return interpreter_finalizing() && PyGILState_Check() == 0;
}

// The interpreter ends the thread from inside the lock acquisition with pthread_exit; its forced
// unwind is caught right here, before it reaches any frame of ours, and the thread stays parked in
// the handler (leaving the handler would resume the unwind).
void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
}

PyGILState_STATE ensure_gil() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
}

void release_gil(PyGILState_STATE state) noexcept {
  if (cut_off_by_finalization()) park_thread_forever();
  PyGILState_Release(state);
}

}  // namespace kavelin::py
