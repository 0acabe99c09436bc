/*
 * Checks the interner's promises: dense ids in first-interning order, lookups that never add,
 * views that outlive growth, one id per text under concurrent interning, and the process-wide
 * InternedString wrappers. Most tests build their own StringInterner so that ids start at 0. The
 * last uses the shared one, whose ids depend on earlier tests, so it compares ids with each other
 * and never with fixed numbers.
 */
#include "kavelin_core/string_interner.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kavelin_core {
namespace {

TEST(StringInternerTest, IdsAreDenseInFirstInterningOrder) {
  StringInterner interner;  // a fresh one: the first text gets 0
  EXPECT_EQ(interner.intern("b"), 0u);
  EXPECT_EQ(interner.intern("a"), 1u);
  EXPECT_EQ(interner.intern(""), 2u);  // the empty text is a text like any other
  EXPECT_EQ(interner.intern("b"), 0u);
  EXPECT_EQ(interner.get(1), "a");
  EXPECT_EQ(interner.get(2), "");
  EXPECT_EQ(interner.size(), 3u);
  // With three texts the valid ids are 0 to 2, so 3 is the first one out of range.
  EXPECT_THROW(interner.get(3), ProgramError);
}

TEST(StringInternerTest, FindNeverInterns) {
  StringInterner interner;
  EXPECT_EQ(interner.find("x"), std::nullopt);
  EXPECT_EQ(interner.size(), 0u);
  interner.intern("x");
  EXPECT_EQ(interner.find("x"), 0u);

  const std::string unique = "only looked up, never stored 8c1f";
  EXPECT_EQ(InternedString::find(unique), std::nullopt);
  // A second lookup still misses, which shows the first find stored nothing.
  EXPECT_EQ(InternedString::find(unique), std::nullopt);
  auto id = InternedString::intern(unique);
  EXPECT_EQ(InternedString::find(unique), id);
}

TEST(StringInternerTest, TextsStayValidWhileTheInternerGrows) {
  StringInterner interner;
  // A text long enough to live outside the string object, and a short one inside it.
  const std::uint32_t long_id = interner.intern(std::string(100, 'q'));
  const std::uint32_t short_id = interner.intern("s");
  const std::string_view long_view = interner.get(long_id);
  const std::string_view short_view = interner.get(short_id);
  for (int i = 0; i < 10000; ++i) interner.intern("filler" + std::to_string(i));
  EXPECT_EQ(long_view, std::string(100, 'q'));
  EXPECT_EQ(short_view, "s");
  // Ids 0 and 1 went to the long and short texts, so filler0 got 2 and filler9999 got 2 + 9999 =
  // 10001.
  EXPECT_EQ(interner.find("filler9999"), 10001u);
}

TEST(StringInternerTest, ConcurrentInterningOfOneTextYieldsOneId) {
  StringInterner interner;
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) ids[t].push_back(interner.intern("text" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  // Every thread interns text0 to text499 in the same order, so each one must see the same id
  // sequence however the threads interleave.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]);
  EXPECT_EQ(std::set<std::uint32_t>(ids[0].begin(), ids[0].end()).size(), 500u);
  // Exactly 500 entries: a text interned twice during a race would raise the count.
  EXPECT_EQ(interner.size(), 500u);
}

TEST(StringInternerTest, InternedStringOfTheProcess) {
  auto a = InternedString::intern("alpha-17");
  auto b = InternedString::from(std::string("alpha-17"));
  auto c = InternedString::intern("beta-17");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.as_str(), "alpha-17");
  EXPECT_EQ(std::hash<InternedString>{}(a), std::hash<InternedString>{}(b));
  EXPECT_EQ(a.debug_string(), "InternedString(" + std::to_string(a.id()) + ")");
  EXPECT_EQ(InternedString::from_id(c.id()), c);
  EXPECT_THROW(InternedString::from_id(0xFFFFFFFFu), ProgramError);
}

}  // namespace
}  // namespace kavelin_core
