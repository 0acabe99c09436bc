/*
 * Tests InMemoryTrialQueue: FIFO order with duplicates, the calls peek makes to skip, remove, and
 * reaching one queue through two copies of a shared handle.
 */
#include "kavelin_core/trial_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kavelin_core {
namespace {

TEST(InMemoryTrialQueueTest, FirstInFirstOut) {
  InMemoryTrialQueue queue;
  auto empty = queue.dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(empty.error().message, "");
  // Id 3 is queued twice to show that duplicates are kept and leave in arrival order.
  for (std::uint32_t id : {3u, 1u, 3u}) ASSERT_TRUE(queue.enqueue(id));
  EXPECT_EQ(queue.dequeue().value(), 3u);
  EXPECT_EQ(queue.dequeue().value(), 1u);
  EXPECT_EQ(queue.dequeue().value(), 3u);
  EXPECT_FALSE(queue.dequeue());
}

// peek looks past the ids it is told to skip without changing the queue; remove takes out the
// oldest entry of one id.
TEST(InMemoryTrialQueueTest, PeekAndRemove) {
  InMemoryTrialQueue queue;
  EXPECT_TRUE(queue.can_peek());
  auto nothing = [](std::uint32_t) { return false; };
  auto empty = queue.peek(nothing);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(empty.error().message, "");
  for (std::uint32_t id : {3u, 1u, 3u, 5u}) ASSERT_TRUE(queue.enqueue(id));

  struct Case {
    std::vector<std::uint32_t> skipped;
    std::optional<std::uint32_t> peeked;
    std::vector<std::uint32_t> asked;  // what skip was called with, in order
  };
  // The queue holds 3, 1, 3, 5. When skipping {3, 1}, skip sees 3, 1, the second 3, then 5, which
  // is returned. When all ids are skipped, each entry is asked once and peek fails.
  const std::vector<Case> cases = {
      {{}, 3u, {3}},
      {{3}, 1u, {3, 1}},
      {{3, 1}, 5u, {3, 1, 3, 5}},
      {{3, 1, 5}, std::nullopt, {3, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> asked;
    auto peeked = queue.peek([&](std::uint32_t id) {
      asked.push_back(id);
      return std::find(c.skipped.begin(), c.skipped.end(), id) != c.skipped.end();
    });
    if (c.peeked) {
      ASSERT_TRUE(peeked);
      EXPECT_EQ(*peeked, *c.peeked);
    } else {
      ASSERT_FALSE(peeked);
      EXPECT_EQ(peeked.error().kind, ErrorKind::TrialQueueEmpty);
    }
    EXPECT_EQ(asked, c.asked);
    // peek never changes the queue: all four entries remain after every case.
    EXPECT_EQ(queue.size(), 4u);
  }

  // This removes the first 3 and leaves 1, 3, 5. Removing 5 a second time finds nothing and
  // answers false.
  EXPECT_TRUE(queue.remove(3).value());  // the oldest entry of 3
  EXPECT_FALSE(queue.remove(9).value());
  EXPECT_TRUE(queue.remove(5).value());
  EXPECT_FALSE(queue.remove(5).value());
  // Only 1 and the second 3 remain, in that order.
  EXPECT_EQ(queue.dequeue().value(), 1u);
  EXPECT_EQ(queue.dequeue().value(), 3u);
  EXPECT_FALSE(queue.dequeue());
}

TEST(InMemoryTrialQueueTest, ThroughTheSharedHandle) {
  TrialQueueHandle handle = make_in_memory_trial_queue();
  // Copying the shared_ptr shares one lock and queue, so the second holder dequeues what the first
  // enqueued.
  TrialQueueHandle other = handle;  // a second holder reaches the same queue
  {
    // The inner scope ends this guard before the second holder takes its own.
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
