// Ask throughput of the NSGA-II sampler through the study engine: one ask, three suggestions and
// one tell per iteration, on a two-objective study that already holds 1,000 or 10,000 finished
// trials, for populations of 50 and 200.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_sampler/nsgaii/sampler.hpp"

namespace {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::Study;
using kavelin_core::TrialStateValues;

void one_trial(const Study& study) {
  auto trial = study.ask();
  if (!trial) throw std::runtime_error(trial.error().to_string());
  const double x = trial->suggest("x", Distribution::float_range(0.0, 1.0)).value();
  const double y = trial->suggest("y", Distribution::float_range(-5.0, 5.0)).value();
  const double n = trial->suggest("n", Distribution::int_range(0, 10)).value();
  auto told = study.tell(trial->number(),
                         TrialStateValues::complete({x * x + n, (x - 1) * (x - 1) + y * y}));
  if (!told) throw std::runtime_error(told.error().to_string());
}

Study make_study(std::uint64_t population_size, int prefilled) {
  kavelin_sampler::NSGAIISamplerConfig config;
  config.seed = 1;
  config.population_size = population_size;
  auto sampler = kavelin_sampler::NSGAIISampler::create(config).value();
  auto storage =
      kavelin_core::make_storage_handle(std::make_unique<kavelin_core::InMemoryStorage>());
  auto study = kavelin_core::create_study_with_arc("bench", storage, sampler,
                                                   {Direction::Minimize, Direction::Minimize})
                   .value();
  for (int i = 0; i < prefilled; ++i) one_trial(study);
  return study;
}

void BM_NSGAIIAsk(benchmark::State& state) {
  const auto population_size = static_cast<std::uint64_t>(state.range(0));
  const int prefilled = static_cast<int>(state.range(1));
  Study study = make_study(population_size, prefilled);
  for (auto _ : state) one_trial(study);
  state.SetItemsProcessed(state.iterations());
  state.counters["asks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A fixed number of asks keeps the study near its starting size and the run short.
BENCHMARK(BM_NSGAIIAsk)
    ->ArgNames({"population", "trials"})
    ->Args({50, 1000})
    ->Args({200, 1000})
    ->Args({50, 10000})
    ->Args({200, 10000})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
