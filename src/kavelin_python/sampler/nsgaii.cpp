// The Python class NSGAIISampler over the native NSGA-II sampler.
#include <memory>
#include <optional>

#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_sampler/nsgaii/sampler.hpp"

namespace kavelin {
namespace {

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
  auto seed = py::arg_or<std::optional<std::uint64_t>>(a[0], "seed", std::nullopt);
  if (!seed) return nullptr;
  auto population_size = py::arg_or<std::uint64_t>(a[1], "population_size", 50);
  if (!population_size) return nullptr;
  auto mutation_prob = py::arg_or<std::optional<double>>(a[2], "mutation_prob", std::nullopt);
  if (!mutation_prob) return nullptr;
  auto crossover_prob = py::arg_or<double>(a[3], "crossover_prob", 0.9);
  if (!crossover_prob) return nullptr;
  auto swapping_prob = py::arg_or<double>(a[4], "swapping_prob", 0.5);
  if (!swapping_prob) return nullptr;
  config.seed = *seed;
  config.population_size = *population_size;
  config.mutation_prob = *mutation_prob;
  config.crossover_prob = *crossover_prob;
  config.swapping_prob = *swapping_prob;
  // A population below 2 or a probability outside [0, 1] would make breeding fail or draw
  // nonsense later; refuse it now.
  auto sampler = kavelin_sampler::NSGAIISampler::create(config);
  if (!sampler) return py::raise(PyExc_ValueError, sampler.error().message);
  return py::release(py::make_boxed(type, PySamplerObject{std::move(*sampler)}));
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.NSGAIISampler", sizeof(py::Boxed<PySamplerObject>));
  builder.doc(kNew)
      .slot<&nsgaii_sampler_new>(Py_tp_new)
      .slot<&py::dealloc_boxed<PySamplerObject>>(Py_tp_dealloc);
  add_sampler_methods<kPolicy>(builder);
  auto type = builder.build();
  if (!type) return py::kRaised;
  register_sampler_type(reinterpret_cast<PyTypeObject*>(type->get()));
  return type;
}

}  // namespace

py::PyResult<PyTypeObject*> nsgaii_sampler_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
