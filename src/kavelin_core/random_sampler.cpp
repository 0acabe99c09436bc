/*
 * Implements the random sampler's single-parameter draw. A single-valued distribution is answered
 * at once. Anything else is first validated by check_drawable, then drawn by draw_value while the
 * shared ChaCha generator is locked. Because validation comes before the lock, a refused
 * distribution neither consumes output nor touches the lock. Joint sampling is refused.
 * saturating_i64 gives draw_value a float-to-integer conversion that stays defined for any input.
 */
#include "kavelin_core/random_sampler.hpp"

#include <limits>
#include <string>

namespace kavelin_core {

namespace {

// All refusals share the form "Cannot sample from <debug string>: <reason>", with kind
// SamplerError.
std::unexpected<Error> undrawable(const Distribution& dist, std::string_view reason) {
  std::string msg = "Cannot sample from ";
  msg += dist.debug_string();
  msg += ": ";
  msg += reason;
  return fail(ErrorKind::SamplerError, std::move(msg));
}

}  // namespace

std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double; everything at or beyond it saturates.
  if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

Result<void> check_drawable(const Distribution& dist) {
  // Bounds are checked for finiteness first, so the comparisons and the grid count that follow
  // never see NaN or infinity.
  if (const FloatDistribution* f = dist.as_float()) {
    if (!std::isfinite(f->low) || !std::isfinite(f->high)) {
      return undrawable(dist, "the bounds must be finite numbers");
    }
    if (!(f->low <= f->high)) return undrawable(dist, "low is above high");
    // An absent step is fine; a present one must be positive and finite before the grid can be
    // counted.
    if (f->step && !(*f->step > 0.0 && std::isfinite(*f->step))) {
      return undrawable(dist, "the step must be a positive finite number");
    }
    // An empty result from float_grid_last_index means the grid points cannot be told apart at
    // these bounds.
    if (f->step && !float_grid_last_index(f->low, f->high, *f->step)) {
      return undrawable(dist, "the step is too fine for the bounds to tell its grid points apart");
    }
    if (f->log && !(f->low > 0.0)) return undrawable(dist, "a log-scaled range needs low above 0");
    return {};
  }
  if (const IntDistribution* d = dist.as_int()) {
    if (d->low > d->high) return undrawable(dist, "low is above high");
    if (d->step <= 0) return undrawable(dist, "the step must be positive");
    if (d->log && d->low <= 0) return undrawable(dist, "a log-scaled range needs low above 0");
    return {};
  }
  // Any distribution that is neither float nor int is handled as categorical here.
  if (std::get<CategoricalDistribution>(dist.value).cardinality == 0) {
    return undrawable(dist, "there are no choices");
  }
  return {};
}

Result<double> RandomSampler::sample_independent(const SamplerContext& context,
                                                 const StorageHandle& storage,
                                                 std::string_view name,
                                                 const Distribution& distribution) {
  (void)context;
  (void)storage;
  (void)name;
  // Returns before both the check and the lock, so single-valued parameters never advance the
  // generator and still work when the lock is poisoned.
  if (distribution.is_single()) return distribution.single_value();
  // Refused before the lock is taken, so a bad distribution never poisons the generator.
  if (auto ok = check_drawable(distribution); !ok) return std::unexpected(std::move(ok.error()));
  auto guard = rng_.lock();
  // Fails when the lock is poisoned; the reason text comes from kPoisonedLockText.
  if (!guard) {
    return fail(ErrorKind::SamplerError,
                "Failed to acquire RNG guard: " + std::string(kPoisonedLockText));
  }
  // The guard lives only for this one draw, so concurrent callers each take whole draws from one
  // shared sequence.
  return draw_value(**guard, distribution);
}

Result<ParamMap> RandomSampler::sample_joint(const SamplerContext& context,
                                             const StorageHandle& storage,
                                             const DistributionMap& search_space) {
  (void)context;
  (void)storage;
  (void)search_space;
  return fail(ErrorKind::SamplerError,
              "The random sampler does not support joint sampling; its parameters are drawn "
              "independently");
}

}  // namespace kavelin_core
