// The module function create_trial.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavelin_core/datetime.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/trial.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::TrialState;

namespace {

constexpr auto kKw = py::ParamKind::KeywordOnly;
constexpr py::Param kParams[] = {
    {"state", "...", kKw},         {"value", "None", kKw},
    {"values", "None", kKw},       {"params", "None", kKw},
    {"distributions", "None", kKw}, {"user_attrs", "None", kKw},
    {"system_attrs", "None", kKw}, {"intermediate_values", "None", kKw},
};
constexpr py::Signature kCreateTrial{"create_trial", py::Receiver::None, kParams};

using StringMap = std::map<std::string, std::string>;

template <class T>
py::PyResult<std::optional<T>> optional_arg(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::optional<T>();
  auto value = py::arg<T>(object, name);
  if (!value) return py::kRaised;
  return std::optional<T>(std::move(*value));
}

PyObject* create_trial(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  py::Args<8> a;
  if (!py::bind(kCreateTrial, args, nargs, kwnames, a)) return nullptr;
  // A state given as None is refused like any other object that is not a TrialState.
  auto state = py::arg_or<TrialState>(a[0], "state", TrialState::COMPLETE);
  if (!state) return nullptr;
  auto value = optional_arg<double>(a[1], "value");
  if (!value) return nullptr;
  auto values = optional_arg<std::vector<double>>(a[2], "values");
  if (!values) return nullptr;
  PyObject* params = a[3] == Py_None ? nullptr : a[3];
  if (params != nullptr && !PyDict_Check(params)) {
    (void)py::not_an_instance(params, "dict");
    py::add_processing_note("params");
    return nullptr;
  }
  auto distributions = optional_arg<PyDistributionMap>(a[4], "distributions");
  if (!distributions) return nullptr;
  auto user_attrs = optional_arg<StringMap>(a[5], "user_attrs");
  if (!user_attrs) return nullptr;
  auto system_attrs = optional_arg<StringMap>(a[6], "system_attrs");
  if (!system_attrs) return nullptr;
  auto intermediate = optional_arg<kavelin_core::IntermediateValueMap>(a[7], "intermediate_values");
  if (!intermediate) return nullptr;

  auto state_values = state_values_from_py(*state, *value, std::move(*values));
  if (!state_values) return nullptr;
  const PyDistributionMap no_distributions;
  const PyDistributionMap& dists = *distributions ? **distributions : no_distributions;
  kavelin_core::AttrMap label_attrs = study_attrs_from_distributions(dists);
  auto internal = build_params(params, dists);
  if (!internal) return nullptr;

  kavelin_core::PersistedTrial record = kavelin_core::PersistedTrial::make(0, 0, 0);
  record.state_values = std::move(*state_values);
  record.params = std::move(*internal);
  record.distributions = core_distributions(dists);
  if (*intermediate) record.intermediate_values = std::move(**intermediate);
  record.attrs = build_trial_attrs(user_attrs->value_or(StringMap{}),
                                   system_attrs->value_or(StringMap{}));
  // One reading of the clock: a waiting trial has not started, a running one has not finished.
  const TrialState s = record.state();
  if (s != TrialState::WAITING) {
    std::string now = kavelin_core::now_naive_utc();
    if (kavelin_core::is_finished(s)) record.datetime_complete = now;
    record.datetime_start = std::move(now);
  }
  if (auto valid = record.validate(); !valid) {
    (void)raise_core_error(std::move(valid.error()));
    return nullptr;
  }
  return py::release(
      persisted_trial_to_py(PyPersistedTrial::owned(std::move(record), std::move(label_attrs))));
}

}  // namespace

const PyMethodDef* create_trial_function() {
  return py::function_def<&create_trial>(kCreateTrial);
}

}  // namespace kavelin
