// The one error type of every component, and the result type of fallible calls.
//
// A fallible function returns Result<T>: either its value or an Error. Nothing inside the core throws,
// except ProgramError for a violated precondition (a bug in the caller, not a result).
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavelin_core {

// Codes are stable: they are the order of declaration.
enum class ErrorKind : std::uint8_t {
  ObjectiveError = 0,
  SamplerError = 1,
  StorageError = 2,
  DuplicatedStudy = 3,
  StudyNotFound = 4,
  TrialNotFound = 5,
  TrialDiscarded = 6,
  AttrNotFound = 7,
  TrialQueueEmpty = 8,
  AttrOverwriteNotAllowed = 9,
  InvalidObjectiveValues = 10,
  TrialAlreadyFinished = 11,
  UnsupportedSearchSpace = 12,
  UnsupportedMultiObjective = 13,
  NoCompletedTrial = 14,
  IncompatibleDistribution = 15,
  InvalidFixedParam = 16,
  MissingDependency = 17,
  Unexpected = 18,
  ImportanceEvaluatorError = 19,
};

inline constexpr int kErrorKindCount = 20;

// The kind's name exactly as declared ("StudyNotFound").
std::string_view error_kind_name(ErrorKind kind);

// Where an error value was built. The file is recorded relative to src/ (the build maps the prefix).
struct Location {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static constexpr Location here(std::source_location loc = std::source_location::current()) {
    return Location{loc.file_name(), loc.line(), loc.column()};
  }
};

struct Error {
  ErrorKind kind;
  std::string message;  // empty for the domain kinds
  Location location;

  Error(ErrorKind k, std::string msg = {}, Location loc = Location::here())
      : kind(k), message(std::move(msg)), location(loc) {}

  // "Kind: message (at file:line)", or "Kind (at file:line)" when the message is empty.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail(ErrorKind::X, "...");` in a function returning Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string message = {},
                                   Location loc = Location::here()) {
  return std::unexpected<Error>(Error(kind, std::move(message), loc));
}

// A violated precondition. Reaches Python as an exception derived directly from BaseException.
class ProgramError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The text that a poisoned lock reports wherever a message embeds it.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace kavelin_core
