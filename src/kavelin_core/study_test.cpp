/*
 * Checks that Direction keeps the numeric values 0 and 1, that direction_name spells Maximize, and
 * that a PersistedStudy made with two directions starts without attributes, counts as
 * multi-objective and copies independently.
 */
#include "kavelin_core/study.hpp"

#include <gtest/gtest.h>

namespace kavelin_core {
namespace {

TEST(StudyRecordTest, DirectionsAndCopies) {
  EXPECT_EQ(static_cast<int>(Direction::Minimize), 0);
  EXPECT_EQ(static_cast<int>(Direction::Maximize), 1);
  EXPECT_EQ(direction_name(Direction::Maximize), "Maximize");

  auto study = PersistedStudy::make(4, "s", {Direction::Minimize, Direction::Maximize});
  EXPECT_TRUE(study.attrs.empty());
  EXPECT_TRUE(study.is_multi_objective());
  auto copy = study;
  copy.attrs[AttrKey::user("k")] = "v";
  copy.directions.pop_back();
  EXPECT_TRUE(study.attrs.empty());  // a deep copy shares nothing
  EXPECT_EQ(study.directions.size(), 2u);
}

}  // namespace
}  // namespace kavelin_core
