// create_study, load_study and copy_study, and the resolution of their arguments.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/datetime.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_python/sampler/to_native.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/to_native.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"
#include "kavelin_python/stored_trial.hpp"
#include "kavelin_python/study.hpp"
#include "kavelin_python/trial_queue/binding.hpp"
#include "kavelin_python/trial_queue/to_native.hpp"
#include "kavelin_python/uninitialised.hpp"
#include "kavelin_sampler/nsgaii/parent_cache.hpp"

namespace kavelin {

namespace {

using kavelin_core::AttrMap;
using kavelin_core::Direction;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::SamplerHandle;
using kavelin_core::Storage;
using kavelin_core::StorageHandle;
using kavelin_core::TrialQueueHandle;
using kavelin_core::TrialSlots;

PyObject* raised(std::unexpected<py::Raised>) { return nullptr; }

std::unexpected<py::Raised> raise_study_not_found(std::string_view name) {
  std::string message = "Study ";
  message += name;
  message += " not found";
  return py::fail(PyExc_RuntimeError, message);
}

// A handle made together with a new object of one of the module's classes.
template <class Handle>
py::PyResult<Resolved<Handle>> adopt_new(PyObject* made,
                                         std::optional<Handle> (*handle_of)(PyObject*)) {
  py::Ref object = py::Ref::steal(made);
  if (!object) return py::kRaised;
  std::optional<Handle> handle = handle_of(object.get());
  if (!handle || !*handle) throw kavelin_core::ProgramError("new object holds no handle");
  return Resolved<Handle>{std::move(*handle), std::move(object)};
}

// The first study of that name in the storage's list: its id and directions.
struct FoundStudy {
  std::uint32_t study_id = 0;
  std::vector<Direction> directions;
};

// The study with the name, none when there is no such study. Reads that study alone where the
// storage can.
Result<std::optional<FoundStudy>> find_study(Storage& storage, std::string_view name) {
  auto study = storage.get_study_by_name(name);
  if (!study) {
    if (study.error().kind == ErrorKind::StudyNotFound) return std::optional<FoundStudy>();
    return std::unexpected(std::move(study.error()));
  }
  return std::optional<FoundStudy>(FoundStudy{(*study)->study_id, (*study)->directions});
}

// A new in-memory queue made for a study found in a storage starts with the study's waiting
// trials, in number order, so that they run before trials enqueued from now on, as they would from
// the queue that held them (another process's, or none for a copied study). Ask would start them
// anyway once the queue is empty. A queue the caller gives is left as it is.
py::PyResult<std::monostate> queue_waiting_trials(const StorageHandle& storage,
                                                  std::uint32_t study_id,
                                                  const TrialQueueHandle& queue) {
  auto waiting = with_storage_written(storage, [&](Storage& s) -> Result<std::vector<std::uint32_t>> {
    auto slots = s.get_trials(study_id);
    if (!slots) return std::unexpected(std::move(slots.error()));
    std::vector<std::uint32_t> ids;
    for (const std::optional<PersistedTrial>& slot : **slots) {
      if (slot && slot->state() == kavelin_core::TrialState::WAITING) ids.push_back(slot->trial_id);
    }
    return ids;
  });
  if (!waiting) return raise_stored_read_error(std::move(waiting.error()), PoisonText::Plain);
  if (waiting->empty()) return std::monostate{};
  auto queued = py::without_gil([&]() -> Result<std::monostate> {
    auto guard = queue->write();
    if (!guard) return kavelin_core::fail(ErrorKind::Unexpected, "Failed to acquire queue guard");
    for (std::uint32_t id : *waiting) {
      if (auto r = (*guard)->enqueue(id); !r) return std::unexpected(std::move(r.error()));
    }
    return std::monostate{};
  });
  if (!queued) return raise_core_error(std::move(queued.error()));
  return std::monostate{};
}

// --- create_study ------------------------------------------------------------------------------

constexpr py::Param kCreateStudyParams[] = {
    {"study_name", "None", py::ParamKind::KeywordOnly},
    {"storage", "None", py::ParamKind::KeywordOnly},
    {"sampler", "None", py::ParamKind::KeywordOnly},
    {"direction", "None", py::ParamKind::KeywordOnly},
    {"directions", "None", py::ParamKind::KeywordOnly},
    {"load_if_exists", "False", py::ParamKind::KeywordOnly},
    {"trial_queue", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kCreateStudy{"create_study", py::Receiver::None, kCreateStudyParams};

PyObject* given(PyObject* object) { return object == Py_None ? nullptr : object; }

PyObject* create_study(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  py::Args<7> a;
  if (!py::bind(kCreateStudy, args, nargs, kwnames, a)) return nullptr;
  auto study_name = py::arg_or<std::optional<std::string>>(a[0], "study_name", std::nullopt);
  if (!study_name) return nullptr;
  std::optional<std::vector<py::Ref>> direction_items;
  if (PyObject* directions = given(a[4])) {
    auto items = py::sequence_items(directions);
    if (!items) {
      py::add_processing_note("directions");
      return nullptr;
    }
    direction_items = std::move(*items);
  }
  auto load_if_exists = py::arg_or<bool>(given(a[5]), "load_if_exists", false);
  if (!load_if_exists) return nullptr;
  std::string name = study_name->value_or("default");

  Resolved<StorageHandle> storage;
  if (PyObject* given_storage = given(a[1])) {
    auto resolved = resolve_storage_pyobj(given_storage);
    if (!resolved) return nullptr;
    storage = std::move(*resolved);
  } else {
    auto made = adopt_new<StorageHandle>(new_in_memory_storage(), &native_storage_handle);
    if (!made) return nullptr;
    storage = std::move(*made);
  }

  PyObject* direction = given(a[3]);
  std::vector<Direction> directions;
  if (direction != nullptr && direction_items) {
    return py::raise(PyExc_ValueError, "Cannot specify both `direction` and `directions`");
  }
  if (direction != nullptr) {
    auto converted = convert_direction(direction);
    if (!converted) return nullptr;
    directions.push_back(*converted);
  } else if (direction_items) {
    // A study without objectives could never complete a trial.
    if (direction_items->empty()) {
      return py::raise(PyExc_ValueError,
                       "A study needs at least one objective: `directions` must not be empty");
    }
    auto converted = convert_directions(*direction_items);
    if (!converted) return nullptr;
    directions = std::move(*converted);
  } else {
    directions.push_back(Direction::Minimize);
  }

  auto sampler = into_sampler_pyobj(given(a[2]));
  if (!sampler) return nullptr;
  auto queue = into_trial_queue_pyobj(given(a[6]));
  if (!queue) return nullptr;

  auto created = py::without_gil([&] {
    return kavelin_core::create_study_with_arc(name, storage.handle, sampler->handle, directions);
  });
  kavelin_core::Study study;
  if (created) {
    study = std::move(*created);
    study.trial_queue = queue->handle;
  } else if (*load_if_exists && created.error().kind == ErrorKind::DuplicatedStudy) {
    auto found =
        with_storage_written(storage.handle, [&](Storage& s) -> Result<std::optional<FoundStudy>> {
          return find_study(s, name);
        });
    if (!found) return raised(raise_stored_read_error(std::move(found.error()), PoisonText::Plain));
    if (!*found) return raised(raise_study_not_found(name));
    if (given(a[6]) == nullptr &&
        !queue_waiting_trials(storage.handle, (*found)->study_id, queue->handle)) {
      return nullptr;
    }
    study = kavelin_core::Study{name,           std::move((*found)->directions),
                                storage.handle, sampler->handle,
                                queue->handle,  (*found)->study_id};
  } else {
    return raised(raise_core_error(std::move(created.error())));
  }
  return py::release(make_py_study(std::move(study), std::move(storage.object),
                                   std::move(sampler->object), std::move(queue->object)));
}

// --- load_study --------------------------------------------------------------------------------

constexpr py::Param kLoadStudyParams[] = {
    {"study_name"},
    {"storage"},
    {"sampler", "None", py::ParamKind::KeywordOnly},
    {"trial_queue", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kLoadStudy{"load_study", py::Receiver::None, kLoadStudyParams};

PyObject* load_study(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kLoadStudy, args, nargs, kwnames, a)) return nullptr;
  auto name = py::arg<std::string>(a[0], "study_name");
  if (!name) return nullptr;
  auto storage = resolve_storage_pyobj(a[1]);
  if (!storage) return nullptr;
  auto found =
      with_storage_written(storage->handle, [&](Storage& s) -> Result<std::optional<FoundStudy>> {
        return find_study(s, *name);
      });
  if (!found) {
    StoredReadError& failure = found.error();
    if (!failure.error)
      return raised(raise_stored_read_error(std::move(failure), PoisonText::Plain));
    return py::raise(PyExc_RuntimeError,
                     "Failed to get the studies: " + error_kind_and_cause(*failure.error));
  }
  if (!*found) return raised(raise_study_not_found(*name));
  auto queue = into_trial_queue_pyobj(given(a[3]));
  if (!queue) return nullptr;
  auto sampler = into_sampler_pyobj(given(a[2]));
  if (!sampler) return nullptr;
  if (given(a[3]) == nullptr &&
      !queue_waiting_trials(storage->handle, (*found)->study_id, queue->handle)) {
    return nullptr;
  }
  kavelin_core::Study study{std::move(*name), std::move((*found)->directions),
                            storage->handle,  sampler->handle,
                            queue->handle,    (*found)->study_id};
  return py::release(make_py_study(std::move(study), std::move(storage->object),
                                   std::move(sampler->object), std::move(queue->object)));
}

// --- copy_study --------------------------------------------------------------------------------

// What copy_study carries over, copied out while the source storage was locked.
struct StudyCopy {
  std::vector<Direction> directions;
  AttrMap attrs;
  std::vector<PersistedTrial> trials;  // occupied slots, in number order
};

bool is_parent_list(const kavelin_core::AttrKey& key) {
  return key.is_system() &&
         key.name.as_str().starts_with(kavelin_sampler::nsgaii::kParentCachePrefix);
}

// An NSGA-II parent list names trials by id; in the copy it must name the copied trials. A list
// naming a trial that was not copied is dropped (the sampler then rebuilds that generation's
// parents); a text that is not a list of ids is kept as it is.
std::optional<std::string> rewrite_parent_list(
    const std::string& text, const std::unordered_map<std::uint32_t, std::uint32_t>& new_ids) {
  auto ids = kavelin_sampler::nsgaii::parse_u32_array(text);
  if (!ids) return text;
  for (std::uint32_t& id : *ids) {
    auto found = new_ids.find(id);
    if (found == new_ids.end()) return std::nullopt;
    id = found->second;
  }
  return kavelin_sampler::nsgaii::format_u32_array(*ids);
}

// A running trial is copied as failed: the worker running it reports to the source study, so in the
// copy it would stay running for ever. Its parameters, values reported so far and attributes are
// kept. Waiting trials stay waiting; a study loaded over the copy queues them.
PersistedTrial as_copied(PersistedTrial trial) {
  if (trial.state() != kavelin_core::TrialState::RUNNING) return trial;
  trial.state_values = kavelin_core::TrialStateValues::fail();
  if (!trial.datetime_complete) trial.datetime_complete = kavelin_core::now_naive_utc();
  return trial;
}

// How far a copy got, for the note on an exception that leaves a half-made study behind.
struct CopyProgress {
  std::uint32_t study_id = 0;
  std::size_t trials_copied = 0;
  std::size_t trials_total = 0;
  bool left_behind = false;  // the half-made study is still in the target storage
};

// A copy into a file storage makes a commit per trial and can run for minutes: between its writes it
// asks for pending signals as often as a wait does, so Ctrl-C ends it within about a second.
class CopyInterruptCheck {
 public:
  Result<void> operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return {};
    next_ = now + kInterval;
    auto heard = stop_wait_on_signal("Interrupted while copying the study");
    if (!heard) heard_ = true;
    return heard;
  }
  // Whether the copy stopped here, rather than inside a write.
  bool heard() const { return heard_; }

 private:
  static constexpr std::chrono::milliseconds kInterval{200};
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
  bool heard_ = false;
};

// How long the removal of a half-made study may wait for another holder of the target.
constexpr std::chrono::seconds kRemovalPatience{1};

Result<std::monostate> fill_copy(Storage& storage, std::uint32_t study_id, StudyCopy copy,
                                 CopyProgress& progress, CopyInterruptCheck& interrupted);

// The destination may refuse what the source holds (a NaN value SQLite cannot store, a
// distribution it cannot write), or fail on the way (a busy file, Ctrl-C, a storage written in
// Python that raises): a study that stopped half-way is deleted again, so the copy is whole or
// absent. Except after a write that an interrupt stopped (a signal handler's exception, parked for
// the entry point): into a native storage, that write was waiting for another holder of the
// target, and so would the delete; the study is left and the exception says so. A storage written
// in Python (`target_runs_python`) runs its own code in each write, where the interrupt may come
// with nothing holding the target: its delete is tried, but may not wait at all. So the study is
// left when the delete fails, or would wait longer than it may. The first error is the one
// reported.
Result<std::monostate> write_copy(Storage& storage, const std::string& name, StudyCopy copy,
                                  bool target_runs_python, CopyProgress& progress) {
  progress.trials_total = copy.trials.size();
  auto created = storage.create_new_study(name, copy.directions);
  if (!created) return std::unexpected(std::move(created.error()));
  progress.study_id = (*created)->study_id;
  CopyInterruptCheck interrupted;
  auto filled = fill_copy(storage, progress.study_id, std::move(copy), progress, interrupted);
  if (filled) return filled;
  const bool write_stopped = !interrupted.heard() && py::has_parked();
  if (write_stopped && !target_runs_python) {
    progress.left_behind = true;
    return filled;
  }
  WaitLimit patience(write_stopped ? std::chrono::milliseconds{0} : kRemovalPatience);
  if (!storage.delete_study(progress.study_id)) progress.left_behind = true;
  return filled;
}

Result<std::monostate> fill_copy(Storage& storage, std::uint32_t study_id, StudyCopy copy,
                                 CopyProgress& progress, CopyInterruptCheck& interrupted) {
  AttrMap parent_lists;
  AttrMap attrs;
  for (auto& [key, value] : copy.attrs) {
    (is_parent_list(key) ? parent_lists : attrs).emplace(key, std::move(value));
  }
  if (!attrs.empty()) {
    auto ok = storage.set_study_attrs(study_id, std::move(attrs), false);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  std::unordered_map<std::uint32_t, std::uint32_t> new_ids;
  for (const PersistedTrial& trial : copy.trials) {
    if (auto go_on = interrupted(); !go_on) return std::unexpected(std::move(go_on.error()));
    auto made = storage.create_new_trial_from_template(study_id, trial);
    if (!made) return std::unexpected(std::move(made.error()));
    new_ids.emplace(trial.trial_id, (*made)->trial_id);
    ++progress.trials_copied;
  }
  AttrMap rewritten;
  for (auto& [key, value] : parent_lists) {
    if (auto text = rewrite_parent_list(value, new_ids)) rewritten.emplace(key, std::move(*text));
  }
  if (!rewritten.empty()) {
    auto ok = storage.set_study_attrs(study_id, std::move(rewritten), false);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  return std::monostate{};
}

// Added to the exception of a copy that left its half-made study behind. Its remedy names a call
// the caller can make: a ToNativeStorage object has no delete_study, the object it wraps has.
std::string left_behind_note(const std::string& name, const CopyProgress& progress,
                             bool target_wraps_object) {
  std::string note = "copy_study stopped after copying ";
  note += std::to_string(progress.trials_copied);
  note += " of ";
  note += std::to_string(progress.trials_total);
  note += " trials: the study '";
  note += name;
  note += "' (study id ";
  note += std::to_string(progress.study_id);
  note += ") is left incomplete in the target storage; delete it (";
  note += target_wraps_object ? "delete_study(" : "to_storage.delete_study(";
  note += std::to_string(progress.study_id);
  note += target_wraps_object ? ") on the storage object that to_storage wraps" : ")";
  note += ") before copying again";
  return note;
}

constexpr py::Param kCopyStudyParams[] = {
    {"from_study_name", nullptr, py::ParamKind::KeywordOnly},
    {"from_storage", nullptr, py::ParamKind::KeywordOnly},
    {"to_storage", nullptr, py::ParamKind::KeywordOnly},
    {"to_study_name", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kCopyStudy{"copy_study", py::Receiver::None, kCopyStudyParams};

PyObject* copy_study(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kCopyStudy, args, nargs, kwnames, a)) return nullptr;
  auto from_name = py::arg<std::string>(a[0], "from_study_name");
  if (!from_name) return nullptr;
  auto to_name = py::arg_or<std::optional<std::string>>(a[3], "to_study_name", std::nullopt);
  if (!to_name) return nullptr;
  auto from = resolve_storage_pyobj(a[1]);
  if (!from) return nullptr;

  auto copied =
      with_storage_written(from->handle, [&](Storage& s) -> Result<std::optional<StudyCopy>> {
        auto found = find_study(s, *from_name);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::nullopt;
        auto study = s.get_study((*found)->study_id);
        if (!study) return std::unexpected(std::move(study.error()));
        StudyCopy copy{(*study)->directions, (*study)->attrs, {}};
        auto slots = s.get_trials((*found)->study_id);
        if (!slots) return std::unexpected(std::move(slots.error()));
        for (const std::optional<PersistedTrial>& slot : **slots) {
          if (slot) copy.trials.push_back(as_copied(*slot));
        }
        return copy;
      });
  if (!copied) return raised(raise_stored_read_error(std::move(copied.error()), PoisonText::Plain));
  if (!*copied) return raised(raise_study_not_found(*from_name));

  auto to = resolve_storage_pyobj(a[2]);
  if (!to) return nullptr;
  const std::string& target_name = *to_name ? **to_name : *from_name;
  const std::optional<StorageClassKind> kind = storage_class_kind(a[2]);
  // Every other target (CachedStorage, ToNativeStorage, any other object) is reached through
  // Python calls.
  const bool runs_python = !kind || (*kind != StorageClassKind::InMemory &&
                                     *kind != StorageClassKind::JournalFile &&
                                     *kind != StorageClassKind::SQLite3);
  CopyProgress progress;
  auto written = with_storage_written(to->handle, [&](Storage& s) {
    return write_copy(s, target_name, std::move(**copied), runs_python, progress);
  });
  if (!written) {
    (void)raise_stored_read_error(std::move(written.error()), PoisonText::Plain);
    if (progress.left_behind) {
      // The note goes on the exception the caller gets: an interrupt's own, when one is parked.
      (void)py::restore_parked();
      py::add_note(left_behind_note(target_name, progress, kind == StorageClassKind::ToNative));
    }
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A role's objects written in Python: the methods a study calls on every one of them, checked
// before anything is stored, so that a study is not created whose every trial (or, for a storage,
// whose first read) would fail in them; and what to use instead.
struct Protocol {
  std::string_view role;
  std::span<const char* const> methods;
  std::string_view advice;
};

// For a sampler, sample_joint only when it says it supports joint sampling.
constexpr const char* kSamplerMethods[] = {"before_trial", "sample_independent", "after_trial"};
constexpr Protocol kSamplerProtocol{
    "sampler", kSamplerMethods, "use a sampler such as kavelin.TPESampler() or kavelin.RandomSampler()"};
constexpr const char* kTrialQueueMethods[] = {"enqueue", "dequeue"};
constexpr Protocol kTrialQueueProtocol{
    "trial queue", kTrialQueueMethods,
    "use a trial queue such as kavelin.InMemoryTrialQueue(), kavelin.SQLite3TrialQueue(path, "
    "namespace) or kavelin.DirectoryTrialQueue(path)"};

// TypeError "A {role} object is expected: a '{type}' has no method {name} ({advice})" for the first
// method `object` lacks.
py::PyResult<std::monostate> has_methods(PyObject* object, const Protocol& protocol) {
  for (const char* name : protocol.methods) {
    py::Ref method = py::Ref::steal(PyObject_GetAttrString(object, name));
    if (!method) {
      if (py::pending_must_propagate()) return py::kRaised;
      PyErr_Clear();
    }
    if (!method || PyCallable_Check(method.get()) == 0) {
      std::string message = "A ";
      message += protocol.role;
      message += " object is expected: a '";
      message += py::type_name_of(object);
      message += "' has no method ";
      message += name;
      message += " (";
      message += protocol.advice;
      message += ")";
      return py::fail(PyExc_TypeError, message);
    }
  }
  return std::monostate{};
}

}  // namespace

// --- argument resolution -------------------------------------------------------------------------

namespace {

// An object of the module's classes whose __init__ never ran holds a stand-in that fails only when
// first used, and a study uses its sampler and queue after it has stored the study or a trial:
// such an object is refused here, with the stand-in's own error, before anything is stored.
template <class Handle>
py::PyResult<Resolved<Handle>> resolved_native(Handle handle, PyObject* object) {
  if (is_uninitialised(handle)) return raise_core_error(never_initialised_error());
  return Resolved<Handle>{std::move(handle), py::Ref::borrow(object)};
}

}  // namespace

py::PyResult<Resolved<StorageHandle>> resolve_storage_pyobj(PyObject* object) {
  if (auto handle = native_storage_handle(object)) {
    return resolved_native(std::move(*handle), object);
  }
  // A ToNativeStorage object already adapts a storage written in Python: its own handle is used
  // (wrapped again, it would be asked for storage methods it does not have).
  if (storage_class_kind(object) == StorageClassKind::ToNative) {
    if (auto handle = registered_storage_handle(object); handle && *handle) {
      return resolved_native(std::move(*handle), object);
    }
  }
  // A storage written in Python: a new adapter that has read its studies. A class, a text or a
  // path, or an object without the storage methods, is refused there with its own advice.
  auto handle = new_to_native_storage(object);
  if (!handle) return py::kRaised;
  return Resolved<StorageHandle>{std::move(*handle), py::Ref::borrow(object)};
}

py::PyResult<Resolved<SamplerHandle>> resolve_sampler_pyobj(PyObject* object) {
  // A class has the sampler's methods, unbound: every trial would fail in them.
  if (!refuse_class_argument(object, "sampler")) return py::kRaised;
  if (auto handle = native_sampler_handle(object)) {
    return resolved_native(std::move(*handle), object);
  }
  // A sampler written in Python; its methods are looked up only when the study calls them.
  return Resolved<SamplerHandle>{std::make_shared<ToNativeSampler>(object),
                                 py::Ref::borrow(object)};
}

py::PyResult<Resolved<SamplerHandle>> into_sampler_pyobj(PyObject* object) {
  if (object == nullptr || object == Py_None) {
    return adopt_new<SamplerHandle>(new_default_tpe_sampler(), &native_sampler_handle);
  }
  if (!refuse_class_argument(object, "sampler")) return py::kRaised;
  if (!native_sampler_handle(object) && !has_methods(object, kSamplerProtocol)) return py::kRaised;
  return resolve_sampler_pyobj(object);
}

py::PyResult<Resolved<TrialQueueHandle>> into_trial_queue_pyobj(PyObject* object) {
  if (object == nullptr || object == Py_None) {
    return adopt_new<TrialQueueHandle>(new_in_memory_trial_queue(), &native_trial_queue_handle);
  }
  if (!refuse_class_argument(object, "trial queue")) return py::kRaised;
  if (auto handle = native_trial_queue_handle(object)) {
    return resolved_native(std::move(*handle), object);
  }
  // A queue written in Python; its methods are called when the study uses the queue, after the
  // study or a trial is stored: an object without them is refused now.
  if (!has_methods(object, kTrialQueueProtocol)) return py::kRaised;
  return Resolved<TrialQueueHandle>{make_to_native_trial_queue_handle(object),
                                    py::Ref::borrow(object)};
}

py::PyResult<Direction> convert_direction(PyObject* object) {
  auto type = direction_type();
  if (!type) return py::kRaised;
  if (PyObject_TypeCheck(object, *type)) return py::unbox<Direction>(object);
  if (PyUnicode_Check(object)) {
    auto text = py::str_view(object);
    if (!text) {
      PyErr_Clear();
    } else if (*text == "minimize") {
      return Direction::Minimize;
    } else if (*text == "maximize") {
      return Direction::Maximize;
    }
  }
  return py::fail(PyExc_ValueError,
                  "Invalid direction. Please specify either `minimize` or `maximize`");
}

py::PyResult<std::vector<Direction>> convert_directions(std::span<const py::Ref> items) {
  std::vector<Direction> out;
  out.reserve(items.size());
  for (const py::Ref& item : items) {
    auto direction = convert_direction(item.get());
    if (!direction) return py::kRaised;
    out.push_back(*direction);
  }
  return out;
}

const PyMethodDef* create_study_function() { return py::function_def<&create_study>(kCreateStudy); }
const PyMethodDef* load_study_function() { return py::function_def<&load_study>(kLoadStudy); }
const PyMethodDef* copy_study_function() { return py::function_def<&copy_study>(kCopyStudy); }

}  // namespace kavelin
