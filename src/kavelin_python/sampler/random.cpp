// The Python class RandomSampler over the native random sampler.
#include <memory>
#include <optional>

#include "kavelin_core/random.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_python/sampler/binding.hpp"

namespace kavelin {
namespace {

constexpr py::Param kNewParams[] = {{"seed", "None", py::ParamKind::KeywordOnly}};
constexpr py::Signature kNew{"RandomSampler", py::Receiver::None, kNewParams};

// Neither trial hook is wired natively, and joint sampling uses the Empty policy.
constexpr SamplerMethodPolicy kPolicy{
    .before_trial_native = false,
    .after_trial_native = false,
    .joint = SamplerMethodPolicy::Joint::Empty,
};

PyObject* random_sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  std::optional<std::uint64_t> seed;
  if (!read_config_arg(a[0], "seed", seed)) return nullptr;
  // The same construction as CmaEsSampler's inner generator, so equal seeds give equal random
  // streams in both.
  auto rng = seed ? kavelin_core::ChaCha12Rng::from_seed(*seed)
                  : kavelin_core::ChaCha12Rng::zero_key();
  // The handle is shared, so copies of it keep the sampler alive.
  SamplerHandle sampler = std::make_shared<kavelin_core::RandomSampler>(rng);
  return py::release(py::make_boxed(type, PySamplerObject{std::move(sampler)}));
}

py::PyResult<py::Ref> make_type() {
  return build_sampler_type<&random_sampler_new, kPolicy>("kavelin.RandomSampler", kNew);
}

}  // namespace

py::PyResult<PyTypeObject*> random_sampler_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
