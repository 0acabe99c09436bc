/*
 * Implements the Python Trial type over a boxed PyTrial. Property getters read under a shared
 * borrow, while each method takes an exclusive borrow and keeps it until it returns. The methods
 * then convert and check their arguments and call the core trial with the interpreter lock
 * released. Bad bounds raise ValueError, core failures raise RuntimeError, and the type object is
 * built once, on the first call of trial_type. make_py_trial pairs a core trial with a new
 * reference to the study's storage object, which traverse and clear expose to the cycle collector.
 */
#include "kavelin_python/trial.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavelin_core/text.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/labels.hpp"

namespace kavelin {

using kavelin_core::Distribution;
using kavelin_core::Error;
using kavelin_core::ErrorKind;

namespace {

py::Boxed<PyTrial>* box_of(PyObject* self) { return py::boxed<PyTrial>(self); }
PyTrial& trial_of(PyObject* self) { return py::unbox<PyTrial>(self); }

// --- properties --------------------------------------------------------------------------------

template <class F>
PyObject* read(PyObject* self, F&& make) {
  // The shared borrow lives until the getter returns; when it cannot be had, null goes back with
  // the borrow's failure as the Python error.
  auto borrow = box_of(self)->borrow.shared();
  if (!borrow) return nullptr;
  // make yields a PyResult of a Ref; release turns it into the owned pointer Python expects, or
  // null once an exception is raised.
  return py::release(std::forward<F>(make)(trial_of(self)));
}

PyObject* get_trial_id(PyObject* self) {
  return read(self, [](const PyTrial& t) { return py::new_uint(t.trial.trial_id()); });
}
PyObject* get_study_id(PyObject* self) {
  return read(self, [](const PyTrial& t) { return py::new_uint(t.trial.study_id()); });
}
PyObject* get_number(PyObject* self) {
  return read(self, [](const PyTrial& t) { return py::new_uint(t.trial.number()); });
}
PyObject* get_storage(PyObject* self) {
  return read(self, [](const PyTrial& t) {
    // A trial without a storage object reports None; either way the property hands out a new
    // reference.
    return py::Ref::borrow(t.storage ? t.storage.get() : Py_None);
  });
}
PyObject* get_user_attrs(PyObject* self) {
  return read(self, [](const PyTrial& t) -> py::PyResult<py::Ref> {
    // Every attribute value becomes a str; on any failed step the partly filled dict is dropped
    // with its Ref.
    auto dict = py::checked(PyDict_New());
    if (!dict) return py::kRaised;
    for (const auto& [name, value] : t.trial.get_user_attrs()) {
      auto key = py::new_str(name);
      if (!key) return py::kRaised;
      auto text = py::new_str(value);
      if (!text) return py::kRaised;
      if (PyDict_SetItem(dict->get(), key->get(), text->get()) < 0) return py::kRaised;
    }
    return dict;
  });
}

// --- suggest -----------------------------------------------------------------------------------

// What a failed core suggestion becomes.
std::unexpected<py::Raised> suggest_failed(const char* phrase, const Error& error) {
  // When restore_parked returns true, it has already put an exception in place, so the core error
  // text is not raised over it.
  if (py::restore_parked()) return py::kRaised;
  // Only this error kind gets a fixed message; every other kind is the phrase followed by the
  // error's own text.
  if (error.kind == ErrorKind::UnsupportedMultiObjective) {
    return py::fail(PyExc_RuntimeError,
                    "The TPE sampler of kavelin currently only supports single objective study.");
  }
  return py::fail(PyExc_RuntimeError, std::string(phrase) + error.to_string());
}

std::unexpected<py::Raised> invalid(std::string message) {
  return py::fail(PyExc_ValueError, message);
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }
std::string f64(double x) { return kavelin_core::format_f64_debug(x); }

// Refuses what no sampler can draw from, before the core sees it: the grid and log arithmetic of
// the samplers is only defined for non-empty ranges with positive steps.
py::PyResult<void> check_float(const std::string& name, double low, double high,
                               std::optional<double> step, bool log) {
  // NaN is checked first because every comparison with NaN is false, so the range and log checks
  // below would let it through.
  if (std::isnan(low) || std::isnan(high)) {
    return invalid("The bounds of " + quoted(name) + " must not be NaN (low=" + f64(low) +
                   ", high=" + f64(high) + ").");
  }
  // The negated comparison also refuses a NaN step, which `*step <= 0.0` would accept.
  if (step && !(*step > 0.0)) {
    return invalid("The step of " + quoted(name) + " must be positive, got " + f64(*step) + ".");
  }
  if (low > high) {
    return invalid("The range of " + quoted(name) + " is empty: low " + f64(low) +
                   " is greater than high " + f64(high) + ".");
  }
  // Written as !(low > 0.0) so that 0.0 and -0.0 are refused as well as negative bounds.
  if (log && !(low > 0.0)) {
    return invalid("The log-scaled range of " + quoted(name) + " needs low above 0, got " +
                   f64(low) + ".");
  }
  // A step so fine next to the bounds that neighbouring grid points are not distinct floats has no
  // grid a sampler could draw from.
  if (step && std::isfinite(low) && std::isfinite(high) && std::isfinite(*step) &&
      !kavelin_core::float_grid_last_index(low, high, *step) && !(high - low < *step)) {
    return invalid("The step of " + quoted(name) + " (" + f64(*step) +
                   ") is too fine for its range [" + f64(low) + ", " + f64(high) +
                   "]: neighbouring grid points cannot be told apart.");
  }
  return {};
}

py::PyResult<void> check_int(const std::string& name, std::int64_t low, std::int64_t high,
                             std::int64_t step, bool log) {
  // Checked first so that a zero or negative step is reported even when the range is also wrong.
  if (step <= 0) {
    return invalid("The step of " + quoted(name) + " must be positive, got " +
                   std::to_string(step) + ".");
  }
  if (low > high) {
    return invalid("The range of " + quoted(name) + " is empty: low " + std::to_string(low) +
                   " is greater than high " + std::to_string(high) + ".");
  }
  // A log scale needs low >= 1 here; 0 or any negative low is refused.
  if (log && low <= 0) {
    return invalid("The log-scaled range of " + quoted(name) + " needs low above 0, got " +
                   std::to_string(low) + ".");
  }
  return {};
}

// Asks the core for one value without the interpreter lock.
kavelin_core::Result<double> suggest_without_gil(const PyTrial& t, const std::string& name,
                                                 const Distribution& distribution) {
  // The lock comes back when `released` leaves scope, after the core call returns. name and
  // distribution belong to the caller's frame and outlive the call.
  py::AllowThreads released;
  return t.trial.suggest(name, distribution);
}

constexpr py::Param kFloatParams[] = {
    {"name"}, {"low"}, {"high"}, {"step", "None"}, {"log", "False"}};
constexpr py::Signature kSuggestFloat{"suggest_float", py::Receiver::Self, kFloatParams};

PyObject* suggest_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each slot holds a borrowed argument, or null for an optional argument that was not passed.
  py::Args<5> a;
  if (!py::bind(kSuggestFloat, args, nargs, kwnames, a)) return nullptr;
  // Taken before any argument conversion and held across the lock-free core call, so no other call
  // uses this trial in the meantime.
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  auto name = py::arg<std::string>(a[0], "name");
  if (!name) return nullptr;
  auto low = py::arg<double>(a[1], "low");
  if (!low) return nullptr;
  auto high = py::arg<double>(a[2], "high");
  if (!high) return nullptr;
  std::optional<double> step;
  // A step that is missing or None both mean a continuous range.
  if (a[3] != nullptr && a[3] != Py_None) {
    auto given = py::arg<double>(a[3], "step");
    if (!given) return nullptr;
    step = *given;
  }
  auto log = py::arg_or<bool>(a[4], "log", false);
  if (!log) return nullptr;
  // Validation runs on the raw bounds; only a range that passes reaches the grid snapping.
  if (!check_float(*name, *low, *high, step, *log)) return nullptr;
  // The sampler gets the snapped distribution, not the bounds the caller passed.
  const Distribution distribution = kavelin_core::snap_high_to_grid(
      Distribution(kavelin_core::FloatDistribution{*low, *high, step, *log}));
  auto value = suggest_without_gil(trial_of(self), *name, distribution);
  if (!value) {
    (void)suggest_failed("Failed to suggest float: ", value.error());
    return nullptr;
  }
  return py::release(py::new_float(*value));
}

constexpr py::Param kIntParams[] = {{"name"}, {"low"}, {"high"}, {"step", "1"}, {"log", "False"}};
constexpr py::Signature kSuggestInt{"suggest_int", py::Receiver::Self, kIntParams};

PyObject* suggest_int(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<5> a;
  if (!py::bind(kSuggestInt, args, nargs, kwnames, a)) return nullptr;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  auto name = py::arg<std::string>(a[0], "name");
  if (!name) return nullptr;
  auto low = py::arg<std::int64_t>(a[1], "low");
  if (!low) return nullptr;
  auto high = py::arg<std::int64_t>(a[2], "high");
  if (!high) return nullptr;
  // Only a missing step means 1; an explicit None is refused by the conversion.
  auto step = py::arg_or<std::int64_t>(a[3], "step", 1);
  if (!step) return nullptr;
  auto log = py::arg_or<bool>(a[4], "log", false);
  if (!log) return nullptr;
  if (!check_int(*name, *low, *high, *step, *log)) return nullptr;
  // The grid alignment works on the exact (128-bit) difference of the bounds.
  const Distribution distribution = kavelin_core::snap_high_to_grid(
      Distribution(kavelin_core::IntDistribution{*low, *high, *step, *log}));
  // The same snapped distribution is used for the suggestion and for turning its result back into
  // an integer.
  auto value = suggest_without_gil(trial_of(self), *name, distribution);
  if (!value) {
    (void)suggest_failed("Failed to suggest int: ", value.error());
    return nullptr;
  }
  // The core returns a double; recorded_int_value turns it back into an integer through the int
  // distribution it was drawn from.
  return py::release(py::new_int(kavelin_core::recorded_int_value(*distribution.as_int(), *value)));
}

constexpr py::Param kCategoricalParams[] = {{"name"}, {"choices"}};
constexpr py::Signature kSuggestCategorical{"suggest_categorical", py::Receiver::Self,
                                            kCategoricalParams};

PyObject* suggest_categorical(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kSuggestCategorical, args, nargs, kwnames, a)) return nullptr;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  auto name = py::arg<std::string>(a[0], "name");
  if (!name) return nullptr;
  // On failure the conversion error gets a note naming the choices argument.
  auto choices = py::sequence_items(a[1]);
  if (!choices) {
    py::add_processing_note("choices");
    return nullptr;
  }
  std::vector<kavelin_core::CategoryLabel> labels;
  labels.reserve(choices->size());
  for (const py::Ref& choice : *choices) {
    // The first choice that cannot become a label stops the call with that conversion's exception.
    auto label = pyobject_to_category_label(choice.get());
    if (!label) return nullptr;
    labels.push_back(std::move(*label));
  }
  // Emptiness is tested after conversion, so an unconvertible choice is reported before an empty
  // list could be.
  if (labels.empty()) {
    (void)invalid("The choices of " + quoted(*name) + " must not be empty.");
    return nullptr;
  }
  // The result points into labels, which stays alive and unchanged until the index is taken below.
  kavelin_core::Result<const kavelin_core::CategoryLabel*> chosen = [&] {
    py::AllowThreads released;
    return trial_of(self).trial.suggest_categorical_enum(*name, labels);
  }();
  if (!chosen) {
    (void)suggest_failed("Failed to suggest categorical: ", chosen.error());
    return nullptr;
  }
  // The core designates one element of `labels`; the caller gets its own choice object back.
  const auto index = static_cast<std::size_t>(*chosen - labels.data());
  // A pointer outside labels is a C++ program error, not a Python exception.
  if (index >= choices->size()) throw kavelin_core::ProgramError("chosen label outside the choices");
  return Py_NewRef((*choices)[index].get());
}

// --- attributes and constraints ------------------------------------------------------------------

std::unexpected<py::Raised> attr_failed(const char* phrase, const Error& error) {
  // Unlike suggest_failed, this path does not restore a parked exception and formats the error
  // through error_kind_and_cause.
  return py::fail(PyExc_RuntimeError, std::string(phrase) + error_kind_and_cause(error));
}

constexpr py::Param kSetUserAttrParams[] = {{"key"}, {"value"}};
constexpr py::Signature kSetUserAttr{"set_user_attr", py::Receiver::Self, kSetUserAttrParams};

PyObject* set_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kSetUserAttr, args, nargs, kwnames, a)) return nullptr;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  auto key = py::arg<std::string>(a[0], "key");
  if (!key) return nullptr;
  auto value = py::arg<std::string>(a[1], "value");
  if (!value) return nullptr;
  kavelin_core::Result<void> stored = [&] {
    py::AllowThreads released;
    // The value is moved into the core call; it is not read again after this line.
    return trial_of(self).trial.set_user_attr(*key, std::move(*value));
  }();
  if (!stored) {
    (void)attr_failed("Failed to set user attr: ", stored.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr py::Param kSetUserAttrsParams[] = {{"attrs"}};
constexpr py::Signature kSetUserAttrs{"set_user_attrs", py::Receiver::Self, kSetUserAttrsParams};

PyObject* set_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kSetUserAttrs, args, nargs, kwnames, a)) return nullptr;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  // A whole dict: its conversion error is raised without a note.
  auto attrs = py::extract<kavelin_core::UserAttrMap>(a[0]);
  if (!attrs) return nullptr;
  kavelin_core::Result<void> stored = [&] {
    py::AllowThreads released;
    return trial_of(self).trial.set_user_attrs(std::move(*attrs));
  }();
  if (!stored) {
    (void)attr_failed("Failed to set user attrs: ", stored.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Shared by set_constraint and set_constraints; the caller already holds the exclusive borrow, and
// constraints is moved into the core without the lock.
PyObject* store_constraints(PyObject* self, kavelin_core::ConstraintMap constraints) {
  kavelin_core::Result<void> stored = [&] {
    py::AllowThreads released;
    return trial_of(self).trial.set_constraints(std::move(constraints));
  }();
  if (!stored) {
    // The message uses the error's to_string, with no parked-exception check.
    return py::raise(PyExc_RuntimeError, "Failed to set constraints: " + stored.error().to_string());
  }
  Py_RETURN_NONE;
}

constexpr py::Param kSetConstraintParams[] = {{"key"}, {"value"}};
constexpr py::Signature kSetConstraint{"set_constraint", py::Receiver::Self, kSetConstraintParams};

PyObject* set_constraint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kSetConstraint, args, nargs, kwnames, a)) return nullptr;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  auto key = py::arg<std::string>(a[0], "key");
  if (!key) return nullptr;
  auto value = py::arg<double>(a[1], "value");
  if (!value) return nullptr;
  kavelin_core::ConstraintMap constraints;
  // A single-entry map, so one constraint goes through the same store path as a whole dict.
  constraints.emplace(std::move(*key), *value);
  return store_constraints(self, std::move(constraints));
}

constexpr py::Param kSetConstraintsParams[] = {{"constraints"}};
constexpr py::Signature kSetConstraints{"set_constraints", py::Receiver::Self,
                                        kSetConstraintsParams};

PyObject* set_constraints(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kSetConstraints, args, nargs, kwnames, a)) return nullptr;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return nullptr;
  auto constraints = py::extract<kavelin_core::ConstraintMap>(a[0]);
  if (!constraints) return nullptr;
  return store_constraints(self, std::move(*constraints));
}

// --- type ----------------------------------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) {
  // Py_VISIT skips a null pointer, so a storage Ref already dropped by clear is fine here.
  Py_VISIT(trial_of(self).storage.get());
  // An instance of a heap type must visit its type so the collector sees that reference.
  Py_VISIT(Py_TYPE(self));
  // What the adapters of a storage or sampler written in Python hold.
  if (int held = trial_of(self).storage_link.visit(visit, arg)) return held;
  return trial_of(self).sampler_link.visit(visit, arg);
}

int clear(PyObject* self) {
  // Only the storage reference is broken here; the core trial and both links stay until dealloc.
  trial_of(self).storage.reset();
  return 0;
}

py::PyResult<py::Ref> make_type() {
  // Each instance is allocated with the size of the whole box, with the PyTrial stored inside it.
  py::TypeBuilder builder("kavelin.Trial", sizeof(py::Boxed<PyTrial>));
  builder.flags(Py_TPFLAGS_HAVE_GC)
      .slot<&py::dealloc_boxed<PyTrial>>(Py_tp_dealloc)
      .raw_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse))
      .raw_slot(Py_tp_clear, reinterpret_cast<void*>(&clear))
      .property<&get_trial_id>("_trial_id")
      .property<&get_study_id>("study_id")
      .property<&get_number>("number")
      .property<&get_storage>("storage")
      .property<&get_user_attrs>("user_attrs")
      .method<&suggest_float>(kSuggestFloat)
      .method<&suggest_int>(kSuggestInt)
      .method<&suggest_categorical>(kSuggestCategorical)
      .method<&set_user_attr>(kSetUserAttr)
      .method<&set_user_attrs>(kSetUserAttrs)
      .method<&set_constraint>(kSetConstraint)
      .method<&set_constraints>(kSetConstraints);
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> trial_type() {
  // The function-local static builds the type on the first call; later calls read the same cell.
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> make_py_trial(kavelin_core::Trial trial, PyObject* storage) {
  // A null storage is a C++ program error, not a Python exception.
  if (storage == nullptr) throw kavelin_core::ProgramError("Trial: null storage object");
  // Ref::borrow takes a new reference to storage, which the trial then owns.
  return py::make_boxed(trial_type(), PyTrial{std::move(trial), py::Ref::borrow(storage)});
}

}  // namespace kavelin
