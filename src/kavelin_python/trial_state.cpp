/*
 * Builds the Python class kavelin.TrialState on first need, together with one boxed object per
 * state. Each object is stored as a class attribute and kept in g_states for the life of the
 * process. trial_state_to_py hands out these shared objects instead of making new ones, and
 * FromPython accepts only instances of the class. Instances compare equal to other TrialState
 * objects or to integers with the same code, hash to that code and convert with int(); ordering
 * comparisons are not supported.
 */
#include "kavelin_python/trial_state.hpp"

#include <array>
#include <string>

namespace kavelin {

using kavelin_core::TrialState;

namespace {

// Filled together with the type, once; read only after the type cell has been filled.
std::array<PyObject*, kavelin_core::kTrialStateCount> g_states{};

TrialState state_of(PyObject* self) { return py::unbox<TrialState>(self); }

PyObject* repr(PyObject* self) {
  std::string text = "TrialState.";
  text += kavelin_core::trial_state_name(state_of(self));
  return py::release(py::new_str(text));
}

// Hashing to the integer code keeps hash consistent with equality against ints:
// TrialState.COMPLETE, at position 1 in the names list, hashes like the int 1.
Py_hash_t hash(PyObject* self) { return static_cast<Py_hash_t>(state_of(self)); }

PyObject* to_int(PyObject* self) {
  return py::release(py::new_int(static_cast<std::int64_t>(state_of(self))));
}

// A Python int, or anything with __index__, within the signed 64-bit range.
py::PyResult<std::optional<std::int64_t>> as_comparable_int(PyObject* other) {
  // An object that is neither an int nor index-like gives an empty value, which richcompare turns
  // into NotImplemented.
  if (!PyLong_Check(other) && !PyIndex_Check(other)) return std::optional<std::int64_t>();
  long long value = PyLong_AsLongLong(other);
  if (value == -1 && PyErr_Occurred()) {
    // Any ordinary error of the object's own __index__ means "not comparable"; only an exception
    // that must propagate (KeyboardInterrupt, SystemExit) leaves the comparison.
    if (py::pending_must_propagate()) return py::kRaised;
    // An out-of-range value such as 2**70 also lands here with OverflowError, so it compares
    // unequal instead of raising.
    PyErr_Clear();
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(value);
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  std::int64_t rhs;
  auto type = trial_state_type();
  if (type && PyObject_TypeCheck(other, *type)) {
    rhs = static_cast<std::int64_t>(state_of(other));
  } else {
    // If the class cannot be built, its exception is cleared and other is still compared as an
    // integer.
    if (!type) PyErr_Clear();
    auto value = as_comparable_int(other);
    if (!value) return nullptr;
    if (!*value) Py_RETURN_NOTIMPLEMENTED;
    rhs = **value;
  }
  bool equal = static_cast<std::int64_t>(state_of(self)) == rhs;
  return py::release(py::new_bool(op == Py_EQ ? equal : !equal));
}

PyObject* name(PyObject* self) {
  return py::release(py::new_str(kavelin_core::trial_state_name(state_of(self))));
}

PyObject* is_finished(PyObject* self) {
  return py::release(py::new_bool(kavelin_core::is_finished(state_of(self))));
}

constexpr py::Signature kIsFinished{"is_finished", py::Receiver::Self};

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.TrialState", sizeof(py::Boxed<TrialState>));
  builder.slot<&py::dealloc_boxed<TrialState>>(Py_tp_dealloc)
      .slot<&repr>(Py_tp_repr)
      .slot<&hash>(Py_tp_hash)
      .slot<&richcompare>(Py_tp_richcompare)
      .slot<&to_int>(Py_nb_int)
      .property<&name>("name")
      .method<&is_finished>(kIsFinished);
  auto type = builder.build();
  if (!type) return py::kRaised;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type->get());
  // Position in this list is the state's code: names[code] is paired with
  // static_cast<TrialState>(code), so the order must follow the numbering of TrialState.
  constexpr std::array<const char*, kavelin_core::kTrialStateCount> names = {
      "RUNNING", "COMPLETE", "PRUNED", "WAITING", "FAIL"};
  for (int code = 0; code < kavelin_core::kTrialStateCount; ++code) {
    auto object = py::make_boxed(type_object, static_cast<TrialState>(code));
    if (!object) return py::kRaised;
    if (!py::add_class_attribute(type_object, names[code], object->get())) return py::kRaised;
    g_states[code] = object->release();  // kept for the process
  }
  return type;
}

}  // namespace

py::PyResult<PyTypeObject*> trial_state_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> trial_state_to_py(TrialState state) {
  // Called first so that g_states is filled before it is read.
  if (!trial_state_type()) return py::kRaised;
  auto index = static_cast<std::size_t>(state);
  if (index >= g_states.size()) throw kavelin_core::ProgramError("invalid trial state");
  return py::Ref::borrow(g_states[index]);
}

}  // namespace kavelin

namespace kavelin::py {
PyResult<kavelin_core::TrialState> FromPython<kavelin_core::TrialState>::convert(PyObject* object) {
  auto type = trial_state_type();
  if (!type) return kRaised;
  if (!expect_instance(object, *type, "TrialState")) return kRaised;
  return unbox<kavelin_core::TrialState>(object);
}
}  // namespace kavelin::py
