// The Python class PersistedStudy: a plain value describing one stored study. Unlike the core record
// it keeps user and system attributes in two maps keyed by the plain name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kavelin_core/study.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

struct PyPersistedStudy {
  std::uint32_t id = 0;
  std::string name;
  std::vector<kavelin_core::Direction> directions;
  std::map<std::string, std::string> user_attrs;
  std::map<std::string, std::string> system_attrs;

  // Copies id and name, keeps the directions, and splits the attributes by key kind, each keyed by
  // its name as text.
  static PyPersistedStudy from(kavelin_core::PersistedStudy study);
};

py::PyResult<PyTypeObject*> persisted_study_type();

// A new PersistedStudy object holding the value.
py::PyResult<py::Ref> persisted_study_to_py(PyPersistedStudy value);

// A new PersistedStudy object made from a core record.
inline py::PyResult<py::Ref> persisted_study_to_py(kavelin_core::PersistedStudy study) {
  return persisted_study_to_py(PyPersistedStudy::from(std::move(study)));
}

}  // namespace kavelin
