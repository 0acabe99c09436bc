/*
 * Tests for is_usable_trial, scan_trials, assemble_snapshot and TpeObservationSet::view. Trials
 * are built by small helpers and put into TrialSlots, where an empty slot stands for a discarded
 * trial. The snapshot helper runs a scan and then an assembly, as the sampler does, optionally on
 * top of an earlier snapshot. Reuse is checked by pointer identity of the returned set.
 * Correctness of incremental builds is checked by comparing them field by field, values by their
 * bits, with a snapshot built from scratch over the same slots.
 */
#include "kavelin_sampler/tpe/observations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace kavelin_sampler::tpe {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each parameter is stored with a very wide float range, so every value the tests use lies inside
// its distribution.
PersistedTrial make_trial(std::uint32_t number, TrialStateValues sv,
                          std::vector<std::pair<std::string, double>> params = {}) {
  PersistedTrial t = PersistedTrial::make(number + 100, 0, number);
  t.state_values = std::move(sv);
  for (auto& [name, value] : params) {
    t.params[name] = value;
    t.distributions[name] = Distribution::float_range(-1e9, 1e9);
  }
  return t;
}

PersistedTrial complete(std::uint32_t number, double value,
                        std::vector<std::pair<std::string, double>> params = {}) {
  return make_trial(number, TrialStateValues::complete({value}), std::move(params));
}

// Constraints are system attributes keyed "constraints:<name>" holding the value as text; the
// Constraints test shows that a user attribute with the same key is ignored.
void set_constraint(PersistedTrial& t, const std::string& name, const std::string& text) {
  t.attrs[AttrKey::system("constraints:" + name)] = text;
}

// The snapshot of the slots' trials, made as the sampler makes one: scan_trials, then
// assemble_snapshot; absent in the start-up phase. Every trial the slots hold is scanned, not only
// the COMPLETE ones the sampler passes, so the tests see those that are no observations passed
// over too.
kavelin_core::Result<std::optional<SharedObservationSet>> snapshot(
    const TrialSlots& slots, std::uint64_t n_objectives, std::uint64_t n_startup_trials,
    const SharedObservationSet& base = nullptr) {
  // Empty slots are left out, so a discarded trial never reaches scan_trials, just as the storage
  // would not hand it over.
  std::vector<const PersistedTrial*> trials;
  for (const auto& slot : slots) {
    if (slot) trials.push_back(&*slot);
  }
  // A null base gives base.get() == nullptr, which makes scan_trials stage every usable trial.
  auto scan = scan_trials(trials, n_objectives, n_startup_trials, base.get());
  if (!scan) return std::unexpected(std::move(scan.error()));
  // The call succeeded, but the scan is absent because too few trials are usable yet: the start-up
  // phase.
  if (!*scan) return std::optional<SharedObservationSet>{};
  return std::optional<SharedObservationSet>(
      assemble_snapshot(std::move(**scan), base, n_objectives));
}

// Every field of two snapshots equal (values bit for bit).
void expect_same(const TpeObservationSet& a, const TpeObservationSet& b) {
  // Values are compared through their bits, so 0.0 against -0.0, or two different NaN payloads,
  // count as a mismatch, the same rule the reuse checks apply.
  EXPECT_EQ(a.numbers, b.numbers);
  EXPECT_EQ(a.trial_ids, b.trial_ids);
  EXPECT_EQ(a.n_objectives, b.n_objectives);
  ASSERT_EQ(a.values.size(), b.values.size());
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.values[i]), std::bit_cast<std::uint64_t>(b.values[i]));
  }
  EXPECT_EQ(a.feasibles_violations, b.feasibles_violations);
  EXPECT_EQ(a.params, b.params);
}

TEST(UsableTrial, Table) {
  struct Case {
    const char* what;
    TrialStateValues sv;
    std::uint64_t n_objectives;
    bool usable;
  };
  // Only NaN disqualifies a value, so -INFINITY is usable. With zero objectives, an empty value
  // list matches the count exactly and is usable.
  const Case cases[] = {
      {"complete, one value", TrialStateValues::complete({1.0}), 1, true},
      {"complete, infinite value", TrialStateValues::complete({-INFINITY}), 1, true},
      {"complete, NaN value", TrialStateValues::complete({kNaN}), 1, false},
      {"complete, NaN second value", TrialStateValues::complete({1.0, kNaN}), 2, false},
      {"complete, no values", TrialStateValues::complete({}), 1, false},
      {"complete, two values for one direction", TrialStateValues::complete({1.0, 2.0}), 1, false},
      {"complete, no values, no directions", TrialStateValues::complete({}), 0, true},
      {"pruned", TrialStateValues::pruned(), 1, false},
      {"failed", TrialStateValues::fail(), 1, false},
      {"running", TrialStateValues::running(), 1, false},
      {"waiting", TrialStateValues::waiting(), 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_usable_trial(make_trial(0, c.sv), c.n_objectives), c.usable) << c.what;
  }
}

// Trials 0..8 are usable (9 of them); the NaN, pruned and failed trials and the empty slot are
// not. 9 < 10 keeps the snapshot absent; adding trial 13 makes 10 usable, giving 10 rows whose
// last number is 13.
TEST(Snapshot, StartupPhaseCountsOnlyUsableTrials) {
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 9; ++i) slots.emplace_back(complete(i, i));
  slots.emplace_back(make_trial(9, TrialStateValues::complete({kNaN})));
  slots.emplace_back(make_trial(10, TrialStateValues::pruned()));
  slots.emplace_back(make_trial(11, TrialStateValues::fail()));
  slots.emplace_back(std::nullopt);  // discarded
  auto absent = snapshot(slots, 1, 10);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  slots.emplace_back(complete(13, 0.5));
  auto present = snapshot(slots, 1, 10);
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ((**present)->n_rows(), 10u);
  EXPECT_EQ((**present)->numbers.back(), 13u);
}

// With n_startup_trials 0, zero usable trials already meet the threshold, so an empty snapshot is
// returned rather than nothing.
TEST(Snapshot, NoStartupPhaseGivesAnEmptySnapshot) {
  auto snap = snapshot(TrialSlots{}, 1, 0);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->has_value());
  EXPECT_EQ((**snap)->n_rows(), 0u);
  EXPECT_TRUE((**snap)->params.empty());
}

// Trials 3 and 4 hold 2 and 0 values for one objective, so rows are 0, 1, 2 and 5. Column "x" has
// exactly 4 cells because columns match the row count.
TEST(Snapshot, TrialWithWrongValueCountIsLeftOut) {
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 3; ++i) slots.emplace_back(complete(i, i, {{"x", 0.1 * i}}));
  slots.emplace_back(make_trial(3, TrialStateValues::complete({1.0, 2.0}), {{"x", 0.3}}));
  slots.emplace_back(make_trial(4, TrialStateValues::complete({}), {{"x", 0.4}}));
  slots.emplace_back(complete(5, 5.0, {{"x", 0.5}}));
  auto snap = snapshot(slots, 1, 0);
  ASSERT_TRUE(snap) << snap.error().to_string();
  const TpeObservationSet& s = ***snap;
  EXPECT_EQ(s.numbers, (std::vector<std::uint32_t>{0, 1, 2, 5}));
  EXPECT_EQ(s.values, (std::vector<double>{0, 1, 2, 5}));
  EXPECT_EQ(s.params.at("x").size(), 4u);
  // And such trials do not end the start-up phase.
  auto startup = snapshot(slots, 1, 5);
  ASSERT_TRUE(startup);
  EXPECT_FALSE(startup->has_value());
}

// Expected results: trial 1 (c1 = 0, c2 = -1) is feasible with violation 0; trial 2 (c1 = 2, c2 =
// 0.5) is infeasible with violation 2.5; trial 3's NaN makes it infeasible with violation 0.0.
TEST(Snapshot, Constraints) {
  TrialSlots slots;
  slots.emplace_back(complete(0, 0.0));  // no constraints
  slots.emplace_back(complete(1, 1.0));
  set_constraint(*slots.back(), "c1", "0");
  set_constraint(*slots.back(), "c2", "-1");
  slots.emplace_back(complete(2, 2.0));
  set_constraint(*slots.back(), "c1", "2");
  set_constraint(*slots.back(), "c2", "0.5");
  slots.emplace_back(complete(3, 3.0));
  set_constraint(*slots.back(), "c1", "NaN");
  slots.emplace_back(complete(4, 4.0));
  slots.back()->attrs[AttrKey::user("constraints:c1")] = "5";  // a user attribute is no constraint

  auto snap = snapshot(slots, 1, 0);
  ASSERT_TRUE(snap);
  const auto& fv = (**snap)->feasibles_violations;
  ASSERT_EQ(fv.size(), 5u);
  EXPECT_EQ(fv[0], FeasibleViolation(true, 0.0));
  EXPECT_EQ(fv[1], FeasibleViolation(true, 0.0));
  EXPECT_EQ(fv[2], FeasibleViolation(false, 2.5));
  EXPECT_EQ(fv[3], FeasibleViolation(false, 0.0));
  EXPECT_EQ(fv[4], FeasibleViolation(true, 0.0));
}

// "abc" cannot be parsed as a float, so staging the trial fails and the whole scan fails with an
// Unexpected error.
TEST(Snapshot, UnreadableConstraintIsReported) {
  TrialSlots slots;
  slots.emplace_back(complete(0, 0.0));
  set_constraint(*slots.back(), "c", "abc");
  auto snap = snapshot(slots, 1, 0);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, ErrorKind::Unexpected);
  EXPECT_NE(snap.error().message.find("invalid float literal"), std::string::npos);
  // During the start-up phase nothing is read.
  EXPECT_TRUE(snapshot(slots, 1, 2));
}

// "y" is held only by trials 2 and 5, so its column has values at rows 2 and 5 and empty cells
// elsewhere.
TEST(Snapshot, ColumnsHoldAbsentEntriesForRowsWithoutTheParameter) {
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 7; ++i) {
    std::vector<std::pair<std::string, double>> params = {{"a", double(i)}};
    if (i == 2 || i == 5) params.emplace_back("y", 10.0 * i);
    slots.emplace_back(complete(i, i, params));
  }
  auto snap = snapshot(slots, 1, 0);
  ASSERT_TRUE(snap);
  const ParamColumn expected = {std::nullopt, std::nullopt, 20.0,        std::nullopt,
                                std::nullopt, 50.0,         std::nullopt};
  EXPECT_EQ((**snap)->params.at("y"), expected);

  DistributionMap space;
  space.emplace("zz", Distribution::float_range(0, 1));
  space.emplace("y", Distribution::float_range(0, 1));
  space.emplace("B", Distribution::float_range(0, 1));
  // In byte order uppercase sorts first: "B" < "y" < "zz". Only "y" has a column; "a" is not in
  // the space and gets no entry.
  const TpeObservationView v = (**snap)->view(space);
  ASSERT_EQ(v.columns.size(), 3u);  // "B", "y", "zz" in byte order
  EXPECT_EQ(v.columns[0], nullptr);
  EXPECT_EQ(v.columns[1], &(**snap)->params.at("y"));
  EXPECT_EQ(v.columns[2], nullptr);
  EXPECT_EQ(v.n_rows(), 7u);
}

// The running trial is not usable, so the second scan matches all 5 base rows, stages nothing, and
// gets back the same set.
TEST(Snapshot, UnchangedStudyReusesThePreviousSnapshot) {
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 5; ++i) slots.emplace_back(complete(i, i, {{"x", 0.5}}));
  slots.emplace_back(make_trial(5, TrialStateValues::running()));
  auto first = snapshot(slots, 1, 0);
  ASSERT_TRUE(first);
  auto again = snapshot(slots, 1, 0, **first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value().get(), first->value().get());

  // A running trial finishing makes a new snapshot; the base stays as it was.
  slots[5]->state_values = TrialStateValues::complete({5.0});
  slots[5]->params["x"] = 0.7;
  auto next = snapshot(slots, 1, 0, **first);
  ASSERT_TRUE(next);
  EXPECT_NE(next->value().get(), first->value().get());
  EXPECT_EQ((**first)->n_rows(), 5u);
  EXPECT_EQ((**next)->n_rows(), 6u);
  expect_same(***next, ***snapshot(slots, 1, 0));
}

// The base was built for 1 objective, so it is ignored. No trial holds 2 values, which leaves 0
// usable trials and an empty 2-objective snapshot.
TEST(Snapshot, BaseOfAnotherObjectiveCountIsNotReused) {
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 3; ++i) slots.emplace_back(complete(i, i));
  auto one = snapshot(slots, 1, 0);
  ASSERT_TRUE(one);
  auto none = snapshot(slots, 2, 0, **one);
  ASSERT_TRUE(none);
  EXPECT_EQ((**none)->n_rows(), 0u);
  EXPECT_EQ((**none)->n_objectives, 2u);
}

// Slot 1 now has the same number but id 555. Its row is staged again, so row 1 carries "z" while
// rows 0 and 2 keep "x" from the base.
TEST(Snapshot, ReplacedTrialUnderAnOldNumberIsNotReused) {
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 3; ++i) slots.emplace_back(complete(i, i, {{"x", double(i)}}));
  auto first = snapshot(slots, 1, 0);
  ASSERT_TRUE(first);
  // Same number, another trial (a study deleted and made again under the same id).
  slots[1] = complete(1, 9.0, {{"z", 1.0}});
  slots[1]->trial_id = 555;
  auto next = snapshot(slots, 1, 0, **first);
  ASSERT_TRUE(next);
  expect_same(***next, ***snapshot(slots, 1, 0));
  EXPECT_EQ((**next)->trial_ids[1], 555u);
}

// A study deleted and made again where the storage hands out the same trial ids: a trial with the
// old id, number and values but other parameters is read afresh.
TEST(Snapshot, SameIdAndValuesWithOtherParametersIsNotReused) {
  // All three trials share the same value and parameter, so only the parameters changed below can
  // tell a reused row from a fresh one.
  TrialSlots slots;
  for (std::uint32_t i = 0; i < 3; ++i) slots.emplace_back(complete(i, 1.0, {{"x", 0.0}}));
  auto first = snapshot(slots, 1, 0);
  ASSERT_TRUE(first);
  const std::vector<std::vector<std::pair<std::string, double>>> others = {
      {{"x", 7.0}},              // another value
      {{"x", -0.0}},             // another value by its bits only
      {{"w", 1.0}},              // another name
      {{"w", 1.0}, {"x", 1.0}},  // one more
      {},                        // none
  };
  for (const auto& params : others) {
    // Each variant copies the slots and swaps in a trial with the old id, number and value; only
    // its parameters differ.
    TrialSlots again = slots;
    again[1] = complete(1, 1.0, params);
    again[1]->trial_id = slots[1]->trial_id;
    auto next = snapshot(again, 1, 0, **first);
    ASSERT_TRUE(next);
    expect_same(***next, ***snapshot(again, 1, 0));
  }
  // Parameters equal too: the previous snapshot itself.
  auto same = snapshot(slots, 1, 0, **first);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value().get(), first->value().get());
}

// Random histories of trials finishing out of order, being discarded and holding different
// parameters: the incremental snapshot always equals one built from scratch.
TEST(Snapshot, IncrementalEqualsFreshOverRandomHistories) {
  // A fixed seed makes every history reproducible.
  std::mt19937_64 gen(7);
  for (int history = 0; history < 30; ++history) {
    TrialSlots slots;
    SharedObservationSet base;
    // Histories alternate between 1 and 2 objectives.
    const std::uint64_t n_objectives = 1 + history % 2;
    for (int step = 0; step < 60; ++step) {
      // op 0–3 (or an empty study) adds a running trial, 4–7 tries to finish one, and 8–9 discards
      // one.
      const auto op = gen() % 10;
      if (op < 4 || slots.empty()) {
        // A new trial, running.
        const auto number = static_cast<std::uint32_t>(slots.size());
        slots.emplace_back(make_trial(number, TrialStateValues::running()));
        if (gen() % 2) slots.back()->params["a"] = double(gen() % 100);
        if (gen() % 3 == 0) slots.back()->params["b"] = double(gen() % 100);
      } else if (op < 8) {
        // Some running trial finishes.
        auto& slot = slots[gen() % slots.size()];
        // The chosen slot may be empty or already finished; then this step changes nothing.
        if (slot && slot->state() == TrialState::RUNNING) {
          // kind 0 fails the trial, kind 1 completes it with one value too many, kind 2 adds a
          // constraint before completing, and kinds 3 and 4 complete it plainly.
          const auto kind = gen() % 5;
          std::vector<double> values(n_objectives, double(gen() % 50));
          if (kind == 0) slot->state_values = TrialStateValues::fail();
          if (kind == 1) values.push_back(1.0);  // wrong count
          if (kind == 2) set_constraint(*slot, "c", gen() % 2 ? "1.5" : "-1");
          if (kind != 0) slot->state_values = TrialStateValues::complete(values);
        }
      } else {
        // Resetting an already empty slot changes nothing.
        slots[gen() % slots.size()].reset();  // discarded
      }
      auto fresh = snapshot(slots, n_objectives, 0);
      auto incremental = snapshot(slots, n_objectives, 0, base);
      ASSERT_TRUE(fresh);
      ASSERT_TRUE(incremental);
      expect_same(***incremental, ***fresh);
      // Each incremental snapshot becomes the next step's base, so reuse builds up over the whole
      // history.
      base = **incremental;
    }
  }
}

}  // namespace
}  // namespace kavelin_sampler::tpe
