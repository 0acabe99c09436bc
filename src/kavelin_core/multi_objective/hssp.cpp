/*
 * Chooses subset_size of the given rows, reported by their indices, greedily trying to maximise
 * the hypervolume they cover against a reference point. Each row's box runs from the row up to the
 * reference point in each coordinate. The public entry handles the trivial sizes, a NaN in the
 * reference point and rows holding NaN before any solver runs. It then checks a thread-local cache
 * of the last computation, keyed on bit-exact inputs. With two objectives and all-finite rows, a
 * sorted sweep with shrinking rectangle bounds runs; otherwise a lazy greedy over upper bounds of
 * each row's contribution runs. Each computed answer replaces the cache entry, and two accessors
 * expose that entry and the count of hits.
 */
#include "kavelin_core/multi_objective/hssp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kavelin_core/error.hpp"
#include "kavelin_core/multi_objective/hypervolume.hpp"

namespace kavelin_core::multi_objective {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One cache entry and one hit counter per thread, so threads never share or overwrite each other's
// entry.
thread_local std::optional<HssCacheEntry> t_cache;
thread_local std::uint64_t t_cache_hits = 0;

// max(hi - lo, 0), a NaN difference counting as 0.
inline double side(double hi, double lo) {
  // A NaN difference fails the comparison and gives 0. For example, side(4, 1) is 3 and side(1, 4)
  // is 0.
  const double diff = hi - lo;
  return diff > 0.0 ? diff : 0.0;
}

// Area of a rectangle; an empty one is 0 even when its other side is infinite.
inline double rectangle(double width, double height) {
  // Without the zero test, 0 times infinity would give NaN. For example, rectangle(0, inf) is 0
  // and rectangle(2, 3) is 6.
  return width == 0.0 || height == 0.0 ? 0.0 : width * height;
}

bool has_nan(Row row) {
  return std::any_of(row.begin(), row.end(), [](double v) { return std::isnan(v); });
}

bool same_bits(double a, double b) {
  // Compares bit patterns, so a NaN matches the same NaN pattern while 0.0 and -0.0 differ. A
  // cache hit therefore needs identical inputs.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A hit needs the same subset size, the same indices in the same order, and a bit-equal reference
// point. It also needs every row to have exactly the reference point's width, with values
// bit-equal to the flattened copy in the entry.
bool cache_hit(const HssCacheEntry& entry, std::span<const Row> rows,
               std::span<const std::uint64_t> indices, std::span<const double> ref, std::uint64_t k) {
  const std::size_t n = rows.size();
  const std::size_t m = ref.size();
  if (entry.subset_size != k) return false;
  if (!std::equal(entry.indices.begin(), entry.indices.end(), indices.begin(), indices.end())) {
    return false;
  }
  if (!std::equal(entry.reference_point.begin(), entry.reference_point.end(), ref.begin(), ref.end(),
                  same_bits)) {
    return false;
  }
  if (entry.points.size() != n * m) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() != m) return false;
    if (!std::equal(rows[i].begin(), rows[i].end(), entry.points.begin() + i * m, same_bits)) {
      return false;
    }
  }
  return true;
}

// pos indexes into rows. bound is an upper bound on the candidate's gain, or its exact gain once
// one has been computed.
struct Candidate {
  std::size_t pos;
  double bound;
};

// Greedy with upper bounds of every candidate's contribution; exact contributions are computed only
// for candidates whose bound could still beat the best exact one of the pass.
std::vector<std::uint64_t> lazy_greedy(std::span<const Row> rows, std::span<const std::uint64_t> indices,
                                       std::span<const double> ref, std::uint64_t k) {
  const std::size_t n = rows.size();
  const std::size_t m = ref.size();
  std::vector<Candidate> candidates(n);
  // With nothing chosen yet, a candidate's whole box is its gain, so the first bounds are exact.
  for (std::size_t i = 0; i < n; ++i) candidates[i] = {i, inclusive_hv(rows[i], ref)};

  std::vector<std::uint64_t> result;
  std::vector<double> chosen;  // chosen rows, m values each, in order of choice
  std::vector<double> scratch;
  std::vector<double> joined(m);
  double total = 0.0;

  // For fewer than four objectives, the gain is the volume of the chosen rows plus p minus the
  // running total. Otherwise each chosen row is clipped to p's box by taking the coordinate-wise
  // larger value, and the gain is p's box minus the volume those clipped boxes cover.
  auto exact_gain = [&](const double* p) {
    const std::size_t count = result.size();
    if (m < 4) {
      scratch.assign(chosen.begin(), chosen.end());
      scratch.insert(scratch.end(), p, p + m);
      return compute_hypervolume_packed(scratch, count + 1, ref, true) - total;
    }
    scratch.resize(count * m);
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t l = 0; l < m; ++l) {
        const double s = chosen[j * m + l];
        scratch[j * m + l] = s > p[l] || std::isnan(p[l]) ? s : p[l];
      }
    }
    return inclusive_hv(Row(p, m), ref) - compute_hypervolume_packed(scratch, count, ref, false);
  };

  while (result.size() < k && !candidates.empty()) {
    // The first candidate with the largest bound; a NaN bound never wins.
    std::size_t pick = 0;
    double best = -kInf;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (candidates[c].bound > best) {
        best = candidates[c].bound;
        pick = c;
      }
    }
    const Row s = rows[candidates[pick].pos];
    result.push_back(indices[candidates[pick].pos]);
    // Only the first m coordinates of a row are kept, m being the reference point's width.
    chosen.insert(chosen.end(), s.begin(), s.begin() + m);
    // The picked bound is an exact gain after the first pass, so total stays the covered volume of
    // the chosen rows.
    total += candidates[pick].bound;
    // Swap-remove keeps this O(1) but changes candidate order.
    candidates[pick] = candidates.back();
    candidates.pop_back();
    if (result.size() == k || candidates.empty()) break;

    // Once total is infinite or NaN, every bound is set to infinity, so the rest are picked in
    // their current vector order.
    if (!std::isfinite(total)) {
      for (auto& c : candidates) c.bound = kInf;
      continue;
    }

    // A contribution can only shrink as rows are chosen: cut each bound to what is left of the
    // candidate's box outside the box of the row just chosen.
    for (auto& c : candidates) {
      const Row p = rows[c.pos];
      for (std::size_t l = 0; l < m; ++l) joined[l] = s[l] > p[l] || std::isnan(p[l]) ? s[l] : p[l];
      // The candidate's box minus its overlap with the chosen row's box. This can only lower a
      // bound, because contributions never grow as rows are added.
      const double t = inclusive_hv(p, ref) - inclusive_hv(joined, ref);
      if (c.bound > t) c.bound = t;
    }
    // Sorting bounds in descending order lets the exact pass stop at the first bound below the
    // best exact gain, since no later bound can beat it.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return total_order_key(a.bound) > total_order_key(b.bound);
    });

    double best_gain = 0.0;
    for (auto& c : candidates) {
      // An unbounded candidate stays a sure pick. A NaN bound is unknown, not unbounded: it gets
      // its exact gain like any other, and a NaN gain never wins a pick.
      if (std::isinf(c.bound)) {
        c.bound = kInf;
        best_gain = kInf;
        continue;
      }
      // Candidates left unvisited keep their cut bounds, which are all lower than best_gain, so
      // the next pick is still a candidate with an exact gain.
      if (best_gain > c.bound) break;
      const double gain = exact_gain(rows[c.pos].data());
      c.bound = gain;
      if (gain > best_gain) best_gain = gain;
    }
  }
  return result;
}

}  // namespace

// Returns a copy of this thread's last cache entry, or nothing if this thread has not computed a
// selection yet.
std::optional<HssCacheEntry> hssp_thread_cache_entry() { return t_cache; }

std::uint64_t hssp_thread_cache_hits() { return t_cache_hits; }

// Sorts rows by first then second objective and keeps for each row the right and upper edges of
// the rectangle it alone would add. Each pick takes the largest rectangle and shrinks its
// neighbours. For example, with rows (1,3) and (2,1) and reference (4,4), the contributions are
// 3·1 = 3 and 2·3 = 6. The second row is picked first, and the first row's right edge drops to 2,
// leaving 1.
std::vector<std::uint64_t> solve_hssp_2d(std::span<const Row> rows, std::span<const std::uint64_t> indices,
                                         std::span<const double> reference_point,
                                         std::uint64_t subset_size) {
  const std::size_t n = rows.size();
  if (indices.size() != n) throw ProgramError("solve_hssp_2d: rows and indices must have the same length");
  if (subset_size > n) throw ProgramError("solve_hssp_2d: subset_size must not exceed the number of rows");
  // The out-of-range messages report the short length as both the length and the index.
  if (reference_point.size() < 2) {
    throw ProgramError("index out of range: the len is " + std::to_string(reference_point.size()) +
                       " but the index is " + std::to_string(reference_point.size()));
  }
  for (const Row& row : rows) {
    if (row.size() < 2) {
      throw ProgramError("index out of range: the len is " + std::to_string(row.size()) +
                         " but the index is " + std::to_string(row.size()));
    }
  }

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Stable sort ordered by total_order_key, so rows with equal keys keep their input order, and
  // the choice among ties is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t xa = total_order_key(rows[a][0]);
    const std::int64_t xb = total_order_key(rows[b][0]);
    if (xa != xb) return xa < xb;
    return total_order_key(rows[a][1]) < total_order_key(rows[b][1]);
  });

  std::vector<std::uint64_t> ids(n);
  std::vector<double> xs(n), ys(n), right(n, reference_point[0]), upper(n, reference_point[1]);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = indices[order[i]];
    xs[i] = rows[order[i]][0];
    ys[i] = rows[order[i]][1];
  }

  std::vector<std::uint64_t> result;
  result.reserve(subset_size);
  for (std::uint64_t pick = 0; pick < subset_size; ++pick) {
    const std::size_t count = ids.size();
    std::size_t chosen = 0;
    double best = -kInf;
    for (std::size_t i = 0; i < count; ++i) {
      // A strict comparison makes the leftmost of equal contributions win.
      const double contribution = rectangle(side(right[i], xs[i]), side(upper[i], ys[i]));
      if (contribution > best) {
        best = contribution;
        chosen = i;
      }
    }
    const double cx = xs[chosen];
    const double cy = ys[chosen];
    result.push_back(ids[chosen]);
    // Erasing from all five arrays together keeps them aligned and sorted by x.
    ids.erase(ids.begin() + chosen);
    xs.erase(xs.begin() + chosen);
    ys.erase(ys.begin() + chosen);
    right.erase(right.begin() + chosen);
    upper.erase(upper.begin() + chosen);
    // Rows to the left lose what lies right of the chosen row, rows to the right what lies above.
    for (std::size_t i = 0; i < chosen; ++i) {
      if (right[i] > cx) right[i] = cx;
    }
    for (std::size_t i = chosen; i < ids.size(); ++i) {
      if (upper[i] > cy) upper[i] = cy;
    }
  }
  return result;
}

std::vector<std::uint64_t> hypervolume_subset_selection(std::span<const Row> rows,
                                                        std::span<const std::uint64_t> indices,
                                                        std::span<const double> reference_point,
                                                        std::uint64_t subset_size) {
  const std::size_t n = rows.size();
  if (n != indices.size()) {
    throw ProgramError("hypervolume_subset_selection: rows and indices must have the same length (" +
                       std::to_string(n) + " != " + std::to_string(indices.size()) + ")");
  }
  const std::uint64_t k = subset_size;
  // subset_size 0 gives nothing. A size of n or more gives every index in input order, without any
  // cache lookup.
  if (k == 0) return {};
  if (k >= n) return {indices.begin(), indices.end()};
  for (double r : reference_point) {
    // With a NaN in the reference point no volume is defined, so the first k indices are returned
    // as given.
    if (std::isnan(r)) return {indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(k)};
  }

  // Rows holding a NaN go last. The finite rows are solved on their own, asking for at most their
  // count, and NaN rows fill any shortfall in input order. Since k < n, this always reaches
  // exactly k.
  if (std::any_of(rows.begin(), rows.end(), has_nan)) {
    std::vector<Row> finite_rows;
    std::vector<std::uint64_t> finite_ids;
    std::vector<std::uint64_t> nan_ids;
    for (std::size_t i = 0; i < n; ++i) {
      if (has_nan(rows[i])) {
        nan_ids.push_back(indices[i]);
      } else {
        finite_rows.push_back(rows[i]);
        finite_ids.push_back(indices[i]);
      }
    }
    auto result = hypervolume_subset_selection(std::span<const Row>(finite_rows), finite_ids,
                                               reference_point,
                                               std::min<std::uint64_t>(finite_rows.size(), k));
    for (std::size_t i = 0; i < nan_ids.size() && result.size() < k; ++i) result.push_back(nan_ids[i]);
    return result;
  }

  // The cache is checked before row widths are validated; a hit needs rows exactly m wide.
  if (t_cache && cache_hit(*t_cache, rows, indices, reference_point, k)) {
    ++t_cache_hits;
    return t_cache->result;
  }

  const std::size_t m = reference_point.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() < m) {
      throw ProgramError("index out of range: the len is " + std::to_string(rows[i].size()) +
                         " but the index is " + std::to_string(rows[i].size()));
    }
  }
  // Any infinite value sends even two-objective input to the lazy greedy.
  bool all_finite = true;
  for (const Row& row : rows) {
    for (double v : row) all_finite = all_finite && std::isfinite(v);
  }
  std::vector<std::uint64_t> answer = m == 2 && all_finite
                                          ? solve_hssp_2d(rows, indices, reference_point, k)
                                          : lazy_greedy(rows, indices, reference_point, k);

  HssCacheEntry entry;
  // Stores full rows, so the next call hits only if rows are exactly m wide.
  for (const Row& row : rows) entry.points.insert(entry.points.end(), row.begin(), row.end());
  entry.indices.assign(indices.begin(), indices.end());
  entry.reference_point.assign(reference_point.begin(), reference_point.end());
  entry.result = answer;
  entry.subset_size = k;
  t_cache = std::move(entry);
  return answer;
}

// Builds Row views over the nested vectors and forwards to the span overload, so caching and
// validation are shared.
std::vector<std::uint64_t> hypervolume_subset_selection(const std::vector<std::vector<double>>& rows,
                                                        std::span<const std::uint64_t> indices,
                                                        std::span<const double> reference_point,
                                                        std::uint64_t subset_size) {
  const auto views = row_views(rows);
  return hypervolume_subset_selection(std::span<const Row>(views), indices, reference_point, subset_size);
}

}  // namespace kavelin_core::multi_objective
