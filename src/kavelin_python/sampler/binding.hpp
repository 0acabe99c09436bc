// The native sampler classes seen from the rest of the module (TPESampler, NSGAIISampler,
// RandomSampler, CmaEsSampler): the object layout, the sampler method set they share, and the
// conversion of Python sampler objects into the shared sampler handle.
//
// A sampler class lays its objects out as py::Boxed<PySamplerObject>, adds the method set with
// add_sampler_methods<kItsPolicy>(builder) while it builds its type and calls
// register_sampler_type(type) right after. Whether an object is a native sampler is decided by its
// type alone.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/py/py.hpp"
#include "kavelin_python/uninitialised.hpp"

namespace kavelin {

using kavelin_core::SamplerHandle;

// The value of a sampler class object: exactly one field, the sampler handle. The native sampler
// guards its own state, so the object is only ever used shared.
struct PySamplerObject {
  SamplerHandle handle;
};

// Construction in __init__ (py::InitConstructed) for the sampler classes: New is the class's
// constructor; an object whose __init__ never ran holds the stand-in sampler.
inline PySamplerObject blank_sampler_object() { return PySamplerObject{uninitialised_sampler()}; }
inline bool is_blank_sampler_object(const PySamplerObject& object) {
  return object.handle == uninitialised_sampler();
}
template <auto New>
using SamplerInit =
    py::InitConstructed<PySamplerObject, New, &blank_sampler_object, &is_blank_sampler_object>;

// Records a sampler class. Needs the interpreter lock. Registering the same type twice keeps one
// record.
void register_sampler_type(PyTypeObject* type);

// The handle of a TPESampler, NSGAIISampler, CmaEsSampler or RandomSampler object (a new reference to
// the very handle it holds), or nothing for any other object. Decided by the object's type alone;
// sets no exception. Needs the interpreter lock.
std::optional<SamplerHandle> native_sampler_handle(PyObject* object);

// A new TPESampler object over TpeSampler::from_config with seed None, n_startup_trials 10 and
// multivariate None (the default sampler of create_study): a new reference, or null with an
// exception set. Needs the interpreter lock.
PyObject* new_default_tpe_sampler();

// How the methods of one sampler class treat their arguments (the classes differ only here).
struct SamplerMethodPolicy {
  // before_trial converts the storage and calls the native sampler (else: only ctx is converted
  // and None is returned).
  bool before_trial_native = true;
  // after_trial converts the storage, refuses COMPLETE without values and calls the native sampler
  // (else: ctx, state and values are converted and None is returned).
  bool after_trial_native = true;
  enum class Joint : unsigned char {
    Native,        // native call; an error raises RuntimeError "Failed to sample joint: {}"
    NativeByKind,  // native call; an error raises what err_to_exceptions makes of it
    Empty,         // ctx and search_space converted; a new empty dict, no native call
  };
  Joint joint = Joint::Native;
};

namespace detail {
PyObject* sampler_before_trial(const SamplerMethodPolicy& policy, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sampler_after_trial(const SamplerMethodPolicy& policy, PyObject* self,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sampler_sample_joint(const SamplerMethodPolicy& policy, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sampler_sample_independent(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
PyObject* sampler_support_joint_sampling(PyObject* self);

extern const py::Signature kBeforeTrial;
extern const py::Signature kAfterTrial;
extern const py::Signature kSampleJoint;
extern const py::Signature kSampleIndependent;

template <const SamplerMethodPolicy& P>
PyObject* before_trial_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return sampler_before_trial(P, self, args, nargs, kwnames);
}
template <const SamplerMethodPolicy& P>
PyObject* after_trial_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return sampler_after_trial(P, self, args, nargs, kwnames);
}
template <const SamplerMethodPolicy& P>
PyObject* sample_joint_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return sampler_sample_joint(P, self, args, nargs, kwnames);
}
}  // namespace detail

// Adds before_trial, after_trial, sample_joint, sample_independent and the read-only property
// support_joint_sampling (the native sampler's answer).
template <const SamplerMethodPolicy& P>
void add_sampler_methods(py::TypeBuilder& builder) {
  builder.template method<&detail::before_trial_entry<P>>(detail::kBeforeTrial);
  builder.template method<&detail::after_trial_entry<P>>(detail::kAfterTrial);
  builder.template method<&detail::sample_joint_entry<P>>(detail::kSampleJoint);
  builder.template method<&detail::sampler_sample_independent>(detail::kSampleIndependent);
  builder.template property<&detail::sampler_support_joint_sampling>("support_joint_sampling");
}

// Builds a sampler class: the shared object layout, New as its constructor, the method set of
// policy P, and the type recorded with register_sampler_type.
template <auto New, const SamplerMethodPolicy& P>
py::PyResult<py::Ref> build_sampler_type(const char* name, const py::Signature& constructor) {
  py::TypeBuilder builder(name, sizeof(py::Boxed<PySamplerObject>));
  builder.doc(constructor)
      .flags(Py_TPFLAGS_BASETYPE)
      .template slot<&SamplerInit<New>::blank>(Py_tp_new)
      .template slot<&SamplerInit<New>::init>(Py_tp_init)
      .template slot<&py::dealloc_boxed<PySamplerObject>>(Py_tp_dealloc);
  add_sampler_methods<P>(builder);
  auto type = builder.build();
  if (!type) return py::kRaised;
  register_sampler_type(reinterpret_cast<PyTypeObject*>(type->get()));
  return type;
}

// Converts a constructor argument into a config field; an argument left out keeps the field's
// default. False with an exception set when it does not convert.
template <class T>
bool read_config_arg(PyObject* object, std::string_view name, T& field) {
  auto value = py::arg_or<T>(object, name, field);
  if (!value) return false;
  field = std::move(*value);
  return true;
}

// The storage handle a sampler method works on (extract_storage): that of an InMemoryStorage,
// CachedStorage, JournalFileStorage or ToNativeStorage object; anything else raises RuntimeError
// "Invalid storage type. ...".
py::PyResult<kavelin_core::StorageHandle> extract_storage(PyObject* object);

// A state with its values from a TrialState code and optional values: COMPLETE keeps the values
// (an empty list included) and raises RuntimeError "values must be specified when state is
// COMPLETE" without them; every other state drops them.
py::PyResult<kavelin_core::TrialStateValues> sampler_state_values(
    kavelin_core::TrialState state, std::optional<std::vector<double>> values);

// The class objects (made on first need).
py::PyResult<PyTypeObject*> tpe_sampler_type();
py::PyResult<PyTypeObject*> nsgaii_sampler_type();
py::PyResult<PyTypeObject*> random_sampler_type();
py::PyResult<PyTypeObject*> sampler_context_type();

// A new SamplerContext object holding a copy of the context (for samplers written in Python).
py::PyResult<py::Ref> sampler_context_to_py(const kavelin_core::SamplerContext& context);

}  // namespace kavelin

namespace kavelin::py {
// A copy of the context a SamplerContext object holds; anything else is TypeError
// "'{}' object is not an instance of 'SamplerContext'".
template <>
struct FromPython<kavelin_core::SamplerContext> {
  static PyResult<kavelin_core::SamplerContext> convert(PyObject* object);
};
}  // namespace kavelin::py
