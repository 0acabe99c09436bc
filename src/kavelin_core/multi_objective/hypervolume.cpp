#include "kavelin_core/multi_objective/hypervolume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "kavelin_core/error.hpp"

namespace kavelin_core::multi_objective {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// max(hi - lo, 0), a NaN difference counting as 0.
inline double side(double hi, double lo) {
  const double diff = hi - lo;
  return diff > 0.0 ? diff : 0.0;
}

// Product of the sides from k = 0 upward. An empty side makes the box empty even when another
// side is infinite or the partial product overflowed (0 x inf would be NaN).
inline double box_volume(const double* row, const double* ref, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k) {
    if (!(ref[k] - row[k] > 0.0)) return 0.0;
  }
  double volume = 1.0;
  for (std::size_t k = 0; k < d; ++k) volume *= side(ref[k], row[k]);
  return volume;
}

// Volume of the intersection of two boxes: the box of their elementwise maximum.
inline double pair_intersection(const double* p, const double* q, const double* ref, std::size_t d) {
  double volume = 1.0;
  bool empty = false;
  for (std::size_t k = 0; k < d; ++k) {
    const double s = side(ref[k], std::max(p[k], q[k]));
    if (s == 0.0) empty = true;
    volume *= s;
  }
  return empty ? 0.0 : volume;
}

// Scratch buffers of one recursion depth, kept per thread and reused from call to call.
struct Level {
  std::vector<double> work;     // this call's rows, sorted (and filtered)
  std::vector<double> limited;  // the limited set handed to the next depth
  std::vector<std::size_t> order;
  std::vector<double> sweep;  // the plane sweep's arrays
  std::vector<std::size_t> rank;
};

struct Scratch {
  std::vector<std::unique_ptr<Level>> levels;
  Level& at(std::size_t depth) {
    while (levels.size() <= depth) levels.push_back(std::make_unique<Level>());
    return *levels[depth];
  }
};

thread_local Scratch t_scratch;

// Sorts the n rows of `in` lexicographically into level.work; with `filter`, keeps only the first
// row of every run that an earlier kept row covers (so one of equal rows stays). Returns the count.
// The rows hold no NaN, so ordinary comparison is the total order with the two zeros as one value.
std::size_t sort_rows(const double* in, std::size_t n, std::size_t d, bool filter, Level& level) {
  auto lex_less = [d](const double* a, const double* b) {
    for (std::size_t k = 0; k < d; ++k) {
      if (a[k] != b[k]) return a[k] < b[k];
    }
    return false;
  };
  auto& order = level.order;
  order.resize(n);
  bool sorted = true;
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
    if (i > 0 && sorted) sorted = !lex_less(in + i * d, in + (i - 1) * d);
  }
  // Limited sets arrive nearly sorted (their first values never fall), often fully.
  if (!sorted) {
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return lex_less(in + a * d, in + b * d); });
  }

  auto& work = level.work;
  work.resize(n * d);
  std::size_t kept = 0;
  if (!filter) {
    for (std::size_t i = 0; i < n; ++i) std::copy_n(in + order[i] * d, d, work.data() + i * d);
    return n;
  }
  if (d == 2) {
    // In x order a row is covered by an earlier one exactly when its y is not below every earlier y.
    double min_y = kInf;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      const double* s = in + order[i] * 2;
      if (first || s[1] < min_y) {
        first = false;
        min_y = s[1];
        work[kept * 2] = s[0];
        work[kept * 2 + 1] = s[1];
        ++kept;
      }
    }
    return kept;
  }
  // Which kept row covers a row does not matter, only whether one does: the row that covered the
  // previous one is tried first, as neighbours in the order tend to share it.
  auto covers = [d](const double* r, const double* s) {
    for (std::size_t k = 0; k < d; ++k) {
      if (r[k] > s[k]) return false;
    }
    return true;
  };
  std::size_t last_cover = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* s = in + order[i] * d;
    bool covered = kept > 0 && covers(work.data() + last_cover * d, s);
    for (std::size_t f = kept; !covered && f-- > 0;) {
      if (covers(work.data() + f * d, s)) {
        covered = true;
        last_cover = f;
      }
    }
    if (!covered) {
      std::copy_n(s, d, work.data() + kept * d);
      ++kept;
    }
  }
  return kept;
}

// The plane sweep over m rows of three finite values, given in lexicographic order, each strictly
// below the reference point. Keeps the per-slab depths in one array and the running sums of
// dy[l] * depth[l] beside them: a row only deepens the slabs from its own y rank upward, so the sum
// is recomputed from there, adding the same terms in the same order as the full sum.
double sweep_3d(const double* rows, std::size_t m, const double* ref, Level& level) {
  if (m == 0) return 0.0;
  auto& by_y = level.order;
  by_y.resize(m);
  for (std::size_t i = 0; i < m; ++i) by_y[i] = i;
  std::sort(by_y.begin(), by_y.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(rows[a * 3 + 1]) < total_order_key(rows[b * 3 + 1]);
  });
  auto& rank = level.rank;
  rank.resize(m);
  for (std::size_t j = 0; j < m; ++j) rank[by_y[j]] = j;

  auto& arrays = level.sweep;
  arrays.assign(3 * m, 0.0);
  double* dy = arrays.data();
  double* depth = dy + m;
  double* sums = depth + m;
  for (std::size_t j = 0; j + 1 < m; ++j) dy[j] = side(rows[by_y[j + 1] * 3 + 1], rows[by_y[j] * 3 + 1]);
  dy[m - 1] = side(ref[1], rows[by_y[m - 1] * 3 + 1]);

  double area = 0.0;
  double volume = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double* row = rows + k * 3;
    const double a = side(ref[2], row[2]);
    const std::size_t from = rank[k];
    if (depth[from] < a) {
      for (std::size_t l = from; l < m && depth[l] < a; ++l) depth[l] = a;
      double sum = from == 0 ? 0.0 : sums[from - 1];
      for (std::size_t l = from; l < m; ++l) {
        sum += dy[l] * depth[l];
        sums[l] = sum;
      }
      area = sums[m - 1];
    }
    const double next_x = k + 1 < m ? rows[(k + 1) * 3] : ref[0];
    const double width = side(next_x, row[0]);
    if (width != 0.0) volume += width * area;
  }
  return volume;
}

double two_rows(const double* p, const double* q, const double* ref, std::size_t d) {
  return box_volume(p, ref, d) + box_volume(q, ref, d) - pair_intersection(p, q, ref, d);
}

// Hypervolume of n >= 1 rows without NaN or infinity, laid out row after row.
double hv_core(const double* in, std::size_t n, const double* ref, std::size_t d, bool assume_pareto,
               std::size_t depth) {
  Level& level = t_scratch.at(depth);
  // Sorted (and, unless the rows are known to be a front, filtered) rows.
  n = sort_rows(in, n, d, !assume_pareto, level);
  const double* rows = level.work.data();
  if (n == 1) return box_volume(rows, ref, d);
  if (n == 2) return two_rows(rows, rows + d, ref, d);

  if (d == 3) {
    // Rows on or beyond the reference point in some value span no volume.
    std::size_t kept = 0;
    double* work = level.work.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double* r = work + i * 3;
      if (r[0] < ref[0] && r[1] < ref[1] && r[2] < ref[2]) {
        if (kept != i) std::copy_n(r, 3, work + kept * 3);
        ++kept;
      }
    }
    if (kept == 0) return 0.0;
    if (kept == 1) return box_volume(work, ref, 3);
    if (kept == 2) return two_rows(work, work + 3, ref, 3);
    return sweep_3d(work, kept, ref, level);
  }

  if (d == 2) {
    // On a staircase (x rising, y falling) the limited set of row i reduces to the one row
    // (x[i + 1], y[i]), so each exclusive part is a difference of two rectangles: the same terms
    // the recursion computes, in the same order.
    bool staircase = true;
    for (std::size_t i = 0; i + 1 < n && staircase; ++i) {
      staircase = rows[i * 2] < rows[(i + 1) * 2] && rows[i * 2 + 1] > rows[(i + 1) * 2 + 1];
    }
    if (staircase) {
      double total = 0.0;
      for (std::size_t i = 0; i + 1 < n; ++i) {
        const double* p = rows + i * 2;
        const double limited[2] = {rows[(i + 1) * 2], p[1]};
        total += box_volume(p, ref, 2) - box_volume(limited, ref, 2);
      }
      total += box_volume(rows + (n - 1) * 2, ref, 2);
      return total;
    }
  }

  // Sum of exclusive contributions, each the box minus the volume of the limited set.
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = rows + i * d;
    double exclusive = box_volume(p, ref, d);
    if (i + 1 < n) {
      const std::size_t count = n - i - 1;
      level.limited.resize(count * d);
      double* limited = level.limited.data();
      for (std::size_t j = 0; j < count; ++j) {
        const double* q = rows + (i + 1 + j) * d;
        for (std::size_t k = 0; k < d; ++k) limited[j * d + k] = q[k] > p[k] ? q[k] : p[k];
      }
      exclusive -= hv_core(limited, count, ref, d, false, depth + 1);
      // A deeper call may have grown the scratch; re-read this depth's rows.
      rows = level.work.data();
    }
    total += exclusive;
  }
  return total;
}

[[noreturn]] void throw_out_of_range(std::size_t len, std::size_t index) {
  throw ProgramError("index out of range: the len is " + std::to_string(len) + " but the index is " +
                     std::to_string(index));
}

void check_reference_point(std::span<const double> reference_point) {
  if (reference_point.empty()) throw ProgramError("reference_point must be non-empty");
  for (std::size_t i = 0; i < reference_point.size(); ++i) {
    if (std::isnan(reference_point[i])) {
      throw ProgramError("reference_point[" + std::to_string(i) + "] is NaN");
    }
  }
}

}  // namespace

double inclusive_hv(Row row, std::span<const double> reference_point) {
  if (reference_point.empty()) throw_out_of_range(0, 0);
  if (row.size() < reference_point.size()) throw_out_of_range(row.size(), row.size());
  return box_volume(row.data(), reference_point.data(), reference_point.size());
}

double compute_hypervolume_packed(std::span<const double> points, std::size_t n,
                                  std::span<const double> reference_point, bool assume_pareto) {
  const std::size_t d = reference_point.size();
  const double* ref = reference_point.data();
  if (n == 0) return 0.0;
  check_reference_point(reference_point);
  if (points.size() != n * d) {
    throw ProgramError("dim mismatch: points.len() == " + std::to_string(points.size()) +
                       ", expected " + std::to_string(n * d));
  }

  // Rows holding a NaN are left out.
  std::vector<double> kept;
  kept.reserve(points.size());
  bool any_infinite = false;
  for (double r : reference_point) any_infinite |= std::isinf(r);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = points.data() + i * d;
    bool nan = false;
    bool inf = false;
    for (std::size_t k = 0; k < d; ++k) {
      nan |= std::isnan(row[k]);
      inf |= std::isinf(row[k]);
    }
    if (nan) continue;
    any_infinite |= inf;
    kept.insert(kept.end(), row, row + d);
  }
  std::size_t count = kept.size() / d;
  if (count == 0) return 0.0;

  // One unbounded box (an infinite side, or a product beyond the float range) makes the union
  // unbounded. With infinite values about, empty boxes are dropped as they add nothing: every box
  // left is then finite and positive, which needs every value of its row and of the reference
  // point finite, so the exact algorithms below never meet infinity (0 x inf, inf - inf).
  std::size_t nonempty = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double* row = kept.data() + i * d;
    const double volume = box_volume(row, ref, d);
    if (volume == kInf) return kInf;
    if (any_infinite && volume == 0.0) continue;
    if (nonempty != i) std::copy_n(row, d, kept.data() + nonempty * d);
    ++nonempty;
  }
  count = nonempty;
  if (count == 0) return 0.0;

  const double volume = hv_core(kept.data(), count, ref, d, assume_pareto, 0);
  // Rounding in the differences of the recursion must not report a negative volume.
  return volume > 0.0 ? volume : 0.0;
}

double compute_hypervolume_with(std::span<const Row> loss_vals, std::span<const double> reference_point,
                                bool assume_pareto) {
  if (loss_vals.empty()) return 0.0;
  check_reference_point(reference_point);
  const std::size_t d = reference_point.size();
  for (std::size_t i = 0; i < loss_vals.size(); ++i) {
    if (loss_vals[i].size() != d) {
      throw ProgramError("dim mismatch: loss_vals[" + std::to_string(i) + "].len() == " +
                         std::to_string(loss_vals[i].size()) + ", expected " + std::to_string(d));
    }
  }
  std::vector<double> packed;
  packed.reserve(loss_vals.size() * d);
  for (const Row& row : loss_vals) packed.insert(packed.end(), row.begin(), row.end());
  return compute_hypervolume_packed(packed, loss_vals.size(), reference_point, assume_pareto);
}

double compute_hypervolume_with(const std::vector<std::vector<double>>& loss_vals,
                                std::span<const double> reference_point, bool assume_pareto) {
  const auto views = row_views(loss_vals);
  return compute_hypervolume_with(std::span<const Row>(views), reference_point, assume_pareto);
}

double compute_hypervolume_3d_sorted(std::span<const Row> rows, std::span<const std::size_t> sorted,
                                     std::size_t count, std::span<const double> reference_point) {
  if (reference_point.size() < 3) throw_out_of_range(reference_point.size(), reference_point.size());
  if (count > sorted.size()) throw_out_of_range(sorted.size(), count);
  std::vector<double> packed;
  packed.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (sorted[i] >= rows.size()) throw_out_of_range(rows.size(), sorted[i]);
    const Row& row = rows[sorted[i]];
    if (row.size() < 3) throw_out_of_range(row.size(), row.size());
    packed.insert(packed.end(), row.begin(), row.begin() + 3);
  }
  Level level;
  return sweep_3d(packed.data(), count, reference_point.data(), level);
}

}  // namespace kavelin_core::multi_objective
