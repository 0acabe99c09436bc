// Texts between C++ (UTF-8) and Python str objects, and the text forms of values inside messages.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/py/result.hpp"

namespace kavelin::py {

// A new str from UTF-8 text; UnicodeDecodeError when the bytes are not UTF-8.
PyResult<Ref> new_str(std::string_view utf8);

// A new str for a message: invalid UTF-8 is replaced instead of failing. Null only when out of
// memory.
Ref message_str(std::string_view utf8);

// The UTF-8 text of a str object for a message: lone surrogates are written as escapes instead of
// failing. An object that is not a str gives its type's name in angle brackets.
std::string lossy_utf8(PyObject* str);

// str() and repr() of any object, as UTF-8 (lone surrogates escaped).
PyResult<std::string> str_text(PyObject* object);
PyResult<std::string> repr_text(PyObject* object);

// The qualified name of a type ("int", "PersistedStudy"), for messages.
std::string type_name(PyTypeObject* type);
inline std::string type_name_of(PyObject* object) { return type_name(Py_TYPE(object)); }
// The name of an object's type in single quotes ("'int'"), as messages show it.
std::string quoted_type_name_of(PyObject* object);

// The shortest text of a float that reads back as the same value, keeping ".0" on integral values
// and switching to the exponent form for magnitudes from 1e16 and below 1e-4 ("1.0", "0.1", "1e16").
std::string float_text(double value);

// The debug form of a text: in double quotes with backslash escapes.
std::string debug_text(std::string_view text);

}  // namespace kavelin::py
