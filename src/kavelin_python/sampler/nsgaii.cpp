// The Python class NSGAIISampler over the native NSGA-II sampler.
#include <memory>
#include <optional>

#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_sampler/nsgaii/sampler.hpp"

namespace kavelin {
namespace {

// These default texts appear in the signature shown to Python users.
constexpr py::Param kNewParams[] = {
    {"seed", "None", py::ParamKind::KeywordOnly},
    {"population_size", "50", py::ParamKind::KeywordOnly},
    {"mutation_prob", "None", py::ParamKind::KeywordOnly},
    {"crossover_prob", "0.9", py::ParamKind::KeywordOnly},
    {"swapping_prob", "0.5", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"NSGAIISampler", py::Receiver::None, kNewParams};

constexpr SamplerMethodPolicy kPolicy{
    .before_trial_native = false,
    .after_trial_native = true,
    .joint = SamplerMethodPolicy::Joint::Native,
};

PyObject* nsgaii_sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<5> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  kavelin_sampler::NSGAIISamplerConfig config;
  // Short-circuit evaluation stops at the first argument that fails to convert, with its exception
  // already set by read_config_arg.
  if (!read_config_arg(a[0], "seed", config.seed) ||
      !read_config_arg(a[1], "population_size", config.population_size) ||
      !read_config_arg(a[2], "mutation_prob", config.mutation_prob) ||
      !read_config_arg(a[3], "crossover_prob", config.crossover_prob) ||
      !read_config_arg(a[4], "swapping_prob", config.swapping_prob)) {
    return nullptr;
  }
  // A population below 2 or a probability outside [0, 1] would make breeding fail or draw
  // nonsense later; refuse it now.
  auto sampler = kavelin_sampler::NSGAIISampler::create(config);
  // A config that create() rejects surfaces as ValueError carrying the native message.
  if (!sampler) return py::raise(PyExc_ValueError, sampler.error().message);
  return py::release(py::make_boxed(type, PySamplerObject{std::move(*sampler)}));
}

py::PyResult<py::Ref> make_type() {
  // Joint::Native here, where RandomSampler uses Joint::Empty.
  return build_sampler_type<&nsgaii_sampler_new, kPolicy>("kavelin.NSGAIISampler", kNew);
}

}  // namespace

py::PyResult<PyTypeObject*> nsgaii_sampler_type() {
  // Built once, on first request, and cached.
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
