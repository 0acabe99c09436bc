/*
 * Implements StudyDirection as a boxed core Direction. The type gets two instances, made when it
 * is first built and stored as the class attributes MINIMIZE and MAXIMIZE. direction_type builds
 * the type lazily through a TypeCell, and direction_to_py hands out the stored instances, so
 * Python code can compare them by identity as well as with ==. Equality accepts another
 * StudyDirection or an integer and compares integer codes; ordering comparisons return
 * NotImplemented.
 */
#include "kavelin_python/direction.hpp"

#include <array>
#include <string>

namespace kavelin {

using kavelin_core::Direction;

namespace {

// Indexed by the integer code, matching the names array in make_type: 0 holds MINIMIZE and 1 holds
// MAXIMIZE. The entries stay null until the type has been built, which is why direction_to_py
// calls direction_type first.
std::array<PyObject*, 2> g_directions{};

Direction direction_of(PyObject* self) { return py::unbox<Direction>(self); }

PyObject* repr(PyObject* self) {
  return py::release(py::new_str(direction_of(self) == Direction::Minimize
                                     ? "StudyDirection.MINIMIZE"
                                     : "StudyDirection.MAXIMIZE"));
}

// Returns the integer code: int(StudyDirection.MAXIMIZE) is 1, because the loop in make_type boxes
// code 1 under that name.
PyObject* to_int(PyObject* self) {
  return py::release(py::new_int(static_cast<std::int64_t>(direction_of(self))));
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  std::int64_t rhs;
  auto type = direction_type();
  // If the type cannot be built, that error is cleared and `other` is tried as an integer, so a
  // failed type build does not make == itself fail.
  if (type && PyObject_TypeCheck(other, *type)) {
    rhs = static_cast<std::int64_t>(direction_of(other));
  } else {
    if (!type) PyErr_Clear();
    // For example, StudyDirection.MINIMIZE == 0 is True, and != 0 is False.
    long long value = PyLong_AsLongLong(other);
    if (value == -1 && PyErr_Occurred()) {
      // Not an integer, out of range, or an __index__ that fails: let the interpreter fall back to
      // identity. Only an exception that must propagate (KeyboardInterrupt) leaves the comparison.
      if (py::pending_must_propagate()) return nullptr;
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    rhs = value;
  }
  bool equal = static_cast<std::int64_t>(direction_of(self)) == rhs;
  return py::release(py::new_bool(op == Py_EQ ? equal : !equal));
}

py::PyResult<py::Ref> make_type() {
  // No hash slot: with equality defined, the interpreter makes the objects unhashable.
  py::TypeBuilder builder("kavelin.StudyDirection", sizeof(py::Boxed<Direction>));
  builder.slot<&py::dealloc_boxed<Direction>>(Py_tp_dealloc)
      .slot<&repr>(Py_tp_repr)
      .slot<&richcompare>(Py_tp_richcompare)
      .slot<&to_int>(Py_nb_int);
  auto type = builder.build();
  if (!type) return py::kRaised;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type->get());
  constexpr std::array<const char*, 2> names = {"MINIMIZE", "MAXIMIZE"};
  for (int code = 0; code < 2; ++code) {
    auto object = py::make_boxed(type_object, static_cast<Direction>(code));
    if (!object) return py::kRaised;
    if (!py::add_class_attribute(type_object, names[code], object->get())) return py::kRaised;
    g_directions[code] = object->release();  // kept for the process
  }
  return type;
}

}  // namespace

py::PyResult<PyTypeObject*> direction_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> direction_to_py(Direction direction) {
  // Building the type fills g_directions; skipping this call could read a null entry.
  if (!direction_type()) return py::kRaised;
  auto index = static_cast<std::size_t>(direction);
  // A code outside 0 to 1 has no object and is thrown as a C++ ProgramError, not raised as a
  // Python exception.
  if (index >= g_directions.size()) throw kavelin_core::ProgramError("invalid direction");
  return py::Ref::borrow(g_directions[index]);
}

py::PyResult<py::Ref> directions_to_py(std::span<const Direction> directions) {
  // PyList_New leaves the slots empty, and PyList_SET_ITEM steals the item's reference, so each
  // item's ownership is released into the list.
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(directions.size())));
  if (!list) return py::kRaised;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    auto item = direction_to_py(directions[i]);
    if (!item) return py::kRaised;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace kavelin

namespace kavelin::py {
PyResult<kavelin_core::Direction> FromPython<kavelin_core::Direction>::convert(PyObject* object) {
  auto type = direction_type();
  if (!type) return kRaised;
  if (!expect_instance(object, *type, "StudyDirection")) return kRaised;
  return unbox<kavelin_core::Direction>(object);
}
}  // namespace kavelin::py
