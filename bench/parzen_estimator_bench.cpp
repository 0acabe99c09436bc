// Parzen estimator: building, log-density of candidates and sampling, per call.
//
// The search space mixes the four numerical families and a categorical one, as a TPE study would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kavelin_core/parzen_estimator/model.hpp"
#include "kavelin_core/random.hpp"

namespace {

using kavelin_core::ChaCha12Rng;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ParamMap;
using kavelin_core::uniform01;
using kavelin_core::parzen_estimator::Observations;
using kavelin_core::parzen_estimator::ParzenEstimator;

// Built once on the first call and shared by every benchmark, so all estimators see the same five
// parameters.
const DistributionMap& space() {
  static const DistributionMap s = {
      {"x", Distribution::float_range(-5.0, 5.0)},
      {"lr", Distribution::float_range(1e-5, 1e-1, std::nullopt, true)},
      {"depth", Distribution::int_range(1, 32)},
      {"units", Distribution::int_range(8, 1024, 1, true)},
      {"opt", Distribution::categorical(4)},
  };
  return s;
}

// Appends one value per key for each of the n observations, so all five columns have length n,
// matching the n weights the benchmarks pass. lr is 1e-5 times 1e4 raised to a uniform power,
// which spans 1e-5 to 1e-1 on a log scale. units is 8 times 128 raised to a power, giving 8 to
// 1024 before rounding. depth and opt are floored to whole values, with depth starting at 1 and
// opt at 0.
Observations observations(std::size_t n, ChaCha12Rng& rng) {
  Observations obs;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = uniform01(rng);
    obs["x"].push_back(-5.0 + 10.0 * u);
    obs["lr"].push_back(1e-5 * std::pow(1e4, uniform01(rng)));
    obs["depth"].push_back(1.0 + std::floor(32.0 * uniform01(rng)));
    obs["units"].push_back(std::round(8.0 * std::pow(128.0, uniform01(rng))));
    obs["opt"].push_back(std::floor(4.0 * uniform01(rng)));
  }
  return obs;
}

void BM_Build(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto rng = ChaCha12Rng::from_seed(1);
  const auto obs = observations(n, rng);
  const std::vector<double> weights(n, 1.0);
  for (auto _ : state) {
    // The estimator is rebuilt from the same observations in each iteration, so only creation is
    // timed.
    auto e = ParzenEstimator::create(obs, space(), weights, 1.0);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Build)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// m candidates scored against an estimator of n observations; one iteration scores all m.
void BM_LogPdf(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  auto rng = ChaCha12Rng::from_seed(2);
  const auto obs = observations(n, rng);
  const std::vector<double> weights(n, 1.0);
  const auto e = ParzenEstimator::create(obs, space(), weights, 1.0);
  // The candidates are drawn once, before timing, from the same generator that produced the
  // observations, so only log_pdf runs inside the loop.
  auto candidates = e.sample(rng, m);
  if (!candidates) {
    state.SkipWithError("sampling failed");
    return;
  }
  for (auto _ : state) {
    double sum = 0.0;
    for (const ParamMap& c : *candidates) sum += e.log_pdf(c);
    benchmark::DoNotOptimize(sum);
  }
  // Counting m items per iteration makes the reported rate per candidate rather than per batch.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
}
BENCHMARK(BM_LogPdf)->Args({10, 24})->Args({100, 24})->Args({1000, 24})->Args({10000, 24});

void BM_Sample(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  auto rng = ChaCha12Rng::from_seed(3);
  const auto obs = observations(n, rng);
  const std::vector<double> weights(n, 1.0);
  const auto e = ParzenEstimator::create(obs, space(), weights, 1.0);
  // rng advances across iterations, so each iteration draws a new batch of m points.
  for (auto _ : state) {
    auto points = e.sample(rng, m);
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
}
BENCHMARK(BM_Sample)->Args({10, 24})->Args({1000, 24});

}  // namespace

BENCHMARK_MAIN();
