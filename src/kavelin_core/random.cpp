/*
 * Turns a 64-bit seed into a 32-byte key with a PCG-style step, computes 12-round ChaCha blocks,
 * and hands them out word by word through ChaCha12Rng. It also builds alias tables from weights
 * and formats float-range errors. ChaCha12Rng packs its key bytes little-endian, the same order
 * seed_key_from_u64 writes them, so a seed maps to the same eight key words on every machine. The
 * generator keeps one 16-word block in buffer_ and computes the next block, numbered by counter_,
 * only once index_ has used all 16 words.
 */
#include "kavelin_core/random.hpp"

#include <limits>

namespace kavelin_core {

std::array<std::uint8_t, 32> seed_key_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t s = seed;
  // Each of the eight steps advances the 64-bit state once and yields one 32-bit word, giving 8 ×
  // 4 = 32 key bytes.
  for (std::size_t w = 0; w < 8; ++w) {
    s = s * kMul + kInc;
    // The output permutes the state rather than exposing it: xorshift, keep bits 27 to 58 as x,
    // then rotate right by the top five state bits (r in 0..31).
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<int>(s >> 59);
    const std::uint32_t word = std::rotr(x, r);
    // Writes the word low byte first, which the constructor's little-endian packing reads back as
    // the same word.
    for (std::size_t b = 0; b < 4; ++b) key[w * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return key;
}

namespace {

// Add, xor and rotate on four state words in place; the four indices passed are always distinct,
// so no word aliases another.
inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha12_block(const std::array<std::uint32_t, 8>& key,
                                             std::uint64_t counter, std::uint64_t stream) {
  // "expand 32-byte k"
  const std::array<std::uint32_t, 16> input = {
      0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
  std::array<std::uint32_t, 16> x = input;
  // Each pass does one column round and one diagonal round, so six passes make the 12 rounds.
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // ChaCha's feed-forward: adding the input words back keeps the round function from being run
  // backwards to recover the key.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

// Only the key is set here; counter_ stays 0 and index_ stays 16, so the first draw computes block
// 0.
ChaCha12Rng::ChaCha12Rng(const Key& key) {
  for (std::size_t w = 0; w < 8; ++w) {
    key_[w] = static_cast<std::uint32_t>(key[w * 4]) |
              static_cast<std::uint32_t>(key[w * 4 + 1]) << 8 |
              static_cast<std::uint32_t>(key[w * 4 + 2]) << 16 |
              static_cast<std::uint32_t>(key[w * 4 + 3]) << 24;
  }
}

void ChaCha12Rng::refill() {
  // The stream word is fixed at 0; the counter is a plain unsigned 64-bit value and would wrap
  // after 2^64 blocks.
  buffer_ = chacha12_block(key_, counter_, 0);
  ++counter_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  // Triggered on the first call and after every 16 words, so block n covers words 16n to 16n+15.
  if (index_ >= 16) refill();
  return buffer_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  // Two separate statements fix the order: the low half is drawn first. If only one word is left
  // in the buffer, the high half comes from the next block.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | hi << 32;
}

namespace detail {

void bad_uniform_range(double a, double b) {
  // Shortest round-trip text for the bound; if to_chars fails, the bound prints as nothing instead
  // of garbage.
  auto text = [](double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc{} ? end : buf);
  };
  throw ProgramError("uniform float range needs finite bounds with low below high, got [" +
                     text(a) + ", " + text(b) + ")");
}

}  // namespace detail

std::expected<AliasTable, AliasTable::BuildError> AliasTable::build(
    const std::vector<double>& weights) {
  const std::size_t n = weights.size();
  // The count is checked first because later steps divide by n and store indices as 32-bit
  // aliases.
  if (n == 0) return std::unexpected(BuildError::Empty);
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(BuildError::TooMany);
  const double kn = static_cast<double>(n);
  // Keeps w × n finite for each weight; the isfinite check below catches cases where this rounded
  // quotient still lets the product overflow.
  const double max_weight = std::numeric_limits<double>::max() / kn;
  double total = 0.0;
  for (double w : weights) {
    if (std::isnan(w)) return std::unexpected(BuildError::NotANumber);
    if (w < 0.0) return std::unexpected(BuildError::Negative);
    // max / n is rounded, so n times it may still overflow; the scaled weight and the total must
    // stay finite for the draw.
    if (w > max_weight || !std::isfinite(w * kn)) return std::unexpected(BuildError::TooLarge);
    total += w;
  }
  if (!std::isfinite(total)) return std::unexpected(BuildError::TooLarge);
  // Written negated so that only a strictly positive total passes; all-zero weights stop here.
  if (!(total > 0.0)) return std::unexpected(BuildError::ZeroTotal);

  // Weights scaled by n: index i then owns total/n of each of the n columns on average.
  AliasTable table;
  table.total_ = total;
  // Every odds entry starts at total, so an index never paired off keeps itself on every draw.
  table.odds_.assign(n, total);
  table.alias_.resize(n);
  std::vector<double> scaled(n);
  std::vector<std::uint32_t> small;
  std::vector<std::uint32_t> large;
  // With weights {1, 3}: n = 2, total = 4, scaled = {2, 6}, so index 0 goes to small and index 1
  // to large.
  for (std::size_t i = 0; i < n; ++i) {
    scaled[i] = weights[i] * kn;
    table.alias_[i] = static_cast<std::uint32_t>(i);
    (scaled[i] < total ? small : large).push_back(static_cast<std::uint32_t>(i));
  }
  // Each pass settles one small index for good, so the loop runs at most n times. In the {1, 3}
  // example, odds[0] = 2 and alias[0] = 1, and scaled[1] becomes 6 − 2 = 4, which returns 1 to
  // large. Index 0 is then drawn with probability ½ · 2/4 = ¼.
  while (!small.empty() && !large.empty()) {
    const std::uint32_t s = small.back();
    small.pop_back();
    const std::uint32_t g = large.back();
    large.pop_back();
    table.odds_[s] = scaled[s];
    table.alias_[s] = g;
    // The large index gives up (total - scaled[s]); written this way it cannot overflow.
    scaled[g] = scaled[g] - (total - scaled[s]);
    (scaled[g] < total ? small : large).push_back(g);
  }
  // Whatever is left is full up to rounding and keeps itself (odds = total); a zero weight never
  // does, even if rounding left it behind.
  for (std::uint32_t s : small) {
    // A zero weight must never be returned, so its odds drop to 0 and it redirects to the first
    // positive weight. Such a weight exists because total > 0.
    if (weights[s] == 0.0) {
      table.odds_[s] = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (weights[i] > 0.0) {
          table.alias_[s] = static_cast<std::uint32_t>(i);
          break;
        }
      }
    }
  }
  return table;
}

// One fixed sentence for each refusal; the final return covers a value outside the listed
// enumerators.
std::string_view AliasTable::describe(BuildError error) {
  switch (error) {
    case BuildError::Empty: return "no weights given";
    case BuildError::TooMany: return "too many weights (2^32 or more)";
    case BuildError::Negative: return "a weight is negative";
    case BuildError::NotANumber: return "a weight is NaN";
    case BuildError::TooLarge: return "a weight exceeds the largest float divided by the number of weights";
    case BuildError::ZeroTotal: return "the weights sum to zero";
  }
  return "invalid weights";
}

}  // namespace kavelin_core
