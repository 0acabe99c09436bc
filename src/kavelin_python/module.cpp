// The extension module _kavelin: its definition and its one execution step, which adds every class
// and function in a fixed order (listed in __all__ in that order).
#include <Python.h>

#include "kavelin_python/attrs.hpp"
#include "kavelin_python/datetime.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/importance.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/persisted_study.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/py/py.hpp"
#include "kavelin_python/py_objects.hpp"
#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_python/sampler/cmaes.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/cached.hpp"
#include "kavelin_python/storage/journal.hpp"
#include "kavelin_python/storage/sqlite3.hpp"
#include "kavelin_python/storage/to_native.hpp"
#include "kavelin_python/study.hpp"
#include "kavelin_python/trial.hpp"
#include "kavelin_python/trial_queue/binding.hpp"
#include "kavelin_python/trial_queue/directory.hpp"
#include "kavelin_python/trial_queue/sqlite3.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {
namespace {

// One row of the registration table: a class (its type getter) or a function (its definition).
struct Entry {
  const char* class_name;
  py::PyResult<PyTypeObject*> (*type)();
  const PyMethodDef* (*function)();
};

constexpr Entry add_class(const char* name, py::PyResult<PyTypeObject*> (*type)()) {
  return {name, type, nullptr};
}
constexpr Entry add_function(const PyMethodDef* (*function)()) {
  return {nullptr, nullptr, function};
}

// The order is part of the interface: classes and functions are added, and listed in __all__, in
// exactly this order. Each joins at its place when it is built:
//   AttrsDictView, Trial, PersistedTrial, TrialState, create_trial, create_study, load_study,
//   copy_study, Study, StudyDirection, PersistedStudy, Distribution, InMemoryStorage, CachedStorage,
//   JournalFileStorage, SQLite3Storage, ToNativeStorage, TPESampler, NSGAIISampler, SamplerContext,
//   CmaEsSampler, RandomSampler, get_param_importances, PedAnovaImportanceEvaluator,
//   DirectoryTrialQueue, InMemoryTrialQueue, SQLite3TrialQueue
constexpr Entry kEntries[] = {
    add_class("AttrsDictView", &attrs_dict_view_type),
    add_class("Trial", &trial_type),
    add_class("PersistedTrial", &persisted_trial_type),
    add_class("TrialState", &trial_state_type),
    add_function(&create_trial_function),
    add_function(&create_study_function),
    add_function(&load_study_function),
    add_function(&copy_study_function),
    add_class("Study", &study_type),
    add_class("StudyDirection", &direction_type),
    add_class("PersistedStudy", &persisted_study_type),
    add_class("Distribution", &distribution_type),
    add_class("InMemoryStorage", &in_memory_storage_type),
    add_class("CachedStorage", &cached_storage_type),
    add_class("JournalFileStorage", &journal_file_storage_type),
    add_class("SQLite3Storage", &sqlite3_storage_type),
    add_class("ToNativeStorage", &to_native_storage_type),
    add_class("TPESampler", &tpe_sampler_type),
    add_class("NSGAIISampler", &nsgaii_sampler_type),
    add_class("SamplerContext", &sampler_context_type),
    add_class("CmaEsSampler", &cmaes_sampler_type),
    add_class("RandomSampler", &random_sampler_type),
    add_function(&get_param_importances_function),
    add_class("PedAnovaImportanceEvaluator", &ped_anova_importance_evaluator_type),
    add_class("DirectoryTrialQueue", &directory_trial_queue_type),
    add_class("InMemoryTrialQueue", &in_memory_trial_queue_type),
    add_class("SQLite3TrialQueue", &sqlite3_trial_queue_type),
};

// Private functions for the package's tests: module attributes, not listed in __all__.
constexpr const PyMethodDef* (*kPrivateFunctions[])() = {
    &raise_core_error_function,  &category_label_text_function, &read_attrs_function,
    &stamp_to_datetime_function, &datetime_to_stamp_function,   &read_study_function,
    &read_trial_function,        &interned_count_function,      &claims_held_function,
};

// Appends the name to __all__ (made when missing), then sets the attribute.
py::PyResult<void> add_entry(PyObject* module, PyObject* name, PyObject* object) {
  auto all = py::checked(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::kRaised;
    PyErr_Clear();
    all = py::checked(PyList_New(0));
    if (!all) return py::kRaised;
    if (PyObject_SetAttrString(module, "__all__", all->get()) < 0) return py::kRaised;
  }
  if (!PyList_Check(all->get())) return py::not_an_instance(all->get(), "list");
  if (PyList_Append(all->get(), name) < 0) return py::kRaised;
  if (PyObject_SetAttr(module, name, object) < 0) return py::kRaised;
  return {};
}

// A built-in function bound to the module, reporting the module's name as its own.
py::PyResult<py::Ref> new_function(PyObject* module, const PyMethodDef* def) {
  auto module_name = py::checked(PyModule_GetNameObject(module));
  if (!module_name) return py::kRaised;
  return py::checked(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), module, module_name->get()));
}

py::PyResult<void> add(PyObject* module, const Entry& entry) {
  if (entry.type != nullptr) {
    auto type = entry.type();
    if (!type) return py::kRaised;
    auto name = py::new_str(entry.class_name);
    if (!name) return py::kRaised;
    return add_entry(module, name->get(), reinterpret_cast<PyObject*>(*type));
  }
  auto function = new_function(module, entry.function());
  if (!function) return py::kRaised;
  auto name = py::checked(PyObject_GetAttrString(function->get(), "__name__"));
  if (!name) return py::kRaised;
  return add_entry(module, name->get(), function->get());
}

py::PyResult<void> add_private(PyObject* module, const PyMethodDef* def) {
  auto function = new_function(module, def);
  if (!function) return py::kRaised;
  if (PyObject_SetAttrString(module, def->ml_name, function->get()) < 0) return py::kRaised;
  return {};
}

int module_exec(PyObject* module) {
  if (module == nullptr) {
    if (!PyErr_Occurred()) {
      py::set_error(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return -1;
  }
  if (!PyModule_Check(module)) {
    (void)py::not_an_instance(module, "module");
    return -1;
  }
  // Types, exception classes and registries are made once per process and would be shared with
  // another interpreter's objects (TrialPruned of a subinterpreter would not match the cached class).
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    py::set_error(PyExc_ImportError, "_kavelin cannot be imported in a subinterpreter");
    return -1;
  }
  for (const Entry& entry : kEntries) {
    if (!add(module, entry)) return -1;
  }
  for (auto function : kPrivateFunctions) {
    if (!add_private(module, function())) return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(py::guarded<&module_exec>)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_kavelin",
    "A Python module implemented in C++.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kavelin

PyMODINIT_FUNC PyInit__kavelin() { return PyModuleDef_Init(&kavelin::g_module); }
