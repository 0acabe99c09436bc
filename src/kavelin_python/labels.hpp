// Category labels and attribute maps from Python values, and back.
#pragma once

#include <Python.h>

#include <map>
#include <string>
#include <string_view>

#include "kavelin_core/attr.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// One categorical choice as a label, tested in this order: exactly bool; int (or subclass) as a
// signed 64-bit integer; float (or subclass); str (or subclass); None. Failures are RuntimeErrors:
// "Unsupported type for categorical choice", or "Failed to extract i64: {}" / "Failed to extract
// f64: {}" / "Failed to extract String: {}" holding the conversion error's debug form.
py::PyResult<kavelin_core::CategoryLabel> pyobject_to_category_label(PyObject* object);

// A new Python value equal to the label: float, int, str, True/False or None.
py::PyResult<py::Ref> category_label_to_py(const kavelin_core::CategoryLabel& label);

// An attribute map of one kind from a dict of str to str (or subclass), or from any object whose
// items() gives a sequence (not a str) of (str, str) tuples; a later equal name replaces an earlier
// one. Conversion errors are raised unchanged; names are interned only once their entry converted.
py::PyResult<kavelin_core::AttrMap> pyobj_to_attrs_with_kind(PyObject* object,
                                                            kavelin_core::AttrKey::Kind kind);

// The user object read as user attributes, then the system object as system attributes, merged.
// None is not accepted for either (it has no items()).
py::PyResult<kavelin_core::AttrMap> pyobj_to_attrs(PyObject* user, PyObject* system);

// User attributes then system attributes under their interned names; values moved.
kavelin_core::AttrMap build_trial_attrs(std::map<std::string, std::string> user,
                                        std::map<std::string, std::string> system);

// The category-label system attributes ("category_labels:{name}:{i}") of every distribution that
// carries its list of choices; the others add nothing. `distributions` is any map of parameter name
// to PyDistribution.
template <class Map>
kavelin_core::AttrMap study_attrs_from_distributions(const Map& distributions) {
  kavelin_core::AttrMap out;
  for (const auto& [name, distribution] : distributions) {
    const PyDistribution& value = distribution;
    if (value.category_labels) {
      out.merge(kavelin_core::category_labels_to_attrs(name, *value.category_labels));
    }
  }
  return out;
}

// The value of an attribute, or null when absent. Never interns the name: a name that was never
// interned cannot be a key of any map.
const std::string* find_attr(const kavelin_core::AttrMap& attrs, kavelin_core::AttrKey::Kind kind,
                             std::string_view name);

// A new dict name -> value of the attributes of one kind, in ascending name order.
py::PyResult<py::Ref> attrs_of_kind_to_py(const kavelin_core::AttrMap& attrs,
                                          kavelin_core::AttrKey::Kind kind);

}  // namespace kavelin

namespace kavelin {
// Private module functions for tests: _category_label_text(choice) gives the stored text form of the
// label a choice becomes; _read_attrs(obj, kind) reads an attribute object with kind 0 (user) or 1
// (system) and gives the dict of that kind.
const PyMethodDef* category_label_text_function();
const PyMethodDef* read_attrs_function();
}  // namespace kavelin
