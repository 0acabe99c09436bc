#include "kavelin_python/stored_trial.hpp"

#include <string>

namespace kavelin {

std::unexpected<py::Raised> raise_stored_read_error(StoredReadError failure, PoisonText poison) {
  if (failure.error) return raise_core_error(std::move(*failure.error));
  std::string text = "Failed to acquire the storage guard";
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

}  // namespace kavelin
