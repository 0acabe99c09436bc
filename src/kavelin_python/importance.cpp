#include "kavelin_python/importance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavelin_core/storage.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_importance/common.hpp"
#include "kavelin_importance/ped_anova.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/stored_trial.hpp"
#include "kavelin_python/study.hpp"

namespace kavelin {

namespace {

using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::Storage;
using kavelin_core::TrialState;
using kavelin_importance::ImportanceMap;
using kavelin_importance::TargetFn;
using Evaluator = kavelin_importance::PedAnovaImportanceEvaluator;

PyObject* raised(std::unexpected<py::Raised>) { return nullptr; }

// A Study argument: the object, borrowed for the call.
py::PyResult<PyStudy*> study_arg(PyObject* object) {
  auto type = study_type();
  if (!type) return py::kRaised;
  if (!py::expect_instance(object, *type, "Study")) {
    py::add_processing_note("study");
    return py::kRaised;
  }
  return &py::unbox<PyStudy>(object);
}

// An evaluator argument: None, or an object of the class.
py::PyResult<PyObject*> evaluator_arg(PyObject* object) {
  if (object == nullptr || object == Py_None) return nullptr;
  auto type = ped_anova_importance_evaluator_type();
  if (!type) return py::kRaised;
  if (!py::expect_instance(object, *type, "PedAnovaImportanceEvaluator")) {
    py::add_processing_note("evaluator");
    return py::kRaised;
  }
  return object;
}

// The Python target as a target function: the callable is called once per COMPLETE trial of the
// study, in trial-number order, before the evaluation starts, and the values are kept by trial
// id. During the evaluation (without the interpreter lock) the function only looks them up; a
// trial without a value (not complete or not yet stored when they were collected) scores NaN and
// so takes no part.
py::PyResult<TargetFn> convert_py_target(const kavelin_core::Study& study, PyObject* target) {
  if (target == nullptr || target == Py_None) return TargetFn{};

  auto views = with_storage_written(
      study.storage, [&](Storage& storage) -> Result<std::vector<PyPersistedTrial>> {
        auto slots = storage.get_trials(study.study_id);
        if (!slots) return std::unexpected(std::move(slots.error()));
        std::vector<PyPersistedTrial> out;
        for (const auto& slot : **slots) {
          if (slot && slot->state() == TrialState::COMPLETE) {
            out.push_back(PyPersistedTrial::storage_backed(study.storage, *slot));
          }
        }
        return out;
      });
  if (!views) {
    if (!views.error().error) return raise_stored_read_error(std::move(views.error()), PoisonText::Plain);
    std::string message = "Failed to get trials: ";
    message += views.error().error->to_string();
    return py::fail(PyExc_RuntimeError, message);
  }

  auto values = std::make_shared<std::unordered_map<std::uint32_t, double>>();
  for (PyPersistedTrial& view : *views) {
    auto id = read_cached_trial(study.storage, view.trial_id(),
                                [](const PersistedTrial& trial) { return trial.trial_id; });
    if (!id) return raise_stored_read_error(std::move(id.error()), PoisonText::Plain);
    auto trial = persisted_trial_to_py(std::move(view));
    if (!trial) return py::kRaised;
    auto result = py::checked(PyObject_CallOneArg(target, trial->get()));
    if (!result) return py::kRaised;
    const double value = PyFloat_AsDouble(result->get());
    if (value == -1.0 && PyErr_Occurred()) return py::kRaised;
    values->insert_or_assign(*id, value);
  }
  return TargetFn([values = std::move(values)](const PersistedTrial& trial) {
    auto it = values->find(trial.trial_id);
    return it == values->end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  });
}

// Most important first (ties and NaN by name), which is how a user reads the result.
py::PyResult<py::Ref> importance_dict(const ImportanceMap& importances) {
  std::vector<std::pair<std::string_view, double>> ranked(importances.begin(), importances.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.second) || std::isnan(b.second)) {
      return !std::isnan(a.second) && std::isnan(b.second);
    }
    return a.second > b.second;
  });
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  for (const auto& [name, importance] : ranked) {
    auto key = py::new_str(name);
    if (!key) return py::kRaised;
    auto value = py::new_float(importance);
    if (!value) return py::kRaised;
    if (PyDict_SetItem(dict->get(), key->get(), value->get()) < 0) return py::kRaised;
  }
  return dict;
}

// One evaluation, ready to run without Python: copies of the evaluator record and of the study's
// handles, so that neither object stays borrowed while it runs.
struct Evaluation {
  Evaluator evaluator;
  kavelin_core::Study study;
  std::optional<std::vector<std::string>> params;
  TargetFn target;
};

// Evaluates with the interpreter lock released: the storage lock may be waited for, and the
// estimators take a while on large studies. Only C++ values are touched meanwhile. The Python
// objects are no longer borrowed here: a borrow held across the release would make another
// thread's use of the study (set_user_attrs borrows it exclusively) fail for no reason.
py::PyResult<py::Ref> evaluate_study(const Evaluation& run, bool normalize) {
  auto importances = py::without_gil(
      [&] { return run.evaluator.evaluate_with(run.study, run.params, run.target); });
  if (!importances) return raise_core_error(std::move(importances.error()));
  if (normalize) {
    return importance_dict(kavelin_importance::normalize_importances(std::move(*importances)));
  }
  return importance_dict(*importances);
}

// --- the class ----------------------------------------------------------------------------------

constexpr py::Param kNewParams[] = {
    {"target_quantile", "0.1", py::ParamKind::KeywordOnly},
    {"region_quantile", "1.0", py::ParamKind::KeywordOnly},
    {"evaluate_on_local", "True", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"PedAnovaImportanceEvaluator", py::Receiver::None, kNewParams};

PyObject* evaluator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<3> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto target_quantile = py::arg_or<double>(a[0], "target_quantile", 0.1);
  if (!target_quantile) return nullptr;
  auto region_quantile = py::arg_or<double>(a[1], "region_quantile", 1.0);
  if (!region_quantile) return nullptr;
  auto evaluate_on_local = py::arg_or<bool>(a[2], "evaluate_on_local", true);
  if (!evaluate_on_local) return nullptr;
  auto evaluator = Evaluator::create(*target_quantile, *region_quantile, *evaluate_on_local);
  if (!evaluator) return raised(raise_core_error(std::move(evaluator.error())));
  if (!*evaluate_on_local && *region_quantile != 1.0) {
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "If `evaluate_on_local` is False, `region_quantile` has no effect.", 1) < 0) {
      return nullptr;
    }
  }
  return py::release(py::make_boxed(type, std::move(*evaluator)));
}

constexpr py::Param kEvaluateParams[] = {
    {"study"},
    {"params", "None"},
    {"target", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kEvaluate{"evaluate", py::Receiver::Self, kEvaluateParams};

// The evaluation `evaluate` runs; the objects are borrowed only while it is prepared.
py::PyResult<Evaluation> prepare_evaluate(PyObject* self, py::Args<3>& a) {
  auto use = py::boxed<Evaluator>(self)->borrow.shared();
  if (!use) return py::kRaised;
  auto study = study_arg(a[0]);
  if (!study) return py::kRaised;
  auto study_use = py::boxed<PyStudy>(a[0])->borrow.shared();
  if (!study_use) return py::kRaised;
  auto params = py::arg_or<std::optional<std::vector<std::string>>>(a[1], "params", std::nullopt);
  if (!params) return py::kRaised;
  auto target = convert_py_target((*study)->study, a[2]);
  if (!target) return py::kRaised;
  return Evaluation{py::unbox<Evaluator>(self), (*study)->study, std::move(*params),
                    std::move(*target)};
}

PyObject* evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kEvaluate, args, nargs, kwnames, a)) return nullptr;
  auto run = prepare_evaluate(self, a);
  if (!run) return nullptr;
  return py::release(evaluate_study(*run, false));
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.importance.PedAnovaImportanceEvaluator",
                          sizeof(py::Boxed<Evaluator>));
  builder.doc(kNew)
      .slot<&evaluator_new>(Py_tp_new)
      .slot<&py::dealloc_boxed<Evaluator>>(Py_tp_dealloc)
      .method<&evaluate>(kEvaluate);
  return builder.build();
}

// --- the function ---------------------------------------------------------------------------------

constexpr py::Param kGetParamImportancesParams[] = {
    {"study"},
    {"evaluator", "None", py::ParamKind::KeywordOnly},
    {"params", "None", py::ParamKind::KeywordOnly},
    {"target", "None", py::ParamKind::KeywordOnly},
    {"normalize", "True", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kGetParamImportances{"get_param_importances", py::Receiver::None,
                                             kGetParamImportancesParams};

// The evaluation get_param_importances runs and whether to normalise it; the objects are
// borrowed only while it is prepared.
py::PyResult<std::pair<Evaluation, bool>> prepare_get_param_importances(py::Args<5>& a) {
  auto study = study_arg(a[0]);
  if (!study) return py::kRaised;
  auto study_use = py::boxed<PyStudy>(a[0])->borrow.shared();
  if (!study_use) return py::kRaised;
  auto evaluator_object = evaluator_arg(a[1]);
  if (!evaluator_object) return py::kRaised;
  std::optional<py::BorrowFlag::Shared> evaluator_use;
  if (*evaluator_object != nullptr) {
    auto use = py::boxed<Evaluator>(*evaluator_object)->borrow.shared();
    if (!use) return py::kRaised;
    evaluator_use.emplace(std::move(*use));
  }
  auto params = py::arg_or<std::optional<std::vector<std::string>>>(a[2], "params", std::nullopt);
  if (!params) return py::kRaised;
  auto normalize = py::arg_or<bool>(a[4], "normalize", true);
  if (!normalize) return py::kRaised;
  auto target = convert_py_target((*study)->study, a[3]);
  if (!target) return py::kRaised;
  // Without an evaluator: the record PedAnovaImportanceEvaluator() holds.
  Evaluator evaluator =
      *evaluator_object != nullptr ? py::unbox<Evaluator>(*evaluator_object) : Evaluator{};
  return std::pair{Evaluation{std::move(evaluator), (*study)->study, std::move(*params),
                              std::move(*target)},
                   *normalize};
}

PyObject* py_get_param_importances(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  py::Args<5> a;
  if (!py::bind(kGetParamImportances, args, nargs, kwnames, a)) return nullptr;
  auto run = prepare_get_param_importances(a);
  if (!run) return nullptr;
  return py::release(evaluate_study(run->first, run->second));
}

}  // namespace

py::PyResult<PyTypeObject*> ped_anova_importance_evaluator_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

const PyMethodDef* get_param_importances_function() {
  return py::function_def<&py_get_param_importances>(kGetParamImportances);
}

}  // namespace kavelin
