// The TrialQueue interface: ids of waiting trials that the next asks take first.
//
// Held through a TrialQueueHandle: shared pointer to a RwLock<TrialQueue>; both operations are called
// under the writer side. Never hold a queue lock together with a storage lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "kavelin_core/error.hpp"
#include "kavelin_core/sync.hpp"

namespace kavelin_core {

class TrialQueue {
 public:
  virtual ~TrialQueue() = default;
  // 0. Adds the id at the back.
  virtual Result<void> enqueue(std::uint32_t trial_id) = 0;
  // 1. Removes and returns the id at the front (first in, first out); an empty queue gives
  //    TrialQueueEmpty with an empty message.
  virtual Result<std::uint32_t> dequeue() = 0;
};

// A FIFO of ids in process memory. Does not look at the ids: the same id may be queued twice.
class InMemoryTrialQueue final : public TrialQueue {
 public:
  Result<void> enqueue(std::uint32_t trial_id) override;
  Result<std::uint32_t> dequeue() override;
  std::size_t size() const { return ids_.size(); }

 private:
  std::deque<std::uint32_t> ids_;
};

using TrialQueueLock = RwLock<TrialQueue>;
// The shared trial-queue handle: reference-counted, reader-writer-locked.
using TrialQueueHandle = std::shared_ptr<TrialQueueLock>;

inline TrialQueueHandle make_trial_queue_handle(std::unique_ptr<TrialQueue> queue) {
  return std::make_shared<TrialQueueLock>(std::move(queue));
}

// A handle to a new empty in-memory queue.
inline TrialQueueHandle make_in_memory_trial_queue() {
  return make_trial_queue_handle(std::make_unique<InMemoryTrialQueue>());
}

}  // namespace kavelin_core
