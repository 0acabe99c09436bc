#include "kavelin_core/trial_queue.hpp"

namespace kavelin_core {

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

}  // namespace kavelin_core
