// One signature table per callable: it binds fast-call arguments and yields the callable's text
// signature, so what Python shows (__text_signature__, inspect.signature) and what the parser accepts
// cannot drift apart.
//
//   constexpr py::Param kFloatParams[] = {{"low"}, {"high"}, {"log", "False"}, {"step", "None"}};
//   constexpr py::Signature kFloat{"float", py::Receiver::Cls, kFloatParams};
//   // kFloat.text_signature() == "float($cls, low, high, log=False, step=None)"
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "kavelin_python/py/result.hpp"

namespace kavelin::py {

enum class ParamKind : unsigned char {
  PositionalOrKeyword,
  KeywordOnly,  // shown after "*"; every keyword-only parameter follows the positional ones
};

struct Param {
  const char* name;
  // The default as the signature shows it ("None", "False", "1", "..."); null means required.
  const char* default_text = nullptr;
  ParamKind kind = ParamKind::PositionalOrKeyword;

  constexpr bool required() const { return default_text == nullptr; }
};

// What the callable is bound to, shown as the first signature entry.
enum class Receiver : unsigned char {
  None,  // module functions and constructors: "create_trial(*, ...)", "PersistedStudy(id, ...)"
  Self,  // instance methods: "to_dict($self)"
  Cls,   // class methods: "float($cls, low, ...)"
};

struct Signature {
  const char* name;
  Receiver receiver = Receiver::None;
  std::span<const Param> params = {};

  // "name($self, a, b=1, *, c=None)"
  std::string text_signature() const;
  // The documentation string: the text signature, then "\n--\n\n", as the interpreter expects.
  std::string doc() const;
};

// The bound arguments: one borrowed object per parameter, null for an optional one left out.
template <std::size_t N>
using Args = std::array<PyObject*, N>;

// Binds fast-call arguments (METH_FASTCALL | METH_KEYWORDS) to the parameters. A surplus
// positional argument, an unknown or repeated keyword, or a missing required parameter raises
// TypeError naming the callable. `out` must have one slot per parameter.
PyResult<void> bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);

// The same for a tuple and an optional dict of keywords (tp_new, tp_init).
PyResult<void> bind(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out);

}  // namespace kavelin::py
