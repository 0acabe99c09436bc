#include "kavelin_python/py/text.hpp"

#include "kavelin_core/text.hpp"

namespace kavelin::py {

PyResult<Ref> new_str(std::string_view utf8) {
  return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

Ref message_str(std::string_view utf8) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

// Texts around a type name are appended, not prepended: GCC 12 takes a one-character literal put
// before a temporary string (operator+(const char*, string&&), an insert at 0) for an overlapping
// copy and warns (-Wrestrict) in optimised builds.
std::string quoted_type_name_of(PyObject* object) {
  std::string text(1, '\'');
  text += type_name_of(object);
  text += '\'';
  return text;
}

std::string lossy_utf8(PyObject* str) {
  if (!PyUnicode_Check(str)) {
    std::string text(1, '<');
    text += type_name_of(str);
    text += '>';
    return text;
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return "<unencodable text>";
  }
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

PyResult<std::string> str_text(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) return kRaised;
  return lossy_utf8(text.get());
}

PyResult<std::string> repr_text(PyObject* object) {
  Ref text = Ref::steal(PyObject_Repr(object));
  if (!text) return kRaised;
  return lossy_utf8(text.get());
}

std::string type_name(PyTypeObject* type) {
  // Keep any pending exception: this is called while building its replacement's message.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  std::string name;
  if (Ref qualname = Ref::steal(PyType_GetQualName(type))) {
    name = lossy_utf8(qualname.get());
  } else {
    PyErr_Clear();
    name = type->tp_name;
  }
  PyErr_Restore(t, v, tb);
  return name;
}

std::string float_text(double value) { return kavelin_core::format_f64_debug(value); }

std::string debug_text(std::string_view text) { return kavelin_core::debug_quote(text); }

}  // namespace kavelin::py
