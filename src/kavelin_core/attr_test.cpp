/*
 * Tests the category label text form in both directions, equality by value versus by stored bits,
 * debug text, attribute keys of both kinds, and the conversion between label lists and system
 * attributes. Most tests are tables run under SCOPED_TRACE, so a failure names its case. Float
 * round trips are checked by comparing bits, because value equality can never confirm a NaN.
 */
#include "kavelin_core/attr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace kavelin_core {
namespace {

using L = CategoryLabel;
// A NaN is never equal to itself, which the Equality and StoredAlike cases rely on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CategoryLabelTest, Serialize) {
  const struct {
    CategoryLabel label;
    const char* text;
  } cases[] = {
      {L::of_float(1.0), "f:0x3ff0000000000000"},
      {L::of_float(-0.0), "f:0x8000000000000000"},
      {L::of_float(0.0), "f:0x0000000000000000"},
      {L::of_float(kInf), "f:0x7ff0000000000000"},
      {L::of_int(-5), "i:-5"},
      {L::of_int(std::numeric_limits<std::int64_t>::min()), "i:-9223372036854775808"},
      {L::of_string(""), "s:"},
      {L::of_string("a:b"), "s:a:b"},
      {L::of_bool(true), "true"},
      {L::of_bool(false), "false"},
      {L::none(), "None"},
  };
  // Each text must both come from its label and read back equal to it; no NaN appears here, since
  // == would refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.label.serialize(), c.text);
    auto back = L::deserialize(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.label);
  }
}

// These patterns are checked by their bits because == alone could not confirm them; a NaN compares
// unequal even to itself.
TEST(CategoryLabelTest, FloatBitsSurviveTheTextForm) {
  for (std::uint64_t bits : {0x8000000000000000ull, 0x7ff8000000000001ull, 0xfff0000000000000ull,
                             0x0000000000000001ull, 0x7ff4000000000abcull}) {
    const auto label = L::of_float(std::bit_cast<double>(bits));
    auto back = L::deserialize(label.serialize());
    ASSERT_TRUE(back && back->as_float());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back->as_float()), bits);
  }
}

// The table pairs each input text with the label it should read as, or with nothing when it must
// be refused.
TEST(CategoryLabelTest, Deserialize) {
  const struct {
    const char* text;
    std::optional<CategoryLabel> label;
  } cases[] = {
      {"f:0x3FF0000000000000", L::of_float(1.0)},
      {"f:0x+3ff0000000000000", L::of_float(1.0)},
      {"f:0x0003ff0000000000000", L::of_float(1.0)},  // leading zeros are free
      {"f:0x1", L::of_float(std::bit_cast<double>(std::uint64_t{1}))},
      {"f:0x", std::nullopt},
      {"f:0x+", std::nullopt},
      {"f:0x-1", std::nullopt},
      {"f:0x13ff0000000000000", std::nullopt},  // 17 significant digits
      {"f:0xg", std::nullopt},
      {"f:1.5", L::of_float(1.5)},
      {"f:-2", L::of_float(-2.0)},
      {"f:inf", L::of_float(kInf)},
      {"f:", std::nullopt},
      {"f:abc", std::nullopt},
      {"i:+7", L::of_int(7)},
      {"i:-9223372036854775808", L::of_int(std::numeric_limits<std::int64_t>::min())},
      {"i:", std::nullopt},
      {"i:-", std::nullopt},
      {"i:9223372036854775808", std::nullopt},
      {"i:1.0", std::nullopt},
      {"s:", L::of_string("")},
      {"s:x y", L::of_string("x y")},
      {"True", std::nullopt},
      {"none", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"x:1", std::nullopt},
      {"F:0x0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto label = L::deserialize(c.text);
    // Presence must match first; only then is the label compared.
    ASSERT_EQ(label.has_value(), c.label.has_value());
    if (label) {
      EXPECT_EQ(*label, *c.label) << label->debug_string();
    }
  }
  // NaN is checked outside the table because no expected label could compare equal to it.
  auto nan = L::deserialize("f:NaN");
  ASSERT_TRUE(nan && nan->as_float());
  EXPECT_TRUE(std::isnan(*nan->as_float()));
}

TEST(CategoryLabelTest, Equality) {
  EXPECT_EQ(L::of_float(0.0), L::of_float(-0.0));
  EXPECT_NE(L::of_float(kNaN), L::of_float(kNaN));
  EXPECT_NE(L::of_float(1.0), L::of_int(1));
  EXPECT_NE(L::of_int(1), L::of_bool(true));
  EXPECT_EQ(L::none(), L::none());
  EXPECT_NE(L::of_string("a"), L::of_string("A"));

  const std::vector<CategoryLabel> a = {L::of_int(1), L::of_float(kNaN)};
  const std::vector<CategoryLabel> b = {L::of_int(1), L::of_float(kNaN)};
  // Identical lists still compare unequal here, because value equality refuses NaN.
  EXPECT_FALSE(equal_same_length(a, b));  // a NaN at the same place
  EXPECT_TRUE(equal_same_length(std::span(a).first(1), std::span(b).first(1)));
  EXPECT_TRUE(equal_same_length({}, {}));
  // A first span of one label against one of two throws rather than returning false.
  EXPECT_THROW(equal_same_length(a, std::span(b).first(1)), ProgramError);
}

// Stored alike: what a value indexing the one label reads back as the other.
TEST(CategoryLabelTest, StoredAlike) {
  // Setting the lowest bit of a quiet NaN gives another NaN with different bits, so it is not
  // stored alike with kNaN.
  const double kOtherNaN = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNaN) | 1);
  const struct {
    CategoryLabel a, b;
    bool alike;
  } cases[] = {
      {L::of_float(0.0), L::of_float(0.0), true},
      {L::of_float(0.0), L::of_float(-0.0), false},
      {L::of_float(kNaN), L::of_float(kNaN), true},
      {L::of_float(kNaN), L::of_float(-kNaN), false},
      {L::of_float(kNaN), L::of_float(kOtherNaN), false},
      {L::of_float(kInf), L::of_float(kInf), true},
      {L::of_float(0.0), L::of_int(0), false},
      {L::of_int(0), L::of_bool(false), false},
      {L::of_float(0.0), L::of_bool(false), false},
      {L::of_int(-5), L::of_int(-5), true},
      {L::of_string("a"), L::of_string("a"), true},
      {L::none(), L::none(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_string() + " / " + c.b.debug_string());
    // Each pair is tested in both orders to confirm that the relation is symmetric.
    EXPECT_EQ(stored_alike(c.a, c.b), c.alike);
    EXPECT_EQ(stored_alike(c.b, c.a), c.alike);
    // Alike exactly when the stored texts are the same.
    EXPECT_EQ(c.a.serialize() == c.b.serialize(), c.alike);
    const std::vector<CategoryLabel> one = {L::of_int(1), c.a};
    const std::vector<CategoryLabel> other = {L::of_int(1), c.b};
    // Both lists share the leading Int(1), so only the second place decides the answer.
    EXPECT_EQ(stored_alike(one, other), c.alike);
    EXPECT_FALSE(stored_alike(std::span(one).first(1), other));  // lengths differ
  }
  // Two empty lists are alike.
  EXPECT_TRUE(stored_alike(std::span<const CategoryLabel>(), std::span<const CategoryLabel>()));
}

TEST(CategoryLabelTest, DebugText) {
  EXPECT_EQ(L::of_float(1.0).debug_string(), "Float(1.0)");
  EXPECT_EQ(L::of_float(1e-7).debug_string(), "Float(1e-7)");
  EXPECT_EQ(L::of_int(-5).debug_string(), "Int(-5)");
  EXPECT_EQ(L::of_string("a\"b").debug_string(), "String(\"a\\\"b\")");
  EXPECT_EQ(L::of_bool(false).debug_string(), "Bool(false)");
  EXPECT_EQ(L::none().debug_string(), "None");
}

TEST(AttrKeyTest, KindsAndTexts) {
  auto user = AttrKey::user("shared-name-3");
  auto system = AttrKey::system("shared-name-3");
  EXPECT_NE(user, system);  // same name, different kinds
  // A user key and a system key made from one name share its interned id and differ only in kind.
  EXPECT_EQ(user.name, system.name);
  EXPECT_EQ(user, AttrKey::user("shared-name-3"));
  EXPECT_EQ(user.debug_string(), "User(InternedString(" + std::to_string(user.name.id()) + "))");
  EXPECT_EQ(system.debug_string(), "System(InternedString(" + std::to_string(user.name.id()) + "))");
  // Both keys fit in one map because the hash and the equality include the kind.
  AttrMap map{{user, "u"}, {system, "s"}};
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(AttrKey::find_system("shared-name-3"), system);
  // A name never interned gives nothing rather than a new key.
  EXPECT_EQ(AttrKey::find_user("never-interned-name-3"), std::nullopt);
}

TEST(CategoryLabelAttrsTest, LabelsToAttrs) {
  const std::vector<CategoryLabel> labels = {L::of_int(1), L::of_string("a")};
  AttrMap attrs = category_labels_to_attrs("x", labels);
  // One system attribute is stored per label, named by the label's index.
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:x:0")), "i:1");
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:x:1")), "s:a");
  EXPECT_TRUE(category_labels_to_attrs("x", {}).empty());
}

TEST(CategoryLabelAttrsTest, AttrsToLabels) {
  const std::vector<CategoryLabel> three = {L::of_int(1), L::of_string("a"), L::none()};
  const AttrMap stored = category_labels_to_attrs("p", three);

  // n == 0 gives an empty list, which is a present value rather than nothing.
  EXPECT_EQ(get_category_labels({}, "p", 0), std::vector<CategoryLabel>{});
  auto two = get_category_labels(stored, "p", 2);  // labels beyond n - 1 are not looked at
  ASSERT_TRUE(two);
  EXPECT_TRUE(equal_same_length(*two, std::span(three).first(2)));
  EXPECT_TRUE(get_category_labels(stored, "p", 3));
  // Only three labels are stored, so asking for four fails at index 3.
  EXPECT_FALSE(get_category_labels(stored, "p", 4));
  EXPECT_FALSE(get_category_labels(stored, "other-param", 1));

  AttrMap only_first = category_labels_to_attrs("q", std::span(three).first(1));
  // Index 1 is missing, so the whole read fails even though index 0 is present.
  EXPECT_FALSE(get_category_labels(only_first, "q", 2));

  AttrMap unreadable = category_labels_to_attrs("r", std::span(three).first(2));
  // The text "garbage" has no known prefix, so deserialize refuses it and the read fails.
  unreadable[AttrKey::system("category_labels:r:1")] = "garbage";
  EXPECT_FALSE(get_category_labels(unreadable, "r", 2));

  // A user attribute of that name is not a label.
  AttrMap user_only{{AttrKey::user("category_labels:s:0"), "i:1"}};
  EXPECT_FALSE(get_category_labels(user_only, "s", 1));

  // A huge count with nothing stored answers at once and interns nothing.
  EXPECT_FALSE(get_category_labels(stored, "p", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(get_category_labels({}, "never-stored-param-9", 5));
  // Confirms that the lookups interned nothing for the first name probed.
  EXPECT_EQ(InternedString::find("category_labels:never-stored-param-9:0"), std::nullopt);
}

TEST(CategoryLabelParam, OnlyLabelNamesGiveTheirParameter) {
  // The cases cover colons inside names, an empty name, a name built by the writer, and names
  // lacking an index or the prefix.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"category_labels:x:0", "x"},
      {"category_labels:a:b:12", "a:b"},
      {"category_labels::3", ""},
      {category_label_attr_name("p q", 7), "p q"},
      {"category_labels:x:", std::nullopt},
      {"category_labels:x:1a", std::nullopt},
      {"category_labels:x", std::nullopt},
      {"fixed_params:x", std::nullopt},
      {"category_labels", std::nullopt},
  };
  for (const auto& [name, param] : cases) {
    SCOPED_TRACE(name);
    auto got = category_label_param(name);
    // The view is copied into a string so that it can be compared with the expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, param);
  }
}

}  // namespace
}  // namespace kavelin_core
