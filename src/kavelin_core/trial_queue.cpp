/*
 * Holds the base-class fallbacks for queues that only hand out their front, and a deque-backed
 * FIFO that can also look past entries and take them out from anywhere.
 */
#include "kavelin_core/trial_queue.hpp"

#include <algorithm>

namespace kavelin_core {

Result<std::uint32_t> TrialQueue::peek(const SkipTrialId&) {
  // A queue whose can_peek answers false is never asked to peek or remove, so reaching here is a
  // program error, not a Result failure.
  throw ProgramError("TrialQueue::peek on a queue that cannot peek");
}

Result<bool> TrialQueue::remove(std::uint32_t) {
  throw ProgramError("TrialQueue::remove on a queue that cannot peek");
}

Result<void> InMemoryTrialQueue::enqueue(std::uint32_t trial_id) {
  ids_.push_back(trial_id);
  return {};
}

Result<std::uint32_t> InMemoryTrialQueue::dequeue() {
  if (ids_.empty()) return fail(ErrorKind::TrialQueueEmpty);
  const std::uint32_t id = ids_.front();
  ids_.pop_front();
  return id;
}

Result<std::uint32_t> InMemoryTrialQueue::peek(const SkipTrialId& skip) {
  // Scans front to back and offers duplicates separately.
  for (std::uint32_t id : ids_) {
    if (!skip(id)) return id;
  }
  return fail(ErrorKind::TrialQueueEmpty);
}

Result<bool> InMemoryTrialQueue::remove(std::uint32_t trial_id) {
  // find stops at the oldest entry of the id.
  auto it = std::find(ids_.begin(), ids_.end(), trial_id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

}  // namespace kavelin_core
