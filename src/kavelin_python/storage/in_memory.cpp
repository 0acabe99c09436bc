// The Python class InMemoryStorage: a storage kept in process memory, offering the storage method
// set and nothing else.
#include <memory>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_python/storage/binding.hpp"

namespace kavelin {
namespace {

// apply_discard can only be given by keyword and defaults to False.
constexpr py::Param kNewParams[] = {{"apply_discard", "False", py::ParamKind::KeywordOnly}};
constexpr py::Signature kNew{"InMemoryStorage", py::Receiver::None, kNewParams};

py::PyResult<py::Ref> new_object(PyTypeObject* type, bool apply_discard) {
  return new_storage_object(type, std::make_unique<kavelin_core::InMemoryStorage>(apply_discard));
}

PyObject* in_memory_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto apply_discard = py::arg_or<bool>(a[0], "apply_discard", false);
  // An empty result means the argument could not be read as a bool, and the Python error set for
  // it is passed on as null.
  if (!apply_discard) return nullptr;
  return py::release(new_object(type, *apply_discard));
}

py::PyResult<py::Ref> make_type() {
  return build_storage_type<&in_memory_storage_new>("kavelin.InMemoryStorage", kNew,
                                                    StorageClassKind::InMemory);
}

}  // namespace

py::PyResult<PyTypeObject*> in_memory_storage_type() {
  // The type is built once, on the first call, and shared by later calls.
  static py::TypeCell cell(&make_type);
  return cell.get();
}

// Builds the object directly, with apply_discard false and no argument binding; it returns null
// with the type's error set if the type cannot be made.
PyObject* new_in_memory_storage() {
  auto type = in_memory_storage_type();
  if (!type) return nullptr;
  return py::release(new_object(*type, false));
}

}  // namespace kavelin
