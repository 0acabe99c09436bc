// Cost per call of the multi-objective geometry: hypervolume, non-dominated sorting and
// hypervolume subset selection, on random sets and on fronts (every row non-dominated).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kavelin_core/multi_objective/hssp.hpp"
#include "kavelin_core/multi_objective/hypervolume.hpp"
#include "kavelin_core/multi_objective/nds.hpp"

namespace mo = kavelin_core::multi_objective;

namespace {

using Rows = std::vector<std::vector<double>>;

// Uniform rows in the unit cube.
Rows random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Rows rows(n, std::vector<double>(d));
  for (auto& row : rows) {
    for (auto& v : row) v = unit(rng);
  }
  return rows;
}

// Rows on the positive unit sphere: no row dominates another.
Rows front_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Rows rows(n, std::vector<double>(d));
  for (auto& row : rows) {
    double norm = 0.0;
    for (auto& v : row) {
      v = std::abs(normal(rng));
      norm += v * v;
    }
    for (auto& v : row) v /= std::sqrt(norm);
  }
  return rows;
}

void BM_HypervolumeFront(benchmark::State& state) {
  const auto d = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Rows rows = front_rows(n, d, 1);
  const auto views = mo::row_views(rows);
  const std::vector<double> ref(d, 1.1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mo::compute_hypervolume_with(std::span<const mo::Row>(views), ref, false));
  }
}

void BM_HypervolumeRandom(benchmark::State& state) {
  const auto d = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Rows rows = random_rows(n, d, 2);
  const auto views = mo::row_views(rows);
  const std::vector<double> ref(d, 1.1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mo::compute_hypervolume_with(std::span<const mo::Row>(views), ref, false));
  }
}

void hypervolume_args(benchmark::internal::Benchmark* b) {
  for (int d = 2; d <= 5; ++d) {
    for (int n : {10, 100, 1000}) b->Args({d, n});
  }
}

BENCHMARK(BM_HypervolumeFront)->Apply(hypervolume_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HypervolumeRandom)->Apply(hypervolume_args)->Unit(benchmark::kMicrosecond);

// Full ranking (n_below = n) and the partial ranking the split asks for (n_below = n / 10).
void BM_NonDominatedSort(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const auto n_below = static_cast<std::uint64_t>(state.range(2) ? n : n / 10);
  const Rows rows = random_rows(n, m, 3);
  const auto views = mo::row_views(rows);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mo::fast_non_dominated_sort_partial(std::span<const mo::Row>(views), n_below));
  }
}

void sort_args(benchmark::internal::Benchmark* b) {
  for (int m : {2, 3, 5}) {
    for (int n : {100, 1000, 10000}) {
      for (int full : {0, 1}) {
        if (m == 2 && !full) continue;  // two objectives always rank exactly
        b->Args({m, n, full});
      }
    }
  }
}

BENCHMARK(BM_NonDominatedSort)->Apply(sort_args)->Unit(benchmark::kMicrosecond);

// Choosing a tenth of a front. The thread's cache would answer repeated calls, so the indices
// alternate between two lists.
void BM_SubsetSelection(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const Rows rows = front_rows(n, m, 4);
  const auto views = mo::row_views(rows);
  std::vector<std::uint64_t> ids_a(n), ids_b(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids_a[i] = i;
    ids_b[i] = i + 1;
  }
  const std::vector<double> ref(m, 1.1);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(mo::hypervolume_subset_selection(std::span<const mo::Row>(views),
                                                              flip ? ids_a : ids_b, ref, n / 10));
  }
}

BENCHMARK(BM_SubsetSelection)
    ->Args({2, 100})
    ->Args({2, 1000})
    ->Args({3, 100})
    ->Args({3, 1000})
    ->Args({4, 100})
    ->Args({4, 200})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
