// The storage method set. Each wrapper converts its arguments with the interpreter lock held, then
// runs the storage work with the lock released under the storage's own lock, copying out only C++
// values, and builds Python objects after taking the interpreter lock back.
#include "kavelin_python/storage/binding.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/core_trial.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/in_memory_storage.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/string_interner.hpp"
#include "kavelin_core/text.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/persisted_study.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/storage/cached.hpp"
#include "kavelin_python/storage/object_claims.hpp"
#include "kavelin_python/stored_trial.hpp"
#include "kavelin_python/trial_state.hpp"
#include "kavelin_storage/cache.hpp"

namespace kavelin {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::Storage;
using kavelin_core::StorageHandle;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

// A backend written in Python answers directly. Otherwise the name is looked up as an interned key
// of the given kind; with no such key, the study record's attributes are searched by kind and
// name. The result is AttrNotFound when both miss.
Result<std::string> read_study_attr_by_name(Storage& storage, std::uint32_t study_id,
                                            AttrKey::Kind kind, std::string_view name) {
  // A backend written in Python is asked by name: it may answer names its studies do not list.
  if (auto* cached = dynamic_cast<kavelin_storage::CachedStorage*>(&storage)) {
    if (auto* backend = dynamic_cast<PyCachedStorageBackend*>(&cached->backend())) {
      return backend->get_study_attr_by_name(study_id, kind, name);
    }
  }
  // find_user and find_system give a key only for a name they know. A miss here is not final: the
  // study record below is then searched by name.
  auto key = kind == AttrKey::Kind::User ? AttrKey::find_user(name) : AttrKey::find_system(name);
  if (key) return storage.get_study_attr(study_id, *key);
  // Reading the record first means a missing study fails with the storage's own error, not with
  // AttrNotFound.
  auto record = storage.get_study(study_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (const std::string* value = find_attr((*record)->attrs, kind, name)) return *value;
  return kavelin_core::fail(ErrorKind::AttrNotFound);
}

namespace {

// The parameters without a default that come before any keyword-only marker in a text signature
// such as "($type, file_path, *, apply_discard=False)".
std::string required_parameters(std::string_view signature) {
  // Worked example: "($type, file_path, *, apply_discard=False)" loses its parentheses. "$type" is
  // skipped and "file_path" is kept. "*" then ends the scan, so the result is "file_path".
  if (signature.starts_with('(')) signature.remove_prefix(1);
  if (signature.ends_with(')')) signature.remove_suffix(1);
  std::string out;
  while (!signature.empty()) {
    const std::size_t comma = signature.find(',');
    std::string_view item = signature.substr(0, comma);
    // Each pass cuts off one comma-separated item; the last item, with no comma after it, empties
    // the rest.
    signature = comma == std::string_view::npos ? std::string_view{} : signature.substr(comma + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    // A bare "*" or a "*args" item ends the positional part, and nothing after it is listed.
    if (item.starts_with('*')) break;
    // Skipped: empty items (from a trailing comma), the "/" positional-only marker, "$"-prefixed
    // receivers such as $type, and any item with a "=" default.
    if (item.empty() || item == "/" || item.starts_with('$') ||
        item.find('=') != std::string_view::npos) {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// How a user calls the class: "kavelin.TPESampler()", "kavelin.SQLite3Storage(file_path)",
// "MySampler(...)" when its parameters are not known.
std::string call_text(PyTypeObject* type, const std::string& name) {
  // Types defined in C expose __text_signature__ from their docstring; other classes usually have
  // none or a non-string. A lookup failure is cleared because the fallback below is enough.
  py::Ref signature =
      py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__text_signature__"));
  if (!signature) PyErr_Clear();
  if (signature && PyUnicode_Check(signature.get())) {
    return name + "(" + required_parameters(py::lossy_utf8(signature.get())) + ")";
  }
  // With no signature text, a class whose tp_init is object's own is shown called with no
  // arguments. Any other class is shown with "(...)" because its parameters are unknown.
  const bool plain = type->tp_init == PyBaseObject_Type.tp_init;
  return name + (plain ? "()" : "(...)");
}

// The class's name as a user writes it: the module's own classes with "kavelin." in front.
std::string class_text(PyTypeObject* type) {
  std::string name = py::type_name(type);
  py::Ref module =
      py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) PyErr_Clear();
  // Only a module named exactly "kavelin" gets the prefix. For example, SQLite3Storage becomes
  // "kavelin.SQLite3Storage", while a class defined in __main__ keeps its bare name.
  if (module && PyUnicode_Check(module.get()) && py::lossy_utf8(module.get()) == "kavelin") {
    name = "kavelin." + name;
  }
  return name;
}

}  // namespace

// Objects that are not classes pass with no error. For the class SQLite3Storage in the "storage"
// role, the TypeError reads "A storage object is expected, not the class 'kavelin.SQLite3Storage':
// pass an object made by calling it, such as kavelin.SQLite3Storage(file_path)".
py::PyResult<void> refuse_class_argument(PyObject* object, std::string_view role) {
  if (!PyType_Check(object)) return {};
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  const std::string name = class_text(type);
  std::string message = "A ";
  message += role;
  message += " object is expected, not the class '";
  message += name;
  message += "': pass an object made by calling it, such as ";
  message += call_text(type, name);
  return py::fail(PyExc_TypeError, message);
}

py::PyResult<void> refuse_path_as_storage(PyObject* object, std::string_view role) {
  // str, bytes and any object whose type defines __fspath__ (such as pathlib paths) are taken as a
  // file path given in place of a storage. The attribute is looked up on the type, as os.fspath
  // does.
  const bool path_like = PyUnicode_Check(object) || PyBytes_Check(object) ||
                         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                                "__fspath__");
  if (!path_like) return {};
  std::string message = "A ";
  message += role;
  message += " object is expected, not a '";
  message += py::type_name_of(object);
  message += "': to keep the study in a database file, pass kavelin.SQLite3Storage(path)";
  return py::fail(PyExc_TypeError, message);
}

py::PyResult<void> refuse_object_without_storage_methods(PyObject* object,
                                                       std::string_view role) {
  py::Ref method = py::Ref::steal(PyObject_GetAttrString(object, "get_studies"));
  // A failed lookup normally just means "no such method" and is cleared. An exception that
  // py::pending_must_propagate selects is kept and raised in place of the TypeError.
  if (!method) {
    if (py::pending_must_propagate()) return py::kRaised;
    PyErr_Clear();
  }
  // A storage is recognised by duck typing: any object with a callable get_studies passes,
  // whatever its class.
  if (method && PyCallable_Check(method.get()) != 0) return {};
  std::string message = "A ";
  message += role;
  message += " object is expected: a '";
  message += py::type_name_of(object);
  message +=
      "' has no method get_studies (use a storage such as kavelin.InMemoryStorage(), "
      "kavelin.SQLite3Storage(path) or kavelin.JournalFileStorage(path))";
  return py::fail(PyExc_TypeError, message);
}

// Only instances of registered classes are checked. Their uninitialised handles raise the same
// core error that every storage method raises for them.
py::PyResult<void> refuse_uninitialised_storage(PyObject* object) {
  auto handle = registered_storage_handle(object);
  if (handle && is_uninitialised(*handle)) return raise_core_error(never_initialised_error());
  return {};
}

namespace {

constexpr py::Signature kInternedCount{"_interned_count", py::Receiver::None};

// Takes no arguments and returns the size of kavelin_core's string interner as a Python int.
PyObject* interned_count(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  py::Args<0> a;
  if (!py::bind(kInternedCount, args, nargs, kwnames, a)) return nullptr;
  return py::release(py::new_uint(kavelin_core::interner().size()));
}

constexpr py::Signature kClaimsHeld{"_python_storage_claims_held", py::Receiver::None};

// Takes no arguments and returns ObjectClaims::held_everywhere() as a Python int.
PyObject* claims_held(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  py::Args<0> a;
  if (!py::bind(kClaimsHeld, args, nargs, kwnames, a)) return nullptr;
  return py::release(py::new_uint(ObjectClaims::held_everywhere()));
}

}  // namespace

const PyMethodDef* interned_count_function() {
  return py::function_def<&interned_count>(kInternedCount);
}

const PyMethodDef* claims_held_function() {
  return py::function_def<&claims_held>(kClaimsHeld);
}

// --- registry of storage classes -------------------------------------------------------------

namespace {

// One registered storage class. kind decides whether native_storage_handle gives out its handle,
// and handle_of pulls the handle out of one of its instances.
struct RegisteredStorage {
  PyTypeObject* type;
  StorageClassKind kind;
  StorageHandleOf handle_of;
};

// Read and written only with the interpreter lock held.
std::vector<RegisteredStorage>& storage_registry() {
  static std::vector<RegisteredStorage> registry;
  return registry;
}

// Entries are tried in registration order with PyObject_TypeCheck. An instance of a subclass
// therefore matches its registered base, and of two related registered classes the one registered
// first wins.
const RegisteredStorage* find_registered(PyObject* object) {
  for (const RegisteredStorage& entry : storage_registry()) {
    if (PyObject_TypeCheck(object, entry.type)) return &entry;
  }
  return nullptr;
}

}  // namespace

// Suits classes whose instances box a PyStorageObject; it returns a copy of the boxed handle.
StorageHandle boxed_storage_handle(PyObject* object) {
  return py::unbox<PyStorageObject>(object).handle;
}

// Registering a type a second time does nothing, so the kind and handle_of of the first
// registration stay.
void register_storage_type(PyTypeObject* type, StorageClassKind kind, StorageHandleOf handle_of) {
  for (const RegisteredStorage& entry : storage_registry()) {
    if (entry.type == type) return;
  }
  // The type is kept for the process by its type cell; the registry only points at it.
  storage_registry().push_back(RegisteredStorage{type, kind, handle_of});
}

std::optional<StorageClassKind> storage_class_kind(PyObject* object) {
  const RegisteredStorage* entry = find_registered(object);
  if (entry == nullptr) return std::nullopt;
  return entry->kind;
}

std::optional<StorageHandle> registered_storage_handle(PyObject* object) {
  const RegisteredStorage* entry = find_registered(object);
  if (entry == nullptr) return std::nullopt;
  return entry->handle_of(object);
}

// Only the InMemory, Cached, JournalFile and SQLite3 kinds give a handle here. ToNative and
// ToPython instances get nullopt, just as objects of no registered class do.
std::optional<StorageHandle> native_storage_handle(PyObject* object) {
  const RegisteredStorage* entry = find_registered(object);
  if (entry == nullptr) return std::nullopt;
  switch (entry->kind) {
    case StorageClassKind::InMemory:
    case StorageClassKind::Cached:
    case StorageClassKind::JournalFile:
    case StorageClassKind::SQLite3:
      return entry->handle_of(object);
    case StorageClassKind::ToNative:
    case StorageClassKind::ToPython:
      break;
  }
  return std::nullopt;
}

// --- locked work -----------------------------------------------------------------------------

namespace {

// The handle of the object a method was called on. The method set is only ever added to
// registered classes, so a miss is a bug.
StorageHandle self_handle(PyObject* self) {
  // Both an unregistered object and an empty handle count as a program error. That error is thrown
  // as a C++ exception, not raised as a Python one.
  auto handle = registered_storage_handle(self);
  if (!handle || !*handle) {
    throw kavelin_core::ProgramError("storage method called on an unregistered storage class");
  }
  return std::move(*handle);
}

// At most one of poisoned and result is set: result holds the work's Result only when the guard
// was taken. refused may be empty even when poisoned is true.
template <class R>
struct LockedOutcome {
  bool poisoned = false;
  std::optional<std::string> refused;  // why the lock was not taken, when it is not poisoned
  std::optional<R> result;
};

// Runs `work(storage)` (returning a Result) under the storage's write lock or, with Shared, its
// read lock (then `work` sees a const storage), with the interpreter lock released for the wait and
// the work. The storage lock is released before the interpreter lock is taken back.
template <bool Shared, class F>
auto run_locked(const StorageHandle& storage, F&& work) {
  using S = std::conditional_t<Shared, const Storage&, Storage&>;
  // The outcome type follows the work's return type; for example, it is
  // LockedOutcome<Result<bool>> for the work in set_category_labels_internal.
  LockedOutcome<std::invoke_result_t<F, S>> outcome;
  // `released` is declared before `guard`, so it is destroyed after it. The storage lock therefore
  // goes before the interpreter lock is taken back, and no thread waits for the interpreter lock
  // while holding the storage lock.
  py::AllowThreads released;
  // Chooses the read or write guard at compile time, so each instantiation has one guard type.
  auto guard = [&] {
    if constexpr (Shared) {
      return storage->read();
    } else {
      return storage->write();
    }
  }();
  if (!guard) {
    outcome.poisoned = true;
    outcome.refused = std::move(guard.error().cause);
  } else {
    // The work's whole Result, success or failure, is kept for the caller to turn into Python. The
    // interpreter lock is not held here, so the work must touch no Python object.
    outcome.result.emplace(std::forward<F>(work)(**guard));
  }
  return outcome;
}

// Both cases raise RuntimeError. Without a cause, the message ends in the fixed text "PoisonError
// { .. }".
std::unexpected<py::Raised> raise_poisoned_storage(const std::optional<std::string>& refused) {
  if (refused) {
    return py::fail(PyExc_RuntimeError, "Failed to acquire the storage guard: " + *refused);
  }
  return py::fail(PyExc_RuntimeError, "Failed to acquire the storage guard: PoisonError { .. }");
}

// The common body: the value of the storage work, or its exception (poisoned lock: the common
// RuntimeError; a storage error: err_to_exceptions). Write lock.
template <bool Shared = false, class F>
auto locked(const StorageHandle& storage, F&& work) {
  using S = std::conditional_t<Shared, const Storage&, Storage&>;
  using T = typename std::invoke_result_t<F, S>::value_type;
  // The outcomes are handled in order: a lock that was not taken, then work that failed (converted
  // by raise_core_error), then the value.
  auto outcome = run_locked<Shared>(storage, std::forward<F>(work));
  if (outcome.poisoned) return py::PyResult<T>(raise_poisoned_storage(outcome.refused));
  auto& result = *outcome.result;
  if (!result) return py::PyResult<T>(raise_core_error(std::move(result.error())));
  // A Result<void> carries nothing on success, so the PyResult is built with no value.
  if constexpr (std::is_void_v<T>) {
    return py::PyResult<T>();
  } else {
    return py::PyResult<T>(std::move(*result));
  }
}

// The same under the read lock (get_cached_trial, may_omit_trials).
template <class F>
auto locked_read(const StorageHandle& storage, F&& work) {
  // The read lock admits several holders at once, and the work gets only a const Storage.
  return locked<true>(storage, std::forward<F>(work));
}

py::PyResult<py::Ref> none() { return py::Ref::borrow(Py_None); }

// Turns a finished storage call into the method's return: None on success, or nullptr with the
// exception that `locked` already set.
template <class T>
PyObject* none_or_raise(const py::PyResult<T>& result) {
  if (!result) return nullptr;
  return py::release(none());
}

// The Python trial is built from the stub's trial id, study id, number and state plus the storage
// handle, not from a full copy of the record.
py::PyResult<py::Ref> stub_to_py(const StorageHandle& storage, const TrialStub& stub) {
  return persisted_trial_to_py(PyPersistedTrial::storage_backed(storage, stub.trial_id,
                                                                stub.study_id, stub.number,
                                                                stub.state));
}

std::string cannot_overwrite(std::string_view name) {
  std::string message = "Cannot overwrite category labels for parameter '";
  message += name;
  message += "'";
  return message;
}

// Stores the labels of a parameter, accepting labels already stored when they are the same:
// store, read back and compare under one hold, so two threads get one consistent decision.
// Runs with the interpreter lock held (released inside).
py::PyResult<void> set_category_labels_internal(const StorageHandle& storage,
                                                std::uint32_t study_id, const std::string& name,
                                                std::vector<CategoryLabel> labels) {
  // A first write for this parameter stores the labels and gives true. Only
  // AttrOverwriteNotAllowed leads to a comparison; any other storage error is passed on. For
  // example, with ["a","b"] stored, a second ["a","b"] gives true and ["a","c"] gives false.
  auto same = locked(storage, [&](Storage& s) -> Result<bool> {
    const std::size_t count = labels.size();
    auto stored = s.set_category_labels(study_id, name, labels);
    if (stored) return true;
    if (stored.error().kind != ErrorKind::AttrOverwriteNotAllowed) {
      return std::unexpected(std::move(stored.error()));
    }
    // The read-back asks for as many labels as were given. Stored labels that differ in number or
    // value do not compare alike, and a missing set gives false.
    auto existing = s.get_category_labels(study_id, name, count);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // Compared as stored: labels equal by value but stored otherwise (0.0 and -0.0) are others.
    return *existing && kavelin_core::stored_alike(**existing, labels);
  });
  // locked already raised for a refused lock or a failed storage call. Only the false case,
  // meaning other labels are stored, is raised here.
  if (!same) return py::kRaised;
  if (!*same) {
    return py::fail(PyExc_ValueError, cannot_overwrite(name));
  }
  return {};
}

// The first of the choices that set_category_labels_internal would refuse: some label is stored
// under one of its names, and the stored labels are not exactly these. Reads only.
Result<const kavelin_core::NamedChoices*> refused_labels(
    Storage& s, std::uint32_t study_id, std::span<const kavelin_core::NamedChoices> choices) {
  // A parameter is accepted when its stored labels are exactly the given ones. Otherwise it is
  // refused as soon as any of its label indexes is set in the study. A parameter with no stored
  // label at all is accepted, so its labels can be written.
  for (const kavelin_core::NamedChoices& c : choices) {
    auto stored = s.get_category_labels(study_id, c.name, c.labels.size());
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && kavelin_core::stored_alike(**stored, c.labels)) continue;
    auto study = s.get_study(study_id);
    if (!study) return std::unexpected(std::move(study.error()));
    const AttrMap& attrs = (*study)->attrs;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      // The system attribute for label index i of this parameter. A name with no key, or a key the
      // study lacks, means that index holds no label.
      const auto key = AttrKey::find_system(kavelin_core::category_label_attr_name(c.name, i));
      // Points into the caller's span, so it is valid only as long as that span is.
      if (key && attrs.contains(*key)) return &c;
    }
  }
  return nullptr;
}

// --- signatures ----------------------------------------------------------------------------------

using py::Param;
using py::ParamKind;
using py::Receiver;
using py::Signature;

// An entry with a second string has a default, shown by that text; for example, template_trial
// defaults to None. Entries without one are required. In kStatesParams, states is also
// keyword-only.
constexpr Param kCreateNewStudyParams[] = {{"study_name"}, {"directions"}};
constexpr Param kStudyIdParams[] = {{"study_id"}};
constexpr Param kCreateNewTrialParams[] = {{"study_id"}, {"template_trial", "None"}};
constexpr Param kSetTrialParamParams[] = {{"trial_id"}, {"name"}, {"distribution"}, {"value"}};
constexpr Param kSetCategoryLabelsParams[] = {{"study_id"}, {"param_name"}, {"choices"}};
constexpr Param kGetCategoryLabelsParams[] = {{"study_id"}, {"param_name"}, {"cardinality"}};
constexpr Param kSetTrialStateValuesParams[] = {{"trial_id"}, {"state"}, {"values", "None"}};
constexpr Param kStatesParams[] = {{"study_id"}, {"states", "None", ParamKind::KeywordOnly}};
constexpr Param kTrialIdParams[] = {{"trial_id"}};
constexpr Param kStudyAttrParams[] = {{"study_id"}, {"key"}};
constexpr Param kTrialIdFromNumberParams[] = {{"study_id"}, {"trial_number"}};
constexpr Param kStudyAttrsParams[] = {{"study_id"}, {"attrs"}};
constexpr Param kTrialAttrsParams[] = {{"trial_id"}, {"attrs"}};
constexpr Param kIntermediateParams[] = {{"trial_id"}, {"step"}, {"intermediate_value"}};
constexpr Param kDiscardParams[] = {{"trial_ids"}};

// All of these bind as methods on the storage object. kGetStudies and kMayOmitTrials take no
// parameters, and kGetStudies is not used by py::bind below.
constexpr Signature kCreateNewStudy{"create_new_study", Receiver::Self, kCreateNewStudyParams};
constexpr Signature kDeleteStudy{"delete_study", Receiver::Self, kStudyIdParams};
constexpr Signature kCreateNewTrial{"create_new_trial", Receiver::Self, kCreateNewTrialParams};
constexpr Signature kSetTrialParam{"set_trial_param", Receiver::Self, kSetTrialParamParams};
constexpr Signature kSetCategoryLabels{"set_category_labels", Receiver::Self,
                                       kSetCategoryLabelsParams};
constexpr Signature kGetCategoryLabels{"get_category_labels", Receiver::Self,
                                       kGetCategoryLabelsParams};
constexpr Signature kSetTrialStateValues{"set_trial_state_values", Receiver::Self,
                                         kSetTrialStateValuesParams};
constexpr Signature kGetStudies{"get_studies", Receiver::Self};
constexpr Signature kGetStudy{"get_study", Receiver::Self, kStudyIdParams};
constexpr Signature kGetTrials{"get_trials", Receiver::Self, kStatesParams};
constexpr Signature kGetNTrials{"get_n_trials", Receiver::Self, kStatesParams};
constexpr Signature kGetTrial{"get_trial", Receiver::Self, kTrialIdParams};
constexpr Signature kGetCachedTrial{"get_cached_trial", Receiver::Self, kTrialIdParams};
constexpr Signature kGetTrialNumberFromId{"get_trial_number_from_id", Receiver::Self,
                                          kTrialIdParams};
constexpr Signature kGetStudyUserAttr{"get_study_user_attr", Receiver::Self, kStudyAttrParams};
constexpr Signature kGetStudySystemAttr{"get_study_system_attr", Receiver::Self,
                                        kStudyAttrParams};
constexpr Signature kGetTrialIdFromNumber{"get_trial_id_from_study_id_trial_number",
                                          Receiver::Self, kTrialIdFromNumberParams};
constexpr Signature kSetStudySystemAttrs{"set_study_system_attrs", Receiver::Self,
                                         kStudyAttrsParams};
constexpr Signature kSetStudyUserAttrs{"set_study_user_attrs", Receiver::Self, kStudyAttrsParams};
constexpr Signature kSetTrialSystemAttrs{"set_trial_system_attrs", Receiver::Self,
                                         kTrialAttrsParams};
constexpr Signature kSetTrialUserAttrs{"set_trial_user_attrs", Receiver::Self, kTrialAttrsParams};
constexpr Signature kSetTrialIntermediateValue{"set_trial_intermediate_value", Receiver::Self,
                                               kIntermediateParams};
constexpr Signature kDiscardTrials{"discard_trials", Receiver::Self, kDiscardParams};
constexpr Signature kMayOmitTrials{"may_omit_trials", Receiver::Self};

// --- the 24 methods ------------------------------------------------------------------------------

PyObject* create_new_study(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kCreateNewStudy, args, nargs, kwnames, a)) return nullptr;
  // Every argument is converted before any lock is taken, so a bad argument fails without touching
  // the storage.
  auto name = py::arg<std::string>(a[0], "study_name");
  if (!name) return nullptr;
  auto directions = py::arg<std::vector<Direction>>(a[1], "directions");
  if (!directions) return nullptr;
  auto study = locked(self_handle(self), [&](Storage& s) -> Result<PersistedStudy> {
    auto created = s.create_new_study(std::move(*name), std::move(*directions));
    if (!created) return std::unexpected(std::move(created.error()));
    // Returns the study by value, so nothing refers into the storage once the write lock is
    // released.
    return **created;
  });
  if (!study) return nullptr;
  return py::release(persisted_study_to_py(std::move(*study)));
}

PyObject* delete_study(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kDeleteStudy, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  return none_or_raise(
      locked(self_handle(self), [&](Storage& s) { return s.delete_study(*study_id); }));
}

PyObject* create_new_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kCreateNewTrial, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  PyObject* template_object = nullptr;
  const PyPersistedTrial* template_source = nullptr;
  // An absent template_trial and an explicit None both mean a trial made without a template.
  if (a[1] != nullptr && a[1] != Py_None) {
    auto source = as_persisted_trial(a[1]);
    if (!source) {
      // add_processing_note attaches the argument's name to the conversion error that
      // as_persisted_trial left set.
      py::add_processing_note("template_trial");
      return nullptr;
    }
    template_object = a[1];
    template_source = *source;
  }
  // The template is read first, from its own storage (which may be another one), and that lock is
  // released before this storage's lock is taken: no method holds two storage locks.
  std::optional<PersistedTrial> template_record;
  std::vector<ParamChoices> template_choices;
  if (template_object != nullptr) {
    // May read from the template's own storage under that storage's lock. It finishes before
    // self_handle and `locked` below take this storage's lock.
    auto record = persisted_trial_record(template_object);
    if (!record) return nullptr;
    auto choices = categorical_choices_of(*template_source, *record);
    if (!choices) return nullptr;
    template_record = std::move(*record);
    template_choices = std::move(*choices);
  }
  StorageHandle storage = self_handle(self);
  // The template's categorical values are indices into its own choices: the study must hold
  // exactly those (they are stored when it holds none), or the copy would read as other choices.
  // The labels are stored with the trial, after every check, or not at all.
  std::vector<kavelin_core::NamedChoices> named;
  named.reserve(template_choices.size());
  for (const ParamChoices& c : template_choices) named.push_back({c.name, c.labels});
  std::optional<std::string> refused;
  // The check, the trial and its labels share one write hold. A refusal is not a storage error, so
  // it leaves through `refused` with nullopt as the result. For example, a template whose "opt"
  // labels are ["adam","sgd"], in a study that stores ["sgd","adam"], creates no trial and raises
  // ValueError.
  auto stub = locked(storage, [&](Storage& s) -> Result<std::optional<TrialStub>> {
    if (auto checked = refused_labels(s, *study_id, named); !checked || *checked) {
      if (!checked) return std::unexpected(std::move(checked.error()));
      refused = std::string((*checked)->name);
      return std::nullopt;
    }
    std::optional<TrialStub> made;
    // std::nullopt is passed because no trial exists yet to name. The trial is created inside this
    // call.
    auto written = kavelin_core::write_with_choices(s, *study_id, named, std::nullopt,
                                                    [&]() -> Result<void> {
      auto created = template_record
                         ? s.create_new_trial_from_template(*study_id, *template_record)
                         : s.create_new_trial(*study_id);
      if (!created) return std::unexpected(std::move(created.error()));
      // Only the stub is kept; the record the storage returned is not referred to after the hold
      // ends.
      made = TrialStub::of(**created);
      return {};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return made;
  });
  if (!stub) return nullptr;
  // When `refused` is set, *stub holds no trial. It is tested before the dereference below, and
  // after the lock, because raising needs the interpreter lock.
  if (refused) return py::raise(PyExc_ValueError, cannot_overwrite(*refused));
  return py::release(stub_to_py(storage, **stub));
}

PyObject* set_trial_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  py::Args<4> a;
  if (!py::bind(kSetTrialParam, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  auto name = py::arg<std::string>(a[1], "name");
  if (!name) return nullptr;
  auto distribution = py::arg<PyDistribution>(a[2], "distribution");
  if (!distribution) return nullptr;
  auto value = py::arg<double>(a[3], "value");
  if (!value) return nullptr;
  // A categorical value is an index into the choices; any other number would be read back as no
  // choice at all, so it never enters the storage.
  if (const auto* categorical = distribution->distribution.as_categorical();
      categorical != nullptr && (!distribution->distribution.contains(*value) ||
                                 std::trunc(*value) != *value)) {
    return py::raise(PyExc_ValueError,
                     "The value " + kavelin_core::format_f64_debug(*value) + " of parameter '" +
                         *name + "' is not the index of one of its " +
                         std::to_string(categorical->cardinality) + " categorical choices");
  }
  StorageHandle storage = self_handle(self);
  // A distribution without category labels needs no label check, so the value is written in a
  // plain write hold.
  if (!distribution->category_labels) {
    return none_or_raise(locked(storage, [&](Storage& s) {
      return s.set_trial_param(*trial_id, *name, distribution->distribution, *value);
    }));
  }
  // The labels are stored with the value, in one hold after every check, or not at all.
  const kavelin_core::NamedChoices named[] = {{*name, *distribution->category_labels}};
  bool refused = false;
  // The study id comes from the trial, so the trial lookup, the label check and the write share
  // one hold. A missing trial fails before any label is looked at.
  auto written = locked(storage, [&](Storage& s) -> Result<void> {
    auto trial = s.get_trial(*trial_id);
    if (!trial) return std::unexpected(std::move(trial.error()));
    const std::uint32_t study_id = (*trial)->study_id;
    auto checked = refused_labels(s, study_id, named);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (*checked) {
      refused = true;
      return {};
    }
    return kavelin_core::write_with_choices(s, study_id, named, *trial_id, [&] {
      return s.set_categorical_param(*trial_id, *name, distribution->distribution, *value,
                                     *distribution->category_labels);
    });
  });
  if (!written) return nullptr;
  if (refused) return py::raise(PyExc_ValueError, cannot_overwrite(*name));
  Py_RETURN_NONE;
}

PyObject* set_category_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kSetCategoryLabels, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto name = py::arg<std::string>(a[1], "param_name");
  if (!name) return nullptr;
  // Accepts any sequence. All items are converted before the storage is touched, and the first
  // item that fails to convert ends the call with its exception.
  auto choices = py::sequence_items(a[2]);
  if (!choices) {
    py::add_processing_note("choices");
    return nullptr;
  }
  std::vector<CategoryLabel> labels;
  labels.reserve(choices->size());
  for (const py::Ref& choice : *choices) {
    auto label = pyobject_to_category_label(choice.get());
    if (!label) return nullptr;
    labels.push_back(std::move(*label));
  }
  if (!set_category_labels_internal(self_handle(self), *study_id, *name, std::move(labels))) {
    return nullptr;
  }
  return py::release(none());
}

PyObject* get_category_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kGetCategoryLabels, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto name = py::arg<std::string>(a[1], "param_name");
  if (!name) return nullptr;
  // The number of labels asked for; the storage is asked for exactly this many.
  auto cardinality = py::arg<std::uint64_t>(a[2], "cardinality");
  if (!cardinality) return nullptr;
  auto labels = locked(self_handle(self), [&](Storage& s) {
    return s.get_category_labels(*study_id, *name, *cardinality);
  });
  if (!labels) return nullptr;
  // No labels stored for the parameter gives None, not an empty list.
  if (!*labels) return py::release(none());
  const std::vector<CategoryLabel>& stored = **labels;
  // A storage that gave fewer labels than asked for cannot say what the missing indexes mean.
  if (stored.size() < *cardinality) {
    return py::raise(PyExc_ValueError,
                     "Internal representation of categorical value is out of range");
  }
  // The list is created at full size, and PyList_SET_ITEM takes over the reference that release()
  // hands it. A list dropped half-filled has NULL slots, which list deallocation skips.
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(*cardinality)));
  if (!list) return nullptr;
  for (std::uint64_t i = 0; i < *cardinality; ++i) {
    auto value = category_label_to_py(stored[i]);
    if (!value) return nullptr;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), value->release());
  }
  return list->release();
}

PyObject* set_trial_state_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kSetTrialStateValues, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  auto state = py::arg<TrialState>(a[1], "state");
  if (!state) return nullptr;
  auto values = py::arg_or<std::optional<std::vector<double>>>(a[2], "values", std::nullopt);
  if (!values) return nullptr;
  // The lock is taken first, so a poisoned lock is reported before a missing value.
  auto stored = locked(self_handle(self), [&](Storage& s) -> Result<bool> {
    // COMPLETE without values gives false inside the hold, and nothing is written. Any other state
    // with values None is stored with an empty vector; for example, FAIL becomes
    // TrialStateValues(FAIL, {}).
    if (*state == TrialState::COMPLETE && !*values) return false;
    auto done = s.set_trial_state_values(
        *trial_id, TrialStateValues(*state, values->value_or(std::vector<double>{})));
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
  if (!stored) return nullptr;
  if (!*stored) {
    return py::raise(PyExc_ValueError, "values must be specified when state is COMPLETE");
  }
  return py::release(none());
}

PyObject* get_studies(PyObject* self) {
  // Takes no arguments, so there is no bind step: the handle is all it needs.
  StorageHandle handle = self_handle(self);
  // Refused as every other method refuses it, not as a read that failed.
  if (is_uninitialised(handle)) {
    (void)raise_core_error(never_initialised_error());
    return nullptr;
  }
  // Uses run_locked directly instead of `locked`. A poisoned lock keeps the common message, but a
  // failed read becomes a RuntimeError starting "Failed to get studies: ", not the
  // raise_core_error mapping.
  auto outcome =
      run_locked<false>(handle, [](Storage& s) -> Result<std::vector<PersistedStudy>> {
        auto studies = s.get_studies();
        if (!studies) return std::unexpected(std::move(studies.error()));
        return **studies;
      });
  if (outcome.poisoned) {
    (void)raise_poisoned_storage(outcome.refused);
    return nullptr;
  }
  auto& result = *outcome.result;
  if (!result) {
    return py::raise(PyExc_RuntimeError,
                     "Failed to get studies: " + error_kind_and_cause(result.error()));
  }
  auto list = py::checked(PyList_New(0));
  if (!list) return nullptr;
  // Each study is moved into its Python object. Any failure returns nullptr, and the partly built
  // list is released with its Ref.
  for (PersistedStudy& study : *result) {
    auto object = persisted_study_to_py(std::move(study));
    if (!object) return nullptr;
    if (PyList_Append(list->get(), object->get()) < 0) return nullptr;
  }
  return list->release();
}

PyObject* get_study(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kGetStudy, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto study = locked(self_handle(self), [&](Storage& s) -> Result<PersistedStudy> {
    auto found = s.get_study(*study_id);
    if (!found) return std::unexpected(std::move(found.error()));
    return **found;
  });
  if (!study) return nullptr;
  return py::release(persisted_study_to_py(std::move(*study)));
}

PyObject* get_trials(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kGetTrials, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto states = py::arg_or<std::optional<std::vector<TrialState>>>(a[1], "states", std::nullopt);
  if (!states) return nullptr;
  StorageHandle storage = self_handle(self);
  auto stubs = locked(storage, [&](Storage& s) -> Result<std::vector<TrialStub>> {
    auto slots = s.get_trials(*study_id);
    if (!slots) return std::unexpected(std::move(slots.error()));
    std::vector<TrialStub> out;
    // Empty slots are skipped. With states None every trial is kept. With an empty states list
    // none is kept, because `wanted` stays false; for example, states=[COMPLETE] keeps only
    // complete trials.
    for (const auto& slot : **slots) {
      if (!slot) continue;
      if (*states) {
        bool wanted = false;
        for (TrialState state : **states) wanted = wanted || state == slot->state();
        if (!wanted) continue;
      }
      out.push_back(TrialStub::of(*slot));
    }
    return out;
  });
  if (!stubs) return nullptr;
  return py::release(storage_backed_list(storage, *stubs));
}

PyObject* get_n_trials(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kGetNTrials, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto states = py::arg_or<std::optional<std::vector<TrialState>>>(a[1], "states", std::nullopt);
  if (!states) return nullptr;
  auto count = locked(self_handle(self), [&](Storage& s) {
    // states None passes no filter. An empty list is passed as an empty span, not as no filter.
    std::optional<std::span<const TrialState>> filter;
    if (*states) filter = std::span<const TrialState>(**states);
    return s.get_n_trials(*study_id, filter);
  });
  if (!count) return nullptr;
  return py::release(py::new_uint(*count));
}

PyObject* get_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kGetTrial, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  // The trial and its study's attributes are read in one hold, so they belong together.
  auto owned = locked(self_handle(self), [&](Storage& s) -> Result<std::pair<PersistedTrial, AttrMap>> {
    auto trial = s.get_trial(*trial_id);
    if (!trial) return std::unexpected(std::move(trial.error()));
    // Copies the trial and then its study's attributes out of the storage. The Python trial below
    // is built from these copies, not from the storage handle.
    PersistedTrial record = **trial;
    auto study = s.get_study(record.study_id);
    if (!study) return std::unexpected(std::move(study.error()));
    return std::pair(std::move(record), (*study)->attrs);
  });
  if (!owned) return nullptr;
  return py::release(persisted_trial_to_py(
      PyPersistedTrial::owned(std::move(owned->first), std::move(owned->second))));
}

PyObject* get_cached_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kGetCachedTrial, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  StorageHandle storage = self_handle(self);
  // Read lock, with the work given a const Storage. Like get_trials, it returns a storage-backed
  // trial rather than the copied one that get_trial builds.
  auto stub = locked_read(storage, [&](const Storage& s) -> Result<TrialStub> {
    auto trial = s.get_cached_trial(*trial_id);
    if (!trial) return std::unexpected(std::move(trial.error()));
    return TrialStub::of(**trial);
  });
  if (!stub) return nullptr;
  return py::release(stub_to_py(storage, *stub));
}

PyObject* get_trial_number_from_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kGetTrialNumberFromId, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  auto number = locked(self_handle(self),
                       [&](Storage& s) { return s.get_trial_number_from_id(*trial_id); });
  if (!number) return nullptr;
  return py::release(py::new_uint(*number));
}

// Shared body of the user and system getters. The signature names the method in binding errors,
// and kind picks which attributes are searched.
PyObject* get_study_attr(const Signature& signature, AttrKey::Kind kind, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(signature, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto key = py::arg<std::string>(a[1], "key");
  if (!key) return nullptr;
  // Takes the write lock, since read_study_attr_by_name needs a non-const Storage.
  auto text = locked(self_handle(self), [&](Storage& s) {
    return read_study_attr_by_name(s, *study_id, kind, *key);
  });
  if (!text) return nullptr;
  return py::release(py::new_str(*text));
}

PyObject* get_study_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return get_study_attr(kGetStudyUserAttr, AttrKey::Kind::User, self, args, nargs, kwnames);
}

PyObject* get_study_system_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return get_study_attr(kGetStudySystemAttr, AttrKey::Kind::System, self, args, nargs, kwnames);
}

PyObject* get_trial_id_from_study_id_trial_number(PyObject* self, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kGetTrialIdFromNumber, args, nargs, kwnames, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto number = py::arg<std::uint32_t>(a[1], "trial_number");
  if (!number) return nullptr;
  auto trial_id = locked(self_handle(self), [&](Storage& s) {
    return s.get_trial_id_from_study_id_trial_number(*study_id, *number);
  });
  if (!trial_id) return nullptr;
  return py::release(py::new_uint(*trial_id));
}

enum class AttrTarget : unsigned char { Study, Trial };

// Shared body of the four attribute setters. The first parameter is reported as study_id or
// trial_id to match the target.
PyObject* set_attrs(const Signature& signature, AttrTarget target, AttrKey::Kind kind,
                    PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(signature, args, nargs, kwnames, a)) return nullptr;
  const char* id_name = target == AttrTarget::Study ? "study_id" : "trial_id";
  auto id = py::arg<std::uint32_t>(a[0], id_name);
  if (!id) return nullptr;
  // The attributes are converted to the given kind before the lock is taken, so a bad mapping
  // fails without a write.
  auto attrs = pyobj_to_attrs_with_kind(a[1], kind);
  if (!attrs) return nullptr;
  return none_or_raise(locked(self_handle(self), [&](Storage& s) {
    // One of the two calls runs, chosen by target; both return the same Result type.
    return target == AttrTarget::Study ? s.set_study_attrs(*id, std::move(*attrs), false)
                                       : s.set_trial_attrs(*id, std::move(*attrs), false);
  }));
}

PyObject* set_study_system_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return set_attrs(kSetStudySystemAttrs, AttrTarget::Study, AttrKey::Kind::System, self, args,
                   nargs, kwnames);
}

PyObject* set_study_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return set_attrs(kSetStudyUserAttrs, AttrTarget::Study, AttrKey::Kind::User, self, args, nargs,
                   kwnames);
}

PyObject* set_trial_system_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return set_attrs(kSetTrialSystemAttrs, AttrTarget::Trial, AttrKey::Kind::System, self, args,
                   nargs, kwnames);
}

PyObject* set_trial_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return set_attrs(kSetTrialUserAttrs, AttrTarget::Trial, AttrKey::Kind::User, self, args, nargs,
                   kwnames);
}

PyObject* set_trial_intermediate_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kSetTrialIntermediateValue, args, nargs, kwnames, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  auto step = py::arg<std::uint32_t>(a[1], "step");
  if (!step) return nullptr;
  auto value = py::arg<double>(a[2], "intermediate_value");
  if (!value) return nullptr;
  // Stored as a one-entry map; for example, step 5 with value 0.3 becomes {5: 0.3}.
  return none_or_raise(locked(self_handle(self), [&](Storage& s) {
    return s.set_trial_intermediate_values(*trial_id,
                                           kavelin_core::IntermediateValueMap{{*step, *value}});
  }));
}

PyObject* discard_trials(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kDiscardTrials, args, nargs, kwnames, a)) return nullptr;
  // The whole id list is converted before the lock, so a bad id fails before anything is
  // discarded. All ids then go to the storage in one call under one hold.
  auto trial_ids = py::arg<std::vector<std::uint32_t>>(a[0], "trial_ids");
  if (!trial_ids) return nullptr;
  return none_or_raise(
      locked(self_handle(self), [&](Storage& s) { return s.discard_trials(*trial_ids); }));
}

PyObject* may_omit_trials(PyObject* self) {
  // Takes no arguments. The flag is read under the read lock with a const Storage.
  auto flag = locked_read(self_handle(self),
                          [](const Storage& s) -> Result<bool> { return s.may_omit_trials(); });
  if (!flag) return nullptr;
  return py::release(py::new_bool(*flag));
}

}  // namespace

namespace {

int traverse_storage_object(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type visit their type. The link then visits the Python objects the storage
  // holds.
  Py_VISIT(Py_TYPE(self));
  return py::unbox<PyStorageObject>(self).link.visit(visit, arg);
}

// Drops the handle when its storage holds a Python object (which may close the cycle); the object
// is left over an empty storage, so that anything still reaching it works.
int clear_storage_object(PyObject* self) {
  PyStorageObject& object = py::unbox<PyStorageObject>(self);
  // A storage with no link holds no Python object, so there is no cycle to break and the handle
  // stays.
  if (!object.link) return 0;
  object.link.reset();  // before its copy goes
  // The fresh empty InMemoryStorage (apply_discard false) is put in place first. `dropped` keeps
  // the old handle until return, so it is released only once the object already points at the new
  // storage.
  StorageHandle dropped = std::exchange(
      object.handle, kavelin_core::make_storage_handle(
                         std::make_unique<kavelin_core::InMemoryStorage>(/*apply_discard=*/false)));
  return 0;
}

}  // namespace

void add_storage_collection(py::TypeBuilder& builder) {
  // The GC flag, traverse and clear go together, so that cycles through a storage holding Python
  // objects can be found and broken.
  builder.flags(Py_TPFLAGS_HAVE_GC)
      .raw_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse_storage_object))
      .raw_slot(Py_tp_clear, reinterpret_cast<void*>(&clear_storage_object));
}

void add_storage_methods(py::TypeBuilder& builder) {
  // Every class given this method set gets the same 24 methods, each named by its signature so
  // that binding errors use the same name.
  builder.method<&create_new_study>(kCreateNewStudy)
      .method<&delete_study>(kDeleteStudy)
      .method<&create_new_trial>(kCreateNewTrial)
      .method<&set_trial_param>(kSetTrialParam)
      .method<&set_category_labels>(kSetCategoryLabels)
      .method<&get_category_labels>(kGetCategoryLabels)
      .method<&set_trial_state_values>(kSetTrialStateValues)
      .method<&get_studies>(kGetStudies)
      .method<&get_study>(kGetStudy)
      .method<&get_trials>(kGetTrials)
      .method<&get_n_trials>(kGetNTrials)
      .method<&get_trial>(kGetTrial)
      .method<&get_cached_trial>(kGetCachedTrial)
      .method<&get_trial_number_from_id>(kGetTrialNumberFromId)
      .method<&get_study_user_attr>(kGetStudyUserAttr)
      .method<&get_study_system_attr>(kGetStudySystemAttr)
      .method<&get_trial_id_from_study_id_trial_number>(kGetTrialIdFromNumber)
      .method<&set_study_system_attrs>(kSetStudySystemAttrs)
      .method<&set_study_user_attrs>(kSetStudyUserAttrs)
      .method<&set_trial_system_attrs>(kSetTrialSystemAttrs)
      .method<&set_trial_user_attrs>(kSetTrialUserAttrs)
      .method<&set_trial_intermediate_value>(kSetTrialIntermediateValue)
      .method<&discard_trials>(kDiscardTrials)
      .method<&may_omit_trials>(kMayOmitTrials);
}

}  // namespace kavelin
