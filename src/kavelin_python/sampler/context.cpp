// The Python class SamplerContext: a frozen value telling a sampler which trial it works for.
#include <cstdint>
#include <utility>
#include <vector>

#include "kavelin_python/direction.hpp"
#include "kavelin_python/sampler/binding.hpp"

namespace kavelin {

using kavelin_core::SamplerContext;

namespace {

// All four are keyword-only and, unlike the samplers' parameters, none has a default text.
constexpr py::Param kNewParams[] = {
    {"study_id", nullptr, py::ParamKind::KeywordOnly},
    {"trial_number", nullptr, py::ParamKind::KeywordOnly},
    {"trial_id", nullptr, py::ParamKind::KeywordOnly},
    {"directions", nullptr, py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"SamplerContext", py::Receiver::None, kNewParams};

// Fields are converted in order, and the first failure returns nullptr with its exception already
// set. The ids must fit in uint32.
PyObject* sampler_context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<4> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  // The directions vector is moved into the boxed value. The type has no init slot and no setters,
  // so a context stays as built.
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto trial_number = py::arg<std::uint32_t>(a[1], "trial_number");
  if (!trial_number) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[2], "trial_id");
  if (!trial_id) return nullptr;
  auto directions = py::arg<std::vector<kavelin_core::Direction>>(a[3], "directions");
  if (!directions) return nullptr;
  return py::release(py::make_boxed(
      type, SamplerContext{*study_id, *trial_number, *trial_id, std::move(*directions)}));
}

// The getters read the boxed SamplerContext and return a new reference, or null with an exception
// if the int cannot be made.
PyObject* get_study_id(PyObject* self) {
  return py::release(py::new_uint(py::unbox<SamplerContext>(self).study_id));
}
PyObject* get_trial_number(PyObject* self) {
  return py::release(py::new_uint(py::unbox<SamplerContext>(self).trial_number));
}
PyObject* get_trial_id(PyObject* self) {
  return py::release(py::new_uint(py::unbox<SamplerContext>(self).trial_id));
}
PyObject* get_directions(PyObject* self) {
  return py::release(directions_to_py(py::unbox<SamplerContext>(self).directions));
}

// Only getters are registered, so the four attributes are read-only from Python.
py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.SamplerContext", sizeof(py::Boxed<SamplerContext>));
  builder.doc(kNew)
      .slot<&sampler_context_new>(Py_tp_new)
      .slot<&py::dealloc_boxed<SamplerContext>>(Py_tp_dealloc)
      .property<&get_study_id>("study_id")
      .property<&get_trial_number>("trial_number")
      .property<&get_trial_id>("trial_id")
      .property<&get_directions>("directions");
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> sampler_context_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

// Copies the context into a new Python object; ToNativeSampler calls this on every method call. A
// failure to make the type is passed on through make_boxed.
py::PyResult<py::Ref> sampler_context_to_py(const SamplerContext& context) {
  return py::make_boxed(sampler_context_type(), context);
}

}  // namespace kavelin

namespace kavelin::py {
// Rejects anything that is not an instance of the type and returns a copy of the boxed value.
PyResult<SamplerContext> FromPython<SamplerContext>::convert(PyObject* object) {
  auto type = kavelin::sampler_context_type();
  if (!type) return kRaised;
  if (!expect_instance(object, *type, "SamplerContext")) return kRaised;
  return unbox<SamplerContext>(object);
}
}  // namespace kavelin::py
