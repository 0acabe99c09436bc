/*
 * Turns core errors into Python exceptions in two steps. err_to_exceptions picks a class and text
 * from the error's kind, and PendingException::raise makes that the pending exception and returns
 * kRaised, so callers can return it directly. Built-in classes are used as they are, while the
 * package's own classes are imported from kavelin.exceptions through ImportedClass holders kept in
 * a static array. error_kind_and_cause gives the short kind-and-message form for callers that
 * prefix their own phrase, and _raise_core_error exposes the mapping to tests.
 */
#include "kavelin_python/exception.hpp"

#include <array>
#include <utility>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

using kavelin_core::Error;
using kavelin_core::ErrorKind;

py::PyResult<PyObject*> exception_class(ExceptionClass which) {
  // The array is indexed by casting ExceptionClass, so its entries must stay in the enum's order.
  // TrialPruned is held here although nothing in this file raises it.
  static std::array<py::ImportedClass, 5> classes = {
      py::ImportedClass("kavelin.exceptions", "TrialPruned"),
      py::ImportedClass("kavelin.exceptions", "DuplicatedStudyError"),
      py::ImportedClass("kavelin.exceptions", "TrialDiscarded"),
      py::ImportedClass("kavelin.exceptions", "UpdateFinishedTrialError"),
      py::ImportedClass("kavelin.exceptions", "StorageInternalError"),
  };
  return classes[static_cast<std::size_t>(which)].get();
}

std::unexpected<py::Raised> PendingException::raise() && {
  // A Ctrl-C parked by an adapter is what this error stands for.
  if (py::restore_parked()) return py::kRaised;
  PyObject* type = nullptr;
  auto imported = [&](ExceptionClass which) -> bool {
    auto found = exception_class(which);
    // If the import fails, its ImportError stays pending and is what the caller sees instead of
    // the mapped error.
    if (!found) return false;
    type = *found;
    return true;
  };
  switch (cls) {
    case Class::RuntimeError: type = PyExc_RuntimeError; break;
    case Class::KeyError: type = PyExc_KeyError; break;
    case Class::ValueError: type = PyExc_ValueError; break;
    case Class::ImportError: type = PyExc_ImportError; break;
    case Class::StorageInternalError:
      if (!imported(ExceptionClass::StorageInternalError)) return py::kRaised;
      break;
    case Class::DuplicatedStudyError:
      if (!imported(ExceptionClass::DuplicatedStudyError)) return py::kRaised;
      break;
    case Class::TrialDiscarded:
      if (!imported(ExceptionClass::TrialDiscarded)) return py::kRaised;
      break;
    case Class::UpdateFinishedTrialError:
      if (!imported(ExceptionClass::UpdateFinishedTrialError)) return py::kRaised;
      break;
  }
  // An imported name may be bound to something that is not an exception class. Such an object is
  // refused with the same TypeError text that Python's raise statement uses.
  if (!PyExceptionClass_Check(type)) {
    return py::fail(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  return py::fail(type, text);
}

PendingException err_to_exceptions(Error error) {
  using C = PendingException::Class;
  switch (error.kind) {
    case ErrorKind::StorageError:
      // The separate empty-message case avoids a trailing ": " in the text.
      if (error.message.empty()) return {C::StorageInternalError, "storage internal error"};
      return {C::StorageInternalError, "storage internal error: " + error.message};
    case ErrorKind::DuplicatedStudy:
      return {C::DuplicatedStudyError, "Duplicate study name"};
    case ErrorKind::StudyNotFound:
      return {C::KeyError, "Study not found"};
    case ErrorKind::TrialNotFound:
      return {C::KeyError, "Trial not found"};
    case ErrorKind::TrialDiscarded:
      return {C::TrialDiscarded, "Trial discarded"};
    case ErrorKind::AttrNotFound:
      return {C::KeyError, "Attribute not found"};
    case ErrorKind::InvalidObjectiveValues:
    case ErrorKind::ImportanceEvaluatorError:
      return {C::ValueError, std::move(error.message)};
    case ErrorKind::TrialAlreadyFinished:
      return {C::UpdateFinishedTrialError, "Trial already finished"};
    case ErrorKind::UnsupportedMultiObjective:
      return {C::RuntimeError, "Multi-objective study is not supported"};
    case ErrorKind::IncompatibleDistribution:
      return {C::ValueError, "Incompatible distribution for the parameter"};
    case ErrorKind::MissingDependency:
      return {C::ImportError, std::move(error.message)};
    default:
      // Kinds without their own case use the error's full to_string text, which may carry more
      // than the message.
      return {C::RuntimeError, error.to_string()};
  }
}

std::string error_kind_and_cause(const Error& error) {
  std::string text(kavelin_core::error_kind_name(error.kind));
  // This fixed-text list must stay in step with the cases in err_to_exceptions that ignore the
  // message. StorageError, InvalidObjectiveValues, ImportanceEvaluatorError, MissingDependency and
  // the other kinds fall through and get ": message" appended when the message is not empty.
  switch (error.kind) {
    // The kinds err_to_exceptions raises with a fixed text.
    case ErrorKind::DuplicatedStudy:
    case ErrorKind::StudyNotFound:
    case ErrorKind::TrialNotFound:
    case ErrorKind::TrialDiscarded:
    case ErrorKind::AttrNotFound:
    case ErrorKind::TrialAlreadyFinished:
    case ErrorKind::UnsupportedMultiObjective:
    case ErrorKind::IncompatibleDistribution:
      return text;
    default:
      break;
  }
  if (!error.message.empty()) {
    text += ": ";
    text += error.message;
  }
  return text;
}

std::unexpected<py::Raised> raise_core_error(Error error) {
  return err_to_exceptions(std::move(error)).raise();
}

namespace {

constexpr py::Param kRaiseParams[] = {{"code"}, {"message"}};
constexpr py::Signature kRaiseSignature{"_raise_core_error", py::Receiver::None, kRaiseParams};

PyObject* raise_core_error_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kRaiseSignature, args, nargs, kwnames, a)) return nullptr;
  auto code = py::arg<std::uint64_t>(a[0], "code");
  if (!code) return nullptr;
  auto message = py::arg<std::string>(a[1], "message");
  if (!message) return nullptr;
  // A code at or past kErrorKindCount is not a kind. It is thrown as a ProgramError before the
  // cast, so no unnamed enumerator reaches the mapping.
  if (*code >= static_cast<std::uint64_t>(kavelin_core::kErrorKindCount)) {
    throw kavelin_core::ProgramError("invalid error kind code " + std::to_string(*code));
  }
  (void)raise_core_error(Error(static_cast<ErrorKind>(*code), std::move(*message)));
  return nullptr;
}

}  // namespace

const PyMethodDef* raise_core_error_function() {
  return py::function_def<&raise_core_error_entry>(kRaiseSignature);
}

}  // namespace kavelin
