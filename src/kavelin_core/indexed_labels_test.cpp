/*
 * Tests stored_category_labels and IndexedLabels through small tables of cases. The reader is
 * checked on where it stops: a gap, an unreadable text, or a user attribute. IndexedLabels is
 * checked on when take holds a list, on how find answers counts from it, and on which writes drop
 * a study.
 */
#include "kavelin_core/indexed_labels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kavelin_core {
namespace {

using L = CategoryLabel;
using Labels = std::vector<CategoryLabel>;

TEST(StoredCategoryLabels, FromIndexZeroUpToTheFirstGap) {
  // Indices 0 to 2 of "c" hold labels. Index 3 is missing, so the label at index 4 must not be
  // returned.
  AttrMap attrs = category_labels_to_attrs("c", Labels{L::of_string("a"), L::none(), L::of_int(3)});
  attrs.insert_or_assign(AttrKey::system(category_label_attr_name("c", 4)), "s:after a gap");
  // "d" has an attribute at index 0 that does not deserialize, so its list ends before it starts.
  attrs.insert_or_assign(AttrKey::system(category_label_attr_name("d", 0)), "not a label");
  // A user attribute with a label's name must not be read as a label.
  attrs.insert_or_assign(AttrKey::user(category_label_attr_name("e", 0)), "s:user");
  EXPECT_EQ(stored_category_labels(attrs, "c"),
            (Labels{L::of_string("a"), L::none(), L::of_int(3)}));
  EXPECT_EQ(stored_category_labels(attrs, "d"), Labels{});  // unreadable
  EXPECT_EQ(stored_category_labels(attrs, "e"), Labels{});  // not a system attribute
  EXPECT_EQ(stored_category_labels(attrs, "unknown"), Labels{});
}

// Each case pairs a read with whether it should be held afterwards: only a non-empty read marked
// indexed is held.
TEST(IndexedLabels, HeldOnlyWhenAValueIndexesThem) {
  const Labels two{L::of_string("a"), L::of_string("b")};
  const struct {
    const char* name;
    Labels stored;
    bool indexed;
    bool held;
  } cases[] = {
      {"indexed", two, true, true},
      {"no value indexes them yet", two, false, false},
      {"nothing stored", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedLabels labels;
    // The read just made answers the count whatever is held.
    EXPECT_EQ(labels.take(1, "c", c.stored, c.indexed, c.stored.size()), c.stored);
    // Count 0 separates held (an answer, even if empty) from not held (nullopt).
    EXPECT_EQ(labels.find(1, "c", 0).has_value(), c.held);
    // A held list answers only its own study and name.
    EXPECT_FALSE(labels.find(1, "d", 0));
    EXPECT_FALSE(labels.find(2, "c", 0));
  }
}

TEST(IndexedLabels, AHeldListAnswersEveryCount) {
  IndexedLabels labels;
  const Labels two{L::of_string("a"), L::of_string("b")};
  EXPECT_EQ(labels.take(1, "c", two, true, 3), IndexedLabels::Answer());  // one more than stored
  using Held = std::optional<IndexedLabels::Answer>;
  // A held list answers count 0 with an empty vector, not with nullopt.
  EXPECT_EQ(labels.find(1, "c", 0), Held(Labels{}));
  EXPECT_EQ(labels.find(1, "c", 1), Held(Labels{L::of_string("a")}));
  EXPECT_EQ(labels.find(1, "c", 2), Held(two));
  EXPECT_EQ(labels.find(1, "c", 3), Held(IndexedLabels::Answer()));  // held, but shorter
}

// Only attributes that hold a system label attribute of any parameter drop a study. Other system
// attributes, user attributes and empty writes keep the study.
TEST(IndexedLabels, ForgetsAStudyWhoseLabelsAreWritten) {
  const Labels one{L::of_int(1)};
  const struct {
    const char* name;
    AttrMap written;
    bool kept;
  } cases[] = {
      {"a label", category_labels_to_attrs("other", one), false},
      {"a plain system attribute", {{AttrKey::system("category"), "x"}}, true},
      {"a user attribute named like a label",
       {{AttrKey::user(category_label_attr_name("c", 0)), "x"}},
       true},
      {"nothing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedLabels labels;
    // Two studies hold the same name, so forgetting study 1 can be checked against study 2, which
    // is left alone.
    labels.take(1, "c", one, true, 1);
    labels.take(2, "c", one, true, 1);
    labels.forget_written(1, c.written);
    EXPECT_EQ(labels.find(1, "c", 1).has_value(), c.kept);
    EXPECT_TRUE(labels.find(2, "c", 1));
    const std::set<std::uint32_t> held = c.kept ? std::set<std::uint32_t>{1, 2}
                                                : std::set<std::uint32_t>{2};
    EXPECT_EQ(labels.studies(), held);
    // Forgetting study 2 directly drops it whatever the written case was.
    labels.forget_study(2);
    EXPECT_FALSE(labels.find(2, "c", 1));
  }
}

}  // namespace
}  // namespace kavelin_core
