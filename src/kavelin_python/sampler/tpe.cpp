// The Python class TPESampler over the native TPE sampler.
#include <memory>

#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_sampler/tpe/sampler.hpp"

namespace kavelin {
namespace {

constexpr py::Param kNewParams[] = {
    {"seed", "None", py::ParamKind::KeywordOnly},
    {"n_startup_trials", "10", py::ParamKind::KeywordOnly},
    {"multivariate", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"TPESampler", py::Receiver::None, kNewParams};

constexpr SamplerMethodPolicy kPolicy{
    .before_trial_native = true,
    .after_trial_native = true,
    .joint = SamplerMethodPolicy::Joint::Native,
};

py::PyResult<py::Ref> new_object(PyTypeObject* type, const kavelin_sampler::TpeSamplerConfig& config) {
  SamplerHandle sampler = std::make_shared<kavelin_sampler::TpeSampler>(config);
  return py::make_boxed(type, PySamplerObject{std::move(sampler)});
}

PyObject* tpe_sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<3> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  kavelin_sampler::TpeSamplerConfig config;
  auto seed = py::arg_or<std::optional<std::uint64_t>>(a[0], "seed", std::nullopt);
  if (!seed) return nullptr;
  auto n_startup_trials = py::arg_or<std::uint64_t>(a[1], "n_startup_trials", 10);
  if (!n_startup_trials) return nullptr;
  auto multivariate = py::arg_or<std::optional<bool>>(a[2], "multivariate", std::nullopt);
  if (!multivariate) return nullptr;
  config.seed = *seed;
  config.n_startup_trials = *n_startup_trials;
  config.multivariate = *multivariate;
  return py::release(new_object(type, config));
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.TPESampler", sizeof(py::Boxed<PySamplerObject>));
  builder.doc(kNew)
      .slot<&tpe_sampler_new>(Py_tp_new)
      .slot<&py::dealloc_boxed<PySamplerObject>>(Py_tp_dealloc);
  add_sampler_methods<kPolicy>(builder);
  auto type = builder.build();
  if (!type) return py::kRaised;
  register_sampler_type(reinterpret_cast<PyTypeObject*>(type->get()));
  return type;
}

}  // namespace

py::PyResult<PyTypeObject*> tpe_sampler_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

PyObject* new_default_tpe_sampler() {
  auto type = tpe_sampler_type();
  if (!type) return nullptr;
  return py::release(new_object(*type, kavelin_sampler::TpeSamplerConfig{}));
}

}  // namespace kavelin
