/*
 * Tests the random sampler and its draw_value formulas. They cover golden values for every
 * distribution kind, repeatability by seed, exact grid coverage, bounds on wide and few-ulp
 * ranges, and the two ends of the generator fed through ScriptedSource. They also cover error
 * messages, draws that leave the generator untouched, a poisoned lock and draws from several
 * threads. Many tests compare a sampler with a fresh one to show that no output was consumed.
 */
#include "kavelin_core/random_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace kavelin_core {
namespace {

// Empty context and storage, passed only because the interface asks for them.
const SamplerContext kContext{};
const StorageHandle kNoStorage{};

// A failed draw is recorded as a test failure and returns NaN, so the test can continue.
double draw(RandomSampler& s, const Distribution& d) {
  auto r = s.sample_independent(kContext, kNoStorage, "x", d);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r.value_or(std::nan(""));
}

Distribution flt(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return Distribution::float_range(low, high, step, log);
}
Distribution integer(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return Distribution::int_range(low, high, step, log);
}

// Replays fixed 64-bit outputs in order and throws once they run out, so a draw that uses more
// outputs than expected shows up as an error.
struct ScriptedSource {
  std::deque<std::uint64_t> outputs;
  std::uint64_t next_u64() {
    if (outputs.empty()) throw std::runtime_error("scripted source exhausted");
    const std::uint64_t v = outputs.front();
    outputs.pop_front();
    return v;
  }
};

TEST(RandomSampler, GoldenSequenceOverEveryKind) {
  auto s = RandomSampler::seed_from_u64(2024);
  const std::vector<Distribution> dists = {
      flt(0.0, 1.0),           flt(1e-3, 10.0, std::nullopt, true), flt(0.0, 1.0, 0.25),
      flt(1.0, 100.0, 0.5, true), integer(-5, 20, 5),              integer(1, 1000, 1, true),
      Distribution::categorical(7)};
  // Fourteen values are two passes over the seven distributions, so the second half also pins
  // where the sequence has advanced to.
  const double want[] = {0.8215833568320404, 0.10987715337792807, 0.75, 3.0, 0.0, 3.0, 2.0,
                         0.2117378757269236, 0.016365573920876782, 1.0, 13.5, 20.0, 33.0, 5.0};
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(draw(s, dists[i % 7]), want[i]) << i;

  // The unseeded sampler uses the all-zero key.
  RandomSampler unseeded;
  EXPECT_EQ(draw(unseeded, flt(0.0, 1.0)), 0.3280232565981398);
}

TEST(RandomSampler, SingleValuedDistributionsDoNotAdvanceTheGenerator) {
  RandomSampler a;
  EXPECT_EQ(draw(a, flt(2.0, 2.0)), 2.0);
  EXPECT_EQ(draw(a, integer(5, 5)), 5.0);
  // With step 2, the range 3..4 holds only the point 3.
  EXPECT_EQ(draw(a, integer(3, 4, 2)), 3.0);
  EXPECT_EQ(draw(a, Distribution::categorical(1)), 0.0);
  EXPECT_EQ(draw(a, flt(1.0, 1.4, 0.5)), 1.0);
  // Ranges narrower than one step, empty ones included, hold only low.
  EXPECT_EQ(draw(a, flt(2.0, 1.0, 0.5)), 2.0);
  EXPECT_EQ(draw(a, integer(5, 1)), 5.0);
  RandomSampler fresh;
  // The equality proves that none of the draws above consumed generator output.
  EXPECT_EQ(draw(a, flt(0.0, 1.0)), draw(fresh, flt(0.0, 1.0)));
}

TEST(RandomSampler, SameSeedSameValues) {
  auto a = RandomSampler::seed_from_u64(99);
  auto b = RandomSampler::seed_from_u64(99);
  auto c = RandomSampler::seed_from_u64(100);
  RandomSampler u1, u2;
  int differ = 0;
  for (int i = 0; i < 50; ++i) {
    const Distribution d = i % 2 ? flt(-3.0, 3.0) : integer(0, 1000);
    const double va = draw(a, d);
    EXPECT_EQ(va, draw(b, d));
    differ += va != draw(c, d);
    EXPECT_EQ(draw(u1, d), draw(u2, d));
  }
  // Allows a few chance collisions between seeds 99 and 100 among the 50 draws.
  EXPECT_GT(differ, 40);
}

// Draws many values and returns the set seen.
std::set<double> seen(RandomSampler& s, const Distribution& d, int n = 2000) {
  std::set<double> out;
  for (int i = 0; i < n; ++i) out.insert(draw(s, d));
  return out;
}

TEST(RandomSampler, GridsAreHitExactlyIncludingTheTopPoint) {
  auto s = RandomSampler::seed_from_u64(5);
  // With 2000 draws, missing any of five evenly weighted points is vanishingly unlikely.
  EXPECT_EQ(seen(s, flt(0.0, 1.0, 0.25)), (std::set<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(seen(s, integer(0, 10, 3)), (std::set<double>{0.0, 3.0, 6.0, 9.0}));
  // (0.3 - 0) / 0.1 rounds just below 3; the top point must still come out, and exactly as high.
  EXPECT_EQ(seen(s, flt(0.0, 0.3, 0.1)), (std::set<double>{0.0, 0.1, 0.2, 0.3}));
  // The points 0.1, 0.3, 0.5 and 0.7 must all appear, even though (0.7 − 0.1) / 0.2 is not exactly
  // 3 in floating point.
  EXPECT_EQ(seen(s, flt(0.1, 0.7, 0.2)).size(), 4U);
  for (double v : seen(s, flt(0.0, 1.0, 0.1))) EXPECT_LE(v, 1.0);
  // The inexact step 0.1 over [0, 1] must still give 11 distinct points, 0 through 1.
  EXPECT_EQ(seen(s, flt(0.0, 1.0, 0.1)).size(), 11U);
}

TEST(RandomSampler, RangesStayInside) {
  auto s = RandomSampler::seed_from_u64(8);
  for (double v : seen(s, integer(1, 1000, 1, true))) {
    EXPECT_GE(v, 1.0);
    EXPECT_LE(v, 1000.0);
    EXPECT_EQ(v, std::floor(v));
  }
  for (double v : seen(s, flt(-2.0, 5.0))) {
    EXPECT_GE(v, -2.0);
    EXPECT_LT(v, 5.0);
  }
  for (double v : seen(s, flt(1.0, 100.0, 0.5, true))) {
    EXPECT_GE(v, 1.0);
    EXPECT_LE(v, 100.0);
    EXPECT_EQ(v * 2.0, std::floor(v * 2.0));
  }
  const double mx = std::numeric_limits<double>::max();
  // Here high − low overflows, which sends uniform_f64 down its half-scale path.
  for (double v : seen(s, flt(-mx, mx), 200)) EXPECT_TRUE(std::isfinite(v));
  // The grid's span also overflows here; each point must still be finite and no higher than the
  // bound.
  for (double v : seen(s, flt(-mx, mx, mx / 4.0), 200)) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LE(v, mx);
  }
}

// Ranges a few ulps wide: exp(ln x) may miss x by as much, so a log draw must still land inside.
TEST(RandomSampler, NarrowRangesStayInside) {
  // The bases include subnormals and values near both ends of the exponent range, where a few ulps
  // differ most from ordinary widths.
  const double bases[] = {7.0,     123.456, 1e-5,    0.3,     1.0,    1.0 - 0x1p-30,
                          1e-300,  1e300,   5e-324,  1e-310,  3.3e-320};
  int outside = 0;
  for (double low : bases) {
    double high = low;
    // high moves up one ulp per iteration, so widths 1 through 8 ulps are each tested in both
    // linear and log scale.
    for (int width = 1; width <= 8; ++width) {
      high = std::nextafter(high, std::numeric_limits<double>::infinity());
      for (bool log : {true, false}) {
        const Distribution d = flt(low, high, std::nullopt, log);
        // Both ends of the generator (a top draw that reaches high is drawn again), then ordinary
        // draws.
        ScriptedSource bottom{{0}};
        ScriptedSource top{{UINT64_MAX, 0}};
        // The bottom draw uses exactly one output; the top draw uses both, because its first
        // result is refused and drawn again.
        std::vector<double> values = {draw_value(bottom, d), draw_value(top, d)};
        auto s = RandomSampler::seed_from_u64(static_cast<std::uint64_t>(width));
        for (int i = 0; i < 200; ++i) values.push_back(draw(s, d));
        for (double v : values) {
          // The separate count gives a single summary beside the per-value messages.
          if (!(low <= v && v <= high)) ++outside;
          EXPECT_TRUE(low <= v && v <= high)
              << d.debug_string() << " gave " << v << " (" << (v - low) << " from low)";
        }
      }
    }
  }
  EXPECT_EQ(outside, 0);
}

TEST(RandomSampler, DrawFormulasAtTheEndsOfTheGenerator) {
  // The largest output: a linear float range never yields high.
  ScriptedSource top{{UINT64_MAX}};
  EXPECT_LT(draw_value(top, flt(0.0, 1.0)), 1.0);
  // The widest integer range takes one output as it is, low + k, without overflow.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // For the full int64 range each output is k as it is, and the value is lo + k. So 0 gives lo,
  // UINT64_MAX gives lo + 2^64 − 1 = hi, and 2^63 gives lo + 2^63 = 0.
  ScriptedSource ends{{0, UINT64_MAX, 1ULL << 63}};
  EXPECT_EQ(draw_value(ends, integer(lo, hi)), static_cast<double>(lo));
  EXPECT_EQ(draw_value(ends, integer(lo, hi)), static_cast<double>(hi));
  EXPECT_EQ(draw_value(ends, integer(lo, hi)), 0.0);
  // Stepped over the whole range: (2^64 - 1) / 3 steps.
  ScriptedSource stepped{{UINT64_MAX}};
  // Here n = (2^64 − 1) / 3 = 6148914691236517205. UINT64_MAX passes the rejection test and picks
  // k = n, and lo + 3n equals hi.
  const double v = draw_value(stepped, integer(lo, hi, 3));
  EXPECT_LE(v, static_cast<double>(hi));
  EXPECT_GE(v, static_cast<double>(lo));
}

TEST(RandomSampler, UndrawableDistributionsFailWithoutPoisoningOrDrawing) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Distribution dist;
    const char* message;
  };
  // Only the first case of each kind checks the full message prefix; the rest check the reason
  // alone.
  const Case cases[] = {
      {flt(2.0, 1.0), "Cannot sample from Float { low: 2.0, high: 1.0, step: None, log: false }: "
                      "low is above high"},
      {flt(nan, 1.0), "the bounds must be finite numbers"},
      {flt(0.0, nan), "the bounds must be finite numbers"},
      {flt(0.0, inf), "the bounds must be finite numbers"},
      {flt(-inf, 0.0), "the bounds must be finite numbers"},
      {flt(0.0, 1.0, 0.0), "the step must be a positive finite number"},
      {flt(0.0, 1.0, -0.5), "the step must be a positive finite number"},
      {flt(0.0, 1.0, nan), "the step must be a positive finite number"},
      {flt(0.0, 1.0, std::nullopt, true), "a log-scaled range needs low above 0"},
      {flt(-1.0, 1.0, 0.5, true), "a log-scaled range needs low above 0"},
      {integer(0, 10, 0), "Cannot sample from Int { low: 0, high: 10, step: 0, log: false }: "
                          "the step must be positive"},
      {integer(0, 10, -2), "the step must be positive"},
      {integer(5, 1, 1, true), "low is above high"},
      {integer(0, 10, 1, true), "a log-scaled range needs low above 0"},
      {integer(-4, 10, 1, true), "a log-scaled range needs low above 0"},
      {Distribution::categorical(0), "Cannot sample from Categorical { cardinality: 0 }: there are "
                                     "no choices"},
  };
  RandomSampler s;
  for (const Case& c : cases) {
    auto r = s.sample_independent(kContext, kNoStorage, "x", c.dist);
    ASSERT_FALSE(r.has_value()) << c.dist.debug_string();
    EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
    // Compared as a substring because most cases give only the reason.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
  // Every refusal happened before the lock, so the lock is untouched. The fresh comparison below
  // shows that no output was drawn either.
  EXPECT_FALSE(s.rng_mutex().is_poisoned());
  RandomSampler fresh;
  EXPECT_EQ(draw(s, flt(0.0, 1.0)), draw(fresh, flt(0.0, 1.0)));
}

TEST(RandomSampler, PoisonedGeneratorLock) {
  RandomSampler s;
  s.rng_mutex().poison();
  // The second attempt fails the same way, showing that a failed acquire does not clear the
  // poison.
  for (int i = 0; i < 2; ++i) {
    auto r = s.sample_independent(kContext, kNoStorage, "x", flt(0.0, 1.0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
    EXPECT_EQ(r.error().message,
              "Failed to acquire RNG guard: poisoned lock: another task failed inside");
  }
  // Single-valued distributions never take the lock.
  EXPECT_EQ(draw(s, integer(7, 7)), 7.0);
}

TEST(RandomSampler, JointSamplingIsRefused) {
  RandomSampler s;
  EXPECT_FALSE(s.support_joint_sampling());
  DistributionMap space{{"x", flt(0.0, 1.0)}};
  auto r = s.sample_joint(kContext, kNoStorage, space);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
  EXPECT_FALSE(r.error().message.empty());
  // The hooks the random sampler leaves to Sampler still succeed.
  EXPECT_TRUE(s.before_trial(kContext, kNoStorage).has_value());
  EXPECT_TRUE(s.after_trial(kContext, kNoStorage, TrialStateValues{}).has_value());
}

TEST(RandomSampler, ConcurrentDrawsShareOneSequence) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // One sampler shared by four threads, each calling sample_independent 500 times.
  auto shared = std::make_shared<RandomSampler>(ChaCha12Rng::from_seed(17));
  std::vector<std::vector<double>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes only its own vector, so the results need no extra locking.
        got[t].push_back(
            shared->sample_independent(kContext, kNoStorage, "x", integer(0, 1'000'000'000)).value());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  auto serial = RandomSampler::seed_from_u64(17);
  std::vector<double> want;
  for (int i = 0; i < kThreads * kEach; ++i) want.push_back(draw(serial, integer(0, 1'000'000'000)));
  // Interleaving is unspecified, so only the sorted values are compared. Each draw runs whole
  // under the lock, so together the threads must consume exactly the serial sequence, with nothing
  // lost or repeated.
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

TEST(RandomSampler, SteppedFloatDrawsReachTheTopPointOfDecimalGrids) {
  struct Case {
    double low, high, step;
    std::vector<double> points;
  };
  // Decimal bounds and steps where (high − low) / step rounds to just off a whole number, which
  // could otherwise lose or overshoot the top point.
  const Case cases[] = {
      {1.1, 1.2, 0.1, {1.1, 1.2}},
      {8.74, 8.77, 0.01, {8.74, 8.75, 8.76, 8.77}},
      {880.6, 880.8, 0.2, {880.6, 880.8}},
      {-0.3, 0.0, 0.1, {-0.3, -0.2, -0.1, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low);
    auto s = RandomSampler::seed_from_u64(9);
    std::set<double> seen;
    for (int i = 0; i < 200; ++i) {
      const double v = draw(s, flt(c.low, c.high, c.step));
      ASSERT_LE(v, c.high);
      ASSERT_GE(v, c.low);
      // Nearest decimal point within rounding.
      double nearest = c.points[0];
      for (double p : c.points) {
        if (std::fabs(p - v) < std::fabs(nearest - v)) nearest = p;
      }
      ASSERT_NEAR(v, nearest, 1e-12);
      seen.insert(nearest);
    }
    EXPECT_EQ(seen.size(), c.points.size());
    // The top point must be reachable, not just the points below it.
    EXPECT_TRUE(seen.contains(c.high));
  }
}

TEST(RandomSampler, TooFineFloatStepIsRefused) {
  RandomSampler s;
  // A step far finer than the spacing of doubles between 0.1 and 0.3, so the grid cannot be
  // counted.
  auto r = s.sample_independent(kContext, kNoStorage, "x", flt(0.1, 0.3, 5e-324));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
  EXPECT_NE(r.error().message.find("too fine"), std::string::npos);
  EXPECT_FALSE(s.rng_mutex().is_poisoned());
}

TEST(SaturatingI64, TruncatesAndSaturates) {
  // Truncation goes toward zero in both signs; values at ±2^63 and beyond saturate, and NaN gives
  // 0.
  EXPECT_EQ(saturating_i64(2.9), 2);
  EXPECT_EQ(saturating_i64(-2.9), -2);
  EXPECT_EQ(saturating_i64(std::nan("")), 0);
  EXPECT_EQ(saturating_i64(1e300), INT64_MAX);
  EXPECT_EQ(saturating_i64(-1e300), INT64_MIN);
  EXPECT_EQ(saturating_i64(0x1p63), INT64_MAX);
  EXPECT_EQ(saturating_i64(-0x1p63), INT64_MIN);
}

}  // namespace
}  // namespace kavelin_core
