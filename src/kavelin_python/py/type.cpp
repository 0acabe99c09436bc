/*
 * Builds heap types from PyType_Spec. TypeBuilder collects slots, methods and properties into
 * Tables; build appends the sentinels and table slots, creates the type, and then keeps the tables
 * for the process. TypeCell makes a type once through ObjectCell, and make_function_def creates
 * never-freed method definitions for module functions.
 */
#include "kavelin_python/py/type.hpp"

#include <deque>
#include <string>
#include <vector>

namespace kavelin::py {

struct TypeBuilder::Tables {
  const char* name;
  int basicsize;
  unsigned long flags = 0;
  bool has_new = false;
  // A deque keeps element addresses on emplace_back, so c_str pointers already handed out stay
  // valid as more texts are added.
  std::deque<std::string> texts;  // stable addresses for docs
  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;

  const char* keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }
};

TypeBuilder::TypeBuilder(const char* name, std::size_t basicsize)
    : tables_(std::make_unique<Tables>()) {
  tables_->name = name;
  tables_->basicsize = static_cast<int>(basicsize);
}

TypeBuilder::~TypeBuilder() = default;

TypeBuilder& TypeBuilder::doc(const Signature& constructor) {
  return raw_slot(Py_tp_doc, const_cast<char*>(tables_->keep(constructor.doc())));
}

TypeBuilder& TypeBuilder::flags(unsigned long extra) {
  tables_->flags |= extra;
  return *this;
}

TypeBuilder& TypeBuilder::raw_slot(int id, void* pointer) {
  // Recorded so build knows whether to forbid instantiation from Python.
  if (id == Py_tp_new) tables_->has_new = true;
  tables_->slots.push_back(PyType_Slot{id, pointer});
  return *this;
}

TypeBuilder& TypeBuilder::add_method(const Signature& signature, PyCFunction function, int flags) {
  if (signature.receiver == Receiver::Cls) flags |= METH_CLASS;
  tables_->methods.push_back(
      PyMethodDef{signature.name, function, flags, tables_->keep(signature.doc())});
  return *this;
}

TypeBuilder& TypeBuilder::add_property(const char* name, getter get, setter set) {
  tables_->properties.push_back(PyGetSetDef{name, get, set, nullptr, nullptr});
  return *this;
}

PyResult<Ref> TypeBuilder::build() {
  Tables& t = *tables_;
  if (!t.methods.empty()) {
    // The method and getset arrays end with an all-null entry, as the C API requires; their data
    // pointers are taken only after the last push.
    t.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    t.slots.push_back(PyType_Slot{Py_tp_methods, t.methods.data()});
  }
  if (!t.properties.empty()) {
    t.properties.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    t.slots.push_back(PyType_Slot{Py_tp_getset, t.properties.data()});
  }
  // The slot list itself ends with a zero id.
  t.slots.push_back(PyType_Slot{0, nullptr});
  unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | t.flags;
  if (!t.has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{t.name, t.basicsize, 0, static_cast<unsigned int>(flags), t.slots.data()};
  auto type = checked(PyType_FromSpec(&spec));
  // The type points into the tables for the rest of the process.
  if (type) (void)tables_.release();
  return type;
}

PyResult<void> add_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
  // tp_dict is written directly because the immutable type flag blocks attribute assignment;
  // PyType_Modified then invalidates the type's attribute cache.
  if (PyDict_SetItemString(type->tp_dict, name, value) < 0) return kRaised;
  PyType_Modified(type);
  return {};
}

PyResult<PyTypeObject*> TypeCell::get() {
  auto type = cell_.get_or_init([this]() -> PyObject* {
    auto made = make_();
    // Turns the maker's PyResult into the new-reference-or-null contract that ObjectCell expects.
    return made ? made->release() : nullptr;
  });
  if (!type) return kRaised;
  return reinterpret_cast<PyTypeObject*>(*type);
}

std::string init_again_message(PyTypeObject* type) {
  return std::string(_PyType_Name(type)) + ".__init__() was already called on this object";
}

namespace detail {
const PyMethodDef* make_function_def(const Signature& signature, PyCFunction function, int flags) {
  // Kept for the process: the function objects point at it.
  auto* doc = new std::string(signature.doc());
  return new PyMethodDef{signature.name, function, flags, doc->c_str()};
}
}  // namespace detail

}  // namespace kavelin::py
