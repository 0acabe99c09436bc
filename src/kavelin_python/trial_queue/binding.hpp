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

#include <optional>

#include "kavelin_core/trial_queue.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

using kavelin_core::TrialQueueHandle;

// The value of a queue class object: exactly one field, the queue handle.
struct PyTrialQueueObject {
  TrialQueueHandle handle;
};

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

// A new InMemoryTrialQueue object over a new empty in-memory queue: a new reference, or null with an
// exception set. Needs the interpreter lock.
PyObject* new_in_memory_trial_queue();

// The class InMemoryTrialQueue (made on first need).
py::PyResult<PyTypeObject*> in_memory_trial_queue_type();

}  // namespace kavelin
