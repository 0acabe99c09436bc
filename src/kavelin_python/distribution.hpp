// The Python class Distribution: a core distribution and, for a categorical one made from its
// choices, the labels of those choices. Immutable once made.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

struct PyDistribution {
  kavelin_core::Distribution distribution;
  // The choices of a categorical distribution, in order; absent for float and int distributions and
  // for categorical ones the system builds without labels.
  std::optional<std::vector<kavelin_core::CategoryLabel>> category_labels;
};

py::PyResult<PyTypeObject*> distribution_type();

// A new Distribution object holding the value.
py::PyResult<py::Ref> distribution_to_py(PyDistribution value);

// The dict of to_dict(): "type", then the fields ("low", "high", "log", "step") or "choices".
py::PyResult<py::Ref> distribution_to_dict(const PyDistribution& value);

}  // namespace kavelin

namespace kavelin::py {
// A copy of a Distribution object's content; anything else is TypeError "'{}' object is not an
// instance of 'Distribution'".
template <>
struct FromPython<kavelin::PyDistribution> {
  static PyResult<kavelin::PyDistribution> convert(PyObject* object);
};
// The core distribution of a Distribution object (its labels dropped).
template <>
struct FromPython<kavelin_core::Distribution> {
  static PyResult<kavelin_core::Distribution> convert(PyObject* object);
};
}  // namespace kavelin::py
