/*
 * Checks the NSGA-II selection functions against hand-worked and random cases. Small helpers build
 * DominanceRecords directly, so most tests set status, violation and values by hand; only the
 * first goes through a PersistedTrial with constraint attributes. The tests follow the header's
 * pipeline: dominance between two records, the sort into fronts (with its swap-remove scan order
 * and its fallback for a dominance cycle), crowding distances and their ordering, and finally
 * select_elite, whose expected positions depend on the scan order and crowding order shown in the
 * earlier tests.
 */
#include "kavelin_sampler/nsgaii/selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kavelin_core/attr.hpp"

namespace kavelin_sampler::nsgaii {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::Direction;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::TrialStateValues;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<Direction> kMinMin = {Direction::Minimize, Direction::Minimize};

DominanceRecord feasible(std::vector<double> values) {
  return {std::move(values), DominanceStatus::Feasible, 0.0};
}
// The default two values match kMinMin's two objectives; an infeasible member is ranked by status
// and violation, so these values only fill the record.
DominanceRecord infeasible(double violation, std::vector<double> values = {0.0, 0.0}) {
  return {std::move(values), DominanceStatus::Infeasible, violation};
}
// Empty values, since values count only for complete members; any complete member dominates this
// one.
DominanceRecord incomplete() { return {{}, DominanceStatus::NotComplete, 0.0}; }

// Each constraint becomes a system attribute named "constraints:" plus its name, holding the
// constraint value as text for make_dominance_record to parse.
PersistedTrial complete_trial(std::vector<double> values,
                              std::vector<std::pair<std::string, std::string>> constraints = {}) {
  auto t = PersistedTrial::make(1, 0, 0);
  t.state_values = TrialStateValues::complete(std::move(values));
  for (auto& [name, text] : constraints) t.attrs[AttrKey::system("constraints:" + name)] = text;
  return t;
}

TEST(DominanceRecord, ReadsStateAndConstraints) {
  // Constraint texts 0 and -1 are both at most 0, so the member is feasible with no violation.
  auto r = make_dominance_record(complete_trial({1.0, 2.0}, {{"c1", "0"}, {"c2", "-1"}})).value();
  EXPECT_EQ(r.status, DominanceStatus::Feasible);
  EXPECT_EQ(r.violation, 0.0);
  EXPECT_EQ(r.values, (std::vector<double>{1.0, 2.0}));

  // Both 2 and 0.5 are positive: infeasible, violation 2 + 0.5 = 2.5.
  r = make_dominance_record(complete_trial({1.0}, {{"c1", "2"}, {"c2", "0.5"}})).value();
  EXPECT_EQ(r.status, DominanceStatus::Infeasible);
  EXPECT_EQ(r.violation, 2.5);

  // A NaN constraint is not at most 0, so the member is infeasible, yet NaN adds nothing and the
  // violation keeps its starting -0.0.
  r = make_dominance_record(complete_trial({1.0}, {{"c1", "NaN"}})).value();
  EXPECT_EQ(r.status, DominanceStatus::Infeasible);
  EXPECT_EQ(r.violation, 0.0);
  EXPECT_TRUE(std::signbit(r.violation));  // summed from -0.0

  EXPECT_EQ(make_dominance_record(complete_trial({1.0})).value().status, DominanceStatus::Feasible);

  auto pruned = PersistedTrial::make(1, 0, 0);
  pruned.state_values = TrialStateValues::pruned();
  pruned.attrs[AttrKey::system("constraints:c")] = "junk";  // never read for an unfinished member
  EXPECT_EQ(make_dominance_record(pruned).value().status, DominanceStatus::NotComplete);

  // A text that does not parse as a number fails the whole record instead of being skipped.
  auto bad = make_dominance_record(complete_trial({1.0}, {{"c", "abc"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::Unexpected);
}

TEST(ConstrainedDomination, FollowsStatusThenViolationThenValues) {
  struct Case {
    const char* name;
    DominanceRecord a, b;
    bool a_dominates, b_dominates;
  };
  // Objective 0 is minimized and objective 1 maximized, so in "better everywhere" both 1 < 2 and 5
  // > 4 favour a.
  const std::vector<Direction> min_max = {Direction::Minimize, Direction::Maximize};
  const Case cases[] = {
      {"both incomplete", incomplete(), incomplete(), false, false},
      {"complete beats incomplete", infeasible(100.0), incomplete(), true, false},
      {"feasible beats infeasible", feasible({100.0, -100.0}), infeasible(0.1), true, false},
      {"smaller violation wins", infeasible(1.0), infeasible(2.0), true, false},
      {"equal violations", infeasible(1.0), infeasible(1.0), false, false},
      {"NaN constraint ties with zero", infeasible(-0.0), infeasible(0.0), false, false},
      {"better everywhere", feasible({1.0, 5.0}), feasible({2.0, 4.0}), true, false},
      {"trade-off", feasible({1.0, 4.0}), feasible({2.0, 5.0}), false, false},
      {"equal values", feasible({1.0, 5.0}), feasible({1.0, 5.0}), false, false},
      {"signed zeros are equal", feasible({-0.0, 5.0}), feasible({0.0, 5.0}), false, false},
      {"better in one, equal in the other", feasible({1.0, 5.0}), feasible({1.0, 4.0}), true,
       false},
      {"only common objectives count", feasible({1.0}), feasible({1.0, 9.0}), false, false},
  };
  // Each case is checked both ways, so false/false rows prove that neither record dominates the
  // other.
  for (const auto& c : cases) {
    EXPECT_EQ(constrained_dominates(c.a, c.b, min_max), c.a_dominates) << c.name;
    EXPECT_EQ(constrained_dominates(c.b, c.a, min_max), c.b_dominates) << c.name;
  }
  // No directions: nothing to compare, nobody dominates.
  EXPECT_FALSE(constrained_dominates(feasible({1.0}), feasible({2.0}), {}));
}

TEST(FastNonDominatedSort, ScanOrderTakesTheLastElementNext) {
  // Nobody dominates anybody: one front, in the order of the swap-remove scan.
  std::vector<DominanceRecord> records(5, feasible({1.0, 1.0}));
  // Index 0 is taken first, the last element 4 moves into its slot and is examined next, then 3, 2
  // and 1 the same way.
  auto fronts = fast_non_dominated_sort(records, kMinMin);
  ASSERT_EQ(fronts.size(), 1u);
  EXPECT_EQ(fronts[0], (std::vector<std::size_t>{0, 4, 3, 2, 1}));

  // 0 dominated by 1; 2 free; 3 dominated by 2.
  records = {feasible({2, 2}), feasible({1, 1}), feasible({0, 5}), feasible({1, 6})};
  // Trace: 0 has a dominator and is passed; 1 is free and taken, 3 takes its slot but is dominated
  // by 1 and 2; 2 is free and taken. With those gone, 0 and 3 are free and come out as {0, 3}.
  fronts = fast_non_dominated_sort(records, kMinMin);
  ASSERT_EQ(fronts.size(), 2u);
  EXPECT_EQ(fronts[0], (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(fronts[1], (std::vector<std::size_t>{0, 3}));
}

TEST(FastNonDominatedSort, EndsOnADominanceCycle) {
  // With NaN values each row dominates the other (a NaN is neither worse nor equal).
  std::vector<DominanceRecord> records = {feasible({kNaN, 1.0}), feasible({1.0, kNaN}),
                                          feasible({0.0, 0.0})};
  ASSERT_TRUE(constrained_dominates(records[0], records[1], kMinMin));
  ASSERT_TRUE(constrained_dominates(records[1], records[0], kMinMin));
  // Rows 0 and 1 never reach zero dominators, so no regular front takes them; the fallback emits
  // both as the final front and all three rows are still placed.
  auto fronts = fast_non_dominated_sort(records, kMinMin);
  std::size_t total = 0;
  for (const auto& f : fronts) total += f.size();
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(fronts.back().size(), 2u);
  // And selection through it completes.
  EXPECT_EQ(select_elite(records, kMinMin, 2).size(), 2u);
}

TEST(FastNonDominatedSort, FrontsMatchPairwiseDominance) {
  std::mt19937_64 gen(7);
  // Values 0..4 make ties and dominations frequent; integer values keep NaN out, so no cycle can
  // form.
  std::uniform_int_distribution<int> value(0, 4);
  std::uniform_int_distribution<int> kind(0, 9);
  const std::vector<Direction> dirs = {Direction::Minimize, Direction::Maximize,
                                       Direction::Minimize};
  for (int round = 0; round < 200; ++round) {
    std::vector<DominanceRecord> records(1 + round % 13);
    for (auto& r : records) {
      // Kind 0 (one in ten) makes an incomplete member, kind 1 an infeasible one with violation
      // 0..4, the rest feasible ones.
      int k = kind(gen);
      if (k == 0)
        r = incomplete();
      else if (k == 1)
        r = infeasible(value(gen), {0, 0, 0});
      else
        r = feasible({double(value(gen)), double(value(gen)), double(value(gen))});
    }
    auto fronts = fast_non_dominated_sort(records, dirs);
    std::vector<int> rank(records.size(), -1);
    for (std::size_t f = 0; f < fronts.size(); ++f)
      for (auto m : fronts[f]) rank[m] = static_cast<int>(f);
    // Ranks agree with dominance when every dominator of a member sits in an earlier front and,
    // off the first front, one sits in the front just before; the second rule stops a member being
    // placed lower than needed.
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_GE(rank[i], 0);
      bool has_dominator_one_front_up = rank[i] == 0;
      for (std::size_t j = 0; j < records.size(); ++j) {
        if (!constrained_dominates(records[j], records[i], dirs)) continue;
        ASSERT_LT(rank[j], rank[i]);
        if (rank[j] == rank[i] - 1) has_dominator_one_front_up = true;
      }
      ASSERT_TRUE(has_dominator_one_front_up);
    }
  }
}

TEST(CrowdingDistance, HandExamples) {
  using V = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    V values;
    std::size_t n_objectives;
    std::vector<double> expected;
  };
  // In "two objectives" the middle member sums (4 - 1) / 3 on objective 0 and (5 - 1) / 4 on
  // objective 1, giving 2; in "ties share neighbours" each 1 gets a gap of 1 over width 2.
  const Case cases[] = {
      {"two objectives", {{1, 5}, {2, 3}, {4, 1}}, 2, {kInf, 2.0, kInf}},
      {"all equal adds nothing", {{3, 3}, {3, 3}, {3, 3}}, 2, {0, 0, 0}},
      {"one member", {{3, 3}}, 2, {0}},
      {"two members", {{0, 0}, {1, 1}}, 2, {kInf, kInf}},
      {"ties share neighbours", {{0}, {1}, {1}, {2}}, 1, {kInf, 0.5, 0.5, kInf}},
      {"infinite ends", {{-kInf}, {0}, {2}, {kInf}}, 1, {kInf, kInf, kInf, kInf}},
      {"two infinite lows", {{-kInf}, {-kInf}, {0}, {4}}, 1, {0, kInf, kInf, kInf}},
      {"no finite value", {{-kInf}, {kInf}}, 1, {kInf, kInf}},
      {"overflowing width", {{-1e308}, {0}, {1e308}}, 1, {kInf, 1.0, kInf}},
  };
  for (const auto& c : cases) {
    auto d = calc_crowding_distance(c.values, c.n_objectives);
    ASSERT_EQ(d.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < d.size(); ++i)
      EXPECT_EQ(d[i], c.expected[i]) << c.name << " #" << i;
  }
}

TEST(CrowdingDistance, NaNMembersSortLast) {
  // A member without values (not complete yet) gets NaN and is chosen last.
  std::vector<std::vector<double>> values = {{kNaN, kNaN}, {1, 5}, {2, 3}, {4, 1}};
  // Member 0 is left out of the measurement, so members 1 to 3 get the same inf, 2, inf as "two
  // objectives"; the sort puts the infinite 1 and 3 first, then 2, then the NaN member 0.
  auto d = calc_crowding_distance(values, 2);
  EXPECT_TRUE(std::isnan(d[0]));
  auto order = crowding_distance_sort(d);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 2, 0}));
}

TEST(CrowdingDistanceSort, LargestFirstAndStable) {
  // Expected: the infinities in index order (1, 3), then 2.0 (2), the two 1.0s in index order (0,
  // 4), 0.0 (6), and NaN (5) last.
  const double d[] = {1.0, kInf, 2.0, kInf, 1.0, kNaN, 0.0};
  EXPECT_EQ(crowding_distance_sort(d), (std::vector<std::size_t>{1, 3, 2, 0, 4, 6, 5}));
}

TEST(SelectElite, BoundaryFrontByCrowdingDistance) {
  // (0,0) dominates the rest; the second front comes out of the scan as 3, 2, 1 with distances
  // +inf, 2, +inf, so the infinite ones go first in front order.
  std::vector<DominanceRecord> records = {feasible({0, 0}), feasible({1, 5}), feasible({2, 3}),
                                          feasible({4, 1})};
  // Population 2: front {0} fits and leaves one place, filled by the boundary front's first
  // infinite member, 3; population 3 adds the other infinite member, 1.
  EXPECT_EQ(select_elite(records, kMinMin, 2), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(select_elite(records, kMinMin, 3), (std::vector<std::size_t>{0, 3, 1}));
  // Every front fits: the whole population, front by front.
  EXPECT_EQ(select_elite(records, kMinMin, 10), (std::vector<std::size_t>{0, 3, 2, 1}));
  // Exact fill: the next front is the boundary one and none of it is taken.
  EXPECT_EQ(select_elite(records, kMinMin, 1), (std::vector<std::size_t>{0}));
}

TEST(SelectElite, ConstraintsAndIncompleteMembers) {
  std::vector<DominanceRecord> records = {incomplete(), infeasible(3.0), feasible({9, 9}),
                                          infeasible(1.0), feasible({0, 10})};
  // Fronts are {2, 4} (a trade-off between (9, 9) and (0, 10)), then 3 (violation 1), 1 (violation
  // 3) and the incomplete 0; population 3 takes the first two fronts exactly.
  EXPECT_EQ(select_elite(records, kMinMin, 3), (std::vector<std::size_t>{2, 4, 3}));
  EXPECT_EQ(select_elite(records, kMinMin, 5), (std::vector<std::size_t>{2, 4, 3, 1, 0}));
}

}  // namespace
}  // namespace kavelin_sampler::nsgaii
