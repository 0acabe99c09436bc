// Search quality of the NSGA-II sampler: ZDT1 with 30 variables, population 50, 5,000 trials,
// measured by the hypervolume of all finished trials against the reference point (1.1, 1.1), next
// to uniform random search with the same budget. Prints a Markdown table of the median over seeds.
// The best reachable value is 1.21 - 1/3 = 0.8767.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/multi_objective/hypervolume.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_sampler/nsgaii/sampler.hpp"

namespace {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::SamplerHandle;
using kavelin_core::TrialStateValues;

// Each study runs kTrials asks with kVariables float suggestions apiece. kPopulation goes only to
// the NSGA-II sampler. kSeeds sets how many runs each median covers; there are five, so median
// takes its odd branch.
constexpr int kVariables = 30;
constexpr int kTrials = 5000;
constexpr std::uint64_t kPopulation = 50;
const std::uint64_t kSeeds[] = {1, 2, 3, 4, 5};

// Computes the ZDT1 objectives: f1 is x[0], and g grows with the mean of the remaining values, so
// the input needs at least two entries (here always kVariables). Example: x[0] = 0.25 with every
// other value 0 gives g = 1 and f2 = 1 - sqrt(0.25) = 0.5, while all values at 0.5 give g = 1 + 9
// * 0.5 = 5.5.
std::vector<double> zdt1(const std::vector<double>& x) {
  double sum = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) sum += x[i];
  const double f1 = x[0];
  const double g = 1.0 + 9.0 * sum / static_cast<double>(x.size() - 1);
  return {f1, g * (1.0 - std::sqrt(f1 / g))};
}

struct Outcome {
  double hypervolume;
  double seconds;
};

// Runs one full study with the given sampler on fresh in-memory storage. Returns the hypervolume
// of every trial's losses and the wall time of the ask, suggest, evaluate and tell loop; study
// setup and the hypervolume call fall outside the timing.
Outcome optimize(const SamplerHandle& sampler) {
  auto storage =
      kavelin_core::make_storage_handle(std::make_unique<kavelin_core::InMemoryStorage>());
  auto study = kavelin_core::create_study_with_arc("zdt1", storage, sampler,
                                                   {Direction::Minimize, Direction::Minimize})
                   .value();
  // The names are built once, so every trial suggests the same parameters in the same order, x0 to
  // x29, and x keeps that order for zdt1.
  std::vector<std::string> names;
  for (int i = 0; i < kVariables; ++i) {
    std::string name = "x";
    name += std::to_string(i);
    names.push_back(std::move(name));
  }
  const Distribution unit = Distribution::float_range(0.0, 1.0);

  std::vector<std::vector<double>> losses;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kTrials; ++t) {
    auto trial = study.ask();
    if (!trial) throw std::runtime_error(trial.error().to_string());
    std::vector<double> x;
    for (const auto& name : names) x.push_back(trial->suggest(name, unit).value());
    auto values = zdt1(x);
    // The losses are copied here, before values is moved into tell on the next line; swapping the
    // two lines would record moved-from vectors.
    losses.push_back(values);
    auto told = study.tell(trial->number(), TrialStateValues::complete(std::move(values)));
    if (!told) throw std::runtime_error(told.error().to_string());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Every finished trial enters the hypervolume, dominated or not. The note printed in main reads
  // a result of 0 as no trial having landed inside this box.
  const double reference[] = {1.1, 1.1};
  return {kavelin_core::multi_objective::compute_hypervolume_with(losses, reference, false),
          seconds};
}

// Takes its argument by value, so sorting leaves the caller's vector intact. An even count
// averages the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main() {
  std::vector<double> nsga_hv, nsga_time, random_hv, random_time;
  // Both samplers get the same seed in each round, and each optimize call builds its own storage
  // and study.
  for (std::uint64_t seed : kSeeds) {
    kavelin_sampler::NSGAIISamplerConfig config;
    config.seed = seed;
    config.population_size = kPopulation;
    auto nsga = optimize(kavelin_sampler::NSGAIISampler::create(config).value());
    auto random = optimize(
        std::make_shared<kavelin_core::RandomSampler>(kavelin_core::ChaCha12Rng::from_seed(seed)));
    nsga_hv.push_back(nsga.hypervolume);
    nsga_time.push_back(nsga.seconds);
    random_hv.push_back(random.hypervolume);
    random_time.push_back(random.seconds);
  }
  std::printf(
      "ZDT1, %d variables, %d trials, median of %zu seeds, hypervolume against (1.1, 1.1)"
      " (best reachable 0.8767)\n\n",
      kVariables, kTrials, std::size(kSeeds));
  std::printf("| sampler | hypervolume | min | max | seconds |\n");
  std::printf("|---|---|---|---|---|\n");
  auto row = [](const char* name, const std::vector<double>& hv, const std::vector<double>& time) {
    std::printf("| %s | %.4f | %.4f | %.4f | %.2f |\n", name, median(hv),
                *std::min_element(hv.begin(), hv.end()), *std::max_element(hv.begin(), hv.end()),
                median(time));
  };
  row("NSGA-II (population 50)", nsga_hv, nsga_time);
  row("random search", random_hv, random_time);
  if (*std::max_element(random_hv.begin(), random_hv.end()) == 0.0) {
    std::printf(
        "\nRandom search put no trial inside the reference box: with 30 uniform variables"
        " g stays near 5.5, so f2 stays far above 1.1.\n");
  }
  return 0;
}
