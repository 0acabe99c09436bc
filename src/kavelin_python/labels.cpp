/*
 * Converts between Python values and the core's category labels and attribute maps, and exposes
 * two private module functions that run these conversions for tests. A choice becomes a label by
 * testing Python types in a fixed order, and a label turns back into a new Python value of the
 * matching kind. Attribute objects are read straight from a dict or through their items()
 * sequence, and are written back as dicts sorted by name. Every failure is raised as a Python
 * exception and reported as py::kRaised through PyResult, with extraction errors rewrapped as
 * RuntimeError.
 */
#include "kavelin_python/labels.hpp"

#include <utility>
#include <vector>


namespace kavelin {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;

namespace {
// Fetches and clears the pending conversion error and raises a RuntimeError whose message embeds
// its debug form, so it must only be called while an exception is set.
std::unexpected<py::Raised> extraction_failed(std::string_view what) {
  py::FetchedError cause = py::FetchedError::fetch();
  std::string message = "Failed to extract ";
  message += what;
  message += ": ";
  message += cause.debug();
  return py::fail(PyExc_RuntimeError, message);
}
}  // namespace

py::PyResult<CategoryLabel> pyobject_to_category_label(PyObject* object) {
  // Bool is tested before int because bool is a subclass of int; otherwise True would become
  // of_int(1).
  if (PyBool_Check(object)) return CategoryLabel::of_bool(object == Py_True);
  if (PyLong_Check(object)) {
    // -1 is also a valid result, so only a pending error marks failure; an int outside the signed
    // 64-bit range fails here.
    long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return extraction_failed("i64");
    return CategoryLabel::of_int(value);
  }
  if (PyFloat_Check(object)) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return extraction_failed("f64");
    return CategoryLabel::of_float(value);
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return extraction_failed("String");
    // The size is passed explicitly, so a string holding embedded NUL characters is kept whole.
    return CategoryLabel::of_string(std::string(data, static_cast<std::size_t>(size)));
  }
  if (object == Py_None) return CategoryLabel::none();
  return py::fail(PyExc_RuntimeError, "Unsupported type for categorical choice");
}

py::PyResult<py::Ref> category_label_to_py(const CategoryLabel& label) {
  switch (label.kind()) {
    case CategoryLabel::Kind::Float: return py::new_float(*label.as_float());
    case CategoryLabel::Kind::Int: return py::new_int(*label.as_int());
    case CategoryLabel::Kind::String: return py::new_str(*label.as_string());
    case CategoryLabel::Kind::Bool: return py::new_bool(*label.as_bool());
    case CategoryLabel::Kind::None: return py::Ref::borrow(Py_None);
  }
  // Reached only when the kind holds a value that none of the five cases matches.
  throw kavelin_core::ProgramError("invalid category label");
}

namespace {

// One (str, str) pair of an items() sequence.
py::PyResult<std::pair<std::string, std::string>> read_pair(PyObject* item) {
  if (!PyTuple_Check(item)) return py::not_an_instance(item, "tuple");
  if (PyTuple_GET_SIZE(item) != 2) {
    return py::fail(PyExc_TypeError, "expected a tuple of length 2, but got a tuple of length " +
                                         std::to_string(PyTuple_GET_SIZE(item)));
  }
  auto name = py::extract<std::string>(PyTuple_GET_ITEM(item, 0));
  if (!name) return py::kRaised;
  auto value = py::extract<std::string>(PyTuple_GET_ITEM(item, 1));
  if (!value) return py::kRaised;
  return std::pair(std::move(*name), std::move(*value));
}

}  // namespace

py::PyResult<AttrMap> pyobj_to_attrs_with_kind(PyObject* object, AttrKey::Kind kind) {
  AttrMap out;
  // Dict path: each entry is converted and interned as it is read, so names already interned stay
  // interned when a later entry fails.
  if (PyDict_Check(object)) {
    auto entries = py::dict_items(object);
    if (!entries) return py::kRaised;
    for (const auto& [key, value] : *entries) {
      auto name = py::str_view(key.get());
      if (!name) return py::kRaised;
      auto text = py::extract<std::string>(value.get());
      if (!text) return py::kRaised;
      out.insert_or_assign(AttrKey{kind, kavelin_core::InternedString::intern(*name)},
                           std::move(*text));
    }
    return out;
  }
  // Any other object is read through items(), whose result must be a sequence of 2-tuples of str.
  auto items = py::checked(PyObject_CallMethod(object, "items", nullptr));
  if (!items) return py::kRaised;
  auto sequence = py::sequence_items(items->get());
  if (!sequence) return py::kRaised;
  // Every pair is converted before any name is interned, so a bad pair anywhere leaves no new
  // interned names.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(sequence->size());
  for (const py::Ref& item : *sequence) {
    auto pair = read_pair(item.get());
    if (!pair) return py::kRaised;
    pairs.push_back(std::move(*pair));
  }
  // insert_or_assign lets a later equal name replace an earlier one: for example, items() giving
  // ("a","1") then ("a","2") leaves a = "2".
  for (auto& [name, value] : pairs) {
    out.insert_or_assign(AttrKey{kind, kavelin_core::InternedString::intern(name)},
                         std::move(value));
  }
  return out;
}

py::PyResult<AttrMap> pyobj_to_attrs(PyObject* user, PyObject* system) {
  auto out = pyobj_to_attrs_with_kind(user, AttrKey::Kind::User);
  if (!out) return py::kRaised;
  auto system_attrs = pyobj_to_attrs_with_kind(system, AttrKey::Kind::System);
  if (!system_attrs) return py::kRaised;
  // merge leaves any key already in the user result untouched and moves the others in.
  out->merge(*system_attrs);
  return out;
}

AttrMap build_trial_attrs(std::map<std::string, std::string> user,
                          std::map<std::string, std::string> system) {
  AttrMap out;
  // emplace keeps the first value stored for a key, and the std::map inputs hold each name only
  // once.
  for (auto& [name, value] : user) out.emplace(AttrKey::user(name), std::move(value));
  for (auto& [name, value] : system) out.emplace(AttrKey::system(name), std::move(value));
  return out;
}

const std::string* find_attr(const AttrMap& attrs, AttrKey::Kind kind, std::string_view name) {
  // A name that was never interned cannot be a key of any map, so the lookup ends early without
  // interning it.
  auto interned = kavelin_core::InternedString::find(name);
  if (!interned) return nullptr;
  auto it = attrs.find(AttrKey{kind, *interned});
  return it == attrs.end() ? nullptr : &it->second;
}

py::PyResult<py::Ref> attrs_of_kind_to_py(const AttrMap& attrs, AttrKey::Kind kind) {
  // Collecting into a std::map gives ascending name order without relying on the AttrMap's own
  // order; the stored pointers point into `attrs`, which outlives this call.
  std::map<std::string_view, const std::string*> sorted;
  for (const auto& [key, value] : attrs) {
    if (key.kind == kind) sorted.emplace(key.name.as_str(), &value);
  }
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  for (const auto& [name, value] : sorted) {
    auto key = py::new_str(name);
    if (!key) return py::kRaised;
    auto text = py::new_str(*value);
    if (!text) return py::kRaised;
    if (PyDict_SetItem(dict->get(), key->get(), text->get()) < 0) return py::kRaised;
  }
  return dict;
}

}  // namespace kavelin

namespace kavelin {
namespace {

constexpr py::Param kLabelParams[] = {{"choice"}};
constexpr py::Signature kLabelText{"_category_label_text", py::Receiver::None, kLabelParams};

PyObject* category_label_text(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kLabelText, args, nargs, kwnames, a)) return nullptr;
  auto label = pyobject_to_category_label(a[0]);
  if (!label) return nullptr;
  // The label's serialized form is the text stored for the choice.
  return py::release(py::new_str(label->serialize()));
}

constexpr py::Param kReadAttrsParams[] = {{"obj"}, {"kind"}};
constexpr py::Signature kReadAttrs{"_read_attrs", py::Receiver::None, kReadAttrsParams};

PyObject* read_attrs(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kReadAttrs, args, nargs, kwnames, a)) return nullptr;
  auto kind = py::arg<std::int64_t>(a[1], "kind");
  if (!kind) return nullptr;
  // Only 0 (user) and 1 (system) are accepted; any other integer raises ValueError before the
  // object is read.
  if (*kind != 0 && *kind != 1) return py::raise(PyExc_ValueError, "kind must be 0 or 1");
  auto attr_kind = *kind == 0 ? AttrKey::Kind::User : AttrKey::Kind::System;
  auto attrs = pyobj_to_attrs_with_kind(a[0], attr_kind);
  if (!attrs) return nullptr;
  return py::release(attrs_of_kind_to_py(*attrs, attr_kind));
}

}  // namespace

const PyMethodDef* category_label_text_function() {
  return py::function_def<&category_label_text>(kLabelText);
}
const PyMethodDef* read_attrs_function() { return py::function_def<&read_attrs>(kReadAttrs); }

}  // namespace kavelin
