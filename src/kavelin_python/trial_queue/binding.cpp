// enqueue and dequeue, shared by every trial-queue class, and the registry of queue classes.
#include "kavelin_python/trial_queue/binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_python/exception.hpp"

namespace kavelin {

using kavelin_core::ErrorKind;
using kavelin_core::Result;
using kavelin_core::TrialQueue;

namespace {

py::TypeSet& queue_registry() {
  static py::TypeSet registry;
  return registry;
}

bool is_registered(PyObject* object) { return queue_registry().has_instance(object); }

// The queue handle of the object a method was called on (always of a registered class).
TrialQueueHandle self_handle(PyObject* self) {
  if (!is_registered(self)) {
    throw kavelin_core::ProgramError("trial-queue method called on an unregistered class");
  }
  return py::unbox<PyTrialQueueObject>(self).handle;
}

template <class T>
struct QueueOutcome {
  bool poisoned = false;
  std::optional<Result<T>> result;
};

// Runs one queue operation under the queue's write lock with the interpreter lock released; the
// queue lock is released before the interpreter lock is taken back.
template <class T, class F>
QueueOutcome<T> run_on_queue(const TrialQueueHandle& handle, F&& work) {
  QueueOutcome<T> outcome;
  py::AllowThreads released;
  auto guard = handle->write();
  if (!guard) {
    outcome.poisoned = true;
  } else {
    outcome.result.emplace(std::forward<F>(work)(**guard));
  }
  return outcome;
}

std::unexpected<py::Raised> raise_poisoned_queue() {
  return py::fail(PyExc_RuntimeError, "Failed to acquire trial queue lock: " +
                                          std::string(kavelin_core::kPoisonedLockText));
}

constexpr py::Param kEnqueueParams[] = {{"trial_id"}};
constexpr py::Signature kEnqueue{"enqueue", py::Receiver::Self, kEnqueueParams};
constexpr py::Signature kDequeue{"dequeue", py::Receiver::Self};

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kEnqueue, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  auto outcome = run_on_queue<void>(self_handle(self),
                                    [&](TrialQueue& queue) { return queue.enqueue(*trial_id); });
  if (outcome.poisoned) return (void)raise_poisoned_queue(), nullptr;
  if (!*outcome.result) return (void)raise_core_error(std::move(outcome.result->error())), nullptr;
  return Py_NewRef(Py_None);
}

PyObject* dequeue(PyObject* self) {
  auto outcome = run_on_queue<std::uint32_t>(self_handle(self),
                                             [](TrialQueue& queue) { return queue.dequeue(); });
  if (outcome.poisoned) return (void)raise_poisoned_queue(), nullptr;
  Result<std::uint32_t>& result = *outcome.result;
  if (!result) {
    // An empty queue is not an error at the Python surface.
    if (result.error().kind == ErrorKind::TrialQueueEmpty) return Py_NewRef(Py_None);
    return (void)raise_core_error(std::move(result.error())), nullptr;
  }
  return py::release(py::new_uint(*result));
}

}  // namespace

void register_trial_queue_type(PyTypeObject* type) { queue_registry().add(type); }

std::optional<TrialQueueHandle> native_trial_queue_handle(PyObject* object) {
  if (!is_registered(object)) return std::nullopt;
  return py::unbox<PyTrialQueueObject>(object).handle;
}

void add_trial_queue_methods(py::TypeBuilder& builder) {
  builder.method<&enqueue>(kEnqueue).method<&dequeue>(kDequeue);
}

}  // namespace kavelin
