/*
 * Binds Python call arguments to a Signature's parameter slots and renders the signature as text.
 * Both bind overloads follow one order: check the slot count, clear the slots, reject surplus
 * positionals, copy positionals into the leading slots, place each keyword by name, then report
 * the first missing required parameter. Every failure raises TypeError prefixed with the
 * callable's name.
 */
#include "kavelin_python/py/signature.hpp"

#include <cstring>
#include <string_view>

#include "kavelin_core/error.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/py/text.hpp"

namespace kavelin::py {

// Example: name "f", Receiver::Self, params {"a"} and {"c", "None", KeywordOnly} give "f($self, a,
// *, c=None)".
std::string Signature::text_signature() const {
  std::string out = name;
  out += "(";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (receiver == Receiver::Self) {
    separate();
    out += "$self";
  } else if (receiver == Receiver::Cls) {
    separate();
    out += "$cls";
  }
  bool keyword_only = false;
  for (const Param& param : params) {
    // The bare "*" is written once, before the first keyword-only parameter; this relies on
    // keyword-only parameters following all positional ones.
    if (param.kind == ParamKind::KeywordOnly && !keyword_only) {
      separate();
      out += "*";
      keyword_only = true;
    }
    separate();
    out += param.name;
    if (!param.required()) {
      out += "=";
      out += param.default_text;
    }
  }
  out += ")";
  return out;
}

std::string Signature::doc() const { return text_signature() + "\n--\n\n"; }

namespace {

// Because positional parameters come first, the first `count` slots are exactly those positional
// arguments may fill.
std::size_t positional_count(const Signature& signature) {
  std::size_t count = 0;
  for (const Param& param : signature.params) {
    if (param.kind == ParamKind::PositionalOrKeyword) ++count;
  }
  return count;
}

PyResult<void> type_error(const Signature& signature, std::string_view what) {
  std::string message = signature.name;
  message += "() ";
  message += what;
  return fail(PyExc_TypeError, message);
}

PyResult<void> check_positional(const Signature& signature, std::size_t given) {
  std::size_t allowed = positional_count(signature);
  if (given <= allowed) return {};
  if (allowed == 0) return type_error(signature, "takes no positional arguments");
  // Example: allowed 2, given 3 gives "f() takes at most 2 positional arguments (3 given)".
  return type_error(signature, "takes at most " + std::to_string(allowed) +
                                   " positional argument" + (allowed == 1 ? "" : "s") + " (" +
                                   std::to_string(given) + " given)");
}

// Places one keyword argument; `key` is a str.
PyResult<void> place_keyword(const Signature& signature, PyObject* key, PyObject* value,
                             std::span<PyObject*> out) {
  Py_ssize_t size = 0;
  // UTF-8 conversion can fail, for instance on lone surrogates; that error is cleared and replaced
  // by the TypeError.
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return type_error(signature, "keywords must be strings");
  }
  std::string_view name(text, static_cast<std::size_t>(size));
  // A keyword naming a parameter already filled positionally is reported as multiple values, since
  // its slot is no longer null.
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (name != signature.params[i].name) continue;
    if (out[i] != nullptr) {
      return type_error(signature, "got multiple values for argument '" + std::string(name) + "'");
    }
    out[i] = value;
    return {};
  }
  return type_error(signature, "got an unexpected keyword argument '" + std::string(name) + "'");
}

// A slot count that differs from the parameter count is a program error, thrown as a C++ exception
// instead of a Python one.
void check_slots(const Signature& signature, std::span<PyObject*> out) {
  if (out.size() != signature.params.size()) {
    throw kavelin_core::ProgramError(std::string("argument slots do not match the signature of ") +
                                     signature.name);
  }
}

PyResult<void> check_required(const Signature& signature, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (out[i] == nullptr && signature.params[i].required()) {
      return type_error(signature,
                        std::string("missing required argument '") + signature.params[i].name + "'");
    }
  }
  return {};
}

}  // namespace

PyResult<void> bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
  check_slots(signature, out);
  // Slots are cleared first because place_keyword and check_required read null as "not given".
  for (PyObject*& slot : out) slot = nullptr;
  // PyVectorcall_NARGS strips the offset flag bit from nargs.
  std::size_t given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (auto ok = check_positional(signature, given); !ok) return ok;
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      auto ok = place_keyword(signature, PyTuple_GET_ITEM(kwnames, k),
                              args[static_cast<Py_ssize_t>(given) + k], out);
      if (!ok) return ok;
    }
  }
  return check_required(signature, out);
}

PyResult<void> bind(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  check_slots(signature, out);
  for (PyObject*& slot : out) slot = nullptr;
  // A null tuple counts as zero positional arguments.
  std::size_t given = args != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (auto ok = check_positional(signature, given); !ok) return ok;
  for (std::size_t i = 0; i < given; ++i) {
    out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    // PyDict_Next yields borrowed pointers, so the slots borrow from the caller's dict.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (auto ok = place_keyword(signature, key, value, out); !ok) return ok;
    }
  }
  return check_required(signature, out);
}

}  // namespace kavelin::py
