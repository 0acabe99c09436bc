// The Python class StudyDirection: one shared object per direction.
#pragma once

#include <Python.h>

#include <span>

#include "kavelin_core/study.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class (made on first need, with its class attributes MINIMIZE and MAXIMIZE).
py::PyResult<PyTypeObject*> direction_type();

// The one shared object of a direction (a new reference to it).
py::PyResult<py::Ref> direction_to_py(kavelin_core::Direction direction);

// A new list of the shared objects, in order.
py::PyResult<py::Ref> directions_to_py(std::span<const kavelin_core::Direction> directions);

}  // namespace kavelin

namespace kavelin::py {
// A StudyDirection object; anything else (a str such as "minimize" included) is TypeError
// "'{}' object is not an instance of 'StudyDirection'". A list of directions converts from any
// sequence except a str (FromPython<std::vector<T>>).
template <>
struct FromPython<kavelin_core::Direction> {
  static PyResult<kavelin_core::Direction> convert(PyObject* object);
};
}  // namespace kavelin::py
