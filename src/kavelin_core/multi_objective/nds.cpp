#include "kavelin_core/multi_objective/nds.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kavelin_core/error.hpp"

namespace kavelin_core::multi_objective {

namespace {

[[noreturn]] void throw_out_of_range(std::size_t len, std::size_t index) {
  throw ProgramError("index out of range: the len is " + std::to_string(len) + " but the index is " +
                     std::to_string(index));
}

// a has no value greater than b's.
bool covers(const double* a, const double* b, std::size_t m) {
  for (std::size_t k = 0; k < m; ++k) {
    if (a[k] > b[k]) return false;
  }
  return true;
}

// a covers b and is smaller somewhere. A NaN on either side is never greater.
bool strictly_dominates(const double* a, const double* b, std::size_t m) {
  bool strict = false;
  for (std::size_t k = 0; k < m; ++k) {
    if (a[k] > b[k]) return false;
    if (b[k] > a[k]) strict = true;
  }
  return strict;
}

// Sorts `order` (indices into n rows of m values each, laid out by `value(i, k)`) lexicographically.
template <class Value>
void sort_lex(std::vector<std::size_t>& order, std::size_t m, std::vector<std::int64_t>& keys,
              Value value) {
  const std::size_t n = order.size();
  keys.resize(n * m);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < m; ++k) keys[order[i] * m + k] = row_order_key(value(order[i], k));
  }
  if (m == 2) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const std::int64_t* ka = &keys[a * 2];
      const std::int64_t* kb = &keys[b * 2];
      return ka[0] != kb[0] ? ka[0] < kb[0] : ka[1] < kb[1];
    });
    return;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t* ka = keys.data() + a * m;
    const std::int64_t* kb = keys.data() + b * m;
    for (std::size_t k = 0; k < m; ++k) {
      if (ka[k] != kb[k]) return ka[k] < kb[k];
    }
    return false;
  });
}

// Exact ranks of rows without NaN and with two objectives, by one sweep over the sorted rows with
// a binary search over the tails of the fronts built so far.
void rank_two_objectives(std::span<const Row> rows, std::vector<std::uint64_t>& ranks) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::int64_t> keys;
  sort_lex(order, 2, keys, [&](std::size_t i, std::size_t k) { return rows[i][k]; });

  std::vector<double> tails;
  double prev_x = 0.0;
  double prev_y = 0.0;
  std::uint64_t prev_rank = 0;
  bool first = true;
  for (std::size_t i : order) {
    const double x = rows[i][0];
    const double y = rows[i][1];
    if (!first && x == prev_x && y == prev_y) {
      ranks[i] = prev_rank;
      continue;
    }
    first = false;
    prev_x = x;
    prev_y = y;
    auto it = std::upper_bound(tails.begin(), tails.end(), y);
    if (it == tails.end()) {
      prev_rank = tails.size();
      tails.push_back(y);
    } else {
      prev_rank = static_cast<std::uint64_t>(it - tails.begin());
      *it = y;
    }
    ranks[i] = prev_rank;
  }
}

// Peels fronts off rows without NaN until at least `d` rows are ranked; the rest share the next
// rank. The remaining rows are kept packed in sorted order so that each sweep reads memory in order.
void rank_by_peeling(std::span<const Row> rows, std::size_t m, std::uint64_t d,
                     std::vector<std::uint64_t>& ranks) {
  const std::size_t n = rows.size();
  if (d == 0) {
    std::fill(ranks.begin(), ranks.end(), 0);
    return;
  }
  std::vector<std::size_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = i;
  std::vector<std::int64_t> keys;
  sort_lex(ids, m, keys, [&](std::size_t i, std::size_t k) { return rows[i][k]; });

  std::vector<double> packed(n * m);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(rows[ids[i]].data(), m, packed.data() + i * m);

  std::vector<std::size_t> next_ids;
  std::vector<double> next_packed;
  std::vector<std::size_t> front;  // positions (in the current list) of the current front's rows
  std::uint64_t rank = 0;
  std::uint64_t ranked = 0;
  while (true) {
    const std::size_t count = ids.size();
    front.clear();
    next_ids.clear();
    next_packed.clear();
    // A row leaves the front only when an earlier front row strictly dominates it.
    bool dominated = false;
    for (std::size_t j = 0; j < count; ++j) {
      const double* s = packed.data() + j * m;
      // Equal rows sort next to each other and share their fate: whatever dominates one dominates
      // the other. This keeps many duplicates from costing a pass over the front each.
      if (j == 0 || !std::equal(s, s + m, s - m)) {
        dominated = false;
        for (std::size_t f = front.size(); f-- > 0;) {
          if (strictly_dominates(packed.data() + front[f] * m, s, m)) {
            dominated = true;
            break;
          }
        }
      }
      if (dominated) {
        next_ids.push_back(ids[j]);
        next_packed.insert(next_packed.end(), s, s + m);
      } else {
        front.push_back(j);
        ranks[ids[j]] = rank;
      }
    }
    ranked += front.size();
    ++rank;
    if (next_ids.empty()) return;
    // The first remaining row always starts a front; should a sweep ever flag nothing, the rest
    // share one rank instead of looping forever.
    if (ranked >= d || front.empty()) {
      for (std::size_t id : next_ids) ranks[id] = front.empty() ? rank - 1 : rank;
      return;
    }
    ids.swap(next_ids);
    packed.swap(next_packed);
  }
}

bool row_has_nan(Row row) {
  for (double v : row) {
    if (std::isnan(v)) return true;
  }
  return false;
}

}  // namespace

std::vector<Row> row_views(const std::vector<std::vector<double>>& rows) {
  std::vector<Row> views;
  views.reserve(rows.size());
  for (const auto& row : rows) views.emplace_back(row);
  return views;
}

std::vector<std::size_t> lex_sort_indices(std::span<const Row> rows) {
  std::vector<std::size_t> order(rows.size());
  if (rows.empty()) return order;
  const std::size_t m = rows[0].size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    order[i] = i;
    if (rows[i].size() < m) throw_out_of_range(rows[i].size(), rows[i].size());
  }
  std::vector<std::int64_t> keys;
  sort_lex(order, m, keys, [&](std::size_t i, std::size_t k) { return rows[i][k]; });
  return order;
}

std::vector<std::size_t> lex_sort_indices(const std::vector<std::vector<double>>& rows) {
  const auto views = row_views(rows);
  return lex_sort_indices(std::span<const Row>(views));
}

void lex_pareto_mark(std::span<const Row> rows, std::span<const std::size_t> order,
                     std::vector<bool>& front, std::vector<bool>& alive, bool drop_duplicates) {
  if (order.empty()) throw ProgramError("lex_pareto_mark: order must be non-empty");
  for (std::size_t i : order) {
    if (i >= rows.size()) throw_out_of_range(rows.size(), i);
  }
  const std::size_t m = rows[order[0]].size();
  for (std::size_t i : order) {
    if (rows[i].size() < m) throw_out_of_range(rows[i].size(), rows[i].size());
  }
  const std::size_t n = order.size();
  front.assign(n, false);
  alive.assign(n, true);
  // Only front rows remove others, each only later rows, so a row is on the front exactly when no
  // earlier front row removes it: checking each row against the front found so far is the same
  // sweep, and stops at the first row that removes it.
  std::vector<std::size_t> front_rows;
  for (std::size_t j = 0; j < n; ++j) {
    const double* s = rows[order[j]].data();
    for (std::size_t f = front_rows.size(); f-- > 0;) {
      const double* r = rows[order[front_rows[f]]].data();
      if (drop_duplicates ? covers(r, s, m) : strictly_dominates(r, s, m)) {
        alive[j] = false;
        break;
      }
    }
    if (alive[j]) {
      front[j] = true;
      front_rows.push_back(j);
    }
  }
}

std::vector<std::uint64_t> fast_non_dominated_sort_partial(std::span<const Row> rows,
                                                           std::uint64_t n_below) {
  const std::size_t n = rows.size();
  std::vector<std::uint64_t> ranks(n, 0);
  if (n == 0) return ranks;
  const std::size_t m = rows[0].size();
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].size() != m) {
      throw ProgramError("fast_non_dominated_sort_partial: row " + std::to_string(i) +
                         " has length " + std::to_string(rows[i].size()) +
                         " but row 0 has length " + std::to_string(m));
    }
  }
  const std::uint64_t d = std::min<std::uint64_t>(n, n_below);

  bool any_nan = false;
  for (const Row& row : rows) {
    if (row_has_nan(row)) {
      any_nan = true;
      break;
    }
  }
  if (any_nan) {
    std::vector<Row> finite;
    std::vector<std::size_t> finite_ids;
    std::vector<std::size_t> nan_ids;
    for (std::size_t i = 0; i < n; ++i) {
      if (row_has_nan(rows[i])) {
        nan_ids.push_back(i);
      } else {
        finite.push_back(rows[i]);
        finite_ids.push_back(i);
      }
    }
    std::uint64_t nan_rank = 0;
    if (!finite.empty()) {
      const auto inner = fast_non_dominated_sort_partial(std::span<const Row>(finite), d);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        ranks[finite_ids[i]] = inner[i];
        nan_rank = std::max(nan_rank, inner[i] + 1);
      }
    }
    for (std::size_t i : nan_ids) ranks[i] = nan_rank;
    return ranks;
  }

  if (m == 2) {
    rank_two_objectives(rows, ranks);
  } else {
    rank_by_peeling(rows, m, d, ranks);
  }
  return ranks;
}

std::vector<std::uint64_t> fast_non_dominated_sort_partial(
    const std::vector<std::vector<double>>& rows, std::uint64_t n_below) {
  const auto views = row_views(rows);
  return fast_non_dominated_sort_partial(std::span<const Row>(views), n_below);
}

}  // namespace kavelin_core::multi_objective
