/*
 * Turns a failed locked storage read into a Python exception, and collects the category labels
 * behind a trial record's categorical parameters. Labels come from the source study's storage,
 * read under its write lock with the interpreter lock released, or else from an owned trial's
 * label attributes.
 */
#include "kavelin_python/stored_trial.hpp"

#include <string>
#include <utility>
#include <variant>

#include "kavelin_core/attr.hpp"

namespace kavelin {

std::unexpected<py::Raised> raise_stored_read_error(StoredReadError failure, PoisonText poison) {
  // A storage error takes precedence, so the lock text and the poison form apply only when the
  // lock gave no guard.
  if (failure.error) return raise_core_error(std::move(*failure.error));
  std::string text = "Failed to acquire the storage guard";
  // A refused wait reports its own reason, so `poison` is ignored here.
  if (failure.refused) return py::fail(PyExc_RuntimeError, text + ": " + *failure.refused);
  switch (poison) {
    case PoisonText::Plain: break;
    case PoisonText::Debug: text += ": PoisonError { .. }"; break;
    case PoisonText::Quoted:
      text += ": \"";
      text += kavelin_core::kPoisonedLockText;
      text += "\"";
      break;
  }
  return py::fail(PyExc_RuntimeError, text);
}

py::PyResult<std::vector<ParamChoices>> categorical_choices_of(
    const PyPersistedTrial& source, const kavelin_core::PersistedTrial& record) {
  std::vector<std::pair<std::string, std::uint64_t>> categorical;
  for (const auto& [name, distribution] : record.distributions) {
    if (const auto* c = distribution.as_categorical()) {
      categorical.emplace_back(name, c->cardinality);
    }
  }
  std::vector<ParamChoices> out;
  // With no categorical parameters, the storage lock is never taken.
  if (categorical.empty()) return out;
  if (const auto* backed = std::get_if<PyPersistedTrial::StorageBacked>(&source.source)) {
    auto read = with_storage_written(
        backed->storage,
        [&](kavelin_core::Storage& storage) -> kavelin_core::Result<std::vector<ParamChoices>> {
          std::vector<ParamChoices> found;
          for (const auto& [name, n] : categorical) {
            auto labels = storage.get_category_labels(backed->study_id, name, n);
            // A source study that is gone or holds no labels leaves the parameter as it is.
            if (labels && *labels) found.push_back({name, std::move(**labels)});
          }
          return found;
        });
    // With the Plain form, a poisoned lock yields just "Failed to acquire the storage guard".
    if (!read) return raise_stored_read_error(std::move(read.error()), PoisonText::Plain);
    return std::move(*read);
  }
  // An owned trial without label attributes yields an empty list rather than an error.
  if (source.label_attrs) {
    for (const auto& [name, n] : categorical) {
      if (auto labels = kavelin_core::get_category_labels(*source.label_attrs, name, n)) {
        out.push_back({name, std::move(*labels)});
      }
    }
  }
  return out;
}

}  // namespace kavelin
