// The result type of binding code: a value, or "a Python exception is set".
#pragma once

#include <Python.h>

#include <expected>
#include <string_view>

#include "kavelin_python/py/ref.hpp"

namespace kavelin::py {

// The error side carries nothing: the exception itself is pending in the interpreter.
struct Raised {};

template <class T>
using PyResult = std::expected<T, Raised>;

inline constexpr std::unexpected<Raised> kRaised{Raised{}};

// Sets `type` with the message (UTF-8; undecodable bytes are replaced) as the pending exception.
void set_error(PyObject* type, std::string_view message);

// `return py::fail(PyExc_ValueError, "...");` inside a function returning PyResult<T>.
[[nodiscard]] inline std::unexpected<Raised> fail(PyObject* type, std::string_view message) {
  set_error(type, message);
  return kRaised;
}

// `return py::raise(PyExc_ValueError, "...");` inside a C entry point returning PyObject*.
[[nodiscard]] inline PyObject* raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  return nullptr;
}

// A reference returned by the C API: empty means an exception is set.
[[nodiscard]] inline PyResult<Ref> checked(PyObject* new_reference) {
  if (new_reference == nullptr) return kRaised;
  return Ref::steal(new_reference);
}

// Hands a result back to the interpreter: the object, or null with the exception pending.
[[nodiscard]] inline PyObject* release(PyResult<Ref>&& result) {
  return result ? result->release() : nullptr;
}

}  // namespace kavelin::py
