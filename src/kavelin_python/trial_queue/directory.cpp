#include "kavelin_python/trial_queue/directory.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kavelin_python/trial_queue/binding.hpp"
#include "kavelin_storage/directory_queue.hpp"

namespace kavelin {
namespace {

using kavelin_storage::DirectoryTrialQueue;

constexpr py::Param kNewParams[] = {{"base_dir"}};
constexpr py::Signature kNew{"DirectoryTrialQueue", py::Receiver::None, kNewParams};

constexpr std::string_view kFailurePhrase = "Failed to create DirectoryTrialQueue: ";

// Creates both directories; only the inner error's message goes into the text raised.
std::expected<std::unique_ptr<DirectoryTrialQueue>, std::string> create_queue(
    const std::string& base_dir) {
  if (base_dir.find('\0') != std::string::npos) {
    // The file system would read the path only up to the NUL: directories (and later entries)
    // would land somewhere else than named.
    return std::unexpected(std::string(kFailurePhrase) +
                           "Failed to create pending directory: file name contained an unexpected "
                           "NUL byte");
  }
  auto queue = DirectoryTrialQueue::create(base_dir);
  if (!queue) return std::unexpected(std::string(kFailurePhrase) + queue.error().message);
  return std::move(*queue);
}

PyObject* directory_trial_queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto base_dir = py::arg<std::string>(a[0], "base_dir");
  if (!base_dir) return nullptr;

  return new_opened_trial_queue(type,
                                py::without_gil([&] { return create_queue(*base_dir); }));
}

py::PyResult<py::Ref> make_type() {
  return build_trial_queue_type<&directory_trial_queue_new>("kavelin.DirectoryTrialQueue", kNew);
}

}  // namespace

py::PyResult<PyTypeObject*> directory_trial_queue_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
