/*
 * Converts the study and trial objects that a storage written in Python returns into native
 * PersistedStudy and PersistedTrial records, reading one attribute at a time. It also exposes two
 * private test functions that run those readers and hand the result back to Python. The study
 * reader collects id, name, directions and the two attribute dicts. The trial reader first reads
 * identity, state, values and stamps, then calls read_trial_contents for intermediate values,
 * parameters, distributions and attributes. Each step stops at the first failure and returns
 * kRaised with the Python exception still set, so every caller only has to pass it on.
 */
#include "kavelin_python/py_objects.hpp"

#include <cmath>
#include <map>
#include <string>
#include <variant>
#include <optional>
#include <utility>
#include <vector>

#include "kavelin_core/text.hpp"
#include "kavelin_python/datetime.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/persisted_study.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::AttrMap;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::TrialState;

namespace {

// py::checked turns a null from PyObject_GetAttrString into kRaised and leaves the Python
// exception set. get_optional_attr and the trial-id fallback inspect that exception afterwards.
py::PyResult<py::Ref> get_attr(PyObject* object, const char* name) {
  return py::checked(PyObject_GetAttrString(object, name));
}

// Fails with kRaised either when the lookup raises or when py::extract cannot convert the value to
// T. The first exception is kept either way.
template <class T>
py::PyResult<T> read_attr(PyObject* object, const char* name) {
  auto value = get_attr(object, name);
  if (!value) return py::kRaised;
  return py::extract<T>(value->get());
}

// An optional attribute: empty when the object has no such attribute; other errors are raised.
py::PyResult<py::Ref> get_optional_attr(PyObject* object, const char* name) {
  auto value = get_attr(object, name);
  if (value) return value;
  // Only AttributeError counts as a missing attribute. Any other exception, for example one raised
  // inside a property getter, is passed on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::kRaised;
  // The exception is cleared before the result reports success. Otherwise an exception would stay
  // set while the caller went on as if nothing failed.
  PyErr_Clear();
  // An empty Ref means the attribute is absent, which callers tell apart from a present value by
  // testing *value.
  return py::Ref();
}

// A datetime attribute as a stamp: missing or None gives nothing.
py::PyResult<std::optional<std::string>> read_stamp(PyObject* value) {
  // A nullptr arrives here when get_optional_attr found no such attribute; a Python None is
  // treated the same way.
  if (value == nullptr || value == Py_None) return std::optional<std::string>();
  auto stamp = py_datetime_to_naive_utc(value);
  if (!stamp) return py::kRaised;
  return std::optional<std::string>(std::move(*stamp));
}

}  // namespace

py::PyResult<PersistedStudy> pyobject_to_persisted_study(PyObject* object) {
  auto id = read_attr<std::uint32_t>(object, "id");
  if (!id) return py::kRaised;
  auto name = read_attr<std::string>(object, "name");
  if (!name) return py::kRaised;
  auto directions = read_attr<std::vector<kavelin_core::Direction>>(object, "directions");
  if (!directions) return py::kRaised;
  auto user = get_attr(object, "user_attrs");
  if (!user) return py::kRaised;
  auto system = get_attr(object, "system_attrs");
  if (!system) return py::kRaised;
  // This check runs only after both reads have succeeded, so a failing read reports its own
  // exception rather than this RuntimeError.
  if (!PyDict_Check(user->get()) || !PyDict_Check(system->get())) {
    return py::fail(PyExc_RuntimeError, "user_attrs and system_attrs must be a dict");
  }
  auto attrs = pyobj_to_attrs(user->get(), system->get());
  if (!attrs) return py::kRaised;
  return PersistedStudy{*id, std::move(*name), std::move(*directions), std::move(*attrs)};
}

namespace {

// A categorical value is the index of one of its choices: a whole number below the count. Any other
// value read from a storage written in Python would name no choice, and every later reader of the
// trial would fail on it; it is refused where it enters.
py::PyResult<std::monostate> categorical_value_fits(const kavelin_core::ParamMap& params,
                                                    const std::string& name,
                                                    const kavelin_core::Distribution& distribution) {
  // Only categorical distributions are checked; any value is accepted for every other kind.
  const auto* categorical = distribution.as_categorical();
  if (categorical == nullptr) return std::monostate{};
  auto it = params.find(name);
  // A distribution that has no parameter value of the same name passes without a check.
  if (it == params.end()) return std::monostate{};
  const double index = it->second;
  // The index must be a whole number inside [0, cardinality). With cardinality 3, the values 0.0,
  // 1.0 and 2.0 pass, 3.0 fails the upper bound and 1.5 fails the trunc test. NaN fails every
  // comparison here, so it is refused.
  if (index >= 0.0 && index < static_cast<double>(categorical->cardinality) &&
      std::trunc(index) == index) {
    return std::monostate{};
  }
  std::string message = "The value " + kavelin_core::format_f64_debug(index) + " of the parameter '" +
                        name + "' is not the index of one of its " +
                        std::to_string(categorical->cardinality) + " categorical choices";
  return py::fail(PyExc_ValueError, message);
}

}  // namespace

py::PyResult<void> read_trial_contents(PyObject* object, TrialObjectRead& out,
                                       const kavelin_core::DistributionMap* held) {
  PersistedTrial& trial = out.trial;
  // When intermediate_values is missing, trial.intermediate_values is left exactly as it was.
  auto intermediate = get_optional_attr(object, "intermediate_values");
  if (!intermediate) return py::kRaised;
  if (*intermediate) {
    auto map = py::extract<kavelin_core::IntermediateValueMap>(intermediate->get());
    if (!map) return py::kRaised;
    trial.intermediate_values = std::move(*map);
  }

  auto params = get_attr(object, "internal_params");
  if (!params) return py::kRaised;
  // The dict check comes before extraction so that a non-dict value raises this specific
  // RuntimeError instead of a conversion error.
  if (!PyDict_Check(params->get())) {
    return py::fail(PyExc_RuntimeError, "internal_params must be a dict");
  }
  auto param_map = py::extract<kavelin_core::ParamMap>(params->get());
  if (!param_map) return py::kRaised;
  trial.params = std::move(*param_map);

  auto distributions = get_attr(object, "distributions");
  if (!distributions) return py::kRaised;
  if (!PyDict_Check(distributions->get())) {
    return py::fail(PyExc_RuntimeError, "distributions must be a dict");
  }
  auto entries = py::dict_items(distributions->get());
  if (!entries) return py::kRaised;
  // Every distribution is converted before any is checked, so the category labels below are
  // computed from the full set of distributions read.
  std::map<std::string, PyDistribution> distributions_read;
  for (const auto& [key, value] : *entries) {
    auto name = py::extract<std::string>(key.get());
    if (!name) return py::kRaised;
    // A held name is skipped entirely: it is not extracted, does not contribute labels, is not
    // checked, and is not added to trial.distributions.
    if (held != nullptr && held->contains(*name)) continue;  // known already: not converted
    auto distribution = py::extract<PyDistribution>(value.get());
    if (!distribution) return py::kRaised;
    distributions_read.insert_or_assign(std::move(*name), std::move(*distribution));
  }
  // The labels are computed before the categorical checks run, so out.category_labels is already
  // filled even when a later check fails.
  out.category_labels = study_attrs_from_distributions(distributions_read);
  for (auto& [name, distribution] : distributions_read) {
    // The check reads trial.params, so the parameters must be read above before this loop runs.
    if (!categorical_value_fits(trial.params, name, distribution.distribution)) return py::kRaised;
    trial.distributions.insert_or_assign(name, distribution.distribution);
  }

  auto user = get_attr(object, "user_attrs");
  if (!user) return py::kRaised;
  auto system = get_attr(object, "system_attrs");
  if (!system) return py::kRaised;
  // Unlike the study reader, no dict check is made here; the objects go to pyobj_to_attrs as they
  // are.
  auto attrs = pyobj_to_attrs(user->get(), system->get());
  if (!attrs) return py::kRaised;
  trial.attrs = std::move(*attrs);
  return {};
}

py::PyResult<TrialObjectRead> pyobject_to_persisted_trial_with_category_labels(
    PyObject* object, std::uint32_t study_id) {
  TrialObjectRead out;
  PersistedTrial& trial = out.trial;
  trial.study_id = study_id;

  // `_trial_id` is tried only when reading `id` raised AttributeError; any other exception is
  // returned as it is.
  auto id_object = get_attr(object, "id");
  if (!id_object) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::kRaised;  // a failed read
    PyErr_Clear();
    id_object = get_attr(object, "_trial_id");
    if (!id_object) return py::kRaised;
  }
  auto trial_id = py::extract<std::uint32_t>(id_object->get());
  if (!trial_id) return py::kRaised;
  trial.trial_id = *trial_id;

  auto number = read_attr<std::uint32_t>(object, "number");
  if (!number) return py::kRaised;
  trial.number = *number;

  auto state = read_attr<TrialState>(object, "state");
  if (!state) return py::kRaised;
  auto values = read_attr<std::optional<std::vector<double>>>(object, "values");
  if (!values) return py::kRaised;
  // Example: a COMPLETE trial whose values is None is refused. A FAIL trial whose values is None
  // goes on with an empty list through value_or.
  if (*state == TrialState::COMPLETE && !*values) {
    return py::fail(PyExc_ValueError, "values must be specified when state is COMPLETE");
  }
  trial.state_values =
      kavelin_core::TrialStateValues(*state, values->value_or(std::vector<double>{}));

  // Both stamp attributes are fetched before either one is converted.
  auto start = get_optional_attr(object, "datetime_start");
  if (!start) return py::kRaised;
  auto complete = get_optional_attr(object, "datetime_complete");
  if (!complete) return py::kRaised;
  auto start_stamp = read_stamp(start->get());
  if (!start_stamp) return py::kRaised;
  auto complete_stamp = read_stamp(complete->get());
  if (!complete_stamp) return py::kRaised;
  trial.datetime_start = std::move(*start_stamp);
  trial.datetime_complete = std::move(*complete_stamp);

  // A null `held` means every distribution of the trial is converted and checked.
  if (!read_trial_contents(object, out, nullptr)) return py::kRaised;
  return out;
}

}  // namespace kavelin

namespace kavelin {
namespace {

constexpr py::Param kReadStudyParams[] = {{"obj"}};
// The signature of the private `_read_study(obj)`, which has no receiver.
constexpr py::Signature kReadStudy{"_read_study", py::Receiver::None, kReadStudyParams};

// Returns a new reference, or null with a Python exception set after a failed bind or read.
PyObject* read_study(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kReadStudy, args, nargs, kwnames, a)) return nullptr;
  auto study = pyobject_to_persisted_study(a[0]);
  if (!study) return nullptr;
  return py::release(persisted_study_to_py(std::move(*study)));
}

// put takes the value's result, so a failed construction flows through as kRaised. Combined with
// the short-circuit chain in trial_to_dict, building stops at the first failure.
py::PyResult<void> put(PyObject* dict, const char* key, py::PyResult<py::Ref> value) {
  if (!value) return py::kRaised;
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return py::kRaised;
  return {};
}

// An unset stamp becomes None, and a set stamp becomes its text as a str.
py::PyResult<py::Ref> optional_str(const std::optional<std::string>& text) {
  if (!text) return py::Ref::borrow(Py_None);
  return py::new_str(*text);
}

py::PyResult<py::Ref> trial_to_dict(const TrialObjectRead& read) {
  const PersistedTrial& t = read.trial;
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  PyObject* d = dict->get();
  auto str_key = [](const std::string& k) { return py::new_str(k); };
  auto float_value = [](double v) { return py::new_float(v); };
  // The values list is built up front so that put can receive it as a finished result.
  auto values = py::checked(PyList_New(0));
  if (!values) return py::kRaised;
  for (double v : t.state_values.values()) {
    auto item = py::new_float(v);
    if (!item || PyList_Append(values->get(), item->get()) < 0) return py::kRaised;
  }
  if (!put(d, "trial_id", py::new_uint(t.trial_id)) ||
      !put(d, "study_id", py::new_uint(t.study_id)) || !put(d, "number", py::new_uint(t.number)) ||
      !put(d, "state", trial_state_to_py(t.state())) || !put(d, "values", std::move(values)) ||
      !put(d, "datetime_start", optional_str(t.datetime_start)) ||
      !put(d, "datetime_complete", optional_str(t.datetime_complete)) ||
      !put(d, "intermediate_values",
           py::new_dict(t.intermediate_values, [](std::uint32_t k) { return py::new_uint(k); },
                       float_value)) ||
      !put(d, "params", py::new_dict(t.params, str_key, float_value)) ||
      !put(d, "distributions",
           py::new_dict(t.distributions, str_key,
                       [](const kavelin_core::Distribution& v) {
                         // The choice labels are left empty here; they are reported separately
                         // under "category_labels".
                         return distribution_to_py(PyDistribution{v, std::nullopt});
                       })) ||
      !put(d, "user_attrs", attrs_of_kind_to_py(t.attrs, kavelin_core::AttrKey::Kind::User)) ||
      !put(d, "system_attrs", attrs_of_kind_to_py(t.attrs, kavelin_core::AttrKey::Kind::System)) ||
      !put(d, "category_labels",
           attrs_of_kind_to_py(read.category_labels, kavelin_core::AttrKey::Kind::System))) {
    return py::kRaised;
  }
  return dict;
}

constexpr py::Param kReadTrialParams[] = {{"obj"}, {"study_id"}};
constexpr py::Signature kReadTrial{"_read_trial", py::Receiver::None, kReadTrialParams};

PyObject* read_trial(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kReadTrial, args, nargs, kwnames, a)) return nullptr;
  // study_id is converted before the trial object is read, so a bad id fails without touching obj.
  auto study_id = py::arg<std::uint32_t>(a[1], "study_id");
  if (!study_id) return nullptr;
  auto read = pyobject_to_persisted_trial_with_category_labels(a[0], *study_id);
  if (!read) return nullptr;
  return py::release(trial_to_dict(*read));
}

}  // namespace

// Method-table entries for the two private test functions, built from their signatures.
const PyMethodDef* read_study_function() { return py::function_def<&read_study>(kReadStudy); }
const PyMethodDef* read_trial_function() { return py::function_def<&read_trial>(kReadTrial); }

}  // namespace kavelin
