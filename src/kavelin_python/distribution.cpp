/*
 * Implements the Distribution class, a boxed PyDistribution made through the class methods float,
 * int and categorical. float and int pass their arguments to the core and snap high through
 * snap_high_to_grid before boxing. categorical converts each choice to a category label and stores
 * the labels next to a categorical core distribution whose cardinality is their count.
 * distribution_to_dict is the one rendering path: str is the text of that dict and repr wraps that
 * text in the type's name, so the three never disagree. The FromPython converters return a copy of
 * the stored value, or only its core distribution.
 */
#include "kavelin_python/distribution.hpp"

#include <string>

#include "kavelin_python/labels.hpp"

namespace kavelin {

using kavelin_core::CategoricalDistribution;
using kavelin_core::Distribution;
using kavelin_core::FloatDistribution;
using kavelin_core::IntDistribution;

namespace {

const PyDistribution& value_of(PyObject* self) { return py::unbox<PyDistribution>(self); }

// Boxing into cls rather than into distribution_type() means a class method called on a subclass
// makes an instance of that subclass.
py::PyResult<py::Ref> new_of_class(PyObject* cls, PyDistribution value) {
  return py::make_boxed(reinterpret_cast<PyTypeObject*>(cls), std::move(value));
}

constexpr py::Param kFloatParams[] = {{"low"}, {"high"}, {"log", "False"}, {"step", "None"}};
constexpr py::Signature kFloat{"float", py::Receiver::Cls, kFloatParams};

PyObject* make_float(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kFloat, args, nargs, kwnames, a)) return nullptr;
  auto low = py::arg<double>(a[0], "low");
  if (!low) return nullptr;
  auto high = py::arg<double>(a[1], "high");
  if (!high) return nullptr;
  auto log = py::arg_or<bool>(a[2], "log", false);
  if (!log) return nullptr;
  // step None means no grid for a float distribution, whereas int defaults to a step of 1.
  auto step = py::arg_or<std::optional<double>>(a[3], "step", std::nullopt);
  if (!step) return nullptr;
  Distribution distribution = kavelin_core::snap_high_to_grid(
      Distribution(FloatDistribution{*low, *high, *step, *log}));
  return py::release(new_of_class(cls, PyDistribution{distribution, std::nullopt}));
}

constexpr py::Param kIntParams[] = {{"low"}, {"high"}, {"log", "False"}, {"step", "1"}};
constexpr py::Signature kInt{"int", py::Receiver::Cls, kIntParams};

PyObject* make_int(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kInt, args, nargs, kwnames, a)) return nullptr;
  auto low = py::arg<std::int64_t>(a[0], "low");
  if (!low) return nullptr;
  auto high = py::arg<std::int64_t>(a[1], "high");
  if (!high) return nullptr;
  auto log = py::arg_or<bool>(a[2], "log", false);
  if (!log) return nullptr;
  auto step = py::arg_or<std::int64_t>(a[3], "step", 1);
  if (!step) return nullptr;
  Distribution distribution =
      kavelin_core::snap_high_to_grid(Distribution(IntDistribution{*low, *high, *step, *log}));
  return py::release(new_of_class(cls, PyDistribution{distribution, std::nullopt}));
}

constexpr py::Param kCategoricalParams[] = {{"choices"}};
constexpr py::Signature kCategorical{"categorical", py::Receiver::Cls, kCategoricalParams};

PyObject* make_categorical(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kCategorical, args, nargs, kwnames, a)) return nullptr;
  // On failure the pending error gets the processing note "choices", so the message names the
  // argument that could not be read.
  auto choices = py::sequence_items(a[0]);
  if (!choices) {
    py::add_processing_note("choices");
    return nullptr;
  }
  std::vector<kavelin_core::CategoryLabel> labels;
  labels.reserve(choices->size());
  for (const py::Ref& choice : *choices) {
    // A choice that cannot become a label ends the call with the converter's error, and the labels
    // gathered so far are dropped.
    auto label = pyobject_to_category_label(choice.get());
    if (!label) return nullptr;
    labels.push_back(std::move(*label));
  }
  // The cardinality is the number of choices, so an empty sequence gives cardinality 0; nothing
  // here refuses it.
  Distribution distribution(CategoricalDistribution{labels.size()});
  return py::release(new_of_class(cls, PyDistribution{distribution, std::move(labels)}));
}

// Takes a constructor's result directly, so the chained || calls in distribution_to_dict stop at
// the first failure, including a failed constructor. PyDict_SetItemString does not steal the
// reference, so the value stays owned by its Ref.
py::PyResult<void> set_item(PyObject* dict, const char* key, py::PyResult<py::Ref> value) {
  if (!value) return py::kRaised;
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return py::kRaised;
  return {};
}

py::PyResult<py::Ref> choices_list(const PyDistribution& value, std::uint64_t cardinality) {
  // A cardinality above PY_SSIZE_T_MAX cannot be a list length, so it is reported as MemoryError
  // before anything is allocated.
  if (cardinality > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return py::kRaised;
  }
  const auto& labels = value.category_labels;
  // Fewer labels than the cardinality would index past the vector, so that case is refused. More
  // labels are allowed, and only the first `cardinality` of them are listed.
  if (labels && labels->size() < cardinality) {
    return py::fail(PyExc_ValueError,
                    "Internal representation of categorical value is out of range");
  }
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(cardinality)));
  if (!list) return py::kRaised;
  for (std::uint64_t i = 0; i < cardinality; ++i) {
    // Without labels, the choices are listed as their indices: cardinality 3 gives [0, 1, 2].
    auto item = labels ? category_label_to_py((*labels)[i])
                       : py::new_int(static_cast<std::int64_t>(i));
    if (!item) return py::kRaised;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyObject* to_dict(PyObject* self) { return py::release(distribution_to_dict(value_of(self))); }

constexpr py::Signature kToDict{"to_dict", py::Receiver::Self};

py::PyResult<std::string> str_of(PyObject* self) {
  auto dict = distribution_to_dict(value_of(self));
  if (!dict) return py::kRaised;
  return py::str_text(dict->get());
}

PyObject* str(PyObject* self) {
  auto text = str_of(self);
  if (!text) return nullptr;
  return py::release(py::new_str(*text));
}

PyObject* repr(PyObject* self) {
  auto text = str_of(self);
  if (!text) return nullptr;
  // PyType_GetName returns the type's own name, so a subclass's repr shows the subclass name.
  auto name = py::checked(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  return py::release(
      py::new_str(py::lossy_utf8(name->get()) + "(" + py::debug_text(*text) + ")"));
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.Distribution", sizeof(py::Boxed<PyDistribution>));
  builder.slot<&py::dealloc_boxed<PyDistribution>>(Py_tp_dealloc)
      .slot<&str>(Py_tp_str)
      .slot<&repr>(Py_tp_repr)
      .method<&make_float>(kFloat)
      .method<&make_int>(kInt)
      .method<&make_categorical>(kCategorical)
      .method<&to_dict>(kToDict);
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> distribution_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> distribution_to_py(PyDistribution value) {
  return py::make_boxed(distribution_type(), std::move(value));
}

py::PyResult<py::Ref> distribution_to_dict(const PyDistribution& value) {
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  PyObject* d = dict->get();
  // Anything that is neither float nor int is read as categorical, so the core distribution is
  // taken to have exactly these three kinds.
  if (const FloatDistribution* f = value.distribution.as_float()) {
    if (!set_item(d, "type", py::new_str("FloatDistribution")) ||
        !set_item(d, "low", py::new_float(f->low)) ||
        !set_item(d, "high", py::new_float(f->high)) || !set_item(d, "log", py::new_bool(f->log)) ||
        !set_item(d, "step", f->step ? py::new_float(*f->step) : py::Ref::borrow(Py_None))) {
      return py::kRaised;
    }
  } else if (const IntDistribution* i = value.distribution.as_int()) {
    if (!set_item(d, "type", py::new_str("IntDistribution")) ||
        !set_item(d, "low", py::new_int(i->low)) || !set_item(d, "high", py::new_int(i->high)) ||
        !set_item(d, "log", py::new_bool(i->log)) || !set_item(d, "step", py::new_int(i->step))) {
      return py::kRaised;
    }
  } else {
    const CategoricalDistribution* c = value.distribution.as_categorical();
    if (!set_item(d, "type", py::new_str("CategoricalDistribution")) ||
        !set_item(d, "choices", choices_list(value, c->cardinality))) {
      return py::kRaised;
    }
  }
  return dict;
}

}  // namespace kavelin

namespace kavelin::py {
PyResult<kavelin::PyDistribution> FromPython<kavelin::PyDistribution>::convert(PyObject* object) {
  auto type = kavelin::distribution_type();
  if (!type) return kRaised;
  if (!expect_instance(object, *type, "Distribution")) return kRaised;
  return unbox<kavelin::PyDistribution>(object);
}

PyResult<kavelin_core::Distribution> FromPython<kavelin_core::Distribution>::convert(
    PyObject* object) {
  auto type = kavelin::distribution_type();
  if (!type) return kRaised;
  if (!expect_instance(object, *type, "Distribution")) return kRaised;
  // Only the core distribution is copied out, and the category labels are dropped.
  return unbox<kavelin::PyDistribution>(object).distribution;
}
}  // namespace kavelin::py
