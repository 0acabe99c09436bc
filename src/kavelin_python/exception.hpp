// Core errors as Python exceptions, and the exception classes of the package's Python layer.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "kavelin_core/error.hpp"
#include "kavelin_python/py/result.hpp"

namespace kavelin {

// The classes of kavelin.exceptions that the module raises or tests against.
enum class ExceptionClass : std::uint8_t {
  TrialPruned,
  DuplicatedStudyError,
  TrialDiscarded,
  UpdateFinishedTrialError,
  StorageInternalError,
};

// The class (borrowed), imported from kavelin.exceptions on first need and kept for the process, so
// a later change of that module does not change what is raised. When it cannot be imported:
// ImportError "failed to import exception kavelin.exceptions.{name}: {error}" (tried again on the
// next need).
py::PyResult<PyObject*> exception_class(ExceptionClass which);

// The exception a core error becomes: a class and its one argument, the text.
struct PendingException {
  enum class Class : std::uint8_t {
    RuntimeError,
    KeyError,
    ValueError,
    ImportError,
    StorageInternalError,
    DuplicatedStudyError,
    TrialDiscarded,
    UpdateFinishedTrialError,
  };
  Class cls;
  std::string text;

  // Makes it the pending Python exception (importing its class when it is one of
  // kavelin.exceptions); always returns kRaised.
  std::unexpected<py::Raised> raise() &&;
};

// Chooses the exception by the error's kind alone:
//   StorageError                   StorageInternalError "storage internal error: {message}"
//                                  ("storage internal error" for an empty message)
//   DuplicatedStudy                DuplicatedStudyError "Duplicate study name"
//   StudyNotFound, TrialNotFound,  KeyError "Study not found", "Trial not found",
//   AttrNotFound                   "Attribute not found"
//   TrialDiscarded                 TrialDiscarded "Trial discarded"
//   TrialAlreadyFinished           UpdateFinishedTrialError "Trial already finished"
//   InvalidObjectiveValues,        ValueError with the message alone
//   ImportanceEvaluatorError
//   IncompatibleDistribution       ValueError "Incompatible distribution for the parameter"
//   UnsupportedMultiObjective      RuntimeError "Multi-objective study is not supported"
//   MissingDependency              ImportError with the message alone
//   any other kind                 RuntimeError with the error's full text
PendingException err_to_exceptions(kavelin_core::Error error);

// A core error in the short form of the calls that report what went wrong after a fixed phrase of
// their own ("Failed to get trials: {}"): the kind's name, then ": " and the message when there is
// one, except for the kinds that err_to_exceptions gives a fixed text (their message is never
// shown); never the source place. So a file kept busy past the wait reads "StorageError: Database
// query failed: database is locked", and a missing study "StudyNotFound".
std::string error_kind_and_cause(const kavelin_core::Error& error);

// err_to_exceptions and raise in one step: `return raise_core_error(std::move(error));`.
std::unexpected<py::Raised> raise_core_error(kavelin_core::Error error);

// The private module function _raise_core_error(code, message): raises what a core error of that
// kind code (0 to 19) and message becomes. For tests of the mapping.
const PyMethodDef* raise_core_error_function();

}  // namespace kavelin
