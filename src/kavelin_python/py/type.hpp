// Python classes and functions: heap types built from a spec once per process, objects that hold a
// C++ value, and module functions. See README.md in this directory for a whole class.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelin_python/py/borrow.hpp"
#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/once.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/py/result.hpp"
#include "kavelin_python/py/signature.hpp"

namespace kavelin::py {

// C signatures of the functions a class or module hands to the interpreter.
using FastCallFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
using NoArgsFn = PyObject* (*)(PyObject* self);
using GetFn = PyObject* (*)(PyObject* self);
using SetFn = int (*)(PyObject* self, PyObject* value);  // value is never null

namespace detail {
// Method tables store every calling convention as PyCFunction; the flags tell the real one.
template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  return guarded<F>(self);
}
template <auto F>
PyObject* get_entry(PyObject* self, void* /*closure*/) {
  return guarded<F>(self);
}
template <auto F>
int set_entry(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) {
    set_error(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return guarded<F>(self, value);
}
}  // namespace detail

// Collects the slots, methods and properties of one class and creates its type. Names, docs and
// tables live as long as the process, like the type itself.
//
// Every type derives from object and is immutable; only a class built with
// flags(Py_TPFLAGS_BASETYPE) can be subclassed from Python. A class without Py_tp_new cannot be
// instantiated from Python.
class TypeBuilder {
 public:
  // `name` is "module.Class": the type reports the part before the last dot as its __module__
  // ("kavelin.Study" -> "kavelin"). A class that must report no module of its own uses
  // "builtins.Name": it then shows as a built-in type does, without the DeprecationWarning that a
  // name without a dot would cause. `basicsize` is sizeof the object's struct.
  TypeBuilder(const char* name, std::size_t basicsize);
  ~TypeBuilder();
  TypeBuilder(const TypeBuilder&) = delete;
  TypeBuilder& operator=(const TypeBuilder&) = delete;

  // The class docstring: the constructor's text signature ("Name(a, b=None)\n--\n\n").
  TypeBuilder& doc(const Signature& constructor);
  // Extra type flags (for example Py_TPFLAGS_HAVE_GC with traverse and clear slots).
  TypeBuilder& flags(unsigned long extra);

  // A slot with F as its function, guarded against C++ exceptions.
  template <auto F>
  TypeBuilder& slot(int id) {
    return raw_slot(id, reinterpret_cast<void*>(guarded<F>));
  }
  // A slot with a function that needs no guard (it cannot throw), or a data slot.
  TypeBuilder& raw_slot(int id, void* pointer);

  // A method: F is a FastCallFn (arguments bound with py::bind against `signature`) or a NoArgsFn
  // (the signature then lists no parameters). Receiver::Cls makes a class method.
  template <auto F>
  TypeBuilder& method(const Signature& signature) {
    if constexpr (std::is_convertible_v<decltype(F), FastCallFn>) {
      return add_method(signature, detail::as_cfunction(guarded<F>),
                        METH_FASTCALL | METH_KEYWORDS);
    } else {
      static_assert(std::is_convertible_v<decltype(F), NoArgsFn>, "unsupported method signature");
      return add_method(signature, detail::noargs_entry<F>, METH_NOARGS);
    }
  }

  // A read-only property.
  template <GetFn Get>
  TypeBuilder& property(const char* name) {
    return add_property(name, detail::get_entry<Get>, nullptr);
  }
  // A read-write property; deleting it raises AttributeError "property has no deleter".
  template <GetFn Get, SetFn Set>
  TypeBuilder& property(const char* name) {
    return add_property(name, detail::get_entry<Get>, detail::set_entry<Set>);
  }

  // Creates the type.
  PyResult<Ref> build();

 private:
  struct Tables;
  TypeBuilder& add_method(const Signature& signature, PyCFunction function, int flags);
  TypeBuilder& add_property(const char* name, getter get, setter set);

  std::unique_ptr<Tables> tables_;
};

// Adds a class attribute to a type made by TypeBuilder (whose attributes Python code cannot set).
PyResult<void> add_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

// The type of one class, made on first need and kept for the process (a function-local static in
// the class's file):
//
//   PyResult<PyTypeObject*> persisted_study_type() {
//     static py::TypeCell cell(&make_persisted_study_type);
//     return cell.get();
//   }
class TypeCell {
 public:
  using Make = PyResult<Ref> (*)();
  explicit TypeCell(Make make) : make_(make) {}

  // The type (borrowed), making it on first need.
  PyResult<PyTypeObject*> get();
  // The type when it has been made, else null (then no object of the class exists either).
  PyTypeObject* peek() const noexcept { return reinterpret_cast<PyTypeObject*>(cell_.peek()); }

 private:
  Make make_;
  ObjectCell cell_;
};

// The layout of an object that holds a C++ value: the header, the borrow flag, the value.
template <class T>
struct Boxed {
  PyObject ob_base;
  BorrowFlag borrow;
  T value;
};

template <class T>
Boxed<T>* boxed(PyObject* object) noexcept {
  return reinterpret_cast<Boxed<T>*>(object);
}
template <class T>
T& unbox(PyObject* object) noexcept {
  return boxed<T>(object)->value;
}

// A set of classes whose objects a layer accepts, decided by type alone (subclasses included). Read
// and written only with the interpreter lock held.
class TypeSet {
 public:
  // Adding a type twice keeps one entry.
  void add(PyTypeObject* type) {
    for (PyTypeObject* known : types_) {
      if (known == type) return;
    }
    types_.push_back(type);
  }
  bool has_instance(PyObject* object) const {
    for (PyTypeObject* type : types_) {
      if (PyObject_TypeCheck(object, type)) return true;
    }
    return false;
  }

 private:
  std::vector<PyTypeObject*> types_;
};

// A new object of `type` (whose basicsize is sizeof(Boxed<T>)) holding `value`.
template <class T>
PyResult<Ref> make_boxed(PyTypeObject* type, T value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return kRaised;
  Boxed<T>* box = boxed<T>(object);
  new (&box->borrow) BorrowFlag();
  new (&box->value) T(std::move(value));
  return Ref::steal(object);
}

// "{Class}.__init__() was already called on this object".
std::string init_again_message(PyTypeObject* type);

// Construction of a class that Python code may subclass. Its objects are built in __init__, not in
// __new__, so that a subclass's own __init__ can take arguments of its own and pass the others on
// with super().__init__(...):
//   - tp_new (`blank`) ignores its arguments and makes the object holding Blank(): a value that
//     refuses every use with an error saying that __init__ was never called;
//   - tp_init (`init`) runs New, the class's constructor (tp_new-shaped: it binds the arguments
//     against the class's signature and returns a new object of the type it is given), on the
//     class itself, and moves the value it made into the object. A second call raises
//     RuntimeError "{Class}.__init__() was already called on this object"; a call while the object
//     is in use fails as exclusive use does ("Already borrowed").
// IsBlank(value) tells whether the value is still the one Blank() made.
template <class T, auto New, auto Blank, auto IsBlank>
struct InitConstructed {
  static PyObject* blank(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    return release(make_boxed(type, Blank()));
  }

  static int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The class that defines this __init__: the first in the line of bases whose own base does not
    // share it (subclasses inherit it, or override it and come here through super()).
    PyTypeObject* native = Py_TYPE(self);
    while (native != nullptr &&
           (native->tp_init != init_entry ||
            (native->tp_base != nullptr && native->tp_base->tp_init == init_entry))) {
      native = native->tp_base;
    }
    if (native == nullptr) {
      set_error(PyExc_TypeError, "__init__ called on an object of another class");
      return -1;
    }
    auto use = boxed<T>(self)->borrow.exclusive();
    if (!use || !IsBlank(unbox<T>(self))) {
      if (use) set_error(PyExc_RuntimeError, init_again_message(native));
      return -1;
    }
    Ref made = Ref::steal(New(native, args, kwargs));
    if (!made) return -1;
    std::swap(unbox<T>(self), unbox<T>(made.get()));
    return 0;
  }

  static constexpr auto init_entry = guarded<&init>;
};

// The same for a class made on first need (a type accessor's result): raises what making it raised.
template <class T>
PyResult<Ref> make_boxed(const PyResult<PyTypeObject*>& type, T value) {
  if (!type) return kRaised;
  return make_boxed(*type, std::move(value));
}

// The Py_tp_dealloc slot of a Boxed<T> class.
template <class T>
void dealloc_boxed(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(object);
  Boxed<T>* box = boxed<T>(object);
  box->value.~T();
  box->borrow.~BorrowFlag();
  type->tp_free(object);
  Py_DECREF(type);
}

// The definition of a module function F (a FastCallFn) with its signature, made once and kept for
// the process. module.cpp turns it into a built-in function bound to the module.
template <auto F>
const PyMethodDef* function_def(const Signature& signature);

namespace detail {
const PyMethodDef* make_function_def(const Signature& signature, PyCFunction function, int flags);
}

template <auto F>
const PyMethodDef* function_def(const Signature& signature) {
  static_assert(std::is_convertible_v<decltype(F), FastCallFn>, "module functions use fast calls");
  static const PyMethodDef* def = detail::make_function_def(
      signature, detail::as_cfunction(guarded<F>), METH_FASTCALL | METH_KEYWORDS);
  return def;
}

}  // namespace kavelin::py
