// The kernels of the Parzen estimator and the weighted mixture of product kernels built from them.
//
// The mixture has K product kernels. Kernels are stored by parameter: each parameter has one family
// (`Distributions`) holding the per-kernel values of all K kernels in lists indexed by kernel. Values
// are internal parameter values: a categorical value is its choice index as a float, numerical values
// are on the parameter's natural scale.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/parzen_estimator/truncnorm.hpp"
#include "kavelin_core/random.hpp"

namespace kavelin_core::parzen_estimator {

// The smallest positive normal float: the floor that keeps logarithms of cell edges finite.
inline constexpr double kMinPositiveNormal = 2.2250738585072014e-308;

// A normal kernel truncated to [low, high].
struct TruncNormDistributions {
  std::vector<double> mus;
  std::vector<double> sigmas;
  std::vector<double> log_norms;  // -ln(sqrt(2 pi) sigma) - ln(mass in range); -inf for an empty one
  double low = 0.0;
  double high = 0.0;

  // K is the shorter of mus and sigmas; the longer list is cut to K.
  static TruncNormDistributions create(std::vector<double> mus, std::vector<double> sigmas,
                                       double low, double high);
};

// The same kernel on the logarithm of the value; mus and sigmas on the ln scale, low and high on
// the natural scale.
struct TruncLogNormDistributions {
  std::vector<double> mus;
  std::vector<double> sigmas;
  std::vector<double> log_norms;
  double low = 0.0;
  double high = 0.0;

  static TruncLogNormDistributions create(std::vector<double> mus, std::vector<double> sigmas,
                                          double low, double high);
};

// A truncated normal kernel whose mass is collected on the grid low, low + step, ...
struct DiscreteTruncNormDistributions {
  std::vector<double> mus;
  std::vector<double> sigmas;
  std::vector<double> z_lows;      // (low - mu) / sigma
  std::vector<double> z_highs;     // (high - mu) / sigma
  std::vector<double> half_steps;  // step / (2 sigma)
  std::vector<double> log_masses;  // ln(Phi(z_high) - Phi(z_low)), -inf when that fails
  double low = 0.0;
  double high = 0.0;
  double step = 0.0;
  std::optional<std::uint64_t> last_index;  // float_grid_last_index of the grid, when countable

  static DiscreteTruncNormDistributions create(std::vector<double> mus, std::vector<double> sigmas,
                                               double low, double high, double step);
};

// The grid kernel on the ln scale; low, high and step on the natural scale.
struct DiscreteTruncLogNormDistributions {
  std::vector<double> mus;
  std::vector<double> sigmas;
  std::vector<double> z_lows;   // (ln low - mu) / sigma
  std::vector<double> z_highs;  // (ln high - mu) / sigma
  std::vector<double> log_masses;
  double low = 0.0;
  double high = 0.0;
  double step = 0.0;
  std::optional<std::uint64_t> last_index;

  static DiscreteTruncLogNormDistributions create(std::vector<double> mus,
                                                  std::vector<double> sigmas, double low,
                                                  double high, double step);
};

// One row of choice probabilities per kernel, stored row after row; every row has n_choices
// entries (none for a categorical without choices).
struct CategoricalDistributions {
  std::size_t n_rows = 0;
  std::size_t n_choices = 0;
  std::vector<double> probabilities;  // n_rows * n_choices

  std::span<const double> row(std::size_t k) const {
    return std::span<const double>(probabilities).subspan(k * n_choices, n_choices);
  }
};

using Distributions =
    std::variant<TruncNormDistributions, TruncLogNormDistributions, DiscreteTruncNormDistributions,
                 DiscreteTruncLogNormDistributions, CategoricalDistributions>;

// K, the number of kernels a family holds.
std::size_t kernel_count(const Distributions& family);

// ---------------------------------------------------------------------------------------------
// Draw rule of one kernel.

// A categorical row with no positive total: there is no index to draw.
struct NonPositiveTotalProbability {};
using KernelDrawError = std::variant<truncnorm::TruncNormError, NonPositiveTotalProbability>;

namespace detail {

// A float converted to an index: negative and NaN give 0, values beyond the range saturate.
inline std::uint64_t saturating_index(double x) {
  if (!(x >= 0.0)) return 0;
  if (x >= 0x1.0p64) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// x raised to low and lowered to high; NaN becomes low.
inline double clamp_to_range(double x, double low, double high) {
  if (!(x >= low)) return low;
  if (x > high) return high;
  return x;
}

// The grid point of a discrete family nearest to x (halves away from zero), inside [low, high]: the
// shared grid rule when the grid can be counted, else low + round((x - low) / step) * step clamped.
template <class D>
double snap_to_grid(const D& d, double x) {
  if (d.last_index) return float_grid_nearest(d.low, d.high, d.step, *d.last_index, x);
  const double v = d.low + std::round((x - d.low) / d.step) * d.step;
  return clamp_to_range(v, d.low, d.high);
}

// The draw rule of each family for kernel k.
template <RandomSource G>
struct KernelDraw {
  using Out = std::expected<double, KernelDrawError>;
  std::size_t k;
  G& rng;

  // One truncated-normal variate of kernel k cut to [lo, hi] (on the kernel's own scale).
  std::expected<double, truncnorm::TruncNormError> variate(const auto& d, double lo,
                                                           double hi) const {
    // Bounds that collapse into one float (integers beyond 2^53, a half step below the spacing
    // of floats, logarithms of neighbouring floats) hold one value only; the draw still takes its
    // one uniform so that the sequence of later draws does not depend on it.
    if (lo == hi && std::isfinite(lo)) {
      (void)uniform01(rng);
      return lo;
    }
    const double mu = d.mus[k], sigma = d.sigmas[k];
    return truncnorm::rvs(rng, (lo - mu) / sigma, (hi - mu) / sigma, mu, sigma);
  }
  static Out fail(const truncnorm::TruncNormError& e) { return std::unexpected(KernelDrawError(e)); }

  Out operator()(const TruncNormDistributions& d) const {
    auto x = variate(d, d.low, d.high);
    if (!x) return fail(x.error());
    return clamp_to_range(*x, d.low, d.high);
  }
  Out operator()(const TruncLogNormDistributions& d) const {
    auto y = variate(d, std::log(d.low), std::log(d.high));
    if (!y) return fail(y.error());
    return clamp_to_range(std::exp(*y), d.low, d.high);
  }
  Out operator()(const DiscreteTruncNormDistributions& d) const {
    auto x = variate(d, d.low - d.step / 2.0, d.high + d.step / 2.0);
    if (!x) return fail(x.error());
    return snap_to_grid(d, *x);
  }
  Out operator()(const DiscreteTruncLogNormDistributions& d) const {
    const double lo = std::fmax(d.low - d.step / 2.0, kMinPositiveNormal);
    const double hi = std::fmax(d.high + d.step / 2.0, kMinPositiveNormal);
    auto y = variate(d, std::log(lo), std::log(hi));
    if (!y) return fail(y.error());
    return snap_to_grid(d, std::exp(*y));
  }
  Out operator()(const CategoricalDistributions& d) const {
    const auto row = d.row(k);
    double total = 0.0;
    for (double p : row) total += p;
    if (row.empty() || !(total > 0.0)) return std::unexpected(NonPositiveTotalProbability{});
    const double u = uniform01(rng) * total;
    double running = 0.0;
    for (std::size_t j = 0; j < row.size(); ++j) {
      running += row[j];
      if (running >= u) return static_cast<double>(j);
    }
    return static_cast<double>(row.size() - 1);
  }
};

}  // namespace detail

// One value of kernel k of a family, taking the generator's draws in the fixed order (one uniform in
// [Phi(a), Phi(b)) for a numerical family, one 53-bit uniform for a categorical one; nothing when it
// fails). Continuous draws are clamped into [low, high]: the CDF and its inverse are approximations
// that do not match exactly, so an unclamped draw can land just outside the range.
template <RandomSource G>
std::expected<double, KernelDrawError> draw_from_kernel(const Distributions& family, std::size_t k,
                                                        G& rng) {
  return std::visit(detail::KernelDraw<G>{k, rng}, family);
}

// ---------------------------------------------------------------------------------------------
// Density rule.

// Adds the log-density of value x under every kernel of the family to acc (acc has one entry per
// kernel). Returns false when the point has density 0 under every kernel (acc is then unspecified).
bool accumulate_log_pdf(const Distributions& family, double x, std::span<double> acc);

// ---------------------------------------------------------------------------------------------

// K weighted product kernels over named parameters. Built once, then only read.
class MixtureOfProductDistribution {
 public:
  // weights: one per kernel; families: one per parameter, each with exactly one kernel per weight.
  // Names come out in ascending byte order. Weights the alias table refuses (none, 2^32 or more, a
  // negative, NaN or too large one, all zero) are a program error "weights must be non-empty and
  // non-negative: {reason}"; a family of another kernel count is a program error too.
  static MixtureOfProductDistribution create(std::vector<double> weights,
                                             std::map<std::string, Distributions> families);

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Distributions>& families() const { return families_; }
  // ln of each weight, -inf for a weight not above 0.
  const std::vector<double>& log_weights() const { return log_weights_; }
  const AliasTable& alias_table() const { return alias_table_; }
  // ln of the sum of the weights.
  double log_weight_sum() const { return log_weight_sum_; }
  std::uint64_t n_kernels() const { return n_kernels_; }

 private:
  explicit MixtureOfProductDistribution(AliasTable table) : alias_table_(std::move(table)) {}

  std::vector<std::string> names_;
  std::vector<Distributions> families_;
  std::vector<double> log_weights_;
  AliasTable alias_table_;
  double log_weight_sum_ = 0.0;
  std::uint64_t n_kernels_ = 0;
};

}  // namespace kavelin_core::parzen_estimator
