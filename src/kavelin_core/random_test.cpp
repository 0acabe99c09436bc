/*
 * Checks the ChaCha12 generator and the draw functions built on it. Golden tests fix the block
 * output, the order in which words become 32- and 64-bit outputs, the seed-to-key expansion, and
 * the exact values and draw counts of each draw kind from a seeded generator. ScriptedSource feeds
 * chosen raw outputs so that edge cases, rejection loops and refusals can be traced one draw at a
 * time. Statistical tests check the proportions of choose_distinct and AliasTable within fixed
 * tolerances.
 */
#include "kavelin_core/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <set>
#include <string>

namespace kavelin_core {
namespace {

// Hands out the given 64-bit outputs in order and counts what was taken.
struct ScriptedSource {
  // Outputs are taken from the front. Running out throws, so an empty source shows that a call
  // drew nothing.
  std::deque<std::uint64_t> outputs;
  // Counts only draws that returned a value. Tests compare it to see whether a draw was rejected
  // and taken again.
  int taken = 0;
  std::uint64_t next_u64() {
    if (outputs.empty()) throw std::runtime_error("scripted source exhausted");
    ++taken;
    const std::uint64_t v = outputs.front();
    outputs.pop_front();
    return v;
  }
};

// Two lowercase hex digits per byte, so {0x0a, 0xff} gives "0aff". buf holds both digits plus the
// terminator, so snprintf never cuts one off.
std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    out += buf;
  }
  return out;
}

// Lays out the 16 words low byte first. Word 0x6a9af49b becomes the bytes 9b f4 9a 6a, which is
// how the expected string below begins.
std::string keystream_hex(const std::array<std::uint32_t, 16>& words) {
  std::uint8_t bytes[64];
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  return hex_bytes(bytes, 64);
}

// The whole 64-byte block is compared as 128 hex digits in keystream_hex's byte order.
TEST(ChaCha12, ZeroKeyFirstBlockMatchesPublishedVector) {
  EXPECT_EQ(keystream_hex(chacha12_block({}, 0, 0)),
            "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
            "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
}

TEST(ChaCha12, OutputIsWordsInBlockOrderLowHalfFirst) {
  auto rng = ChaCha12Rng::zero_key();
  // Each 64-bit output joins two words, the earlier one in the low half. Words 0x6a9af49b then
  // 0x53f95507 give 0x53f955076a9af49b.
  EXPECT_EQ(rng.next_u64(), 0x53f955076a9af49bULL);
  EXPECT_EQ(rng.next_u64(), 0xd583265f12ce1f81ULL);
  EXPECT_EQ(rng.next_u64(), 0x1474e049bbc32904ULL);

  // One 32-bit word first, so the eighth 64-bit output straddles blocks 0 and 1.
  auto r2 = ChaCha12Rng::zero_key();
  EXPECT_EQ(r2.next_u32(), 0x6a9af49bU);
  std::uint64_t last = 0;
  // After the single word, output i takes words 1 + 2i and 2 + 2i. For i = 7 these are word 15 of
  // block 0 and word 0 of block 1.
  for (int i = 0; i < 8; ++i) last = r2.next_u64();
  EXPECT_EQ(last, 0x4188d50bbe261341ULL);
  // The expected 2 means block 1 is now in use.
  EXPECT_EQ(r2.block_counter(), 2U);
  // Continues with word 1 of block 1, so no word is skipped at the block boundary.
  EXPECT_EQ(r2.next_u32(), 0xfe743e20U);
}

TEST(SeedExpansion, PcgKeyGoldens) {
  struct Case {
    std::uint64_t seed;
    const char* key;
  };
  const Case cases[] = {
      {0, "ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe"},
      {42, "a48fa17b58323d0aeab8a1cc690114b82b8cc87518b4f7548d446ea1e4df20f2"},
      {0xdeadbeefcafebabeULL, "c48170b0c85b5a0f3f05a709f53e46dc1c836f1c0c4f2a1d1848edbabc0112a4"},
  };
  for (const Case& c : cases) {
    const auto key = seed_key_from_u64(c.seed);
    // Each expected key has 64 hex digits, so 32 bytes. The seed is added to the failure message.
    EXPECT_EQ(hex_bytes(key.data(), key.size()), c.key) << c.seed;
  }
  auto r0 = ChaCha12Rng::from_seed(0);
  EXPECT_EQ(r0.next_u64(), 0xbb2a3fb2cd2c6f7fULL);
  EXPECT_EQ(r0.next_u64(), 0xc6017c948e27697bULL);
  auto r42 = ChaCha12Rng::from_seed(42);
  EXPECT_EQ(r42.next_u64(), 0x86cc7763222724a2ULL);
  EXPECT_EQ(r42.next_u64(), 0x8af00a133fad517dULL);
}

// One seeded generator walked through every draw kind; freezes the exact consumption of each.
TEST(Draws, GoldenSequenceOfEveryKind) {
  auto rng = ChaCha12Rng::from_seed(7);
  EXPECT_EQ(uniform01(rng), 0.030317360865101395);
  EXPECT_EQ(uniform01(rng), 0.3070862833742408);
  EXPECT_EQ(uniform01(rng), 0.14264215670077263);

  EXPECT_EQ(uniform_f64(rng, -1.0, 3.0), 1.1700687461084218);
  EXPECT_EQ(uniform_f64(rng, -1.0, 3.0), 0.08998910860967335);
  EXPECT_EQ(uniform_f64(rng, -1.0, 3.0), 2.804525211208562);

  // uniform_index(rng, 7) stays in 0..6, while uniform_u64_inclusive(rng, 10) on the next line may
  // also give 10.
  for (std::uint64_t want : {1, 1, 5, 4, 0, 0}) EXPECT_EQ(uniform_index(rng, 7), want);
  for (std::uint64_t want : {4, 6, 5, 7, 4, 4}) EXPECT_EQ(uniform_u64_inclusive(rng, 10), want);
  // A bound of UINT64_MAX covers all 2^64 values, a count that does not fit in 64 bits.
  EXPECT_EQ(uniform_u64_inclusive(rng, UINT64_MAX), 0x7a94c145002ecd36ULL);
  EXPECT_EQ(uniform_u64_inclusive(rng, UINT64_MAX), 0xc97914305c69c707ULL);
  const std::uint64_t big = (1ULL << 63) + 5;
  for (std::uint64_t want : {2160935917476692134ULL, 2476978443961323487ULL, 3825166497151428105ULL})
    EXPECT_EQ(uniform_index(rng, big), want);

  // With p = 0.3, one true in eight here.
  for (bool want : {false, false, false, false, true, false, false, false})
    EXPECT_EQ(bernoulli(rng, 0.3).value(), want);

  // The indices come back in draw order, not sorted. Drawing 2 of 2 gives {1, 0}.
  EXPECT_EQ(choose_distinct(rng, 10, 3).value(), (std::vector<std::uint64_t>{2, 6, 1}));
  EXPECT_EQ(choose_distinct(rng, 2, 2).value(), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_TRUE(choose_distinct(rng, 5, 0).value().empty());

  const auto table = AliasTable::build({1.0, 2.0, 0.0, 5.0}).value();
  EXPECT_EQ(table.total(), 8.0);
  EXPECT_EQ(table.odds(), (std::vector<double>{4.0, 8.0, 0.0, 8.0}));
  // As a check of these values: column k keeps itself with chance odds[k] / total and otherwise
  // gives its alias. Column 0 keeps 4/8, column 2 always gives 3, and column 3 always keeps
  // itself. Index 3 then gets 1/8 + 1/4 + 1/4 = 5/8, which matches its weight of 5 out of 8.
  EXPECT_EQ(table.aliases(), (std::vector<std::uint32_t>{3, 1, 3, 3}));
  for (std::size_t want : {1, 3, 3, 3, 3, 3, 0, 3, 0, 1}) EXPECT_EQ(table.sample(rng), want);

  // This output depends on how many raw outputs every draw above took, so a change in any draw's
  // consumption shows up here.
  EXPECT_EQ(rng.next_u64(), 0x7bc5a0b42b4d3a51ULL);
}

TEST(Draws, UniformIndexRejectsOutsideZone) {
  // n = 3: zone = (3 << 62) - 1; all-ones times 3 has low half 2^64 - 3, above the zone.
  ScriptedSource src{{UINT64_MAX, 0x8000000000000000ULL}};
  // 2^63 × 3 = 2^64 + 2^63. The high half is 1, and the low half, 2^63, is within the zone, so the
  // second output is kept.
  EXPECT_EQ(uniform_index(src, 3), 1U);
  EXPECT_EQ(src.taken, 2);
  ScriptedSource one{{12345}};
  EXPECT_EQ(uniform_index(one, 1), 0U);
  // n = 0 is thrown as a ProgramError, not returned as an error value.
  EXPECT_THROW(uniform_index(one, 0), ProgramError);
}

TEST(Draws, UniformFloatStaysBelowHigh) {
  const std::uint64_t top = UINT64_MAX;  // u = 1 - 2^-53
  // One ulp wide: the top u rounds to high and is drawn again.
  const double b = std::nextafter(1.0, 2.0);
  ScriptedSource src{{top, 0}};
  // The redraw of 0 gives u = 0, which is exactly low.
  EXPECT_EQ(uniform_f64(src, 1.0, b), 1.0);
  EXPECT_EQ(src.taken, 2);

  // A range wider than the largest float stays finite and inside.
  const double mx = std::numeric_limits<double>::max();
  ScriptedSource wide{{0, top, 1ULL << 63}};
  // Output 0 gives low. Output 2^63 gives u = 0.5, so the third draw lands on the midpoint 0 even
  // though high − low overflows.
  EXPECT_EQ(uniform_f64(wide, -mx, mx), -mx);
  const double hi = uniform_f64(wide, -mx, mx);
  EXPECT_TRUE(std::isfinite(hi));
  EXPECT_LT(hi, mx);
  EXPECT_EQ(uniform_f64(wide, -mx, mx), 0.0);

  // Each refused range is empty, reversed, has an infinite bound or has a NaN bound.
  for (auto [a, bb] : {std::pair{1.0, 1.0}, {2.0, 1.0}, {0.0, std::numeric_limits<double>::infinity()},
                       {std::nan(""), 1.0}}) {
    ScriptedSource none{};
    EXPECT_THROW(uniform_f64(none, a, bb), ProgramError) << a << " " << bb;
  }
}

TEST(Draws, BernoulliEdgesAndRefusals) {
  ScriptedSource src{{0, UINT64_MAX, 0, UINT64_MAX}};
  // p = 1 holds even on the all-ones output and p = 0 fails even on output 0. Each call still
  // takes one draw, four in all.
  EXPECT_TRUE(bernoulli(src, 1.0).value());
  EXPECT_TRUE(bernoulli(src, 1.0).value());
  EXPECT_FALSE(bernoulli(src, 0.0).value());
  EXPECT_FALSE(bernoulli(src, 0.0).value());
  EXPECT_EQ(src.taken, 4);
  // Unlike uniform_f64, an invalid p comes back as a SamplerError value, and taken stays 0.
  for (double p : {-0.1, 1.5, std::nan("")}) {
    ScriptedSource none{};
    auto r = bernoulli(none, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
    EXPECT_EQ(none.taken, 0);
  }
}

TEST(Draws, ChooseDistinctIsDistinctAndCoversAll) {
  auto rng = ChaCha12Rng::from_seed(3);
  std::array<int, 6> counts{};
  for (int rep = 0; rep < 3000; ++rep) {
    auto picked = choose_distinct(rng, 6, 3).value();
    std::set<std::uint64_t> s(picked.begin(), picked.end());
    ASSERT_EQ(s.size(), 3U);
    for (auto p : picked) {
      ASSERT_LT(p, 6U);
      ++counts[p];
    }
  }
  // 3000 draws of 3 from 6 make 9000 picks, so about 1500 per index, with a 10% tolerance.
  for (int c : counts) EXPECT_NEAR(c, 1500, 150);

  // A full shuffle of a huge range only touches the positions it swaps.
  auto big = choose_distinct(rng, UINT64_MAX, 4).value();
  EXPECT_EQ(std::set<std::uint64_t>(big.begin(), big.end()).size(), 4U);

  ScriptedSource none{};
  // The source is empty, so the refusal happens before any draw.
  auto r = choose_distinct(none, 1, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::SamplerError);
  EXPECT_EQ(r.error().message, "Cannot choose 2 distinct items out of 1");
}

TEST(AliasTable, RefusesInvalidWeights) {
  const double mx = std::numeric_limits<double>::max();
  struct Case {
    std::vector<double> weights;
    AliasTable::BuildError error;
  };
  const Case cases[] = {
      {{}, AliasTable::BuildError::Empty},
      {{1.0, -0.5}, AliasTable::BuildError::Negative},
      {{1.0, std::nan("")}, AliasTable::BuildError::NotANumber},
      {{0.0, 0.0}, AliasTable::BuildError::ZeroTotal},
      {{mx / 2.0 * 1.5, 1.0}, AliasTable::BuildError::TooLarge},
      {{std::numeric_limits<double>::infinity()}, AliasTable::BuildError::TooLarge},
      // Each at most max / 3, yet three of them overflow.
      {{mx / 3.0, mx / 3.0, mx / 3.0}, AliasTable::BuildError::TooLarge},
  };
  for (const Case& c : cases) {
    auto t = AliasTable::build(c.weights);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
    // Every BuildError has a non-empty description.
    EXPECT_FALSE(AliasTable::describe(c.error).empty());
  }
  // The largest accepted weights do not overflow while the table is built.
  auto t = AliasTable::build({mx / 2.0, mx / 2.0});
  ASSERT_TRUE(t.has_value());
  auto rng = ChaCha12Rng::from_seed(1);
  int ones = 0;
  for (int i = 0; i < 1000; ++i) ones += static_cast<int>(t->sample(rng));
  // With equal weights, index 1 comes up about half the time.
  EXPECT_NEAR(ones, 500, 80);
}

TEST(AliasTable, DrawsInProportionAndNeverAZeroWeight) {
  const std::vector<double> w = {0.0, 1.0, 0.0, 3.0, 0.5, 0.0};
  auto table = AliasTable::build(w).value();
  auto rng = ChaCha12Rng::from_seed(11);
  std::array<int, 6> counts{};
  const int n = 45000;
  for (int i = 0; i < n; ++i) ++counts[table.sample(rng)];
  EXPECT_EQ(counts[0] + counts[2] + counts[5], 0);
  // The total is 4.5, so the expected counts are 10000, 30000 and 5000 out of 45000.
  EXPECT_NEAR(counts[1], n / 4.5, 400);
  EXPECT_NEAR(counts[3], n * 3 / 4.5, 400);
  EXPECT_NEAR(counts[4], n * 0.5 / 4.5, 400);

  // weights [0, 1]: only index 1.
  auto t01 = AliasTable::build({0.0, 1.0}).value();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(t01.sample(rng), 1U);
}

}  // namespace
}  // namespace kavelin_core
