// The Python class TPESampler over the native TPE sampler.
#include <memory>

#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_sampler/tpe/sampler.hpp"

namespace kavelin {
namespace {

// All three parameters are keyword-only, so a positional call such as TPESampler(1) is refused by
// py::bind. The second field of each entry is the default as the text signature shows it.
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

// Builds the native TPE sampler from the config and boxes it as an instance of `type`. That type
// is the one tp_new was given, so a Python subclass of TPESampler gets an object of its own class.
py::PyResult<py::Ref> new_object(PyTypeObject* type, const kavelin_sampler::TpeSamplerConfig& config) {
  SamplerHandle sampler = std::make_shared<kavelin_sampler::TpeSampler>(config);
  return py::make_boxed(type, PySamplerObject{std::move(sampler)});
}

PyObject* tpe_sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<3> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  kavelin_sampler::TpeSamplerConfig config;
  // The arguments are read in signature order and the chain stops at the first one that fails.
  // Only that argument's exception is left set when nullptr is returned.
  if (!read_config_arg(a[0], "seed", config.seed) ||
      !read_config_arg(a[1], "n_startup_trials", config.n_startup_trials) ||
      !read_config_arg(a[2], "multivariate", config.multivariate)) {
    return nullptr;
  }
  return py::release(new_object(type, config));
}

py::PyResult<py::Ref> make_type() {
  return build_sampler_type<&tpe_sampler_new, kPolicy>("kavelin.TPESampler", kNew);
}

}  // namespace

// The type object is built by make_type on first use and then served from the cell on every later
// call.
py::PyResult<PyTypeObject*> tpe_sampler_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

// A sampler with the config's own defaults, for native callers that have no Python arguments to
// pass. It returns nullptr with the exception set when the type cannot be built.
PyObject* new_default_tpe_sampler() {
  auto type = tpe_sampler_type();
  if (!type) return nullptr;
  return py::release(new_object(*type, kavelin_sampler::TpeSamplerConfig{}));
}

}  // namespace kavelin
