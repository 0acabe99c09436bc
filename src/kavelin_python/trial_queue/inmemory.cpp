// The Python class InMemoryTrialQueue: a first-in first-out queue of trial ids in process memory.
#include "kavelin_python/trial_queue/binding.hpp"

namespace kavelin {
namespace {

constexpr py::Signature kNew{"InMemoryTrialQueue", py::Receiver::None};

// Shared by the constructor and new_in_memory_trial_queue; each call asks
// make_in_memory_trial_queue for the new object's queue.
py::PyResult<py::Ref> new_object(PyTypeObject* type) {
  return py::make_boxed(type, PyTrialQueueObject{kavelin_core::make_in_memory_trial_queue()});
}

PyObject* in_memory_trial_queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // kNew declares no parameters, so binding against it is the only check made on the call's
  // arguments.
  py::Args<0> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  return py::release(new_object(type));
}

py::PyResult<py::Ref> make_type() {
  return build_trial_queue_type<&in_memory_trial_queue_new>("kavelin.InMemoryTrialQueue", kNew);
}

}  // namespace

py::PyResult<PyTypeObject*> in_memory_trial_queue_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

PyObject* new_in_memory_trial_queue() {
  // The class may not exist yet. If building it fails, its exception stays set and null is
  // returned.
  auto type = in_memory_trial_queue_type();
  if (!type) return nullptr;
  return py::release(new_object(*type));
}

}  // namespace kavelin
