#include "kavelin_core/distribution.hpp"

#include <cmath>
#include <limits>

#include "kavelin_core/text.hpp"

namespace kavelin_core {

namespace {

constexpr double kTwoPowMinus50 = 8.881784197001252e-16;
constexpr double kTwoPowMinus26 = 1.4901161193847656e-08;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Whether a stepped float range admits only low: it is narrower than one step, where a high within
// the tolerance snap_high_to_grid uses below low + step counts as reaching that second grid point
// (the snap keeps such a high on the grid). An empty range (low above high) narrower than one step
// admits only low, as an integer range does.
bool stepped_float_is_single(double low, double high, double step) {
  const double range = high - low;
  if (!(range < step)) return false;  // low and low + step both lie in the range; also NaN fields
  if (!(low <= high)) return true;    // range < 0 < step, or both negative as in the integer rule
  if (std::isinf(step)) return true;  // low + step is beyond any finite high
  // 0 <= range < step, so max(range, step) == step and step * 2^-50 is the smaller tolerance.
  const double tol = step * kTwoPowMinus50;
  return step - range > tol;
}

}  // namespace

Result<void> Distribution::check_compatibility(const Distribution& other) const {
  if (const auto* a = as_float()) {
    if (const auto* b = other.as_float(); b != nullptr && a->log == b->log) return {};
  } else if (const auto* a = as_int()) {
    if (const auto* b = other.as_int(); b != nullptr && a->log == b->log) return {};
  } else if (const auto* a = as_categorical()) {
    if (const auto* b = other.as_categorical(); b != nullptr && a->cardinality == b->cardinality) {
      return {};
    }
  }
  return fail(ErrorKind::IncompatibleDistribution);
}

bool Distribution::is_single() const {
  if (const auto* f = as_float()) {
    if (f->low == f->high) return true;
    if (!f->step) return false;
    return stepped_float_is_single(f->low, f->high, *f->step);
  }
  if (const auto* i = as_int()) {
    if (i->low == i->high) return true;
    if (i->log) return false;
    // The difference of two signed 64-bit numbers needs 65 bits.
    const __int128 diff = static_cast<__int128>(i->high) - static_cast<__int128>(i->low);
    return diff < static_cast<__int128>(i->step);
  }
  return as_categorical()->cardinality == 1;
}

Result<double> Distribution::single_value() const {
  if (!is_single()) {
    return fail(ErrorKind::Unexpected,
                "Cannot get single value from non-single distribution: " + debug_string());
  }
  if (const auto* f = as_float()) return f->low;
  if (const auto* i = as_int()) return static_cast<double>(i->low);
  return 0.0;
}

bool Distribution::contains(double v) const {
  if (std::isnan(v)) return false;
  if (const auto* f = as_float()) return f->low <= v && v <= f->high;
  if (const auto* i = as_int()) {
    return static_cast<double>(i->low) <= v && v <= static_cast<double>(i->high);
  }
  if (!(v >= 0.0)) return false;
  constexpr double kTwoPow64 = 18446744073709551616.0;
  const std::uint64_t index = v >= kTwoPow64 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(v);
  return index < as_categorical()->cardinality;
}

std::string Distribution::debug_string() const {
  std::string out;
  if (const auto* f = as_float()) {
    out = "Float { low: " + format_f64_debug(f->low) + ", high: " + format_f64_debug(f->high) +
          ", step: ";
    out += f->step ? "Some(" + format_f64_debug(*f->step) + ")" : std::string("None");
    out += ", log: ";
    out += bool_text(f->log);
    out += " }";
  } else if (const auto* i = as_int()) {
    out = "Int { low: " + std::to_string(i->low) + ", high: " + std::to_string(i->high) +
          ", step: " + std::to_string(i->step) + ", log: " + bool_text(i->log) + " }";
  } else {
    out = "Categorical { cardinality: " + std::to_string(as_categorical()->cardinality) + " }";
  }
  return out;
}

Distribution snap_high_to_grid(const Distribution& dist) {
  if (const auto* f = dist.as_float()) {
    if (!f->step) return dist;
    const double low = f->low;
    const double high = f->high;
    const double step = *f->step;
    if (low > high || step <= 0) return dist;
    const double range = high - low;
    const double r = std::fmod(range, step);
    // fmin/fmax ignore a NaN operand.
    const double d = std::fmin(r, step - r);
    const double tol = std::fmin(std::fmax(range, step) * kTwoPowMinus50, step * kTwoPowMinus26);
    if (tol >= d) return dist;
    const double on_grid = low + std::floor(range / step) * step;
    // The snap only ever lowers high. The quotient can overflow (a huge range over a tiny step, or
    // a range that itself overflows) or round up to the next whole step; high then stays as it is.
    if (on_grid > high) return dist;
    FloatDistribution snapped = *f;
    snapped.high = on_grid;  // NaN fields give NaN here, as they do without a guard
    return snapped;
  }
  if (const auto* i = dist.as_int()) {
    if (!(i->low <= i->high && i->step > 0)) return dist;
    const __int128 r = (static_cast<__int128>(i->high) - static_cast<__int128>(i->low)) % i->step;
    if (r == 0) return dist;
    IntDistribution snapped = *i;
    snapped.high = static_cast<std::int64_t>(static_cast<__int128>(i->high) - r);
    return snapped;
  }
  return dist;
}

}  // namespace kavelin_core
