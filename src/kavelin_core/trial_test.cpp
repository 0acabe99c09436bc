/*
 * Tests trial states and their codes, state values, PersistedTrial construction, validation
 * messages, and the parsing and scoring of constraint attributes.
 */
#include "kavelin_core/trial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavelin_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TrialStateTest, CodesNamesAndClasses) {
  const struct {
    TrialState state;
    int code;
    const char* name;
    bool finished;
  } cases[] = {
      {TrialState::RUNNING, 0, "RUNNING", false}, {TrialState::COMPLETE, 1, "COMPLETE", true},
      {TrialState::PRUNED, 2, "PRUNED", true},    {TrialState::WAITING, 3, "WAITING", false},
      {TrialState::FAIL, 4, "FAIL", true},
  };
  for (const auto& c : cases) {
    // Each state's integer code is fixed, and for all five states is_updatable is the exact
    // opposite of is_finished.
    EXPECT_EQ(static_cast<int>(c.state), c.code);
    EXPECT_EQ(trial_state_name(c.state), c.name);
    EXPECT_EQ(is_finished(c.state), c.finished);
    EXPECT_EQ(is_updatable(c.state), !c.finished);
  }
}

TEST(TrialStateValuesTest, OnlyCompleteCarriesValues) {
  EXPECT_EQ(TrialStateValues().state(), TrialState::RUNNING);
  EXPECT_EQ(TrialStateValues::complete({1.0, 2.0}).values(), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(TrialStateValues::complete({}).values().empty());
  // Values given with any state other than COMPLETE are dropped. So PRUNED with {1.0} reads empty,
  // and FAIL with {3.0} equals fail().
  EXPECT_TRUE(TrialStateValues(TrialState::PRUNED, {1.0}).values().empty());
  EXPECT_EQ(TrialStateValues::fail(), TrialStateValues(TrialState::FAIL, {3.0}));
  // Equality compares the state as well: COMPLETE with no values differs from RUNNING.
  EXPECT_NE(TrialStateValues::complete({}), TrialStateValues::running());
}

TEST(PersistedTrialTest, Make) {
  // make takes the trial id, study id and number in that order (7, 3, 2). The trial starts RUNNING
  // with no params, distributions, intermediate values, attributes or timestamps.
  auto t = PersistedTrial::make(7, 3, 2);
  EXPECT_EQ(t.trial_id, 7u);
  EXPECT_EQ(t.study_id, 3u);
  EXPECT_EQ(t.number, 2u);
  EXPECT_EQ(t.state(), TrialState::RUNNING);
  EXPECT_TRUE(t.params.empty() && t.distributions.empty() && t.intermediate_values.empty() &&
              t.attrs.empty());
  EXPECT_FALSE(t.datetime_start || t.datetime_complete);
}

// Builds a trial with zero ids and number, then sets the given state values, params and
// distributions for the validation cases.
PersistedTrial with(TrialStateValues sv, ParamMap params, DistributionMap dists) {
  auto t = PersistedTrial::make(0, 0, 0);
  t.state_values = std::move(sv);
  t.params = std::move(params);
  t.distributions = std::move(dists);
  return t;
}

TEST(PersistedTrialTest, Validate) {
  const auto f01 = Distribution::float_range(0, 1);
  // The cases pin the order and wording of the checks. A NaN value is reported before the trial's
  // unmatched param "x", and counts are compared before names. A float param 2.0 prints as "2". An
  // int distribution accepts an off-grid 3.7. A categorical 2.9 with cardinality 3 passes but -0.5
  // fails. The NaN given to PRUNED is dropped.
  const struct {
    const char* what;
    PersistedTrial trial;
    const char* message;  // null: valid
  } cases[] = {
      {"NaN value reported first",
       with(TrialStateValues::complete({1.0, kNaN}), {{"x", 5.0}}, {}),
       "values should not contain NaN."},
      {"FAIL without params", with(TrialStateValues::fail(), {}, {}), nullptr},
      {"count mismatch", with(TrialStateValues::running(), {{"x", 0.5}, {"y", 0.5}}, {{"x", f01}}),
       "The number of parameters 2 and distributions 1 don't match."},
      {"missing distribution", with(TrialStateValues::running(), {{"x", 0.5}}, {{"y", f01}}),
       "Parameter 'x' is not found in distributions."},
      {"float out of range", with(TrialStateValues::running(), {{"x", 1.5}}, {{"x", f01}}),
       "The value 1.5 of parameter 'x' isn't contained in the distribution "
       "Float { low: 0.0, high: 1.0, step: None, log: false }."},
      {"integral value written plainly", with(TrialStateValues::running(), {{"x", 2.0}}, {{"x", f01}}),
       "The value 2 of parameter 'x' isn't contained in the distribution "
       "Float { low: 0.0, high: 1.0, step: None, log: false }."},
      {"NaN param", with(TrialStateValues::running(), {{"x", kNaN}}, {{"x", f01}}),
       "The value NaN of parameter 'x' isn't contained in the distribution "
       "Float { low: 0.0, high: 1.0, step: None, log: false }."},
      {"int off grid is fine",
       with(TrialStateValues::complete({1.0}), {{"n", 3.7}}, {{"n", Distribution::int_range(0, 10, 5)}}),
       nullptr},
      {"categorical truncation",
       with(TrialStateValues::running(), {{"c", 2.9}}, {{"c", Distribution::categorical(3)}}), nullptr},
      {"categorical negative",
       with(TrialStateValues::running(), {{"c", -0.5}}, {{"c", Distribution::categorical(3)}}),
       "The value -0.5 of parameter 'c' isn't contained in the distribution "
       "Categorical { cardinality: 3 }."},
      {"NaN values in PRUNED are not there",
       with(TrialStateValues(TrialState::PRUNED, {kNaN}), {}, {}), nullptr},
  };
  // SCOPED_TRACE labels any failure with the case name. A valid case prints its unexpected error;
  // an invalid one must fail with StorageError and the exact message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.trial.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ErrorKind::StorageError);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(PersistedTrialTest, Constraints) {
  // Only system keys that start with "constraints:" are read, and the rest of the key becomes the
  // name, so "constraints:" itself gives the empty name.
  auto t = PersistedTrial::make(0, 0, 0);
  t.attrs[AttrKey::system("constraints:a")] = "0.5";
  t.attrs[AttrKey::system("constraints:b")] = "-1";
  t.attrs[AttrKey::system("constraints:")] = "0";
  t.attrs[AttrKey::user("constraints:c")] = "abc";   // user attributes are ignored
  t.attrs[AttrKey::system("constraintsX")] = "abc";  // so are other system attributes
  auto constraints = t.constraints();
  ASSERT_TRUE(constraints) << constraints.error().to_string();
  // The map sorts "" before "a" and "b". The constraint a = 0.5 makes the trial infeasible, and
  // the violation adds only positive parts: 0 + 0.5 + 0 = 0.5.
  EXPECT_EQ(*constraints, (ConstraintMap{{"", 0.0}, {"a", 0.5}, {"b", -1.0}}));
  EXPECT_FALSE(constraints_feasible(*constraints));
  EXPECT_EQ(constraints_violation(*constraints), 0.5);

  // A value that does not parse fails the whole read with Unexpected, and the message carries the
  // parser's text after a fixed prefix.
  for (const auto& [text, inner] : {std::pair{"abc", "invalid float literal"},
                                    std::pair{"", "cannot parse float from empty string"}}) {
    auto bad = PersistedTrial::make(0, 0, 0);
    bad.attrs[AttrKey::system("constraints:a")] = text;
    auto err = bad.constraints().error();
    EXPECT_EQ(err.kind, ErrorKind::Unexpected);
    EXPECT_EQ(err.message, std::string("Failed to parse constraint as f64 : ") + inner);
  }
}

TEST(PersistedTrialTest, Feasibility) {
  // No constraints means feasible with zero violation, and zero or negative values count as
  // feasible.
  EXPECT_TRUE(constraints_feasible({}));
  EXPECT_EQ(constraints_violation({}), 0.0);
  EXPECT_TRUE(constraints_feasible({{"a", 0.0}, {"b", -3.0}}));
  // NaN makes a trial infeasible but adds nothing to the violation: 2.0 + 0.25 = 2.25, with NaN
  // and -1.0 each adding zero.
  EXPECT_FALSE(constraints_feasible({{"a", kNaN}}));
  EXPECT_EQ(constraints_violation({{"a", kNaN}, {"b", 2.0}, {"c", 0.25}, {"d", -1.0}}), 2.25);
}

}  // namespace
}  // namespace kavelin_core
