/*
 * Implements the Python class PersistedStudy as a boxed PyPersistedStudy value. The value comes
 * either from a core record through from, or from the constructor's five arguments. Each getter
 * builds a new Python object from one field while the object is borrowed shared. Each setter
 * converts its argument first and then assigns it while the object is borrowed exclusively. str
 * and repr show the id, the name and both attribute maps, but not the directions. The type is
 * built once through a TypeCell, and persisted_study_to_py reuses it to box values made in C++.
 */
#include "kavelin_python/persisted_study.hpp"

#include <optional>
#include <utility>

#include "kavelin_python/direction.hpp"

namespace kavelin {

using StringMap = std::map<std::string, std::string>;

// Each attribute goes to system_attrs or user_attrs by the kind of its key, so a system "x" and a
// user "x" both survive, one in each map. insert_or_assign lets a later key with the same kind and
// name replace an earlier one.
PyPersistedStudy PyPersistedStudy::from(kavelin_core::PersistedStudy study) {
  PyPersistedStudy out;
  out.id = study.study_id;
  out.name = std::move(study.name);
  out.directions = std::move(study.directions);
  for (auto& [key, value] : study.attrs) {
    auto& target = key.is_system() ? out.system_attrs : out.user_attrs;
    target.insert_or_assign(std::string(key.name.as_str()), std::move(value));
  }
  return out;
}

namespace {

py::Boxed<PyPersistedStudy>* box_of(PyObject* self) { return py::boxed<PyPersistedStudy>(self); }

// Only id, name and directions are required; user_attrs and system_attrs default to None.
constexpr py::Param kConstructorParams[] = {
    {"id"}, {"name"}, {"directions"}, {"user_attrs", "None"}, {"system_attrs", "None"}};
constexpr py::Signature kConstructor{"PersistedStudy", py::Receiver::None, kConstructorParams};

// The arguments are converted in order, and the first failure returns null with py::arg's
// exception pending. An attribute map given as None (or left out) becomes an empty map through
// value_or.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<5> a;
  if (!py::bind(kConstructor, args, kwargs, a)) return nullptr;
  auto id = py::arg<std::uint32_t>(a[0], "id");
  if (!id) return nullptr;
  auto name = py::arg<std::string>(a[1], "name");
  if (!name) return nullptr;
  auto directions = py::arg<std::vector<kavelin_core::Direction>>(a[2], "directions");
  if (!directions) return nullptr;
  auto user = py::arg_or<std::optional<StringMap>>(a[3], "user_attrs", std::nullopt);
  if (!user) return nullptr;
  auto system = py::arg_or<std::optional<StringMap>>(a[4], "system_attrs", std::nullopt);
  if (!system) return nullptr;
  PyPersistedStudy value{*id, std::move(*name), std::move(*directions),
                         user->value_or(StringMap{}), system->value_or(StringMap{})};
  return py::release(py::make_boxed(type, std::move(value)));
}

// Reads a field under shared use of the object.
template <class F>
PyObject* read(PyObject* self, F&& make) {
  // If the shared borrow cannot be taken, null is returned before make runs. The borrow guard
  // lives until the converted object has been released.
  auto borrow = box_of(self)->borrow.shared();
  if (!borrow) return nullptr;
  return py::release(std::forward<F>(make)(box_of(self)->value));
}

// Converts the new value first, then replaces the field under exclusive use of the object.
template <class T, class F>
int write(PyObject* self, PyObject* value, const char* name, F&& assign) {
  // The conversion, which may run Python code, happens before the exclusive borrow is taken, so a
  // failed conversion leaves the field as it was.
  auto converted = py::arg<T>(value, name);
  if (!converted) return -1;
  auto borrow = box_of(self)->borrow.exclusive();
  if (!borrow) return -1;
  std::forward<F>(assign)(box_of(self)->value, std::move(*converted));
  return 0;
}

// A new dict with one str key and one str value per entry, in the map's sorted key order. On a
// failure the partly filled dict is dropped with its Ref.
py::PyResult<py::Ref> map_to_py(const StringMap& map) {
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  for (const auto& [key, value] : map) {
    auto k = py::new_str(key);
    if (!k) return py::kRaised;
    auto v = py::new_str(value);
    if (!v) return py::kRaised;
    if (PyDict_SetItem(dict->get(), k->get(), v->get()) < 0) return py::kRaised;
  }
  return dict;
}

PyObject* get_id(PyObject* self) {
  return read(self, [](const PyPersistedStudy& s) { return py::new_uint(s.id); });
}
int set_id(PyObject* self, PyObject* value) {
  return write<std::uint32_t>(self, value, "id",
                              [](PyPersistedStudy& s, std::uint32_t v) { s.id = v; });
}

PyObject* get_name(PyObject* self) {
  return read(self, [](const PyPersistedStudy& s) { return py::new_str(s.name); });
}
int set_name(PyObject* self, PyObject* value) {
  return write<std::string>(self, value, "name",
                            [](PyPersistedStudy& s, std::string v) { s.name = std::move(v); });
}

PyObject* get_directions(PyObject* self) {
  return read(self, [](const PyPersistedStudy& s) { return directions_to_py(s.directions); });
}
int set_directions(PyObject* self, PyObject* value) {
  return write<std::vector<kavelin_core::Direction>>(
      self, value, "directions",
      [](PyPersistedStudy& s, std::vector<kavelin_core::Direction> v) {
        s.directions = std::move(v);
      });
}

PyObject* get_user_attrs(PyObject* self) {
  return read(self, [](const PyPersistedStudy& s) { return map_to_py(s.user_attrs); });
}
int set_user_attrs(PyObject* self, PyObject* value) {
  return write<StringMap>(self, value, "user_attrs",
                          [](PyPersistedStudy& s, StringMap v) { s.user_attrs = std::move(v); });
}

PyObject* get_system_attrs(PyObject* self) {
  return read(self, [](const PyPersistedStudy& s) { return map_to_py(s.system_attrs); });
}
int set_system_attrs(PyObject* self, PyObject* value) {
  return write<StringMap>(self, value, "system_attrs",
                          [](PyPersistedStudy& s, StringMap v) { s.system_attrs = std::move(v); });
}

// {"key": "value", ...} with both texts in their debug form.
std::string map_debug(const StringMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += py::debug_text(key);
    out += ": ";
    out += py::debug_text(value);
  }
  out += "}";
  return out;
}

// The name is not quoted here, and the directions are left out. For example, id 3 and name s with
// no attributes give "id=3 name=s user_attrs={} system_attrs={}".
py::PyResult<std::string> str_of(PyObject* self) {
  auto borrow = box_of(self)->borrow.shared();
  if (!borrow) return py::kRaised;
  const PyPersistedStudy& s = box_of(self)->value;
  return "id=" + std::to_string(s.id) + " name=" + s.name + " user_attrs=" +
         map_debug(s.user_attrs) + " system_attrs=" + map_debug(s.system_attrs);
}

PyObject* str(PyObject* self) {
  auto text = str_of(self);
  if (!text) return nullptr;
  return py::release(py::new_str(*text));
}

// The type's own name is used, so a subclass shows its name. The whole str text is put in its
// debug form inside the parentheses.
PyObject* repr(PyObject* self) {
  auto name = py::checked(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  auto text = str_of(self);
  if (!text) return nullptr;
  return py::release(
      py::new_str(py::lossy_utf8(name->get()) + "(" + py::debug_text(*text) + ")"));
}

// All five fields are read-write properties, each backed by the getter and setter pair above.
py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.PersistedStudy", sizeof(py::Boxed<PyPersistedStudy>));
  builder.doc(kConstructor)
      .slot<&construct>(Py_tp_new)
      .slot<&py::dealloc_boxed<PyPersistedStudy>>(Py_tp_dealloc)
      .slot<&str>(Py_tp_str)
      .slot<&repr>(Py_tp_repr)
      .property<&get_id, &set_id>("id")
      .property<&get_name, &set_name>("name")
      .property<&get_directions, &set_directions>("directions")
      .property<&get_user_attrs, &set_user_attrs>("user_attrs")
      .property<&get_system_attrs, &set_system_attrs>("system_attrs");
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> persisted_study_type() {
  // The type is built on the first call and kept in a function-local static for the calls after
  // it.
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> persisted_study_to_py(PyPersistedStudy value) {
  return py::make_boxed(persisted_study_type(), std::move(value));
}

}  // namespace kavelin
