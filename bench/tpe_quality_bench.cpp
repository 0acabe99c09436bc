// Search quality of the TPE sampler against random search, printed as a Markdown table.
//
//   Branin (2-D, minimum 0.397887), 100 trials, seeds 0..9: TPE's median best must be below 0.6 and
//   random search's well above it.
//   Sphere in [-5, 5]^10, 200 trials, seeds 0..9: TPE's median best must be under half of random
//   search's.
//
// Exit status 0 when both hold, 1 otherwise.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_sampler/tpe/sampler.hpp"

namespace {

using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::SamplerHandle;

// Worked example: at x = (pi, 2.275), u = 2.275 - 1.275 + 5 - 6 = 0 and cos(pi) = -1. That leaves
// 10 * t = 10 / (8 pi), about 0.397887, the minimum named at the top.
double branin(const std::vector<double>& x) {
  const double pi = std::numbers::pi;
  const double b = 5.1 / (4.0 * pi * pi);
  const double c = 5.0 / pi;
  const double t = 1.0 / (8.0 * pi);
  const double u = x[1] - b * x[0] * x[0] + c * x[0] - 6.0;
  return u * u + 10.0 * (1.0 - t) * std::cos(x[0]) + 10.0;
}

// Sum of squares: 0 at the origin; for example, (1, 2) gives 5.
double sphere(const std::vector<double>& x) {
  double s = 0.0;
  for (double v : x) s += v * v;
  return s;
}

// bounds holds one (low, high) pair per dimension, and dimension d is suggested under the name x
// followed by d.
struct Problem {
  std::string name;
  std::vector<std::pair<double, double>> bounds;
  std::function<double(const std::vector<double>&)> f;
  int n_trials;
};

// The best value one study reaches; NaN if the study fails.
double run(const Problem& p, const SamplerHandle& sampler) {
  // Each call makes its own in-memory storage, so runs for different seeds or samplers share no
  // trials.
  auto study = kavelin_core::create_study_with_arc(
      p.name, kavelin_core::make_storage_handle(std::make_unique<kavelin_core::InMemoryStorage>()),
      sampler, {Direction::Minimize});
  if (!study) return NAN;
  // Starts at infinity so the first value always becomes the best. A failed create, ask, suggest
  // or tell returns NaN instead, and only ask and suggest failures print a message.
  double best = INFINITY;
  for (int i = 0; i < p.n_trials; ++i) {
    auto trial = study->ask();
    if (!trial) {
      std::fprintf(stderr, "ask failed: %s\n", trial.error().to_string().c_str());
      return NAN;
    }
    std::vector<double> x;
    for (std::size_t d = 0; d < p.bounds.size(); ++d) {
      std::string name(1, 'x');
      name += std::to_string(d);
      auto v =
          trial->suggest(name, Distribution::float_range(p.bounds[d].first, p.bounds[d].second));
      if (!v) {
        std::fprintf(stderr, "suggest failed: %s\n", v.error().to_string().c_str());
        return NAN;
      }
      x.push_back(*v);
    }
    const double value = p.f(x);
    best = std::min(best, value);
    if (!study->tell(trial->number(), kavelin_core::TrialStateValues::complete({value})))
      return NAN;
  }
  return best;
}

// Sorts a copy. With the ten seeds used here the count is even, so the two middle values are
// averaged.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main() {
  const Problem branin_problem{"branin", {{-5.0, 10.0}, {0.0, 15.0}}, branin, 100};
  const Problem sphere_problem{"sphere10", std::vector<std::pair<double, double>>(10, {-5.0, 5.0}),
                               sphere, 200};

  struct Row {
    std::string problem, sampler;
    double median_best, min_best, max_best;
  };
  std::vector<Row> rows;
  // Runs seeds 0 to 9, each with a new sampler from make. It stores the table row and returns the
  // median best for the pass checks.
  auto measure = [&](const Problem& p, const std::string& label,
                     const std::function<SamplerHandle(std::uint64_t)>& make) {
    std::vector<double> bests;
    for (std::uint64_t seed = 0; seed < 10; ++seed) bests.push_back(run(p, make(seed)));
    rows.push_back({p.name + " (" + std::to_string(p.n_trials) + " trials)", label, median(bests),
                    *std::min_element(bests.begin(), bests.end()),
                    *std::max_element(bests.begin(), bests.end())});
    return rows.back().median_best;
  };
  // Returns a factory from seed to sampler. std::nullopt leaves multivariate to the sampler's own
  // default, which the labels below call multivariate.
  auto tpe = [](std::optional<bool> multivariate) {
    return [multivariate](std::uint64_t seed) -> SamplerHandle {
      return std::make_shared<kavelin_sampler::TpeSampler>(
          kavelin_sampler::TpeSamplerConfig{.seed = seed, .multivariate = multivariate});
    };
  };
  auto random = [](std::uint64_t seed) -> SamplerHandle {
    return std::make_shared<kavelin_core::RandomSampler>(
        kavelin_core::ChaCha12Rng::from_seed(seed));
  };

  // Only the multivariate TPE and random medians feed the checks; the univariate rows are printed
  // for comparison only.
  const double branin_tpe = measure(branin_problem, "TPE (multivariate)", tpe(std::nullopt));
  measure(branin_problem, "TPE (univariate)", tpe(false));
  const double branin_random = measure(branin_problem, "random", random);
  const double sphere_tpe = measure(sphere_problem, "TPE (multivariate)", tpe(std::nullopt));
  measure(sphere_problem, "TPE (univariate)", tpe(false));
  const double sphere_random = measure(sphere_problem, "random", random);

  std::printf("| problem | sampler | median best (seeds 0-9) | min | max |\n");
  std::printf("|---|---|---:|---:|---:|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %.6g | %.6g | %.6g |\n", r.problem.c_str(), r.sampler.c_str(),
                r.median_best, r.min_best, r.max_best);
  }
  // Branin needs the TPE median below 0.6 and the random median at or above it. A NaN median fails
  // whichever comparison it enters.
  const bool branin_ok = branin_tpe < 0.6 && branin_random >= 0.6;
  const bool sphere_ok = sphere_tpe < 0.5 * sphere_random;
  std::printf("\nBranin: TPE median %.4g < 0.6 and random median %.4g >= 0.6: %s\n", branin_tpe,
              branin_random, branin_ok ? "yes" : "NO");
  std::printf("Sphere 10-D: TPE median %.4g < half of random median %.4g: %s\n", sphere_tpe,
              sphere_random, sphere_ok ? "yes" : "NO");
  return branin_ok && sphere_ok ? 0 : 1;
}
