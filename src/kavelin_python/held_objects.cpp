#include "kavelin_python/held_objects.hpp"

#include <new>
#include <unordered_map>

#include "kavelin_python/py/py.hpp"

namespace kavelin {
namespace {

struct Keeper {
  PyObject_HEAD
  const void* key;                   // null once the adapter forgot its record
  PyObject* object;                  // borrowed from the adapter; null once it forgot it
  std::weak_ptr<const void> handle;  // the shared handle, for its count of copies
  Py_ssize_t links;
};

struct Record {
  PyObject* object = nullptr;
  Keeper* keeper = nullptr;  // while any link exists
};

// Only touched under the interpreter lock. Never freed: adapters may outlive module teardown.
std::unordered_map<const void*, Record>& records() {
  static auto* map = new std::unordered_map<const void*, Record>();
  return *map;
}

int traverse_keeper(PyObject* self, visitproc visit, void* arg) {
  auto* keeper = reinterpret_cast<Keeper*>(self);
  Py_VISIT(Py_TYPE(self));
  if (keeper->object != nullptr && keeper->handle.use_count() == keeper->links) {
    Py_VISIT(keeper->object);
  }
  return 0;
}

void dealloc_keeper(PyObject* self) {
  auto* keeper = reinterpret_cast<Keeper*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (keeper->key != nullptr) {
    auto found = records().find(keeper->key);
    if (found != records().end() && found->second.keeper == keeper) found->second.keeper = nullptr;
  }
  keeper->handle.~weak_ptr();
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

py::PyResult<py::Ref> make_keeper_type() {
  py::TypeBuilder builder("kavelin._HeldObjectKeeper", sizeof(Keeper));
  builder.flags(Py_TPFLAGS_HAVE_GC)
      .raw_slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_keeper))
      .raw_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse_keeper));
  return builder.build();
}

py::PyResult<PyTypeObject*> keeper_type() {
  static py::TypeCell cell(&make_keeper_type);
  return cell.get();
}

}  // namespace

void hold_python_object(const void* key, PyObject* object) { records()[key].object = object; }

void release_held_python_object(const void* key) {
  auto found = records().find(key);
  if (found == records().end()) return;
  if (Keeper* keeper = found->second.keeper) {
    keeper->object = nullptr;
    keeper->key = nullptr;
  }
  records().erase(found);
}

namespace {

// A new keeper for `key`, not yet recorded: null with no exception when it cannot be made.
Keeper* new_keeper(const void* key, const std::shared_ptr<const void>& owner) {
  auto type = keeper_type();
  Keeper* keeper = type ? PyObject_GC_New(Keeper, *type) : nullptr;
  if (keeper == nullptr) {
    PyErr_Clear();  // no link: the held object is then only ever kept, never collected
    return nullptr;
  }
  keeper->key = key;
  keeper->object = nullptr;
  new (&keeper->handle) std::weak_ptr<const void>(owner);
  keeper->links = 0;
  return keeper;
}

}  // namespace

void HeldLink::attach(const void* key, const std::shared_ptr<const void>& owner) {
  if (records().find(key) == records().end()) return;
  Keeper* made = nullptr;
  if (records()[key].keeper == nullptr) {
    // Allocating may run a collection, which may change the records: look again after it.
    made = new_keeper(key, owner);
    if (made == nullptr) return;
  }
  auto found = records().find(key);
  Keeper* keeper = found == records().end() ? nullptr : found->second.keeper;
  if (keeper == nullptr && made != nullptr && found != records().end()) {
    keeper = std::exchange(made, nullptr);
    keeper->object = found->second.object;
    found->second.keeper = keeper;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(keeper));
  } else if (keeper != nullptr &&
             !keeper->handle.owner_before(owner) && !owner.owner_before(keeper->handle)) {
    Py_INCREF(keeper);
  } else {
    keeper = nullptr;  // gone meanwhile, or another handle at a reused address: never count it
  }
  if (made != nullptr) {
    made->key = nullptr;
    Py_DECREF(made);
  }
  if (keeper == nullptr) return;
  ++keeper->links;
  keeper_ = reinterpret_cast<PyObject*>(keeper);
}

HeldLink HeldLink::another() const {
  HeldLink link;
  if (keeper_ == nullptr) return link;
  Py_INCREF(keeper_);
  ++reinterpret_cast<Keeper*>(keeper_)->links;
  link.keeper_ = keeper_;
  return link;
}

void HeldLink::drop() noexcept {
  PyObject* keeper = std::exchange(keeper_, nullptr);
  if (py::cut_off_by_finalization()) return;
  --reinterpret_cast<Keeper*>(keeper)->links;
  Py_DECREF(keeper);
}

}  // namespace kavelin
