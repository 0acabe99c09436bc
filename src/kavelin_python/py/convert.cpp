/*
 * Converts Python objects to C++ values and back, and raises the TypeError shared by all
 * converters for a value of the wrong class. Container helpers first collect a list, tuple,
 * sequence or dict into a vector of Refs, and only then are the items converted one by one. Scalar
 * converters rely on the interpreter's own conversions and tell a legitimate -1 result apart from
 * a failure by checking whether an exception is pending.
 */
#include "kavelin_python/py/convert.hpp"

#include <cstring>
#include <limits>

#include "kavelin_python/py/once.hpp"
#include "kavelin_python/py/text.hpp"

namespace kavelin::py {

std::unexpected<Raised> not_an_instance(PyObject* object, std::string_view expected) {
  std::string message;
  // None gets its own wording rather than the quoted type name used for every other value.
  if (object == Py_None) {
    message = "'None' is not an instance of '";
  } else {
    message = quoted_type_name_of(object) + " object is not an instance of '";
  }
  message += expected;
  message += "'";
  return fail(PyExc_TypeError, message);
}

PyResult<void> expect_instance(PyObject* object, PyTypeObject* type, std::string_view expected) {
  // PyObject_TypeCheck also accepts subclasses of `type`.
  if (PyObject_TypeCheck(object, type)) return {};
  return not_an_instance(object, expected);
}

namespace {
// collections.abc.Sequence, imported once.
PyResult<PyObject*> abc_sequence() {
  // Function-local static, so collections.abc is looked up through this one cell for the whole
  // process.
  static ObjectCell cell;
  return cell.get_or_init([]() -> PyObject* {
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "Sequence");
  });
}
}  // namespace

PyResult<std::vector<Ref>> sequence_items(PyObject* object) {
  // A str passes PySequence_Check, so without this test it would be split into one-character
  // items.
  if (PyUnicode_Check(object)) {
    return fail(PyExc_TypeError,
                quoted_type_name_of(object) + " object cannot be converted to a sequence");
  }
  // Lists, tuples and objects with the sequence protocol skip the import and the isinstance call;
  // only other objects must be registered Sequence instances.
  if (!PyList_Check(object) && !PyTuple_Check(object) && !PySequence_Check(object)) {
    auto sequence = abc_sequence();
    if (!sequence) return kRaised;
    // PyObject_IsInstance returns -1 with an exception set, 0 for no, and 1 for yes.
    int is_sequence = PyObject_IsInstance(object, *sequence);
    if (is_sequence < 0) return kRaised;
    if (is_sequence == 0) return not_an_instance(object, "Sequence");
  }
  // A list is copied first: converting its items may run code that changes it.
  Ref fast = Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!fast) return kRaised;
  Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<Ref> out;
  out.reserve(static_cast<std::size_t>(size));
  // The items are collected before any of them is converted, so the caller never converts while
  // reading the interpreter's item array.
  for (Py_ssize_t i = 0; i < size; ++i) out.push_back(Ref::borrow(items[i]));
  return out;
}

PyResult<std::vector<std::pair<Ref, Ref>>> dict_items(PyObject* object) {
  if (!PyDict_Check(object)) return not_an_instance(object, "dict");
  std::vector<std::pair<Ref, Ref>> out;
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object)));
  Py_ssize_t position = 0;
  PyObject *key, *value;
  // Only borrowed key and value pointers are collected here, and no Python code runs while the
  // dict is iterated.
  while (PyDict_Next(object, &position, &key, &value)) {
    out.emplace_back(Ref::borrow(key), Ref::borrow(value));
  }
  return out;
}

PyResult<std::string_view> str_view(PyObject* object) {
  if (!PyUnicode_Check(object)) return not_an_instance(object, "str");
  Py_ssize_t size = 0;
  // The size comes from the API, so a str with an embedded NUL keeps its full length in the view.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return kRaised;
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<bool> FromPython<bool>::convert(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  const char* name = Py_TYPE(object)->tp_name;
  // numpy's scalar is recognised by its type name, so numpy never has to be imported; both
  // spellings of the name are accepted.
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return kRaised;
    return truth != 0;
  }
  return not_an_instance(object, "bool");
}

PyResult<std::int64_t> FromPython<std::int64_t>::convert(PyObject* object) {
  // PyLong_AsLongLong also calls __index__, and it refuses a float with a TypeError.
  long long value = PyLong_AsLongLong(object);
  // A Python -1 also returns -1, so only a pending exception marks a failure.
  if (value == -1 && PyErr_Occurred()) return kRaised;
  return static_cast<std::int64_t>(value);
}

PyResult<std::uint32_t> FromPython<std::uint32_t>::convert(PyObject* object) {
  auto value = extract<std::int64_t>(object);
  if (!value) return kRaised;
  // Example: -1 fails here; 4294967296 passes the 64-bit conversion and then fails at the next
  // check.
  if (*value < 0) return fail(PyExc_OverflowError, "number too small to fit in target type");
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(PyExc_OverflowError, "number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(*value);
}

PyResult<std::uint64_t> FromPython<std::uint64_t>::convert(PyObject* object) {
  // PyLong_AsUnsignedLongLong accepts only int instances, so __index__ objects are turned into an
  // int first.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return kRaised;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 18446744073709551615 (2**64-1) is a valid result equal to the sentinel, so the pending
  // exception decides.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return kRaised;
  return static_cast<std::uint64_t>(value);
}

PyResult<double> FromPython<double>::convert(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  // A Python -1.0 returns -1.0 with no error, hence the extra check.
  if (value == -1.0 && PyErr_Occurred()) return kRaised;
  return value;
}

PyResult<std::string> FromPython<std::string>::convert(PyObject* object) {
  auto view = str_view(object);
  if (!view) return kRaised;
  return std::string(*view);
}

// The shared True and False objects are referenced rather than created, so this cannot fail.
PyResult<Ref> new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
PyResult<Ref> new_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
PyResult<Ref> new_uint(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyResult<Ref> new_float(double value) { return checked(PyFloat_FromDouble(value)); }

}  // namespace kavelin::py
