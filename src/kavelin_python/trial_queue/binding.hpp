// The trial-queue classes seen from the rest of the module: the object layout and the two methods
// every queue class shares (enqueue, dequeue), and the conversion of Python queue objects into the
// shared queue handle.
//
// A queue class (InMemoryTrialQueue, SQLite3TrialQueue, DirectoryTrialQueue) lays its objects out as
// py::Boxed<PyTrialQueueObject>, calls add_trial_queue_methods(builder) while it builds its type and
// register_trial_queue_type(type) right after. Whether an object is a native queue is decided by its
// type alone.
#pragma once

#include <Python.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kavelin_core/trial_queue.hpp"
#include "kavelin_python/py/py.hpp"
#include "kavelin_python/uninitialised.hpp"

namespace kavelin {

using kavelin_core::TrialQueueHandle;

// The value of a queue class object: exactly one field, the queue handle.
struct PyTrialQueueObject {
  TrialQueueHandle handle;
};

// Construction in __init__ (py::InitConstructed) for the queue classes: New is the class's
// constructor; an object whose __init__ never ran holds the stand-in queue.
inline PyTrialQueueObject blank_trial_queue_object() {
  return PyTrialQueueObject{uninitialised_trial_queue()};
}
inline bool is_blank_trial_queue_object(const PyTrialQueueObject& object) {
  return object.handle == uninitialised_trial_queue();
}
template <auto New>
using TrialQueueInit = py::InitConstructed<PyTrialQueueObject, New, &blank_trial_queue_object,
                                           &is_blank_trial_queue_object>;

// Records a queue class. Needs the interpreter lock. Registering the same type twice keeps one record.
void register_trial_queue_type(PyTypeObject* type);

// The handle of an InMemoryTrialQueue, SQLite3TrialQueue or DirectoryTrialQueue object (a new
// reference to the very handle it holds), or nothing for any other object. Decided by the object's
// type alone; sets no exception. Needs the interpreter lock.
std::optional<TrialQueueHandle> native_trial_queue_handle(PyObject* object);

// Adds "enqueue($self, trial_id)" and "dequeue($self)" to a queue class. Both release the
// interpreter lock and take the queue's write lock; an empty queue makes dequeue return None; a
// poisoned lock raises RuntimeError "Failed to acquire trial queue lock: poisoned lock: another
// task failed inside"; other queue errors are raised through err_to_exceptions.
void add_trial_queue_methods(py::TypeBuilder& builder);

// Builds a queue class: the shared object layout, New as its constructor, the shared methods, and
// the type recorded with register_trial_queue_type.
template <auto New>
py::PyResult<py::Ref> build_trial_queue_type(const char* name, const py::Signature& constructor) {
  py::TypeBuilder builder(name, sizeof(py::Boxed<PyTrialQueueObject>));
  builder.doc(constructor)
      .flags(Py_TPFLAGS_BASETYPE)
      .template slot<&TrialQueueInit<New>::blank>(Py_tp_new)
      .template slot<&TrialQueueInit<New>::init>(Py_tp_init)
      .template slot<&py::dealloc_boxed<PyTrialQueueObject>>(Py_tp_dealloc);
  add_trial_queue_methods(builder);
  auto type = builder.build();
  if (!type) return py::kRaised;
  register_trial_queue_type(reinterpret_cast<PyTypeObject*>(type->get()));
  return type;
}

// A new queue object of `type` over a queue just opened, or null with RuntimeError carrying the
// message of the failed opening. Needs the interpreter lock.
template <class Queue>
PyObject* new_opened_trial_queue(PyTypeObject* type,
                                 std::expected<std::unique_ptr<Queue>, std::string> opened) {
  if (!opened) return py::raise(PyExc_RuntimeError, opened.error());
  auto handle = kavelin_core::make_trial_queue_handle(std::move(*opened));
  return py::release(py::make_boxed(type, PyTrialQueueObject{std::move(handle)}));
}

// A new InMemoryTrialQueue object over a new empty in-memory queue: a new reference, or null with an
// exception set. Needs the interpreter lock.
PyObject* new_in_memory_trial_queue();

// The class InMemoryTrialQueue (made on first need).
py::PyResult<PyTypeObject*> in_memory_trial_queue_type();

}  // namespace kavelin
