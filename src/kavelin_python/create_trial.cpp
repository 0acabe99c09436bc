// The module function create_trial.
#include <string>

#include "kavelin_core/datetime.hpp"
#include "kavelin_python/exception.hpp"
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

PyObject* create_trial(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  py::Args<8> a;
  if (!py::bind(kCreateTrial, args, nargs, kwnames, a)) return nullptr;
  // A state given as None is refused like any other object that is not a TrialState.
  auto state = py::arg_or<TrialState>(a[0], "state", TrialState::COMPLETE);
  if (!state) return nullptr;
  kavelin_core::PersistedTrial record = kavelin_core::PersistedTrial::make(0, 0, 0);
  auto label_attrs = fill_trial_contents(record, *state, &a[1]);
  if (!label_attrs) return nullptr;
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
      persisted_trial_to_py(PyPersistedTrial::owned(std::move(record), std::move(*label_attrs))));
}

}  // namespace

const PyMethodDef* create_trial_function() {
  return py::function_def<&create_trial>(kCreateTrial);
}

}  // namespace kavelin
