// Cost of one TPE trial through the study engine: ask (snapshot and, when joint sampling applies,
// the joint draw), one suggestion per parameter and one tell, on a study that already holds 100,
// 1,000 or 5,000 finished trials. Parameters come in equal numbers of three kinds (float, integer,
// categorical): 1, 10 or 50 of each. Univariate and multivariate sampling; 1 to 4 objectives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/random.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_sampler/tpe/sampler.hpp"

namespace {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::Study;
using kavelin_core::TrialStateValues;

struct Param {
  std::string name;
  Distribution dist;
};

std::vector<Param> make_params(int per_kind) {
  std::vector<Param> params;
  for (int i = 0; i < per_kind; ++i) {
    const std::string suffix = std::to_string(i);
    params.push_back({std::string("f") + suffix, Distribution::float_range(-5.0, 5.0)});
    params.push_back({std::string("i") + suffix, Distribution::int_range(0, 100)});
    params.push_back({std::string("c") + suffix, Distribution::categorical(5)});
  }
  return params;
}

// Objective m of a parameter vector: shifted quadratics, so the objectives conflict.
std::vector<double> objectives(const std::vector<double>& x, int n_objectives) {
  std::vector<double> out;
  for (int m = 0; m < n_objectives; ++m) {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double d = x[i] - static_cast<double>((i + static_cast<std::size_t>(m)) % 3);
      s += d * d;
    }
    out.push_back(s);
  }
  return out;
}

Study make_study(int n_trials, const std::vector<Param>& params, bool multivariate,
                 int n_objectives) {
  auto sampler = std::make_shared<kavelin_sampler::TpeSampler>(
      kavelin_sampler::TpeSamplerConfig{.seed = 1, .multivariate = multivariate});
  auto storage =
      kavelin_core::make_storage_handle(std::make_unique<kavelin_core::InMemoryStorage>());
  auto study =
      kavelin_core::create_study_with_arc(
          "bench", storage, sampler,
          std::vector<Direction>(static_cast<std::size_t>(n_objectives), Direction::Minimize))
          .value();
  // Finished trials with uniformly drawn parameters, stored directly.
  auto rng = kavelin_core::ChaCha12Rng::from_seed(7);
  auto guard = storage->write();
  for (int t = 0; t < n_trials; ++t) {
    kavelin_core::PersistedTrial trial;
    std::vector<double> x;
    for (const Param& p : params) {
      double v = 0.0;
      if (const auto* f = p.dist.as_float()) v = kavelin_core::uniform_f64(rng, f->low, f->high);
      if (const auto* i = p.dist.as_int()) {
        v = static_cast<double>(
            kavelin_core::uniform_u64_inclusive(rng, static_cast<std::uint64_t>(i->high - i->low)));
      }
      if (const auto* c = p.dist.as_categorical()) {
        v = static_cast<double>(kavelin_core::uniform_index(rng, c->cardinality));
      }
      trial.params.emplace(p.name, v);
      trial.distributions.emplace(p.name, p.dist);
      x.push_back(v);
    }
    trial.state_values = TrialStateValues::complete(objectives(x, n_objectives));
    if (!(*guard)->create_new_trial_from_template(study.study_id, trial)) {
      throw std::runtime_error("prefill failed");
    }
  }
  return study;
}

void one_trial(const Study& study, const std::vector<Param>& params, int n_objectives) {
  auto trial = study.ask();
  if (!trial) throw std::runtime_error(trial.error().to_string());
  std::vector<double> x;
  x.reserve(params.size());
  for (const Param& p : params) {
    auto v = trial->suggest(p.name, p.dist);
    if (!v) throw std::runtime_error(v.error().to_string());
    x.push_back(*v);
  }
  auto told = study.tell(trial->number(), TrialStateValues::complete(objectives(x, n_objectives)));
  if (!told) throw std::runtime_error(told.error().to_string());
}

// Arguments: finished trials, parameters per kind, multivariate (0/1), objectives.
void BM_TpeTrial(benchmark::State& state) {
  const int n_trials = static_cast<int>(state.range(0));
  const auto params = make_params(static_cast<int>(state.range(1)));
  const bool multivariate = state.range(2) != 0;
  const int n_objectives = static_cast<int>(state.range(3));
  const Study study = make_study(n_trials, params, multivariate, n_objectives);
  for (auto _ : state) one_trial(study, params, n_objectives);
  state.counters["params"] = static_cast<double>(params.size());
}

}  // namespace

// Each case runs a fixed number of trials, at most a tenth of the study's starting size, so the
// study stays near that size; the whole run takes a few minutes.
int main(int argc, char** argv) {
  struct Case {
    int trials, per_kind, multivariate, objectives;
  };
  std::vector<Case> cases;
  for (int multivariate : {0, 1}) {
    for (int trials : {100, 1000, 5000}) {
      for (int per_kind : {1, 10, 50}) cases.push_back({trials, per_kind, multivariate, 1});
    }
  }
  for (int multivariate : {0, 1}) {
    for (int objectives : {2, 3, 4}) {
      for (int trials : {100, 1000, 5000}) cases.push_back({trials, 10, multivariate, objectives});
    }
  }
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark("BM_TpeTrial", BM_TpeTrial)
        ->ArgNames({"trials", "per_kind", "multivariate", "objectives"})
        ->Args({c.trials, c.per_kind, c.multivariate, c.objectives})
        ->Iterations(c.trials >= 5000 && c.per_kind >= 50 ? 5 : std::min(c.trials / 10, 50))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
