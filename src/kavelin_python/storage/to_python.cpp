/*
 * Builds the Python class ToPythonStorage once per process and boxes native storage handles in it.
 * make_type assembles the type with the shared storage collection and method set and registers it
 * as the ToPython kind, and to_python_storage_type keeps it in a TypeCell. Built from Python, an
 * instance gets a fresh in-memory storage; to_python_storage instead wraps a handle the caller
 * already holds.
 */
#include "kavelin_python/storage/to_python.hpp"

#include <memory>
#include <utility>

#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_python/storage/binding.hpp"

namespace kavelin {
namespace {

constexpr py::Signature kNew{"ToPythonStorage", py::Receiver::None};

PyObject* to_python_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<0> a;
  // The constructor takes no arguments; bind fails with a Python exception set for any given.
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto handle = kavelin_core::make_storage_handle(
      std::make_unique<kavelin_core::InMemoryStorage>(/*apply_discard=*/false));
  return py::release(py::make_boxed(type, PyStorageObject{std::move(handle)}));
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.ToPythonStorage", sizeof(py::Boxed<PyStorageObject>));
  builder.doc(kNew)
      .slot<&to_python_storage_new>(Py_tp_new)
      .slot<&py::dealloc_boxed<PyStorageObject>>(Py_tp_dealloc);
  add_storage_collection(builder);
  add_storage_methods(builder);
  auto type = builder.build();
  // A failed build leaves its Python exception set, and kRaised passes it on.
  if (!type) return py::kRaised;
  register_storage_type(reinterpret_cast<PyTypeObject*>(type->get()), StorageClassKind::ToPython);
  return type;
}

}  // namespace

py::PyResult<PyTypeObject*> to_python_storage_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> to_python_storage(kavelin_core::StorageHandle handle) {
  // A null handle is a program error, thrown in C++ rather than raised into Python.
  if (!handle) throw kavelin_core::ProgramError("ToPythonStorage over no storage");
  auto type = to_python_storage_type();
  if (!type) return py::kRaised;
  return py::make_boxed(*type, PyStorageObject{std::move(handle)});
}

}  // namespace kavelin
