/*
 * Takes pending Python exceptions out of the interpreter as FetchedError values, formats them and
 * adds notes to them. A per-thread parking slot holds an exception that must reach the caller
 * untouched, such as a non-Exception or one raised by a signal handler, while C++ code carries an
 * ordinary error. ParkedScope at each entry point sets the outer call's parked exception aside,
 * raises the parked one in place of a failure's pending exception on exit, and then puts the outer
 * one back. The program-error class and classes imported by name are created on first use and
 * cached in cells.
 */
#include "kavelin_python/py/error.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include "kavelin_python/py/text.hpp"

namespace kavelin::py {

void set_error(PyObject* type, std::string_view message) {
  Ref text = message_str(message);
  if (!text) return;  // MemoryError is set
  PyErr_SetObject(type, text.get());
}

FetchedError FetchedError::fetch() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // With nothing pending, a SystemError is raised and fetched in its place, so the result always
  // has a type.
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    set_error(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  // Normalising makes value_ an exception instance; attaching the traceback lets the instance
  // alone carry it, for add_note callers and for chaining.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  FetchedError error;
  error.type_ = Ref::steal(type);
  error.value_ = Ref::steal(value);
  error.traceback_ = Ref::steal(traceback);
  return error;
}

// Rvalue-qualified: ownership of all three objects passes to the interpreter and this object is
// left empty.
void FetchedError::restore() && {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool FetchedError::matches(PyObject* cls) const {
  // False when there is no value object.
  return value_ && PyErr_GivenExceptionMatches(value_.get(), cls) != 0;
}

std::string FetchedError::type_name() const {
  if (!type_ || !PyType_Check(type_.get())) return "<unknown>";
  return py::type_name(reinterpret_cast<PyTypeObject*>(type_.get()));
}

std::string FetchedError::str() const {
  if (!value_) return {};
  auto text = str_text(value_.get());
  if (!text) {
    // The failure from str() is cleared, so the text form never leaves a new exception pending.
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return *text;
}

std::string FetchedError::display() const { return type_name() + ": " + str(); }

namespace {
std::string repr_or(PyObject* object, std::string_view fallback) {
  auto text = repr_text(object);
  if (!text) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return *text;
}

std::string traceback_text(PyObject* traceback) {
  // traceback.format_tb returns a list of strings, which are joined with ""; any failure along the
  // way falls back to the repr of the traceback.
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "(O)", traceback))
                     : Ref();
  Ref empty = message_str("");
  Ref joined = lines && empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
  if (!joined) {
    PyErr_Clear();
    return repr_or(traceback, "<traceback>");
  }
  return lossy_utf8(joined.get());
}
}  // namespace

std::string FetchedError::debug() const {
  std::string out = "PyErr { type: ";
  // Example: KeyError('x') without a traceback gives "PyErr { type: <class 'KeyError'>, value:
  // KeyError('x'), traceback: None }".
  out += type_ ? repr_or(type_.get(), "<type>") : "None";
  out += ", value: ";
  out += value_ ? repr_or(value_.get(), "<exception repr() failed>") : "None";
  out += ", traceback: ";
  if (traceback_) {
    out += "Some(";
    out += debug_text(traceback_text(traceback_.get()));
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

void add_note(std::string_view note) {
  if (!PyErr_Occurred()) return;
  // The exception is taken out before add_note runs, so the method call starts with no exception
  // pending.
  FetchedError error = FetchedError::fetch();
  if (Ref text = message_str(note)) {
    Ref result = Ref::steal(PyObject_CallMethod(error.value(), "add_note", "(O)", text.get()));
    // A failure of add_note or of building the text is cleared, and the original exception is
    // restored as it was.
    if (!result) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  std::move(error).restore();
}

void add_processing_note(std::string_view name) {
  std::string note = "while processing '";
  note += name;
  note += "'";
  add_note(note);
}

bool pending_must_propagate() noexcept {
  // Example: a pending KeyboardInterrupt gives true, while a pending ValueError gives false.
  return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

namespace {
// Raw references: a thread may end without the interpreter lock, so nothing here may need it to be
// destroyed. The slot is emptied on every path that leaves an entry point.
struct Parked {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local Parked parked_slot;
// The exception a signal handler raised during a wait of the current outermost call (a strong
// reference, dropped when that call returns), and how many entry points this thread is inside.
thread_local PyObject* signal_exception = nullptr;
thread_local int entry_depth = 0;

void drop(Parked& slot) noexcept {
  Py_CLEAR(slot.type);
  Py_CLEAR(slot.value);
  Py_CLEAR(slot.traceback);
}
}  // namespace

namespace {
void park(const FetchedError& error) {
  // Any older parked exception is released first, so the newest one always wins.
  drop(parked_slot);
  parked_slot.type = Py_XNewRef(error.type());
  parked_slot.value = Py_XNewRef(error.value());
  parked_slot.traceback = Py_XNewRef(error.traceback());
}
}  // namespace

void park_if_must_propagate(const FetchedError& error) {
  if (error.value() == nullptr) return;
  // An Exception subclass is parked only when it is the same object that park_signal_exception
  // remembered.
  if (error.matches(PyExc_Exception) && error.value() != signal_exception) return;
  park(error);
}

void park_signal_exception(const FetchedError& error) {
  if (error.value() == nullptr) return;
  park(error);
  Py_XSETREF(signal_exception, Py_NewRef(error.value()));
}

bool clear_or_park() noexcept {
  if (!PyErr_Occurred()) return false;
  if (!pending_must_propagate()) {
    PyErr_Clear();
    return false;
  }
  FetchedError error = FetchedError::fetch();
  park_if_must_propagate(error);
  return true;
}

bool restore_parked() noexcept {
  if (parked_slot.type == nullptr) return false;
  // The slot is emptied before PyErr_Restore, which takes over the three references.
  Parked taken = std::exchange(parked_slot, Parked{});
  PyErr_Restore(taken.type, taken.value, taken.traceback);
  return true;
}

bool has_parked() noexcept { return parked_slot.type != nullptr; }

// The outer call's references move into the scope, so this call starts with an empty slot.
ParkedScope::ParkedScope() noexcept
    : type_(std::exchange(parked_slot.type, nullptr)),
      value_(std::exchange(parked_slot.value, nullptr)),
      traceback_(std::exchange(parked_slot.traceback, nullptr)) {
  ++entry_depth;
}

ParkedScope::~ParkedScope() {
  // On failure, a parked exception replaces the pending one; with nothing parked, the pending
  // exception stays.
  if (PyErr_Occurred()) {
    (void)restore_parked();
  } else {
    // On success, anything parked during the call is released.
    drop(parked_slot);
  }
  // The slot is empty at this point on both paths, so restoring the outer references leaks
  // nothing.
  parked_slot = Parked{type_, value_, traceback_};
  // The remembered signal exception is kept until the outermost entry point returns.
  if (--entry_depth == 0) Py_CLEAR(signal_exception);
}

namespace {
ObjectCell& program_error_cell() {
  static ObjectCell cell;
  return cell;
}
}  // namespace

PyObject* program_error_type() {
  auto type = program_error_cell().get_or_init([] {
    return PyErr_NewExceptionWithDoc(
        "kavelin.ProgramError",
        "A violated precondition inside kavelin: a bug, not a result. Derives directly from "
        "BaseException so that ordinary error handling does not swallow it.",
        PyExc_BaseException, nullptr);
  });
  // Null means creating the class failed, and its exception is left pending.
  return type ? *type : nullptr;
}

void set_program_error(std::string_view message) {
  // Any pending exception is cleared, so the program error replaces it.
  PyErr_Clear();
  if (PyObject* type = program_error_type()) set_error(type, message);
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing the exception in flight lets the handlers below sort it by type; std::bad_alloc
    // is caught before std::exception, its base class.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_program_error(error.what());
  } catch (...) {
    set_program_error("unknown C++ exception");
  }
}

PyResult<PyObject*> ImportedClass::get() {
  return cell_.get_or_init([this]() -> PyObject* {
    Ref module = Ref::steal(PyImport_ImportModule(module_));
    Ref cls = module ? Ref::steal(PyObject_GetAttrString(module.get(), name_)) : Ref();
    // An attribute that is not a class becomes a TypeError, so it can be reported as the cause
    // below.
    if (cls && !PyType_Check(cls.get())) {
      set_error(PyExc_TypeError,
                quoted_type_name_of(cls.get()) + " object is not an instance of 'type'");
      cls.reset();
    }
    if (cls) return cls.release();
    FetchedError cause = FetchedError::fetch();
    std::string message = "failed to import exception ";
    message += module_;
    message += ".";
    message += name_;
    message += ": ";
    message += cause.display();
    set_error(PyExc_ImportError, message);
    // The new ImportError is fetched so that the earlier failure can be set as its __cause__;
    // PyException_SetCause takes a reference, hence Py_NewRef.
    FetchedError error = FetchedError::fetch();
    if (error.value() && cause.value()) {
      PyException_SetCause(error.value(), Py_NewRef(cause.value()));
    }
    std::move(error).restore();
    return nullptr;
  });
}

}  // namespace kavelin::py
