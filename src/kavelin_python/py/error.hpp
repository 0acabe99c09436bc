// Python exceptions seen from C++: fetching, notes, text forms, the program-error class, classes
// imported by name, and the guard that turns C++ exceptions into Python ones at every entry point.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/py/once.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/py/result.hpp"

namespace kavelin::py {

// A Python exception taken out of the interpreter (normalised: type, value and traceback objects).
class FetchedError {
 public:
  // Takes the pending exception; when none is set, a SystemError "attempted to fetch exception but
  // none was set" stands in for it.
  static FetchedError fetch();

  // Makes it the pending exception again.
  void restore() &&;

  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }
  PyObject* traceback() const noexcept { return traceback_.get(); }

  // Whether the exception is an instance of `cls` (a class or a tuple of classes).
  bool matches(PyObject* cls) const;

  // The qualified name of the exception's type ("KeyError", "DuplicatedStudyError").
  std::string type_name() const;
  // str() of the exception; "<exception str() failed>" when that raises.
  std::string str() const;
  // The display form: type name, ": " and str().
  std::string display() const;
  // The debug form: PyErr { type: <class 'X'>, value: X('...'), traceback: None } (the traceback as
  // Some("...") with its formatted text when there is one).
  std::string debug() const;

 private:
  Ref type_;
  Ref value_;
  Ref traceback_;
};

// Adds a note to the pending exception (its add_note method). If that fails, the pending exception is
// kept as it was.
void add_note(std::string_view note);

// The note every argument converter adds: "while processing '{name}'".
void add_processing_note(std::string_view name);

// Whether an exception is pending that no conversion may absorb or wrap: one that does not derive
// from Exception (KeyboardInterrupt, SystemExit, ...). A Ctrl-C inside user code that a conversion
// calls must reach the caller unchanged.
bool pending_must_propagate() noexcept;

// The per-thread parking slot for such an exception met inside an adapter (a sampler, storage or
// queue written in Python): the adapter has to hand the core an Error, and the place that turns that
// Error back into a Python exception raises the parked original instead, traceback included. At
// most one is parked; every entry point clears what its call parked when it returns.

// Parks `error` when it does not derive from Exception, or when it is the very exception object
// that park_signal_exception parked earlier in the same outermost call (Python code in between let
// it pass); a newer one replaces an older one.
void park_if_must_propagate(const FetchedError& error);
// Parks `error` whatever its class: the exception a signal handler raised while a call waited (for
// a lock, a busy file) is that call's outcome, as Ctrl-C's KeyboardInterrupt is, so the caller gets
// it as it was raised. The object is remembered until the thread's outermost entry point returns,
// so that an adapter calling Python code that lets it pass parks it again instead of wrapping it.
void park_signal_exception(const FetchedError& error);
// When the pending exception must propagate, takes it out of the interpreter into the slot and
// returns true; otherwise clears the pending exception (if any) and returns false. For places that
// drop a failed optional call.
bool clear_or_park() noexcept;
// Makes the parked exception pending (replacing any pending one) and empties the slot; false when
// nothing is parked.
bool restore_parked() noexcept;
// Whether this thread has an exception parked: the call under way has ended on an interrupt (or on
// an exception that must propagate), and nothing more should wait or call Python code for it.
bool has_parked() noexcept;

// Keeps an outer call's parked exception aside while an entry point runs; on leaving, a failure
// with a parked exception raises the parked one, anything parked is dropped, and the outer one is
// put back.
class ParkedScope {
 public:
  ParkedScope() noexcept;
  ~ParkedScope();
  ParkedScope(const ParkedScope&) = delete;
  ParkedScope& operator=(const ParkedScope&) = delete;

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
};

// Sets the program-error exception (a class derived directly from BaseException, created on first
// use) with the message: a violated precondition, not a result.
void set_program_error(std::string_view message);

// The program-error class (borrowed), or null with an exception set when it cannot be made.
PyObject* program_error_type();

// Inside a catch block: turns the C++ exception in flight into the pending Python exception
// (std::bad_alloc: MemoryError; anything else, kavelin_core::ProgramError included: program error).
void set_error_from_current_exception() noexcept;

// A class read by name from a Python module on its first need and kept for the process.
class ImportedClass {
 public:
  ImportedClass(const char* module, const char* name) : module_(module), name_(name) {}

  // The class (borrowed). When the module cannot be imported, lacks the name or holds something
  // other than a class there: ImportError "failed to import exception {module}.{name}: {error}",
  // chained to the error met; the next need tries again.
  PyResult<PyObject*> get();

  const char* module() const noexcept { return module_; }
  const char* name() const noexcept { return name_; }

 private:
  const char* module_;
  const char* name_;
  ObjectCell cell_;
};

namespace detail {
template <class R>
R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (!std::is_void_v<R>) {
    return static_cast<R>(-1);
  }
}

template <auto F>
struct Guarded;

template <class R, class... A, R (*F)(A...)>
struct Guarded<F> {
  static R call(A... args) noexcept {
    ParkedScope parked;
    try {
      return F(args...);
    } catch (abi::__forced_unwind&) {
      // Python code this call ran tried to take the interpreter lock back while the interpreter
      // finalises, and was ended: stay parked rather than return into the interpreter.
      park_thread_forever();
    } catch (...) {
      set_error_from_current_exception();
      if constexpr (std::is_void_v<R>) {
        PyErr_WriteUnraisable(nullptr);
      } else {
        return failure_value<R>();
      }
    }
  }
};
}  // namespace detail

// The C entry point for F: the same signature, and a C++ exception that escapes F becomes the
// pending Python exception with the failure value of the slot (null, or -1). Every function handed
// to the interpreter goes through this (the type and method builders apply it themselves).
template <auto F>
inline constexpr auto guarded = &detail::Guarded<F>::call;

}  // namespace kavelin::py
