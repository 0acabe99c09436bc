#include "kavelin_core/held_labels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kavelin_core {
namespace {

AttrKey label(const std::string& param, int index) {
  return AttrKey::system(category_label_attr_name(param, index));
}

// The study holds labels s:a, s:b for "held" and "free"; only "held" is indexed by a value.
const AttrMap kStudy = {{label("held", 0), "s:a"}, {label("held", 1), "s:b"},
                        {label("free", 0), "s:a"}, {label("free", 1), "s:b"}};

TEST(KeepHeldLabels, RefusesOnlyOtherTextsForHeldLabels) {
  const struct {
    const char* name;
    AttrMap write;
    const char* refused_key;  // null: allowed
  } cases[] = {
      {"other text", {{label("held", 1), "s:z"}}, "category_labels:held:1"},
      {"first in name order", {{label("held", 1), "s:z"}, {label("held", 0), "s:y"}}, "category_labels:held:0"},
      {"with other attributes", {{AttrKey::system("note"), "x"}, {label("held", 0), "s:y"}}, "category_labels:held:0"},
      {"same text", {{label("held", 0), "s:a"}}, nullptr},
      {"not stored yet", {{label("held", 2), "s:c"}}, nullptr},
      {"parameter no value indexes", {{label("free", 0), "s:z"}}, nullptr},
      {"user attribute", {{AttrKey::user(category_label_attr_name("held", 0)), "s:z"}}, nullptr},
      {"not a label name", {{AttrKey::system("category_labels:held:x"), "s:z"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto held = [&](std::string_view param) -> Result<bool> {
      asked.emplace_back(param);
      return param == "held";
    };
    auto kept = keep_held_labels(c.write, kStudy, held);
    // Asked once for each parameter with labels in the write, never for others.
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
    if (c.refused_key == nullptr) {
      EXPECT_TRUE(kept) << kept.error().to_string();
      continue;
    }
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, ErrorKind::AttrOverwriteNotAllowed);
    EXPECT_EQ(kept.error().message,
              "The labels of parameter 'held' are held by trials of the study and cannot change: key=" +
                  std::string(c.refused_key));
  }
}

TEST(KeepHeldLabels, ErrorsOfTheLookupsArePassedOn) {
  const AttrMap write = {{label("held", 0), "s:z"}};
  auto failing_held = [](std::string_view) -> Result<bool> { return fail(ErrorKind::StorageError, "held"); };
  auto kept = keep_held_labels(write, kStudy, failing_held);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "held");

  auto held = [](std::string_view) -> Result<bool> { return true; };
  auto failing_stored = [](const AttrKey&) -> Result<std::optional<std::string>> {
    return fail(ErrorKind::StorageError, "stored");
  };
  kept = keep_held_labels(write, held, failing_stored);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "stored");
}

TEST(KeepHeldLabels, OnlyWritesWithLabelsNeedTheCheck) {
  EXPECT_TRUE(has_label_attrs({{label("p", 0), "s:a"}}));
  EXPECT_FALSE(has_label_attrs({{AttrKey::user(category_label_attr_name("p", 0)), "s:a"}}));
  EXPECT_FALSE(has_label_attrs({{AttrKey::system("category_labels:p"), "s:a"}}));
  EXPECT_FALSE(has_label_attrs({}));
}

}  // namespace
}  // namespace kavelin_core
