// The sampler method set shared by the native sampler classes, the storage argument conversion and
// the registry of sampler classes. Every native call runs with the interpreter lock released, on
// values converted beforehand; Python results are built after the lock is taken back.
#include "kavelin_python/sampler/binding.hpp"

#include <string>
#include <utility>
#include <vector>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::DistributionMap;
using kavelin_core::Error;
using kavelin_core::ParamMap;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

// A function-local static, created on first use and shared by register_sampler_type, is_registered
// and native_sampler_handle.
py::TypeSet& sampler_registry() {
  static py::TypeSet registry;
  return registry;
}

// Whether the object is a native sampler is decided by its type's membership in the registry
// alone.
bool is_registered(PyObject* object) { return sampler_registry().has_instance(object); }

// The sampler of the object a method was called on (always of a registered class).
SamplerHandle self_sampler(PyObject* self) {
  // Throws a C++ ProgramError instead of raising a Python exception, because reaching this point
  // means a registered method was bound to a foreign class.
  if (!is_registered(self)) {
    throw kavelin_core::ProgramError("sampler method called on an unregistered class");
  }
  SamplerHandle handle = py::unbox<PySamplerObject>(self).handle;
  if (!handle) throw kavelin_core::ProgramError("sampler object without a sampler");
  return handle;
}

// RuntimeError "{phrase}: {error's full text}" for a native failure.
PyObject* raise_native(const char* phrase, const Error& error) {
  // When py::restore_parked reports true, null is returned without building the RuntimeError text.
  if (py::restore_parked()) return nullptr;
  return py::raise(PyExc_RuntimeError, std::string(phrase) + ": " + error.to_string());
}

// The storage argument through extract_storage, with the argument note.
py::PyResult<StorageHandle> storage_arg(PyObject* object) {
  auto storage = extract_storage(object);
  // The note is added only on failure; the exception set by extract_storage stays in place.
  if (!storage) py::add_processing_note("storage");
  return storage;
}

}  // namespace

void register_sampler_type(PyTypeObject* type) { sampler_registry().add(type); }

std::optional<SamplerHandle> native_sampler_handle(PyObject* object) {
  if (!is_registered(object)) return std::nullopt;
  return py::unbox<PySamplerObject>(object).handle;
}

py::PyResult<StorageHandle> extract_storage(PyObject* object) {
  // Four kinds are accepted when they carry a registered, non-empty handle. SQLite3, ToPython, any
  // unknown kind, and an accepted kind without a handle all reach the RuntimeError below.
  auto kind = storage_class_kind(object);
  if (kind) {
    switch (*kind) {
      case StorageClassKind::InMemory:
      case StorageClassKind::Cached:
      case StorageClassKind::JournalFile:
      case StorageClassKind::ToNative:
        // The first test checks that the optional holds a handle, and the second checks that the
        // handle itself is non-empty.
        if (auto handle = registered_storage_handle(object); handle && *handle) {
          return std::move(*handle);
        }
        break;
      case StorageClassKind::SQLite3:
      case StorageClassKind::ToPython:
        break;
    }
  }
  return py::fail(PyExc_RuntimeError,
                  "Invalid storage type. Pass one of kavelin's own storages (kavelin.Storage) "
                  "other than SQLite3Storage: InMemoryStorage, CachedStorage or "
                  "JournalFileStorage; or wrap a storage written in Python that follows "
                  "StorageProtocol in ToNativeStorage (a kavelin.PyObjectStorage).");
}

py::PyResult<TrialStateValues> sampler_state_values(TrialState state,
                                                    std::optional<std::vector<double>> values) {
  // A non-COMPLETE state ignores any values passed in.
  if (state != TrialState::COMPLETE) return TrialStateValues(state);
  if (!values) {
    return py::fail(PyExc_RuntimeError, "values must be specified when state is COMPLETE");
  }
  // An empty list is still accepted as the values of a COMPLETE trial.
  return TrialStateValues::complete(std::move(*values));
}

namespace detail {

namespace {
constexpr py::Param kBeforeTrialParams[] = {{"ctx"}, {"storage"}};
// values is the only optional parameter and defaults to None.
constexpr py::Param kAfterTrialParams[] = {{"ctx"}, {"storage"}, {"state"}, {"values", "None"}};
constexpr py::Param kSampleJointParams[] = {{"ctx"}, {"storage"}, {"search_space"}};
constexpr py::Param kSampleIndependentParams[] = {
    {"ctx"}, {"storage"}, {"name"}, {"distribution"}};
}  // namespace

const py::Signature kBeforeTrial{"before_trial", py::Receiver::Self, kBeforeTrialParams};
const py::Signature kAfterTrial{"after_trial", py::Receiver::Self, kAfterTrialParams};
const py::Signature kSampleJoint{"sample_joint", py::Receiver::Self, kSampleJointParams};
const py::Signature kSampleIndependent{"sample_independent", py::Receiver::Self,
                                       kSampleIndependentParams};

// ctx is converted before the policy check, so a bad ctx raises even when the native call is
// skipped. storage is converted only when the native call will run.
PyObject* sampler_before_trial(const SamplerMethodPolicy& policy, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kBeforeTrial, args, nargs, kwnames, a)) return nullptr;
  auto context = py::arg<SamplerContext>(a[0], "ctx");
  if (!context) return nullptr;
  if (!policy.before_trial_native) return Py_NewRef(Py_None);
  auto storage = storage_arg(a[1]);
  if (!storage) return nullptr;
  SamplerHandle sampler = self_sampler(self);
  // The lambda works only on values already converted, since no Python object may be touched while
  // the interpreter lock is released.
  auto done = py::without_gil([&] { return sampler->before_trial(*context, *storage); });
  if (!done) return raise_native("Failed to call before_trial", done.error());
  return Py_NewRef(Py_None);
}

PyObject* sampler_after_trial(const SamplerMethodPolicy& policy, PyObject* self,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kAfterTrial, args, nargs, kwnames, a)) return nullptr;
  auto context = py::arg<SamplerContext>(a[0], "ctx");
  if (!context) return nullptr;
  auto state = py::arg<TrialState>(a[2], "state");
  if (!state) return nullptr;
  auto values = py::arg_or<std::optional<std::vector<double>>>(a[3], "values", std::nullopt);
  if (!values) return nullptr;
  // state and values are validated before this check, so a bad argument raises even when the class
  // skips the native call.
  if (!policy.after_trial_native) return Py_NewRef(Py_None);
  auto storage = storage_arg(a[1]);
  if (!storage) return nullptr;
  // The COMPLETE-without-values check runs after the storage conversion, so a bad storage is
  // reported first.
  auto state_values = sampler_state_values(*state, std::move(*values));
  if (!state_values) return nullptr;
  SamplerHandle sampler = self_sampler(self);
  auto done =
      py::without_gil([&] { return sampler->after_trial(*context, *storage, *state_values); });
  if (!done) return raise_native("Failed to call after_trial", done.error());
  return Py_NewRef(Py_None);
}

PyObject* sampler_sample_joint(const SamplerMethodPolicy& policy, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kSampleJoint, args, nargs, kwnames, a)) return nullptr;
  auto context = py::arg<SamplerContext>(a[0], "ctx");
  if (!context) return nullptr;
  auto search_space = py::arg<DistributionMap>(a[2], "search_space");
  if (!search_space) return nullptr;
  // The Empty policy returns a fresh dict without converting the storage or calling the native
  // sampler.
  if (policy.joint == SamplerMethodPolicy::Joint::Empty) return PyDict_New();
  auto storage = storage_arg(a[1]);
  if (!storage) return nullptr;
  SamplerHandle sampler = self_sampler(self);
  auto params =
      py::without_gil([&] { return sampler->sample_joint(*context, *storage, *search_space); });
  if (!params) {
    // NativeByKind lets raise_core_error choose the exception from the error itself. Its return
    // value is discarded, and null is returned afterwards.
    if (policy.joint == SamplerMethodPolicy::Joint::NativeByKind) {
      (void)raise_core_error(std::move(params.error()));
      return nullptr;
    }
    return raise_native("Failed to sample joint", params.error());
  }
  return py::release(py::new_dict(*params, py::new_str, py::new_float));
}

// This method takes no policy: every sampler class converts all four arguments, including storage,
// and calls the native sampler.
PyObject* sampler_sample_independent(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kSampleIndependent, args, nargs, kwnames, a)) return nullptr;
  auto context = py::arg<SamplerContext>(a[0], "ctx");
  if (!context) return nullptr;
  auto name = py::arg<std::string>(a[2], "name");
  if (!name) return nullptr;
  auto distribution = py::arg<kavelin_core::Distribution>(a[3], "distribution");
  if (!distribution) return nullptr;
  auto storage = storage_arg(a[1]);
  if (!storage) return nullptr;
  SamplerHandle sampler = self_sampler(self);
  auto value = py::without_gil([&] {
    return sampler->sample_independent(*context, *storage, *name, *distribution);
  });
  if (!value) return raise_native("Failed to sample independent", value.error());
  return py::release(py::new_float(*value));
}

// Getter for the read-only property. self_sampler throws ProgramError for an unregistered class or
// an object without a handle.
PyObject* sampler_support_joint_sampling(PyObject* self) {
  return py::release(py::new_bool(self_sampler(self)->support_joint_sampling()));
}

}  // namespace detail
}  // namespace kavelin
