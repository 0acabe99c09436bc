/*
 * Drives same_complete_count with lambdas that return each case's canned results and record what
 * they were asked. Every case must ask the count exactly once, for COMPLETE alone, and must ask
 * the held count only when the count succeeded. The result must be the expected answer or an error
 * whose message is the failing side's message, unchanged. A study that is not held gives false
 * even with a count of zero.
 */
#include "kavelin_core/complete_count_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavelin_core {
namespace {

TEST(SameCompleteCount, ComparesTheStoreCountOfCompleteTrialsWithTheHeldOne) {
  const struct {
    const char* what;
    Result<std::uint32_t> counted;
    Result<std::optional<std::size_t>> held;
    // The answer, or the message of the error returned.
    std::optional<bool> same;
    const char* error = nullptr;
    // Only the case whose count fails sets this to false, because held is never called after a
    // count error.
    bool held_asked = true;
  } cases[] = {
      {"same count", 3u, std::optional<std::size_t>(3), true},
      {"none on either side", 0u, std::optional<std::size_t>(0), true},
      {"one completed elsewhere", 4u, std::optional<std::size_t>(3), false},
      {"study not held", 0u, std::optional<std::size_t>(), false},
      {"count fails", fail(ErrorKind::StudyNotFound, "count"), std::optional<std::size_t>(0),
       std::nullopt, "count", false},
      {"held fails", 0u, fail(ErrorKind::StorageError, "held"), std::nullopt, "held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<TrialState>> asked;
    bool held_asked = false;
    auto same = same_complete_count(
        [&](std::span<const TrialState> states) {
          asked.emplace_back(states.begin(), states.end());
          return c.counted;
        },
        [&] {
          held_asked = true;
          return c.held;
        });
    // The count is expected to be asked once in every case, failing ones included.
    EXPECT_EQ(asked, (std::vector<std::vector<TrialState>>{{TrialState::COMPLETE}}));
    EXPECT_EQ(held_asked, c.held_asked);
    if (c.same) {
      ASSERT_TRUE(same) << same.error().to_string();
      EXPECT_EQ(*same, *c.same);
    } else {
      ASSERT_FALSE(same);
      EXPECT_EQ(same.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kavelin_core
