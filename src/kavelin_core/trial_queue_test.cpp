#include "kavelin_core/trial_queue.hpp"

#include <gtest/gtest.h>

namespace kavelin_core {
namespace {

TEST(InMemoryTrialQueueTest, FirstInFirstOut) {
  InMemoryTrialQueue queue;
  auto empty = queue.dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(empty.error().message, "");
  for (std::uint32_t id : {3u, 1u, 3u}) ASSERT_TRUE(queue.enqueue(id));
  EXPECT_EQ(queue.dequeue().value(), 3u);
  EXPECT_EQ(queue.dequeue().value(), 1u);
  EXPECT_EQ(queue.dequeue().value(), 3u);
  EXPECT_FALSE(queue.dequeue());
}

TEST(InMemoryTrialQueueTest, ThroughTheSharedHandle) {
  TrialQueueHandle handle = make_in_memory_trial_queue();
  TrialQueueHandle other = handle;  // a second holder reaches the same queue
  {
    auto guard = handle->write();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->enqueue(9));
  }
  auto guard = other->write();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->dequeue().value(), 9u);
}

}  // namespace
}  // namespace kavelin_core
