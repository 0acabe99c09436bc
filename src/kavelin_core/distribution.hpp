// The declared range of one parameter.
//
// Every parameter value is held as a 64-bit float, its internal value: a float parameter as itself,
// an integer parameter converted to a float, a categorical parameter as the index of its choice.
// Distributions are NOT validated when made: low above high, a step of zero or below, a log range
// reaching 0 and NaN fields are all representable; each consumer decides what to do with them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "kavelin_core/error.hpp"

namespace kavelin_core {

struct FloatDistribution {
  double low = 0.0;
  double high = 0.0;
  std::optional<double> step;  // values on the grid low + k * step when present
  bool log = false;            // drawn on a logarithmic scale
  // Every field equal by value (a NaN field never equal); steps both absent or both equal.
  bool operator==(const FloatDistribution&) const = default;
};

struct IntDistribution {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::int64_t step = 1;
  bool log = false;
  bool operator==(const IntDistribution&) const = default;
};

struct CategoricalDistribution {
  std::uint64_t cardinality = 0;  // number of choices; the internal value is the index
  bool operator==(const CategoricalDistribution&) const = default;
};

enum class DistributionKind : std::uint8_t { Float = 0, Int = 1, Categorical = 2 };

struct Distribution {
  using Value = std::variant<FloatDistribution, IntDistribution, CategoricalDistribution>;
  Value value;

  Distribution() = default;  // Float { 0, 0, None, false }
  Distribution(FloatDistribution d) : value(d) {}
  Distribution(IntDistribution d) : value(d) {}
  Distribution(CategoricalDistribution d) : value(d) {}

  static Distribution float_range(double low, double high, std::optional<double> step = std::nullopt,
                                  bool log = false) {
    return FloatDistribution{low, high, step, log};
  }
  static Distribution int_range(std::int64_t low, std::int64_t high, std::int64_t step = 1,
                                bool log = false) {
    return IntDistribution{low, high, step, log};
  }
  static Distribution categorical(std::uint64_t cardinality) {
    return CategoricalDistribution{cardinality};
  }

  DistributionKind kind() const { return static_cast<DistributionKind>(value.index()); }
  // The alternative, or null when the distribution is of another kind.
  const FloatDistribution* as_float() const { return std::get_if<FloatDistribution>(&value); }
  const IntDistribution* as_int() const { return std::get_if<IntDistribution>(&value); }
  const CategoricalDistribution* as_categorical() const {
    return std::get_if<CategoricalDistribution>(&value);
  }

  // Same kind and every field equal; floats by value, so a NaN field never equals anything.
  bool operator==(const Distribution&) const = default;

  // Compatible when of the same kind and, for float and int, with equal log flags, for categorical
  // with equal cardinalities. A stepped and an unstepped float are one kind; bounds and steps play no
  // part. Symmetric. Otherwise IncompatibleDistribution with an empty message.
  Result<void> check_compatibility(const Distribution& other) const;

  // True when the distribution admits exactly one value:
  //  Float: low == high, or with a step: the grid (float_grid_last_index) holds only low. A grid
  //         that cannot be counted is single when high - low < step (an empty range, low above
  //         high, admits only low, as for Int). Any NaN field makes it not single.
  //  Int:   low == high, or not log-scaled and high - low < step (computed without overflow).
  //  Categorical: cardinality == 1.
  bool is_single() const;

  // For a single distribution: low (an int's low as a float), 0.0 for a categorical. Otherwise
  // Unexpected "Cannot get single value from non-single distribution: {debug text}".
  Result<double> single_value() const;

  // Whether an internal value lies in the distribution (validation of a hand-made trial):
  //  Float: low <= v <= high; step and log play no part.
  //  Int:   low <= v <= high with the bounds as floats; v need not be integral nor on the grid.
  //  Categorical: v >= 0 and v truncated (saturating at the u64 maximum) is below the cardinality.
  // NaN is contained nowhere.
  bool contains(double v) const;

  // "Float { low: 0.0, high: 1.0, step: None, log: false }", "Float { ..., step: Some(0.5), ... }",
  // "Int { low: 1, high: 5, step: 1, log: false }", "Categorical { cardinality: 3 }". Floats in the
  // float debug text.
  std::string debug_string() const;
};

// Free form of Distribution::check_compatibility(a, b).
inline Result<void> check_compatibility(const Distribution& a, const Distribution& b) {
  return a.check_compatibility(b);
}

// Moves the upper end of a stepped range onto its grid; every other field and kind unchanged.
//  Float with a step: when the grid can be counted (float_grid_last_index), high stays when it lies
//    within the grid tolerance of the last grid point, else becomes that point (always below high).
//    A grid that cannot be counted is left unchanged. Applying the snap again changes nothing.
//  Int: when low <= high and step > 0, high -= (high - low) mod step, computed exactly.
//  Float without a step, Categorical: unchanged.
Distribution snap_high_to_grid(const Distribution& dist);

// The grid of a stepped float range, the one rule behind the snap, is_single, the samplers' stepped
// draws and the search-space transform. The bounds and the step are usually decimal numbers that
// floats only approximate, and low + k * step is rounded again, so a grid point is "at" high when it
// lies within a few ulps of the largest magnitude involved: max(|low|, |high|, step) * 2^-50.
double float_grid_tolerance(double low, double high, double step);

// The index k of the last grid point low + k * step that is not above high (within the tolerance),
// or nothing when the grid cannot be counted: a field that is not finite, low above high, a step not
// above 0, or a step below 2^-46 of the largest magnitude, too fine for its points to be told apart
// in floats. A countable grid has fewer than 2^48 points.
std::optional<std::uint64_t> float_grid_last_index(double low, double high, double step);

// Grid point k of a countable grid whose last index is `last` (k <= last): low + step * k, except
// that the last point is high itself when high lies within the tolerance of it. Never above high.
double float_grid_point(double low, double high, double step, std::uint64_t k, std::uint64_t last);

// The grid point nearest to x (halves away from zero), the index kept in [0, last]; NaN gives low.
double float_grid_nearest(double low, double high, double step, std::uint64_t last, double x);

// The integer a parameter value of an Int distribution stands for: x (a float, possibly rounded
// off the grid or beyond the bounds near the 64-bit limits) moved into [low, high] and onto the
// nearest grid point low + k * step that is not above high. NaN gives low. Needs low <= high and
// step > 0; otherwise x is only converted (truncated, saturating).
std::int64_t int_grid_value(const IntDistribution& dist, double x);

// Grid point k of an Int distribution, low + k * step computed exactly, with k (a whole float, such
// as rint of a quotient) kept in [0, last], last indexing the top grid point not above high. The
// floats of the bounds cannot stand in for them: past 2^53 they miss the grid, and so would every
// point counted from them. Needs low <= high and step > 0, and k not NaN.
std::int64_t int_grid_point(const IntDistribution& dist, double k);

// The integer a recorded value of an Int distribution hands out, the same for the objective and for
// every later read: below 2^53 every integer is a float, so x is truncated and an enqueued value
// stays as given, on the grid or not; past it the float may have been rounded, so int_grid_value.
std::int64_t recorded_int_value(const IntDistribution& dist, double x);

// Parameter name -> distribution, in ascending byte order of the names (search spaces, a trial's
// distributions). Lookups accept std::string_view.
using DistributionMap = std::map<std::string, Distribution, std::less<>>;

}  // namespace kavelin_core
