// Converting Python values to C++ values and back.
//
// extract<T>(obj) converts one value and raises the conversion's own exception (TypeError
// "'{}' object is not an instance of '{}'" for a value of the wrong class, OverflowError for an
// integer out of range, ...). arg<T>(obj, "name") does the same for an argument and adds the note
// "while processing 'name'" to the exception. Specialise FromPython<T> to teach extract a new type:
//
//   template <> struct py::FromPython<kavelin_core::Direction> {
//     static py::PyResult<kavelin_core::Direction> convert(PyObject* object);
//   };
#pragma once

#include <Python.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/py/result.hpp"

namespace kavelin::py {

template <class T>
struct FromPython;

template <class T>
PyResult<T> extract(PyObject* object) {
  return FromPython<T>::convert(object);
}

// Converts an argument; on failure the exception gets the note "while processing '{name}'".
template <class T>
PyResult<T> arg(PyObject* object, std::string_view name) {
  auto value = extract<T>(object);
  if (!value) add_processing_note(name);
  return value;
}

// As arg, for an optional parameter: `fallback` when it was left out (null).
template <class T>
PyResult<T> arg_or(PyObject* object, std::string_view name, T fallback) {
  if (object == nullptr) return fallback;
  return arg<T>(object, name);
}

// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance of
// '{expected}'" for None) unless `object` is an instance of `type` (or of a subclass).
PyResult<void> expect_instance(PyObject* object, PyTypeObject* type, std::string_view expected);
// The TypeError of expect_instance, unconditionally.
std::unexpected<Raised> not_an_instance(PyObject* object, std::string_view expected);

// The items of any sequence except a str (a list, a tuple, or an instance of
// collections.abc.Sequence); TypeError for a str or a non-sequence.
PyResult<std::vector<Ref>> sequence_items(PyObject* object);

// A snapshot of the entries of a dict (or dict subclass), in the dict's order; TypeError otherwise.
PyResult<std::vector<std::pair<Ref, Ref>>> dict_items(PyObject* object);

// The UTF-8 text of a str (or str subclass), valid while the object lives.
PyResult<std::string_view> str_view(PyObject* object);

template <>
struct FromPython<bool> {
  // A bool (numpy's boolean scalar too); anything else is a TypeError.
  static PyResult<bool> convert(PyObject* object);
};

template <>
struct FromPython<std::int64_t> {
  // An int or an object with __index__; a float is refused.
  static PyResult<std::int64_t> convert(PyObject* object);
};

template <>
struct FromPython<std::uint32_t> {
  // Through the 64-bit conversion, then OverflowError "number too small to fit in target type" /
  // "number too large to fit in target type" outside 0..4294967295.
  static PyResult<std::uint32_t> convert(PyObject* object);
};

template <>
struct FromPython<std::uint64_t> {
  // An int or an object with __index__; a negative value or one of 2**64 and above is the
  // interpreter's OverflowError.
  static PyResult<std::uint64_t> convert(PyObject* object);
};

template <>
struct FromPython<double> {
  // The interpreter's float conversion (float, int, __float__, __index__).
  static PyResult<double> convert(PyObject* object);
};

template <>
struct FromPython<std::string> {
  // A str (or subclass) as UTF-8; a lone surrogate is the interpreter's UnicodeEncodeError.
  static PyResult<std::string> convert(PyObject* object);
};

template <class T>
struct FromPython<std::optional<T>> {
  // None gives nothing.
  static PyResult<std::optional<T>> convert(PyObject* object) {
    // Made in place: copying an empty optional<bool> reads its unset payload, which GCC warns of.
    if (object == Py_None) return PyResult<std::optional<T>>(std::in_place, std::nullopt);
    auto value = extract<T>(object);
    if (!value) return kRaised;
    return std::optional<T>(std::move(*value));
  }
};

template <class T>
struct FromPython<std::vector<T>> {
  // Any sequence except a str; the first item that fails stops it.
  static PyResult<std::vector<T>> convert(PyObject* object) {
    auto items = sequence_items(object);
    if (!items) return kRaised;
    std::vector<T> out;
    out.reserve(items->size());
    for (const Ref& item : *items) {
      auto value = extract<T>(item.get());
      if (!value) return kRaised;
      out.push_back(std::move(*value));
    }
    return out;
  }
};

// Any map type (std::map, std::unordered_map): from a dict or dict subclass, keys and values
// converted in the dict's order, a later equal key replacing an earlier one.
template <class M>
  requires requires {
    typename M::key_type;
    typename M::mapped_type;
  }
struct FromPython<M> {
  static PyResult<M> convert(PyObject* object) {
    auto entries = dict_items(object);
    if (!entries) return kRaised;
    M out;
    for (const auto& [key, value] : *entries) {
      auto k = extract<typename M::key_type>(key.get());
      if (!k) return kRaised;
      auto v = extract<typename M::mapped_type>(value.get());
      if (!v) return kRaised;
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
  }
};

// New Python values.
PyResult<Ref> new_bool(bool value);
PyResult<Ref> new_int(std::int64_t value);
PyResult<Ref> new_uint(std::uint64_t value);
PyResult<Ref> new_float(double value);

// A new list of the items, each made by item_of (returning PyResult<Ref>); the first failure stops
// it.
template <class Range, class ItemOf>
PyResult<Ref> new_list(const Range& items, ItemOf&& item_of) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return kRaised;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    auto object = item_of(item);
    if (!object) return kRaised;
    PyList_SET_ITEM(list->get(), i++, object->release());
  }
  return list;
}

// A new dict of a map's entries in the map's order, keys made by key_of and values by value_of
// (each returning PyResult<Ref>); the first failure stops it.
template <class Map, class KeyOf, class ValueOf>
PyResult<Ref> new_dict(const Map& map, KeyOf&& key_of, ValueOf&& value_of) {
  auto dict = checked(PyDict_New());
  if (!dict) return kRaised;
  for (const auto& [k, v] : map) {
    auto key = key_of(k);
    if (!key) return kRaised;
    auto value = value_of(v);
    if (!value) return kRaised;
    if (PyDict_SetItem(dict->get(), key->get(), value->get()) < 0) return kRaised;
  }
  return dict;
}

}  // namespace kavelin::py
