#include "kavelin_core/error.hpp"

#include <array>

namespace kavelin_core {

namespace {
constexpr std::array<std::string_view, kErrorKindCount> kNames = {
    "ObjectiveError",           "SamplerError",
    "StorageError",             "DuplicatedStudy",
    "StudyNotFound",            "TrialNotFound",
    "TrialDiscarded",           "AttrNotFound",
    "TrialQueueEmpty",          "AttrOverwriteNotAllowed",
    "InvalidObjectiveValues",   "TrialAlreadyFinished",
    "UnsupportedSearchSpace",   "UnsupportedMultiObjective",
    "NoCompletedTrial",         "IncompatibleDistribution",
    "InvalidFixedParam",        "MissingDependency",
    "Unexpected",               "ImportanceEvaluatorError",
};
}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  if (index >= kNames.size()) throw ProgramError("invalid error kind");
  return kNames[index];
}

std::string Error::to_string() const {
  std::string out(error_kind_name(kind));
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  out += " (at ";
  out += location.file;
  out += ":";
  out += std::to_string(location.line);
  out += ")";
  return out;
}

}  // namespace kavelin_core
