// ToNativeTrialQueue: a trial queue written in Python (any object with the methods enqueue and
// dequeue) serving the study engine as a native TrialQueue.
//
// The methods are looked up by name at each call and called with positional arguments only:
// enqueue(trial_id) (its result is ignored) and dequeue(), which returns None for an empty queue or
// the next trial id. Every failure of the object becomes Unexpected "TrialQueueProtocol.{method}
// failed: {str(exception)}".
//
// Such an object can only hand out its front, so the adapter cannot peek (TrialQueue::can_peek):
// a study sharing it with another looks past the other's ids by taking them out and queuing them
// again in one hold of the queue lock (Study::ask).
//
// Locking: the engine calls both operations under the queue handle's write lock; the adapter then
// takes the interpreter lock (re-entrantly). Callers never hold the interpreter lock while they wait
// for the queue lock, so the order queue lock, then interpreter lock cannot deadlock.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kavelin_core/trial_queue.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

class ToNativeTrialQueue final : public kavelin_core::TrialQueue {
 public:
  // Holds a new reference to the object. Needs the interpreter lock.
  explicit ToNativeTrialQueue(PyObject* object);
  // Drops the reference, taking the interpreter lock for it.
  ~ToNativeTrialQueue() override;
  ToNativeTrialQueue(const ToNativeTrialQueue&) = delete;
  ToNativeTrialQueue& operator=(const ToNativeTrialQueue&) = delete;

  kavelin_core::Result<void> enqueue(std::uint32_t trial_id) override;
  kavelin_core::Result<std::uint32_t> dequeue() override;

  // The Python object (borrowed).
  PyObject* object() const noexcept { return object_.get(); }

 private:
  friend kavelin_core::TrialQueueHandle make_to_native_trial_queue_handle(PyObject* object);

  py::Ref object_;
  const void* collector_key_ = nullptr;
};

// A new queue handle over a new adapter around the object, the object shown to the cycle collector
// under the handle (held_objects.hpp). Needs the interpreter lock.
kavelin_core::TrialQueueHandle make_to_native_trial_queue_handle(PyObject* object);

}  // namespace kavelin
