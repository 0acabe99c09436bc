// The TrialQueue interface: ids of waiting trials that the next asks take first.
//
// Held through a TrialQueueHandle: shared pointer to a RwLock<TrialQueue>; every operation is called
// under the writer side. Never hold a queue lock together with a storage lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "kavelin_core/error.hpp"
#include "kavelin_core/sync.hpp"

namespace kavelin_core {

// Tells peek which ids to look past. Called under the queue's lock: it must only read what the
// caller holds locally and take no lock.
using SkipTrialId = std::function<bool(std::uint32_t trial_id)>;

class TrialQueue {
 public:
  virtual ~TrialQueue() = default;
  // 0. Adds the id at the back.
  virtual Result<void> enqueue(std::uint32_t trial_id) = 0;
  // 1. Removes and returns the id at the front (first in, first out); an empty queue gives
  //    TrialQueueEmpty with an empty message.
  virtual Result<std::uint32_t> dequeue() = 0;

  // Looking past entries without taking them out, so that studies sharing a queue leave each
  // other's entries where they are. A queue that can only hand out its front (one written in
  // Python) answers false here and is never asked to peek or remove.
  virtual bool can_peek() const { return false; }
  // The first id, in queue order, for which `skip` answers false; the queue is not changed.
  // `skip` is called for the entries in queue order, once each, until it answers false.
  // TrialQueueEmpty (empty message) when every entry is skipped or none is queued.
  virtual Result<std::uint32_t> peek(const SkipTrialId& skip);
  // Takes out the oldest entry of the id; false when the id is no longer queued (another taker
  // removed it first).
  virtual Result<bool> remove(std::uint32_t trial_id);
};

// A FIFO of ids in process memory. Does not look at the ids: the same id may be queued twice.
class InMemoryTrialQueue final : public TrialQueue {
 public:
  Result<void> enqueue(std::uint32_t trial_id) override;
  Result<std::uint32_t> dequeue() override;
  bool can_peek() const override { return true; }
  Result<std::uint32_t> peek(const SkipTrialId& skip) override;
  Result<bool> remove(std::uint32_t trial_id) override;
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
