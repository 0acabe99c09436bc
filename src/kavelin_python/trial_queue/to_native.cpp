/*
 * Adapts a Python object that has enqueue and dequeue methods to the native TrialQueue interface.
 * Each operation takes the interpreter lock, calls the method by name and turns any Python
 * exception into an Unexpected error through map_pyerr. make_to_native_trial_queue_handle wraps a
 * new adapter in a queue handle and registers the object in the held-object table, keyed by the
 * handle's address. The adapter keeps that key, so its destructor can remove the registration
 * together with its own reference.
 */
#include "kavelin_python/trial_queue/to_native.hpp"

#include <string>
#include <string_view>

#include "kavelin_core/error.hpp"
#include "kavelin_python/held_objects.hpp"

namespace kavelin {

using kavelin_core::ErrorKind;
using kavelin_core::Result;

namespace {

// The pending exception as the adapter's error; a KeyboardInterrupt or the like is parked for the
// caller, anything else discarded. The message carries str() of the exception without its type name.
kavelin_core::Error map_pyerr(std::string_view method,
                              kavelin_core::Location where = kavelin_core::Location::here()) {
  py::FetchedError error = py::FetchedError::fetch();
  py::park_if_must_propagate(error);
  std::string text;
  // If str() itself raises, or its result cannot be read as text, the message falls back to the
  // type name, as in "<unprintable ValueError object>".
  auto str = py::checked(PyObject_Str(error.value()));
  if (str) {
    auto view = py::str_view(str->get());
    if (view) text = std::string(*view);
  }
  if (!str || PyErr_Occurred()) {
    PyErr_Clear();
    text = "<unprintable " + error.type_name() + " object>";
  }
  // Example: ValueError("boom") raised by dequeue gives "TrialQueueProtocol.dequeue failed: boom".
  std::string message = "TrialQueueProtocol.";
  message += method;
  message += " failed: ";
  message += text;
  return kavelin_core::Error(ErrorKind::Unexpected, std::move(message), where);
}

// object.<name>(*args), the method looked up now.
py::PyResult<py::Ref> call_method(PyObject* object, const char* name, PyObject* const* args,
                                  std::size_t nargs) {
  // The method is looked up on every call, so replacing the attribute on the object takes effect
  // at the next operation.
  auto method = py::checked(PyObject_GetAttrString(object, name));
  if (!method) return py::kRaised;
  return py::checked(PyObject_Vectorcall(method->get(), args, nargs, nullptr));
}

}  // namespace

ToNativeTrialQueue::ToNativeTrialQueue(PyObject* object) : object_(py::Ref::borrow(object)) {
  if (!object_) throw kavelin_core::ProgramError("ToNativeTrialQueue over no object");
}

ToNativeTrialQueue::~ToNativeTrialQueue() {
  if (!Py_IsInitialized()) {
    (void)object_.release();  // the interpreter is gone; nothing left to release into
    return;
  }
  py::GilEnsure gil;
  if (collector_key_ != nullptr) release_held_python_object(collector_key_);
  object_.reset();
}

kavelin_core::TrialQueueHandle make_to_native_trial_queue_handle(PyObject* object) {
  auto queue = std::make_unique<ToNativeTrialQueue>(object);
  ToNativeTrialQueue* adapter = queue.get();
  auto handle = kavelin_core::make_trial_queue_handle(std::move(queue));
  hold_python_object(handle.get(), object);
  adapter->collector_key_ = handle.get();
  return handle;
}

Result<void> ToNativeTrialQueue::enqueue(std::uint32_t trial_id) {
  py::GilEnsure gil;
  auto id = py::new_uint(trial_id);
  if (!id) return std::unexpected(map_pyerr("enqueue"));
  PyObject* args[] = {id->get()};
  auto result = call_method(object_.get(), "enqueue", args, 1);
  if (!result) return std::unexpected(map_pyerr("enqueue"));
  return {};
}

Result<std::uint32_t> ToNativeTrialQueue::dequeue() {
  py::GilEnsure gil;
  auto result = call_method(object_.get(), "dequeue", nullptr, 0);
  if (!result) return std::unexpected(map_pyerr("dequeue"));
  // None is the protocol's signal for an empty queue; the binding's dequeue turns TrialQueueEmpty
  // back into None.
  if (result->get() == Py_None) return kavelin_core::fail(ErrorKind::TrialQueueEmpty);
  // Any other result must convert to a 32-bit unsigned id; a failed conversion is reported the
  // same way as an exception raised by the method.
  auto id = py::extract<std::uint32_t>(result->get());
  if (!id) return std::unexpected(map_pyerr("dequeue"));
  return *id;
}

}  // namespace kavelin
