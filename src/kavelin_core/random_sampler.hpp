// The random sampler: every parameter drawn independently and uniformly over its distribution.
//
// The value draw is also offered on its own (check_drawable + draw_value) for samplers that keep
// their own generator and make the same draws.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/random.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/sync.hpp"

namespace kavelin_core {

// Refuses, with SamplerError, a distribution that admits no draw: a non-finite bound, low above high,
// a step that is not a positive finite number, a float step too fine for its bounds (a grid that
// float_grid_last_index cannot count), a log-scaled range with low at or below 0, a categorical
// without choices. Single-valued distributions never reach this check.
Result<void> check_drawable(const Distribution& dist);

// A float to a signed 64-bit integer by truncation, saturating at the limits; NaN gives 0.
std::int64_t saturating_i64(double x);

// One value drawn from a distribution that passed check_drawable and is not single-valued; always
// within [low, high].
template <RandomSource G>
double draw_value(G& rng, const Distribution& dist) {
  if (const FloatDistribution* f = dist.as_float()) {
    if (!f->step) {
      if (!f->log) return uniform_f64(rng, f->low, f->high);
      const double a = std::log(f->low);
      const double b = std::log(f->high);
      if (!(a < b)) return f->low;  // bounds too close to differ in log scale
      // exp(ln x) may miss x by a few ulps: on a range only a few ulps wide that falls outside it.
      return std::clamp(std::exp(uniform_f64(rng, a, b)), f->low, f->high);
    }
    const double step = *f->step;
    // check_drawable made sure the grid can be counted.
    const std::uint64_t last = float_grid_last_index(f->low, f->high, step).value_or(0);
    if (!f->log) {
      const std::uint64_t k = uniform_u64_inclusive(rng, last);
      return float_grid_point(f->low, f->high, step, k, last);
    }
    const double a = std::log(f->low);
    const double b = std::log(f->high);
    if (!(a < b)) return f->low;
    const double u = std::exp(uniform_f64(rng, a, b));
    return float_grid_nearest(f->low, f->high, step, last, u);
  }
  if (const IntDistribution* d = dist.as_int()) {
    if (!d->log) {
      const __int128 n = (static_cast<__int128>(d->high) - d->low) / d->step;
      const std::uint64_t k = uniform_u64_inclusive(rng, static_cast<std::uint64_t>(n));
      const __int128 value = static_cast<__int128>(d->low) + static_cast<__int128>(d->step) * k;
      return static_cast<double>(static_cast<std::int64_t>(value));
    }
    const double low = static_cast<double>(d->low);
    const double high = static_cast<double>(d->high);
    const double step = static_cast<double>(d->step);
    const double a = std::log(low);
    const double b = std::log(high);
    if (!(a < b)) return low;
    const double u = std::exp(uniform_f64(rng, a, b));
    const std::int64_t kmax = std::max<std::int64_t>(0, saturating_i64(std::floor((high - low) / step)));
    const std::int64_t k = std::clamp<std::int64_t>(saturating_i64(std::round((u - low) / step)), 0, kmax);
    return static_cast<double>(k) * step + low;
  }
  const CategoricalDistribution& c = std::get<CategoricalDistribution>(dist.value);
  return static_cast<double>(uniform_index(rng, c.cardinality));
}

class RandomSampler final : public Sampler {
 public:
  // Unseeded: the 32 zero-byte key, the same sequence in every run and process.
  RandomSampler() : RandomSampler(ChaCha12Rng::zero_key()) {}
  explicit RandomSampler(const ChaCha12Rng& rng) : rng_(std::in_place, rng) {}

  static RandomSampler seed_from_u64(std::uint64_t seed) {
    return RandomSampler(ChaCha12Rng::from_seed(seed));
  }

  Result<double> sample_independent(const SamplerContext& context, const StorageHandle& storage,
                                    std::string_view name, const Distribution& distribution) override;
  bool support_joint_sampling() const override { return false; }
  // Never called by ask (no joint sampling); called directly it fails with SamplerError.
  Result<ParamMap> sample_joint(const SamplerContext& context, const StorageHandle& storage,
                                const DistributionMap& search_space) override;

  // The generator behind its lock, held only for single draws.
  Mutex<ChaCha12Rng>& rng_mutex() { return rng_; }

 private:
  Mutex<ChaCha12Rng> rng_;
};

}  // namespace kavelin_core
