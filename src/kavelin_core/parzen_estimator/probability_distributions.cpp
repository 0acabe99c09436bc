/*
 * Builds the per-parameter kernel families of the Parzen estimator and the weighted mixture over
 * them. Each family's create cuts mus and sigmas to a common length K and precomputes per-kernel
 * log constants, so a density evaluation only adds terms. accumulate_log_pdf visits the variant
 * and adds each kernel's log-density of one value into a caller-owned per-kernel accumulator.
 * Entries already at -inf stay there, so calling it once per family on the same span builds the
 * log-density of each product kernel. MixtureOfProductDistribution::create checks the weights
 * through the alias table and requires every family to hold one kernel per weight.
 */
#include "kavelin_core/parzen_estimator/probability_distributions.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "kavelin_core/error.hpp"

namespace kavelin_core::parzen_estimator {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kPosInf = std::numeric_limits<double>::infinity();
constexpr double kNegLnSqrt2Pi = -0.9189385332046727;

// Keeps only the first min(size) entries of both lists, so every index k used later is valid in
// both. For example, 3 mus and 2 sigmas keep the first 2 of each.
void cut_to_common_length(std::vector<double>& mus, std::vector<double>& sigmas) {
  const std::size_t k = std::min(mus.size(), sigmas.size());
  mus.resize(k);
  sigmas.resize(k);
}

// -ln(sqrt(2 pi) sigma) - ln(mass of [lo, hi]) per kernel; -inf where the kernel has no mass.
std::vector<double> log_normalisers(const std::vector<double>& mus,
                                    const std::vector<double>& sigmas, double lo, double hi) {
  std::vector<double> out(mus.size());
  for (std::size_t k = 0; k < mus.size(); ++k) {
    const double mu = mus[k], sigma = sigmas[k];
    // Standardised bounds for kernel k: with mu 0.5 and sigma 1 on [0, 1], this is the log mass
    // between z = -0.5 and z = 0.5.
    auto m = truncnorm::log_diff_cdf((lo - mu) / sigma, (hi - mu) / sigma);
    // A failed or -inf mass is stored as -inf rather than subtracted, because subtracting -inf
    // would give +inf.
    out[k] = (!m || *m == kNegInf) ? kNegInf : kNegLnSqrt2Pi - std::log(sigma) - *m;
  }
  return out;
}

// A kernel without mass in the range (or already at density 0) stays at -inf: its centre or scale
// may be infinite or NaN (observations at infinity), and the formula would then give NaN, which
// would poison the whole mixture's density.
bool skip_empty_kernel(double& acc, double log_norm) {
  // Returns false only when both the running value and the normaliser are above -inf, and the
  // caller then adds its term. Otherwise it forces -inf and the caller skips the kernel.
  if (acc != kNegInf && log_norm != kNegInf) return false;
  acc = kNegInf;
  return true;
}

// Maps a failed mass to -inf, so create stores no error and cell_rule treats the kernel as empty.
double log_mass_or_neg_inf(double z_low, double z_high) {
  auto m = truncnorm::log_diff_cdf(z_low, z_high);
  return m ? *m : kNegInf;
}

// The probability of the grid cell [lower, upper] (standardised) relative to the kernel's mass.
void cell_rule(double& acc, double lower, double upper, double z_low, double z_high,
               double log_mass) {
  // The cell lies wholly outside the kernel's standardised range. With mu 0, sigma 1, low 0 and
  // step 1, x = -3 gives upper = -2.5 <= z_low = 0.
  if (log_mass == kNegInf || upper <= z_low || lower >= z_high) {
    acc = kNegInf;
    return;
  }
  // Clips the cell to the range. At the lowest grid point lower is -inf, so with z_low 0 and half
  // step 0.5 the cell becomes [0, 0.5].
  const double lo = std::fmax(lower, z_low);
  const double hi = std::fmin(upper, z_high);
  if (lo >= hi) {
    acc = kNegInf;
    return;
  }
  auto g = truncnorm::log_diff_cdf(lo, hi);
  if (!g) {
    acc = kNegInf;
    return;
  }
  // Log of the cell's share of the kernel's in-range mass. Because the cells tile [z_low, z_high],
  // the shares over all grid points sum to 1.
  const double d = *g - log_mass;
  if (d == kNegInf) {
    acc = kNegInf;
  } else {
    acc += d;
  }
}

}  // namespace

TruncNormDistributions TruncNormDistributions::create(std::vector<double> mus,
                                                      std::vector<double> sigmas, double low,
                                                      double high) {
  cut_to_common_length(mus, sigmas);
  TruncNormDistributions d;
  // Must run before mus and sigmas are moved into d.
  d.log_norms = log_normalisers(mus, sigmas, low, high);
  d.mus = std::move(mus);
  d.sigmas = std::move(sigmas);
  d.low = low;
  d.high = high;
  return d;
}

TruncLogNormDistributions TruncLogNormDistributions::create(std::vector<double> mus,
                                                            std::vector<double> sigmas,
                                                            double low, double high) {
  cut_to_common_length(mus, sigmas);
  TruncLogNormDistributions d;
  // The natural-scale bounds are logged, so the normalisers live on the same ln scale as mus and
  // sigmas.
  d.log_norms = log_normalisers(mus, sigmas, std::log(low), std::log(high));
  d.mus = std::move(mus);
  d.sigmas = std::move(sigmas);
  d.low = low;
  d.high = high;
  return d;
}

DiscreteTruncNormDistributions DiscreteTruncNormDistributions::create(std::vector<double> mus,
                                                                      std::vector<double> sigmas,
                                                                      double low, double high,
                                                                      double step) {
  cut_to_common_length(mus, sigmas);
  DiscreteTruncNormDistributions d;
  const std::size_t k_count = mus.size();
  d.z_lows.resize(k_count);
  d.z_highs.resize(k_count);
  d.half_steps.resize(k_count);
  d.log_masses.resize(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    // With low 0, high 10, mu 0, sigma 1 and step 1, the three values are 0, 10 and 0.5.
    d.z_lows[k] = (low - mus[k]) / sigmas[k];
    d.z_highs[k] = (high - mus[k]) / sigmas[k];
    d.half_steps[k] = step / (2.0 * sigmas[k]);
    d.log_masses[k] = log_mass_or_neg_inf(d.z_lows[k], d.z_highs[k]);
  }
  d.mus = std::move(mus);
  d.sigmas = std::move(sigmas);
  d.low = low;
  d.high = high;
  d.step = step;
  // An empty optional makes snap_to_grid fall back to rounding and clamping.
  d.last_index = float_grid_last_index(low, high, step);
  return d;
}

DiscreteTruncLogNormDistributions DiscreteTruncLogNormDistributions::create(
    std::vector<double> mus, std::vector<double> sigmas, double low, double high, double step) {
  cut_to_common_length(mus, sigmas);
  DiscreteTruncLogNormDistributions d;
  const std::size_t k_count = mus.size();
  // There are no half_steps here: on the ln scale the cell edges ln(x ± step/2) are not a fixed
  // offset from z, so accumulate_log_pdf computes them for each x.
  const double ln_low = std::log(low), ln_high = std::log(high);
  d.z_lows.resize(k_count);
  d.z_highs.resize(k_count);
  d.log_masses.resize(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    d.z_lows[k] = (ln_low - mus[k]) / sigmas[k];
    d.z_highs[k] = (ln_high - mus[k]) / sigmas[k];
    d.log_masses[k] = log_mass_or_neg_inf(d.z_lows[k], d.z_highs[k]);
  }
  d.mus = std::move(mus);
  d.sigmas = std::move(sigmas);
  d.low = low;
  d.high = high;
  d.step = step;
  d.last_index = float_grid_last_index(low, high, step);
  return d;
}

std::size_t kernel_count(const Distributions& family) {
  return std::visit(
      [](const auto& d) -> std::size_t {
        // Categorical families store K as n_rows; every other family's K is the length of mus,
        // which create has already made equal to that of sigmas.
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, CategoricalDistributions>) {
          return d.n_rows;
        } else {
          return d.mus.size();
        }
      },
      family);
}

// The loops run over acc.size(), so acc must not be longer than the family's K. Continuous
// families return false before touching acc when x is out of range. Grid families return true for
// any x (the log grid excepts x <= 0) and mark unreachable kernels -inf instead.
bool accumulate_log_pdf(const Distributions& family, double x, std::span<double> acc) {
  struct Visitor {
    double x;
    std::span<double> acc;

    bool operator()(const TruncNormDistributions& d) const {
      if (x < d.low || x > d.high) return false;
      for (std::size_t k = 0; k < acc.size(); ++k) {
        if (skip_empty_kernel(acc[k], d.log_norms[k])) continue;
        const double z = (x - d.mus[k]) / d.sigmas[k];
        // -z²/2 plus the stored normaliser is the truncated normal log-density at x.
        acc[k] += -0.5 * z * z + d.log_norms[k];
      }
      return true;
    }
    bool operator()(const TruncLogNormDistributions& d) const {
      if (x <= 0.0 || x < d.low || x > d.high) return false;
      const double y = std::log(x);
      for (std::size_t k = 0; k < acc.size(); ++k) {
        if (skip_empty_kernel(acc[k], d.log_norms[k])) continue;
        const double z = (y - d.mus[k]) / d.sigmas[k];
        // The extra -y is ln(1/x), the factor for changing from ln x back to x.
        acc[k] += -0.5 * z * z + d.log_norms[k] - y;
      }
      return true;
    }
    bool operator()(const DiscreteTruncNormDistributions& d) const {
      // At an end point the cell edge beyond it becomes infinite, so cell_rule clips that edge to
      // z_low or z_high.
      const bool at_low = x <= d.low;
      const bool at_high = x >= d.high;
      for (std::size_t k = 0; k < acc.size(); ++k) {
        if (acc[k] == kNegInf) continue;
        const double z = (x - d.mus[k]) / d.sigmas[k];
        const double lower = at_low ? kNegInf : z - d.half_steps[k];
        const double upper = at_high ? kPosInf : z + d.half_steps[k];
        cell_rule(acc[k], lower, upper, d.z_lows[k], d.z_highs[k], d.log_masses[k]);
      }
      return true;
    }
    bool operator()(const DiscreteTruncLogNormDistributions& d) const {
      if (x <= 0.0) return false;
      const bool at_low = x <= d.low;
      const bool at_high = x >= d.high;
      // The cell edges on the ln scale are the same for every kernel.
      const double ln_lower =
          at_low ? 0.0 : std::log(std::fmax(x - d.step / 2.0, kMinPositiveNormal));
      const double ln_upper = at_high ? 0.0 : std::log(x + d.step / 2.0);
      for (std::size_t k = 0; k < acc.size(); ++k) {
        if (acc[k] == kNegInf) continue;
        const double lower = at_low ? kNegInf : (ln_lower - d.mus[k]) / d.sigmas[k];
        const double upper = at_high ? kPosInf : (ln_upper - d.mus[k]) / d.sigmas[k];
        cell_rule(acc[k], lower, upper, d.z_lows[k], d.z_highs[k], d.log_masses[k]);
      }
      return true;
    }
    bool operator()(const CategoricalDistributions& d) const {
      // 2.7 gives choice 2; -1 and NaN give 0; infinity saturates and is then rejected by the
      // check below.
      const std::uint64_t j = detail::saturating_index(x);
      if (j >= d.n_choices) return false;  // outside every row
      for (std::size_t k = 0; k < acc.size(); ++k) {
        if (acc[k] == kNegInf) continue;
        const double p = d.probabilities[k * d.n_choices + j];
        // A non-positive entry marks the kernel -inf instead of taking the log of it.
        if (p <= 0.0) {
          acc[k] = kNegInf;
        } else {
          acc[k] += std::log(p);
        }
      }
      return true;
    }
  };
  return std::visit(Visitor{x, acc}, family);
}

MixtureOfProductDistribution MixtureOfProductDistribution::create(
    std::vector<double> weights, std::map<std::string, Distributions> families) {
  // The sum is used only for log_weight_sum_, after the alias table has accepted the weights.
  double sum = 0.0;
  for (double w : weights) sum += w;

  auto table = AliasTable::build(weights);
  if (!table) {
    throw ProgramError(std::string("weights must be non-empty and non-negative: ") +
                       std::string(AliasTable::describe(table.error())));
  }

  MixtureOfProductDistribution mixture(std::move(*table));
  mixture.log_weights_.reserve(weights.size());
  // A zero weight becomes -inf, so that kernel adds nothing when log weights are combined.
  for (double w : weights) mixture.log_weights_.push_back(w > 0.0 ? std::log(w) : kNegInf);

  // std::map over std::string already orders by bytes (char_traits<char> compares as unsigned).
  mixture.names_.reserve(families.size());
  mixture.families_.reserve(families.size());
  for (auto& [name, family] : families) {
    // The first mismatching family in map order throws, and the partly filled mixture is
    // discarded.
    if (kernel_count(family) != weights.size()) {
      throw ProgramError("kernel family of param " + name + " has " +
                         std::to_string(kernel_count(family)) + " kernels, expected " +
                         std::to_string(weights.size()));
    }
    mixture.names_.push_back(name);
    mixture.families_.push_back(std::move(family));
  }
  mixture.log_weight_sum_ = sum > 0.0 ? std::log(sum) : kNegInf;
  mixture.n_kernels_ = weights.size();
  return mixture;
}

}  // namespace kavelin_core::parzen_estimator
