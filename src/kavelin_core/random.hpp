// The seedable random-number facility: a ChaCha stream generator with 12 rounds and the draws built on
// it. Every draw is pinned bit for bit so that seeded runs repeat across machines and releases.
//
// The draws are templates over any generator with `next_u64()`, so tests can feed them recorded
// output; samplers use ChaCha12Rng.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kavelin_core/error.hpp"

namespace kavelin_core {

template <class G>
concept RandomSource = requires(G& g) {
  { g.next_u64() } -> std::same_as<std::uint64_t>;
};

// The 32-byte key derived from a 64-bit seed by eight steps of PCG32, each giving one
// little-endian 32-bit word of the key.
std::array<std::uint8_t, 32> seed_key_from_u64(std::uint64_t seed);

// ChaCha with 12 rounds, stream 0, block counter starting at 0. Output is consumed as 32-bit words in
// block order; a 64-bit output is two consecutive words, the first as the low half (possibly
// straddling two blocks).
class ChaCha12Rng {
 public:
  using Key = std::array<std::uint8_t, 32>;

  explicit ChaCha12Rng(const Key& key);

  static ChaCha12Rng from_seed(std::uint64_t seed) { return ChaCha12Rng(seed_key_from_u64(seed)); }
  static ChaCha12Rng zero_key() { return ChaCha12Rng(Key{}); }

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // Index of the next block the generator will compute (for tests).
  std::uint64_t block_counter() const { return counter_; }

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> buffer_{};
  unsigned index_ = 16;  // 16: buffer used up
};

// One ChaCha block with 12 rounds for a key, counter and stream (the raw keystream, for tests).
std::array<std::uint32_t, 16> chacha12_block(const std::array<std::uint32_t, 8>& key,
                                             std::uint64_t counter, std::uint64_t stream);

// ---------------------------------------------------------------------------------------------
// Draws.

// u in [0, 1): the top 53 bits of one 64-bit output times 2^-53.
template <RandomSource G>
double uniform01(G& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

// A uniform index in 0..n-1 by widening multiplication with rejection. n must be at least 1.
template <RandomSource G>
std::uint64_t uniform_index(G& rng, std::uint64_t n) {
  if (n == 0) throw ProgramError("uniform_index: empty range");
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

// A uniform integer in 0..n (inclusive). The full 64-bit range takes one output as it is.
template <RandomSource G>
std::uint64_t uniform_u64_inclusive(G& rng, std::uint64_t n) {
  if (n == UINT64_MAX) return rng.next_u64();
  return uniform_index(rng, n + 1);
}

namespace detail {
[[noreturn]] void bad_uniform_range(double a, double b);
}

// A uniform float in [a, b): a + (b - a) * u, drawn again while the result is not below b.
// Needs finite a < b. When b - a overflows, the same draw is made at half scale (exact for such
// magnitudes) so that the result stays finite.
template <RandomSource G>
double uniform_f64(G& rng, double a, double b) {
  if (!(a < b) || !std::isfinite(a) || !std::isfinite(b)) detail::bad_uniform_range(a, b);
  const double range = b - a;
  if (std::isfinite(range)) {
    for (;;) {
      const double x = a + range * uniform01(rng);
      if (x < b) return x;
    }
  }
  const double half_a = a * 0.5;
  const double half_range = b * 0.5 - half_a;
  for (;;) {
    const double x = (half_a + half_range * uniform01(rng)) * 2.0;
    if (x < b) return x;
  }
}

// Whether p is a probability a Bernoulli draw accepts: within [0, 1], not NaN.
inline bool is_probability(double p) { return p >= 0.0 && p <= 1.0; }

// True with probability p: one 64-bit output, u < p. A probability outside [0, 1] (or NaN) is
// refused with SamplerError before anything is drawn.
template <RandomSource G>
Result<bool> bernoulli(G& rng, double p) {
  if (!is_probability(p)) {
    std::string msg = "Bernoulli probability must lie within [0, 1], got ";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, p);
    msg.append(buf, ec == std::errc{} ? end : buf);
    return fail(ErrorKind::SamplerError, std::move(msg));
  }
  return uniform01(rng) < p;
}

// k distinct indices of 0..n-1, in the order chosen, by a partial Fisher-Yates shuffle of the
// identity: for i = n-1 down to n-k, j = U{0..i}, swap positions i and j, take position i.
// Only swapped positions are stored, so n may be large. k > n is refused with SamplerError before
// anything is drawn.
template <RandomSource G>
Result<std::vector<std::uint64_t>> choose_distinct(G& rng, std::uint64_t n, std::uint64_t k) {
  if (k > n) {
    return fail(ErrorKind::SamplerError, "Cannot choose " + std::to_string(k) +
                                             " distinct items out of " + std::to_string(n));
  }
  std::unordered_map<std::uint64_t, std::uint64_t> moved;  // position -> item now there
  auto at = [&](std::uint64_t pos) {
    auto it = moved.find(pos);
    return it == moved.end() ? pos : it->second;
  };
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::uint64_t t = 0; t < k; ++t) {
    const std::uint64_t i = n - 1 - t;
    const std::uint64_t j = uniform_u64_inclusive(rng, i);
    const std::uint64_t item_i = at(i);
    const std::uint64_t item_j = at(j);
    moved[j] = item_i;
    moved[i] = item_j;
    out.push_back(item_j);
  }
  return out;
}

// Weighted index table (Vose's alias method). A draw takes a uniform index i in [0, K) and a uniform
// float x in [0, total); it keeps i when x is below the index's no-alias odds, else returns its alias.
class AliasTable {
 public:
  enum class BuildError : std::uint8_t {
    Empty,
    TooMany,
    Negative,
    NotANumber,
    TooLarge,
    ZeroTotal,
  };

  // Refuses an empty list, 2^32 or more weights, a weight that is negative, NaN or above the largest
  // finite float divided by the number of weights, weights whose total (or any weight times their
  // number) overflows, and weights summing to zero.
  static std::expected<AliasTable, BuildError> build(const std::vector<double>& weights);

  // A short sentence for each refusal ("weight is negative", ...).
  static std::string_view describe(BuildError error);

  template <RandomSource G>
  std::size_t sample(G& rng) const {
    const std::size_t i = static_cast<std::size_t>(uniform_index(rng, odds_.size()));
    const double x = uniform_f64(rng, 0.0, total_);
    return x < odds_[i] ? i : alias_[i];
  }

  std::size_t size() const { return odds_.size(); }
  double total() const { return total_; }
  // Per index: the threshold on [0, total) below which the index keeps itself.
  const std::vector<double>& odds() const { return odds_; }
  const std::vector<std::uint32_t>& aliases() const { return alias_; }

 private:
  AliasTable() = default;

  std::vector<double> odds_;
  std::vector<std::uint32_t> alias_;
  double total_ = 0.0;
};

}  // namespace kavelin_core
