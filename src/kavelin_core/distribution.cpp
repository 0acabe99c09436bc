#include "kavelin_core/distribution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavelin_core/text.hpp"

namespace kavelin_core {

namespace {

// The grid tolerance relative to the largest magnitude: 2 to 4 ulps of it.
constexpr double kGridTolerance = 0x1p-50;
// The finest step relative to the largest magnitude whose grid points are still told apart (16 to
// 32 ulps apart, well beyond the tolerance).
constexpr double kFinestGridStep = 0x1p-46;

const char* bool_text(bool b) { return b ? "true" : "false"; }

double grid_magnitude(double low, double high, double step) {
  return std::fmax(std::fmax(std::fabs(low), std::fabs(high)), step);
}

// low + step * k, at half scale when the full-scale product or sum overflows (bounds and steps near
// the largest float).
double grid_offset(double low, double step, double k) {
  const double v = low + step * k;
  if (std::isfinite(v)) return v;
  return (low * 0.5 + step * 0.5 * k) * 2.0;
}

// A stepped float range whose grid cannot be counted: a range below one step admits only low, an
// empty one (low above high) included, as for Int.
bool uncounted_grid_is_single(double low, double high, double step) {
  return high - low < step;  // false for NaN fields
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
    if (auto last = float_grid_last_index(f->low, f->high, *f->step)) return *last == 0;
    return uncounted_grid_is_single(f->low, f->high, *f->step);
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

double float_grid_tolerance(double low, double high, double step) {
  return grid_magnitude(low, high, step) * kGridTolerance;
}

std::optional<std::uint64_t> float_grid_last_index(double low, double high, double step) {
  if (!(std::isfinite(low) && std::isfinite(high) && std::isfinite(step))) return std::nullopt;
  if (!(low <= high && step > 0.0)) return std::nullopt;
  const double magnitude = grid_magnitude(low, high, step);
  if (step < magnitude * kFinestGridStep) return std::nullopt;
  double q = (high - low) / step;
  if (!std::isfinite(q)) q = (high * 0.5 - low * 0.5) / (step * 0.5);  // the range overflowed
  // q < 2^47 here, so rounding is exact; the nearest whole count is the last point unless that
  // point lies above high beyond the tolerance (the quotient was at least half a step over).
  double k = std::round(q);
  if (k > 0.0 && !(grid_offset(low, step, k) <= high + magnitude * kGridTolerance)) k -= 1.0;
  return static_cast<std::uint64_t>(k);
}

double float_grid_point(double low, double high, double step, std::uint64_t k, std::uint64_t last) {
  const double v = grid_offset(low, step, static_cast<double>(k));
  if (k >= last && v >= high - float_grid_tolerance(low, high, step)) return high;
  return std::fmin(v, high);
}

double float_grid_nearest(double low, double high, double step, std::uint64_t last, double x) {
  const double q = std::round((x - low) / step);
  std::uint64_t k = 0;
  if (q >= static_cast<double>(last)) {
    k = last;
  } else if (q > 0.0) {
    k = static_cast<std::uint64_t>(q);
  }
  return float_grid_point(low, high, step, k, last);
}

std::int64_t int_grid_value(const IntDistribution& dist, double x) {
  constexpr double kTwoPow64 = 0x1p64;
  if (!(dist.low <= dist.high && dist.step > 0)) {
    if (std::isnan(x)) return 0;
    if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (x <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
  }
  if (std::isnan(x)) return dist.low;
  // Exact in 128 bits: every float of magnitude 2^52 or more is a whole number already.
  const double r = std::round(std::fmax(-kTwoPow64, std::fmin(x, kTwoPow64)));
  __int128 v = static_cast<__int128>(r);
  v = std::max<__int128>(v, dist.low);
  v = std::min<__int128>(v, dist.high);
  const __int128 off = (v - dist.low) % dist.step;
  if (off != 0) {
    const __int128 down = v - off;
    const __int128 up = down + dist.step;
    v = (2 * off >= dist.step && up <= dist.high) ? up : down;
  }
  return static_cast<std::int64_t>(v);
}

std::int64_t int_grid_point(const IntDistribution& dist, double k) {
  const __int128 last = (static_cast<__int128>(dist.high) - dist.low) / dist.step;
  __int128 i = 0;
  if (k >= 0x1p64) {
    i = last;
  } else if (k > 0.0) {
    i = std::min(static_cast<__int128>(k), last);
  }
  return static_cast<std::int64_t>(dist.low + i * dist.step);
}

std::int64_t recorded_int_value(const IntDistribution& dist, double x) {
  if (std::fabs(x) >= 0x1p53) return int_grid_value(dist, x);
  if (std::isnan(x)) return 0;
  return static_cast<std::int64_t>(x);
}

Distribution snap_high_to_grid(const Distribution& dist) {
  if (const auto* f = dist.as_float()) {
    if (!f->step) return dist;
    const auto last = float_grid_last_index(f->low, f->high, *f->step);
    if (!last) return dist;
    const double top = float_grid_point(f->low, f->high, *f->step, *last, *last);
    if (top == f->high) return dist;
    FloatDistribution snapped = *f;
    snapped.high = top;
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
