#include "kavelin_python/held_objects.hpp"

#include <unordered_map>

namespace kavelin {
namespace {

// Only touched under the interpreter lock. Never freed: adapters may outlive module teardown.
std::unordered_map<const void*, PyObject*>& records() {
  static auto* map = new std::unordered_map<const void*, PyObject*>();
  return *map;
}

}  // namespace

void hold_python_object(const void* key, PyObject* object) { records()[key] = object; }

void release_held_python_object(const void* key) { records().erase(key); }

int visit_held_python_object(const void* key, visitproc visit, void* arg) {
  auto found = records().find(key);
  if (found == records().end()) return 0;
  Py_VISIT(found->second);
  return 0;
}

}  // namespace kavelin
