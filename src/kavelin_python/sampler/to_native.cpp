/*
 * Adapts a Python object that defines the sampler methods to the native Sampler interface. Each
 * native method first releases the interpreter lock if the calling thread holds it. When labels
 * are needed, it collects them from the study under the storage lock and drops that lock. It then
 * takes the object mutex through use(), retakes the interpreter lock in with_gil, converts the
 * arguments, calls the Python method by name and converts the result. use() records the thread
 * holding the mutex, so a Python method that calls back into its own sampler gets an error instead
 * of waiting forever.
 */
#include "kavelin_python/sampler/to_native.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/sampler/binding.hpp"
#include "kavelin_python/storage/to_python.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::CategoryLabel;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::ErrorKind;
using kavelin_core::ParamMap;
using kavelin_core::Result;
using kavelin_core::SamplerContext;
using kavelin_core::StorageHandle;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

using Labels = std::optional<std::vector<CategoryLabel>>;

// Releases the interpreter lock for the guard's lifetime when the calling thread holds it, so that
// no wait for a storage lock or the object mutex happens under it. The engine calls samplers
// without it; this covers any other caller.
using ReleasedIfHeld = py::AllowThreadsIfHeld;

// For example, poisoned("Failed to acquire storage guard: ") gives that phrase followed by
// kPoisonedLockText.
std::string poisoned(std::string_view phrase) {
  std::string message(phrase);
  message += kavelin_core::kPoisonedLockText;
  return message;
}

// The pending Python exception as the adapter's error.
kavelin_core::Error python_error(kavelin_core::Location where) {
  // Unlike the CMA-ES adapter's version, the kind here is always SamplerError.
  py::FetchedError error = py::FetchedError::fetch();
  py::park_if_must_propagate(error);
  return kavelin_core::Error(ErrorKind::SamplerError, error.display(), where);
}

// Runs `call` with the interpreter lock; every Python object it makes is gone when it returns.
template <class T, class F>
Result<T> with_gil(F&& call, kavelin_core::Location where = kavelin_core::Location::here()) {
  py::GilEnsure gil;
  // Objects made by `call` are freed when it returns, while `gil` is still held, and the exception
  // is fetched before the lock is released.
  py::PyResult<T> result = std::forward<F>(call)();
  if (!result) return std::unexpected(python_error(where));
  // For T = void, success carries no value.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A method of the object called with the arguments; the method is looked up at each call.
py::PyResult<py::Ref> call_method(PyObject* object, const char* name,
                                  std::initializer_list<PyObject*> args) {
  // Because the method is looked up at each call, replacing it on the instance takes effect on the
  // next call.
  auto method = py::checked(PyObject_GetAttrString(object, name));
  if (!method) return py::kRaised;
  // PyObject_Vectorcall needs a contiguous array. No offset flag is passed, so the callee may not
  // write before argv[0].
  std::vector<PyObject*> argv(args);
  return py::checked(PyObject_Vectorcall(method->get(), argv.data(), argv.size(), nullptr));
}

py::PyResult<py::Ref> distribution_object(const Distribution& distribution, Labels labels) {
  return distribution_to_py(PyDistribution{distribution, std::move(labels)});
}

// The labels of a categorical parameter read from the study's attributes (nothing for other kinds,
// and nothing when any label is missing or unreadable).
Labels labels_of(const kavelin_core::AttrMap& attrs, std::string_view name,
                 const Distribution& distribution) {
  // Any non-categorical distribution yields no labels.
  const auto* categorical = distribution.as_categorical();
  if (categorical == nullptr) return std::nullopt;
  return kavelin_core::get_category_labels(attrs, name, categorical->cardinality);
}

// Reads the study under the storage's write lock and collects what the call needs from its
// attributes, then releases the lock. A poisoned lock gives StorageError with `poison_phrase`
// before the lock text.
template <class F>
auto with_study_attrs(const StorageHandle& storage, std::uint32_t study_id,
                      std::string_view poison_phrase, F&& collect)
    -> Result<decltype(collect(std::declval<const kavelin_core::AttrMap&>()))> {
  // write() comes back empty when the lock is poisoned.
  auto guard = storage->write();
  if (!guard) return kavelin_core::fail(ErrorKind::StorageError, poisoned(poison_phrase));
  auto study = (*guard)->get_study(study_id);
  // A missing study's error is passed on unchanged.
  if (!study) return std::unexpected(std::move(study.error()));
  // `collect` runs while the storage lock is held, so it must not take the interpreter lock or the
  // object mutex. Its result is returned by value, and the lock is then released.
  return std::forward<F>(collect)((*study)->attrs);
}

}  // namespace

// Holds the object mutex and marks the calling thread as its holder.
class ToNativeSampler::Use {
 public:
  Use(kavelin_core::Mutex<Serial>::Guard guard, std::atomic<std::thread::id>& owner)
      : guard_(std::move(guard)), owner_(&owner) {
    // The holder is recorded only after the mutex has been acquired.
    owner_->store(std::this_thread::get_id());
  }
  Use(Use&& other) noexcept
      : guard_(std::move(other.guard_)), owner_(std::exchange(other.owner_, nullptr)) {}
  Use& operator=(Use&&) = delete;
  ~Use() {
    // The destructor body runs before guard_ unlocks, so the holder is cleared before another
    // thread can lock and record itself.
    if (owner_ != nullptr) owner_->store(std::thread::id{});
  }

 private:
  kavelin_core::Mutex<Serial>::Guard guard_;
  std::atomic<std::thread::id>* owner_;
};

// Borrowing adds a reference of its own; a null object throws ProgramError.
ToNativeSampler::ToNativeSampler(PyObject* object) : object_(py::Ref::borrow(object)) {
  if (!object_) throw kavelin_core::ProgramError("ToNativeSampler over no object");
  // A sampler handle points at the sampler itself: that is where holders look.
  hold_python_object(static_cast<const kavelin_core::Sampler*>(this), object_.get());
}

ToNativeSampler::~ToNativeSampler() {
  if (!Py_IsInitialized()) {
    (void)object_.release();  // the interpreter is gone; nothing left to release into
    return;
  }
  // Both the held-object entry and the reference can drop Python references, so the interpreter
  // lock is needed.
  py::GilEnsure gil;
  release_held_python_object(static_cast<const kavelin_core::Sampler*>(this));
  object_.reset();
}

Result<ToNativeSampler::Use> ToNativeSampler::use() const {
  // A Python method calling back into this sampler on the same thread would otherwise wait on the
  // mutex it already holds. Other threads never match and simply wait at lock().
  if (owner_.load() == std::this_thread::get_id()) {
    return kavelin_core::fail(ErrorKind::SamplerError,
                              "The sampler written in Python was called again from inside one of "
                              "its own methods");
  }
  // lock() comes back empty when the mutex is poisoned.
  auto guard = mutex_.lock();
  if (!guard) {
    return kavelin_core::fail(ErrorKind::SamplerError,
                              poisoned("Failed to acquire sampler object guard: "));
  }
  return Use(std::move(*guard), owner_);
}

Result<void> ToNativeSampler::before_trial(const SamplerContext& context,
                                           const StorageHandle& storage) {
  // Declared first, so the interpreter lock is free while this thread waits for the storage lock
  // or the mutex; with_gil takes it back.
  ReleasedIfHeld released;
  auto use = this->use();
  if (!use) return std::unexpected(std::move(use.error()));
  // `use` lives until the function returns, so the mutex stays held for the whole Python call.
  return with_gil<void>([&]() -> py::PyResult<void> {
    auto ctx = sampler_context_to_py(context);
    if (!ctx) return py::kRaised;
    auto view = to_python_storage(storage);
    if (!view) return py::kRaised;
    // The method's return value is ignored.
    auto result = call_method(object_.get(), "before_trial", {ctx->get(), view->get()});
    if (!result) return py::kRaised;
    return {};
  });
}

Result<double> ToNativeSampler::sample_independent(const SamplerContext& context,
                                                   const StorageHandle& storage,
                                                   std::string_view name,
                                                   const Distribution& distribution) {
  ReleasedIfHeld released;
  // A categorical suggestion brings its choices: the study stores them as labels only together
  // with the value drawn now.
  const auto* categorical = distribution.as_categorical();
  // A categorical draw takes its labels from context.choices only when their count equals the
  // cardinality. With cardinality 3, three choices are used as they are; zero or two choices fall
  // back to the study's attributes.
  Result<Labels> labels =
      categorical != nullptr && !context.choices.empty() &&
              context.choices.size() == categorical->cardinality
          ? Result<Labels>(context.choices)
          : with_study_attrs(storage, context.study_id, "Failed to acquire storage guard: ",
                             [&](const kavelin_core::AttrMap& attrs) {
                               return labels_of(attrs, name, distribution);
                             });
  // The storage lock is already released here, so it is never held while the object mutex is
  // taken.
  if (!labels) return std::unexpected(std::move(labels.error()));
  auto use = this->use();
  if (!use) return std::unexpected(std::move(use.error()));
  return with_gil<double>([&]() -> py::PyResult<double> {
    auto ctx = sampler_context_to_py(context);
    if (!ctx) return py::kRaised;
    auto view = to_python_storage(storage);
    if (!view) return py::kRaised;
    auto py_name = py::new_str(name);
    if (!py_name) return py::kRaised;
    auto dist = distribution_object(distribution, std::move(*labels));
    if (!dist) return py::kRaised;
    auto result = call_method(object_.get(), "sample_independent",
                              {ctx->get(), view->get(), py_name->get(), dist->get()});
    if (!result) return py::kRaised;
    // The result must convert to double; otherwise the conversion's exception becomes a
    // SamplerError.
    return py::extract<double>(result->get());
  });
}

// There is no error channel, so every failure, including a busy or poisoned mutex, reads as false.
bool ToNativeSampler::support_joint_sampling() const {
  ReleasedIfHeld released;
  auto use = this->use();
  if (!use) return false;
  // `gil` is declared after `use`, so the interpreter lock is released before the mutex.
  py::GilEnsure gil;
  auto value = py::checked(PyObject_GetAttrString(object_.get(), "support_joint_sampling"));
  if (!value) {
    (void)py::clear_or_park();
    return false;
  }
  // Only a bool counts (a method of that name, an int or None do not).
  auto flag = py::extract<bool>(value->get());
  if (!flag) {
    (void)py::clear_or_park();
    return false;
  }
  return *flag;
}

Result<ParamMap> ToNativeSampler::sample_joint(const SamplerContext& context,
                                               const StorageHandle& storage,
                                               const DistributionMap& search_space) {
  ReleasedIfHeld released;
  // One storage lock covers all names. The empty phrase leaves just the lock text in a poisoning
  // error.
  auto labels = with_study_attrs(storage, context.study_id, "",
                                 [&](const kavelin_core::AttrMap& attrs) {
                                   // The keys are views into search_space's names, which outlive
                                   // the map.
                                   std::map<std::string_view, Labels> out;
                                   for (const auto& [name, distribution] : search_space) {
                                     out.emplace(name, labels_of(attrs, name, distribution));
                                   }
                                   return out;
                                 });
  if (!labels) return std::unexpected(std::move(labels.error()));
  auto use = this->use();
  if (!use) return std::unexpected(std::move(use.error()));
  return with_gil<ParamMap>([&]() -> py::PyResult<ParamMap> {
    auto space = py::checked(PyDict_New());
    if (!space) return py::kRaised;
    for (const auto& [name, distribution] : search_space) {
      auto key = py::new_str(name);
      if (!key) return py::kRaised;
      // Every name is present, because the map was filled from the same search_space; each entry
      // is used once, so it can be moved out.
      auto dist = distribution_object(distribution, std::move(labels->at(name)));
      if (!dist) return py::kRaised;
      if (PyDict_SetItem(space->get(), key->get(), dist->get()) < 0) return py::kRaised;
    }
    auto ctx = sampler_context_to_py(context);
    if (!ctx) return py::kRaised;
    auto view = to_python_storage(storage);
    if (!view) return py::kRaised;
    auto result =
        call_method(object_.get(), "sample_joint", {ctx->get(), view->get(), space->get()});
    if (!result) return py::kRaised;
    // The result must be dict-like, with str keys and float values; for example, {"x": 0.5} gives
    // ParamMap{x: 0.5}. Names outside the search space are kept as returned.
    auto entries = py::dict_items(result->get());
    if (!entries) return py::kRaised;
    ParamMap params;
    for (const auto& [key, value] : *entries) {
      auto name = py::extract<std::string>(key.get());
      if (!name) return py::kRaised;
      auto number = py::extract<double>(value.get());
      if (!number) return py::kRaised;
      params.insert_or_assign(std::move(*name), *number);
    }
    return params;
  });
}

Result<void> ToNativeSampler::after_trial(const SamplerContext& context,
                                          const StorageHandle& storage,
                                          const TrialStateValues& state_values) {
  // Values are read only for COMPLETE trials; every other state passes None to Python.
  const TrialState state = state_values.state();
  std::optional<std::vector<double>> values;
  if (state == TrialState::COMPLETE) values = state_values.values();
  ReleasedIfHeld released;
  auto use = this->use();
  if (!use) return std::unexpected(std::move(use.error()));
  return with_gil<void>([&]() -> py::PyResult<void> {
    auto ctx = sampler_context_to_py(context);
    if (!ctx) return py::kRaised;
    auto view = to_python_storage(storage);
    if (!view) return py::kRaised;
    auto py_state = trial_state_to_py(state);
    if (!py_state) return py::kRaised;
    // Starts as a borrowed None, so py_values holds a valid reference on both branches.
    py::Ref py_values = py::Ref::borrow(Py_None);
    if (values) {
      auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(values->size())));
      if (!list) return py::kRaised;
      for (std::size_t i = 0; i < values->size(); ++i) {
        auto number = py::new_float((*values)[i]);
        if (!number) return py::kRaised;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), number->release());
      }
      py_values = std::move(*list);
    }
    // Called as after_trial(context, storage, state, values or None); its return value is ignored.
    auto result = call_method(object_.get(), "after_trial",
                              {ctx->get(), view->get(), py_state->get(), py_values.get()});
    if (!result) return py::kRaised;
    return {};
  });
}

}  // namespace kavelin
