// The storage method set: the 24 methods every Python storage class offers (InMemoryStorage,
// JournalFileStorage, SQLite3Storage, CachedStorage, ToPythonStorage), and the conversion of Python
// storage objects into the shared storage handle.
//
// Every storage class object holds one storage handle. A class joins the method set by
//   1. laying its objects out as py::Boxed<PyStorageObject> (or giving its own handle accessor),
//   2. calling add_storage_methods(builder) while it builds its type, and
//   3. calling register_storage_type(type, kind) right after the type is built.
// Whether an object is a native storage is decided by its type alone.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/py/py.hpp"
#include "kavelin_python/uninitialised.hpp"

namespace kavelin {

// The value of a storage class object: the storage handle, and its link for the cycle collector
// (made and dropped with it; needs the interpreter lock).
struct PyStorageObject {
  kavelin_core::StorageHandle handle;
  HeldLink link{handle};
};

// Construction in __init__ (py::InitConstructed) for the storage classes that accept subclasses:
// New is the class's constructor; an object whose __init__ never ran holds the stand-in storage.
inline PyStorageObject blank_storage_object() { return PyStorageObject{uninitialised_storage()}; }
inline bool is_blank_storage_object(const PyStorageObject& object) {
  return object.handle == uninitialised_storage();
}
template <auto New>
using StorageInit =
    py::InitConstructed<PyStorageObject, New, &blank_storage_object, &is_blank_storage_object>;

// Which storage class a registered type is. The kind decides who accepts its objects:
//   native_storage_handle (create_study, load_study, copy_study): InMemory, Cached, JournalFile,
//     SQLite3;
//   extract_storage (the sampler methods, sampler/binding.hpp): InMemory, Cached, JournalFile,
//     ToNative.
enum class StorageClassKind : std::uint8_t {
  InMemory,
  Cached,
  JournalFile,
  SQLite3,
  ToNative,
  ToPython,
};

// The handle held by an object of a registered type (the object's type is known to match).
using StorageHandleOf = kavelin_core::StorageHandle (*)(PyObject* object);

// The accessor for objects laid out as py::Boxed<PyStorageObject>.
kavelin_core::StorageHandle boxed_storage_handle(PyObject* object);

// Records a storage class. Needs the interpreter lock (types are built under it). Registering the
// same type twice keeps the first record.
void register_storage_type(PyTypeObject* type, StorageClassKind kind,
                           StorageHandleOf handle_of = &boxed_storage_handle);

// The registered kind of the object's class, or nothing. Needs the interpreter lock.
std::optional<StorageClassKind> storage_class_kind(PyObject* object);

// The handle of an InMemoryStorage, CachedStorage, JournalFileStorage or SQLite3Storage object (a new
// reference to the very handle it holds), or nothing for any other object. Decided by the object's
// type alone; sets no exception. Needs the interpreter lock.
std::optional<kavelin_core::StorageHandle> native_storage_handle(PyObject* object);

// The handle of an object of any registered storage class, or nothing. Needs the interpreter lock.
std::optional<kavelin_core::StorageHandle> registered_storage_handle(PyObject* object);

// Makes a storage class (py::Boxed<PyStorageObject> layout) seen by the cycle collector, which then
// reaches a storage written in Python through the class's handle (held_objects.hpp).
void add_storage_collection(py::TypeBuilder& builder);

// Adds the 24 methods of the storage method set, in their fixed order, to a storage class whose
// objects are registered with register_storage_type.
void add_storage_methods(py::TypeBuilder& builder);

// A new object of a storage class laid out as py::Boxed<PyStorageObject>, holding `storage`.
// Needs the interpreter lock.
inline py::PyResult<py::Ref> new_storage_object(PyTypeObject* type,
                                                std::unique_ptr<kavelin_core::Storage> storage) {
  return py::make_boxed(type,
                        PyStorageObject{kavelin_core::make_storage_handle(std::move(storage))});
}

// Builds a storage class offering the storage method set: the py::Boxed<PyStorageObject> layout,
// New as its constructor, and the type registered as `kind`.
template <auto New>
py::PyResult<py::Ref> build_storage_type(const char* name, const py::Signature& constructor,
                                         StorageClassKind kind) {
  py::TypeBuilder builder(name, sizeof(py::Boxed<PyStorageObject>));
  builder.doc(constructor)
      .flags(Py_TPFLAGS_BASETYPE)
      .template slot<&StorageInit<New>::blank>(Py_tp_new)
      .template slot<&StorageInit<New>::init>(Py_tp_init)
      .template slot<&py::dealloc_boxed<PyStorageObject>>(Py_tp_dealloc);
  add_storage_collection(builder);
  add_storage_methods(builder);
  auto type = builder.build();
  if (!type) return py::kRaised;
  register_storage_type(reinterpret_cast<PyTypeObject*>(type->get()), kind);
  return type;
}

// A study attribute of one kind by name, never interning the name: a name this process never
// interned is looked for in the study's record (whose stored names the storage interns as it reads
// them), so lookups of unknown keys keep nothing for the life of the process. AttrNotFound when
// absent. Run under the storage's write lock.
kavelin_core::Result<std::string> read_study_attr_by_name(kavelin_core::Storage& storage,
                                                          std::uint32_t study_id,
                                                          kavelin_core::AttrKey::Kind kind,
                                                          std::string_view name);

// --- Arguments that cannot be what they stand for, refused before anything is stored. ---

// A class given where an object of it belongs (a sampler, storage, storage backend or trial queue;
// `role` names it): TypeError "A {role} object is expected, not the class '{name}': pass an object
// made by calling it, such as {name}({required parameters})". Any other object passes. Needs the
// interpreter lock.
py::PyResult<void> refuse_class_argument(PyObject* object, std::string_view role);

// A text or path given where a storage object belongs (the commonest first mistake): TypeError "A
// {role} object is expected, not a '{type}': to keep the study in a database file, pass
// kavelin.SQLite3Storage(path)". Any other object passes. Needs the interpreter lock.
py::PyResult<void> refuse_path_as_storage(PyObject* object, std::string_view role);

// Any other object without a callable get_studies (a number, say): TypeError "A {role} object is
// expected: a '{type}' has no method get_studies (use a storage such as ...)". The storage's other
// methods are looked up when first needed. Needs the interpreter lock.
py::PyResult<void> refuse_object_without_storage_methods(PyObject* object, std::string_view role);

// An object of one of the module's storage classes whose __init__ never ran (it holds the
// stand-in, uninitialised.hpp): RuntimeError "this object was never initialised ...". Any other
// object passes. Needs the interpreter lock.
py::PyResult<void> refuse_uninitialised_storage(PyObject* object);

// Private module function for tests: _interned_count() gives how many names the process keeps
// interned, so that a test can see a lookup keep nothing.
const PyMethodDef* interned_count_function();

// Private module function for tests: _python_storage_claims_held() gives how many claims the
// adapters over storage objects written in Python hold (object_claims.hpp): none once no step is
// under way.
const PyMethodDef* claims_held_function();

// A new InMemoryStorage object over a new empty in-memory storage (apply_discard false): a new
// reference, or null with an exception set. Needs the interpreter lock.
PyObject* new_in_memory_storage();

// The class InMemoryStorage (made on first need).
py::PyResult<PyTypeObject*> in_memory_storage_type();

}  // namespace kavelin
