#include "kavelin_python/storage/cached.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/held_labels.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/py_objects.hpp"
#include "kavelin_python/storage/adapter_lock.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/python_calls.hpp"
#include "kavelin_python/trial_state.hpp"
#include "kavelin_storage/cache.hpp"

namespace kavelin {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::IntermediateValueMap;
using kavelin_core::Location;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;
using kavelin_storage::DiscardedTrialsDiff;

namespace {

// Runs one backend operation with the interpreter lock held throughout (taken unless the thread
// holds it already). Every Python object it makes is gone when it returns; a Python exception, the
// adapter's own conversion failures included, becomes the operation's error.
template <class T, class F>
Result<T> run(F&& body, Location where = Location::here()) {
  return run_python<T>(PyErrorKindRule::StorageExceptionNames, std::forward<F>(body), where);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// A trial object read as a record of the given study (its own study_id, if any, is not read).
py::PyResult<PersistedTrial> parse_trial_for_study(PyObject* object, std::uint32_t study_id) {
  auto read = pyobject_to_persisted_trial_with_category_labels(object, study_id);
  if (!read) return py::kRaised;
  return std::move(read->trial);
}

// A trial object read as a record of the study its `study_id` attribute names.
py::PyResult<PersistedTrial> parse_trial(PyObject* object) {
  auto study_id = py::checked(PyObject_GetAttrString(object, "study_id"));
  if (!study_id) return py::kRaised;
  auto id = py::extract<std::uint32_t>(study_id->get());
  if (!id) return py::kRaised;
  return parse_trial_for_study(object, *id);
}

// A list (or a subclass) of trial objects, read in list order.
py::PyResult<std::vector<PersistedTrial>> parse_trials_for_study(PyObject* object,
                                                                 std::uint32_t study_id) {
  return read_list<PersistedTrial>(
      object, [&](PyObject* item) { return parse_trial_for_study(item, study_id); });
}

// The user dict to the user setter, then the system dict to the system setter, each only when it is
// not empty. The refuse-overwrite flag is not passed on.
py::PyResult<void> call_set_attrs(PyObject* backend, std::uint32_t id, const AttrMap& attrs,
                                  const char* user_setter, const char* system_setter) {
  auto dicts = attrs_to_dicts(attrs);
  if (!dicts) return py::kRaised;
  if (!dicts->has_user && !dicts->has_system) return {};
  auto py_id = py::new_uint(id);
  if (!py_id) return py::kRaised;
  if (dicts->has_user &&
      !ignore(call_method(backend, user_setter, {py_id->get(), dicts->user.get()}))) {
    return py::kRaised;
  }
  if (dicts->has_system &&
      !ignore(call_method(backend, system_setter, {py_id->get(), dicts->system.get()}))) {
    return py::kRaised;
  }
  return {};
}

// The labels a categorical parameter is sent with: the backend's get_category_labels when it has
// one that answers with a list, else those stored in the study's attributes (none when
// incomplete).
py::PyResult<std::optional<std::vector<CategoryLabel>>> get_backend_category_labels(
    PyObject* backend, std::uint32_t trial_id, std::string_view name, std::uint64_t cardinality) {
  auto py_trial_id = py::new_uint(trial_id);
  if (!py_trial_id) return py::kRaised;
  auto trial_object = call_method(backend, "get_trial", {py_trial_id->get()});
  if (!trial_object) return py::kRaised;
  auto trial = parse_trial(trial_object->get());
  if (!trial) return py::kRaised;
  auto study_id = py::new_uint(trial->study_id);
  if (!study_id) return py::kRaised;
  auto py_name = py::new_str(name);
  if (!py_name) return py::kRaised;

  if (py::Ref method = optional_method(backend, "get_category_labels")) {
    auto py_cardinality = py::new_uint(cardinality);
    if (!py_cardinality) return py::kRaised;
    auto result =
        call_object(method.get(), {study_id->get(), py_name->get(), py_cardinality->get()});
    if (!result) return py::kRaised;
    if (result->get() != Py_None) {
      auto labels = read_list<CategoryLabel>(result->get(), pyobject_to_category_label);
      if (!labels) return py::kRaised;
      return std::optional<std::vector<CategoryLabel>>(std::move(*labels));
    }
  }
  auto study_object = call_method(backend, "get_study", {study_id->get()});
  if (!study_object) return py::kRaised;
  auto study = pyobject_to_persisted_study(study_object->get());
  if (!study) return py::kRaised;
  return kavelin_core::get_category_labels(study->attrs, name, cardinality);
}

std::uint64_t place_key(std::uint32_t study_id, std::uint32_t number) {
  return (static_cast<std::uint64_t>(study_id) << 32) | number;
}

std::unexpected<py::Raised> invalid_trial(const std::string& text) {
  return py::fail(PyExc_RuntimeError, "Invalid trial from the storage backend: " + text);
}

}  // namespace

PyCachedStorageBackend::PyCachedStorageBackend(PyObject* backend)
    : backend_(py::Ref::borrow(backend)), claims_(ObjectClaims::of(backend)) {
  if (!backend_) throw kavelin_core::ProgramError("PyCachedStorageBackend over no object");
}

PyCachedStorageBackend::~PyCachedStorageBackend() {
  // The claims go before the object: a new object at its address must not find them.
  claims_.reset();
  if (!Py_IsInitialized()) {
    (void)backend_.release();  // the interpreter is gone; nothing left to release into
    return;
  }
  py::GilEnsure gil;
  if (collector_key_ != nullptr) release_held_python_object(collector_key_);
  backend_.reset();
}

void PyCachedStorageBackend::expose_to_collector(const void* key) {
  hold_python_object(key, backend_.get());
  collector_key_ = key;
}

// --- what the backend reported ----------------------------------------------------------------

py::PyResult<void> PyCachedStorageBackend::vouch(std::uint32_t study_id,
                                                 std::span<const PersistedTrial> trials,
                                                 std::uint64_t extent) {
  std::unordered_map<std::uint32_t, Place> batch_places;
  std::unordered_map<std::uint64_t, std::uint32_t> batch_ids;
  const auto known_extent = extents_.find(study_id);
  const std::uint64_t accepted = known_extent == extents_.end() ? 0 : known_extent->second;
  const std::uint64_t plausible = std::max(accepted, extent);
  const PersistedTrial* beyond = nullptr;  // the highest number the evidence does not cover
  std::uint64_t highest_end = accepted;
  // An id accepted in another study that the backend's own get_trial now places in this one: that
  // study was deleted or replaced (the backend handed its ids out again), and what was accepted
  // for it goes. Otherwise the backend contradicts itself, which is refused below.
  for (const PersistedTrial& trial : trials) {
    auto seen = places_.find(trial.trial_id);
    if (seen == places_.end() || seen->second.study_id == study_id) continue;
    auto py_id = py::new_uint(trial.trial_id);
    if (!py_id) return py::kRaised;
    auto object = call_method(backend_.get(), "get_trial", {py_id->get()});
    if (!object) return py::kRaised;
    auto now = parse_trial(object->get());
    if (!now) return py::kRaised;
    if (now->study_id == study_id) forget_study(seen->second.study_id);
  }
  for (const PersistedTrial& trial : trials) {
    const Place here{study_id, trial.number};
    const std::uint64_t key = place_key(study_id, trial.number);
    for (const auto* places : {&places_, &batch_places}) {
      auto seen = places->find(trial.trial_id);
      if (seen != places->end() && !(seen->second == here)) {
        return invalid_trial("trial " + decimal(trial.trial_id) + " is number " +
                             decimal(trial.number) + " of study " + decimal(study_id) +
                             ", but was reported as number " + decimal(seen->second.number) +
                             " of study " + decimal(seen->second.study_id));
      }
    }
    for (const auto* ids : {&ids_at_, &batch_ids}) {
      auto seen = ids->find(key);
      if (seen != ids->end() && seen->second != trial.trial_id) {
        return invalid_trial("trials " + decimal(seen->second) + " and " +
                             decimal(trial.trial_id) + " are both number " +
                             decimal(trial.number) + " of study " + decimal(study_id));
      }
    }
    batch_places.insert_or_assign(trial.trial_id, here);
    batch_ids.insert_or_assign(key, trial.trial_id);
    if (trial.number >= plausible && (beyond == nullptr || trial.number > beyond->number)) {
      beyond = &trial;
    }
    highest_end = std::max<std::uint64_t>(highest_end, std::uint64_t{trial.number} + 1);
  }
  if (beyond != nullptr) {
    // Numbers are 0, 1, 2, ... per study: one the study's trial count does not reach is not a
    // number of it (and would make the cache hold that many slots).
    auto py_id = py::new_uint(study_id);
    if (!py_id) return py::kRaised;
    auto result = call_method(backend_.get(), "get_n_trials", {py_id->get()});
    if (!result) return py::kRaised;
    auto count = py::extract<std::uint32_t>(result->get());
    if (!count) return py::kRaised;
    if (beyond->number >= *count) {
      return invalid_trial("trial " + decimal(beyond->trial_id) + " is number " +
                           decimal(beyond->number) + " of study " + decimal(study_id) +
                           ", which has " + decimal(*count) + " trials");
    }
  }
  for (const auto& [trial_id, place] : batch_places) places_.insert_or_assign(trial_id, place);
  for (const auto& [key, trial_id] : batch_ids) ids_at_.insert_or_assign(key, trial_id);
  for (const PersistedTrial& trial : trials) {
    for (const auto& [name, distribution] : trial.distributions) {
      recorded_[study_id].try_emplace(name, distribution);
    }
  }
  if (!trials.empty()) extents_.insert_or_assign(study_id, highest_end);
  return {};
}

void PyCachedStorageBackend::forget_study(std::uint32_t study_id) {
  std::erase_if(places_, [&](const auto& entry) { return entry.second.study_id == study_id; });
  std::erase_if(ids_at_, [&](const auto& entry) { return (entry.first >> 32) == study_id; });
  extents_.erase(study_id);
  recorded_.erase(study_id);
}

// --- the backend operations --------------------------------------------------------------------

Result<PersistedStudy> PyCachedStorageBackend::create_new_study(std::string name,
                                                               std::vector<Direction> directions) {
  return run<PersistedStudy>([&]() -> py::PyResult<PersistedStudy> {
    auto py_name = py::new_str(name);
    if (!py_name) return py::kRaised;
    auto py_directions = directions_to_py(directions);
    if (!py_directions) return py::kRaised;
    auto result =
        call_method(backend_.get(), "create_new_study", {py_name->get(), py_directions->get()});
    if (!result) return py::kRaised;
    auto study = pyobject_to_persisted_study(result->get());
    if (!study) return py::kRaised;
    // The id may be one a deleted study had: nothing reported under it before belongs to this one.
    forget_study(study->study_id);
    return study;
  });
}

Result<void> PyCachedStorageBackend::delete_study(std::uint32_t study_id) {
  return run<void>([&]() -> py::PyResult<void> {
    auto py_id = py::new_uint(study_id);
    if (!py_id) return py::kRaised;
    if (!ignore(call_method(backend_.get(), "delete_study", {py_id->get()}))) return py::kRaised;
    forget_study(study_id);
    return {};
  });
}

py::PyResult<PersistedTrial> PyCachedStorageBackend::call_create_new_trial(
    std::uint32_t study_id, PyObject* template_object) {
  auto py_id = py::new_uint(study_id);
  if (!py_id) return py::kRaised;
  auto result = template_object == nullptr
                    ? call_method(backend_.get(), "create_new_trial", {py_id->get()})
                    : call_method(backend_.get(), "create_new_trial",
                                  {py_id->get(), template_object});
  if (!result) return py::kRaised;
  auto trial = parse_trial_for_study(result->get(), study_id);
  if (!trial) return py::kRaised;
  const auto known = extents_.find(study_id);
  const std::uint64_t next = (known == extents_.end() ? 0 : known->second) + 1;
  if (!vouch(study_id, std::span(&*trial, 1), next)) return py::kRaised;
  return trial;
}

Result<PersistedTrial> PyCachedStorageBackend::create_new_trial(std::uint32_t study_id) {
  return run<PersistedTrial>([&] { return call_create_new_trial(study_id, nullptr); });
}

Result<PersistedTrial> PyCachedStorageBackend::create_new_trial_from_template(
    std::uint32_t study_id, const PersistedTrial& template_trial) {
  return run<PersistedTrial>([&]() -> py::PyResult<PersistedTrial> {
    auto copy = persisted_trial_to_py(PyPersistedTrial::owned(template_trial, AttrMap{}));
    if (!copy) return py::kRaised;
    return call_create_new_trial(study_id, copy->get());
  });
}

const Distribution* PyCachedStorageBackend::recorded(std::uint32_t study_id,
                                                     std::string_view name) const {
  auto study = recorded_.find(study_id);
  if (study == recorded_.end()) return nullptr;
  auto found = study->second.find(name);
  return found == study->second.end() ? nullptr : &found->second;
}

Result<void> PyCachedStorageBackend::set_trial_param(std::uint32_t trial_id, std::string_view name,
                                                     const Distribution& distribution,
                                                     double value) {
  // The labels the backend is told, read first: the claim below compares them.
  std::optional<std::vector<CategoryLabel>> labels;
  if (const auto* categorical = distribution.as_categorical()) {
    auto found = run<std::optional<std::vector<CategoryLabel>>>([&] {
      return get_backend_category_labels(backend_.get(), trial_id, name, categorical->cardinality);
    });
    if (!found) return std::unexpected(std::move(found.error()));
    labels = std::move(*found);
  }
  // The cache checked the distribution on what it read; another adapter over the object may have
  // recorded the name since, or be writing its first value. A name this adapter has seen recorded
  // is checked on what it saw; any other on the study read again. What was seen is only a hint
  // (the study may have been replaced since): a refusal rests on the study read again.
  const auto place = places_.find(trial_id);
  const std::optional<std::uint32_t> study_id =
      place == places_.end() ? std::nullopt : std::optional(place->second.study_id);
  std::optional<ObjectClaims::ParamClaim> claim;  // held until the write ended
  if (study_id) {
    const Distribution* seen = recorded(*study_id, name);
    if (seen == nullptr || !seen->check_compatibility(distribution)) {
      // Watched from before the read (ObjectClaims::claim_param): a first value another adapter
      // of the process writes after the read is not missed.
      claim.emplace(claims_->watch_param(*study_id, name));
      // Every trial, read for what it records (vouch notes it).
      recorded_.erase(*study_id);
      if (auto read = get_trials_diff(*study_id, {}, -1); !read) {
        return std::unexpected(std::move(read.error()));
      }
      seen = recorded(*study_id, name);
      auto claimed = claims_->claim_param(*claim, distribution, labels, seen);
      if (!claimed) return std::unexpected(std::move(claimed.error()));
    } else if (auto fits = claims_->check_param(*study_id, name, distribution, labels); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }
  if (auto open = claims_->check_write(trial_id); !open) return open;
  auto written = run<void>([&]() -> py::PyResult<void> {
    auto py_id = py::new_uint(trial_id);
    if (!py_id) return py::kRaised;
    auto py_name = py::new_str(name);
    if (!py_name) return py::kRaised;
    auto py_distribution = distribution_to_py(PyDistribution{distribution, std::move(labels)});
    if (!py_distribution) return py::kRaised;
    auto py_value = py::new_float(value);
    if (!py_value) return py::kRaised;
    return ignore(call_method(backend_.get(), "set_trial_param",
                              {py_id->get(), py_name->get(), py_distribution->get(),
                               py_value->get()}));
  });
  if (written && study_id) recorded_[*study_id].try_emplace(std::string(name), distribution);
  return written;
}

Result<void> PyCachedStorageBackend::set_trial_state_values(std::uint32_t trial_id,
                                                            TrialStateValues state_values) {
  // Only a waiting trial may start. Its start is claimed, then its state is read from the backend
  // right before the write: the object's methods may let the interpreter lock go, and no other
  // adapter over it in this process may start the trial in between. A finish is claimed while it
  // is on its way, and other writes of the process's adapters to the trial are refused meanwhile.
  const TrialState target = state_values.state();
  if (target == TrialState::RUNNING) {
    auto claimed = claims_->claim_start(trial_id);
    if (!claimed) return kavelin_core::trial_not_waiting(trial_id);
    return write_state_values(trial_id, state_values);
  }
  if (kavelin_core::is_finished(target)) {
    auto claimed = claims_->claim_finish(trial_id);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    return write_state_values(trial_id, state_values);
  }
  if (auto open = claims_->check_write(trial_id); !open) return open;
  return write_state_values(trial_id, state_values);
}

Result<void> PyCachedStorageBackend::write_state_values(std::uint32_t trial_id,
                                                        const TrialStateValues& state_values) {
  if (state_values.state() == TrialState::RUNNING) {
    auto state = run<TrialState>([&]() -> py::PyResult<TrialState> {
      auto py_id = py::new_uint(trial_id);
      if (!py_id) return py::kRaised;
      auto trial = call_method(backend_.get(), "get_trial", {py_id->get()});
      if (!trial) return py::kRaised;
      auto read = py::checked(PyObject_GetAttrString(trial->get(), "state"));
      if (!read) return py::kRaised;
      return py::extract<TrialState>(read->get());
    });
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state != TrialState::WAITING) return kavelin_core::trial_not_waiting(trial_id);
  }
  return run<void>([&]() -> py::PyResult<void> {
    auto py_id = py::new_uint(trial_id);
    if (!py_id) return py::kRaised;
    auto state = trial_state_to_py(state_values.state());
    if (!state) return py::kRaised;
    auto values = state_values_arg(state_values);
    if (!values) return py::kRaised;
    return ignore(call_method(backend_.get(), "set_trial_state_values",
                              {py_id->get(), state->get(), values->get()}));
  });
}

Result<void> PyCachedStorageBackend::set_trial_intermediate_values(std::uint32_t trial_id,
                                                                   IntermediateValueMap values) {
  if (auto open = claims_->check_write(trial_id); !open) return open;
  return run<void>([&]() -> py::PyResult<void> {
    auto py_id = py::new_uint(trial_id);
    if (!py_id) return py::kRaised;
    if (py::Ref method = optional_method(backend_.get(), "set_trial_intermediate_values")) {
      auto dict = intermediate_values_to_py(values);
      if (!dict) return py::kRaised;
      return ignore(call_object(method.get(), {py_id->get(), dict->get()}));
    }
    for (const auto& [step, value] : values) {
      auto py_step = py::new_uint(step);
      if (!py_step) return py::kRaised;
      auto py_value = py::new_float(value);
      if (!py_value) return py::kRaised;
      if (!ignore(call_method(backend_.get(), "set_trial_intermediate_value",
                              {py_id->get(), py_step->get(), py_value->get()}))) {
        return py::kRaised;
      }
    }
    return {};
  });
}

Result<std::vector<PersistedStudy>> PyCachedStorageBackend::get_studies() {
  auto studies =
      run<std::vector<PersistedStudy>>([&]() -> py::PyResult<std::vector<PersistedStudy>> {
        auto result = call_method(backend_.get(), "get_studies", {});
        if (!result) return py::kRaised;
        return read_list<PersistedStudy>(result->get(), pyobject_to_persisted_study);
      });
  if (!studies) return studies;
  // What was accepted for a study the backend no longer lists goes with it.
  std::unordered_set<std::uint32_t> listed;
  for (const PersistedStudy& study : *studies) listed.insert(study.study_id);
  std::vector<std::uint32_t> gone;
  for (const auto& [study_id, extent] : extents_) {
    if (!listed.contains(study_id)) gone.push_back(study_id);
  }
  for (const auto& [study_id, names] : recorded_) {
    if (!listed.contains(study_id)) gone.push_back(study_id);
  }
  for (std::uint32_t study_id : gone) forget_study(study_id);
  return studies;
}

Result<PersistedStudy> PyCachedStorageBackend::get_study(std::uint32_t study_id) {
  return run<PersistedStudy>([&]() -> py::PyResult<PersistedStudy> {
    auto py_id = py::new_uint(study_id);
    if (!py_id) return py::kRaised;
    auto result = call_method(backend_.get(), "get_study", {py_id->get()});
    if (!result) return py::kRaised;
    return pyobject_to_persisted_study(result->get());
  });
}

Result<PersistedTrial> PyCachedStorageBackend::get_trial(std::uint32_t trial_id) {
  return run<PersistedTrial>([&]() -> py::PyResult<PersistedTrial> {
    auto py_id = py::new_uint(trial_id);
    if (!py_id) return py::kRaised;
    auto result = call_method(backend_.get(), "get_trial", {py_id->get()});
    if (!result) return py::kRaised;
    auto trial = parse_trial(result->get());
    if (!trial) return py::kRaised;
    // The cache files the answer under the id it asked for.
    if (trial->trial_id != trial_id) {
      return invalid_trial("get_trial(" + decimal(trial_id) + ") returned trial " +
                           decimal(trial->trial_id));
    }
    const auto known = extents_.find(trial->study_id);
    const std::uint64_t next = (known == extents_.end() ? 0 : known->second) + 1;
    if (!vouch(trial->study_id, std::span(&*trial, 1), next)) return py::kRaised;
    return trial;
  });
}

Result<std::string> PyCachedStorageBackend::get_study_attr(std::uint32_t study_id,
                                                           const AttrKey& key) {
  return get_study_attr_by_name(study_id, key.kind, key.name.as_str());
}

Result<std::string> PyCachedStorageBackend::get_study_attr_by_name(std::uint32_t study_id,
                                                                   AttrKey::Kind kind,
                                                                   std::string_view name) {
  const bool user = kind == AttrKey::Kind::User;
  return run<std::string>([&]() -> py::PyResult<std::string> {
    auto py_id = py::new_uint(study_id);
    if (!py_id) return py::kRaised;
    auto py_key = py::new_str(name);
    if (!py_key) return py::kRaised;
    const char* getter = user ? "get_study_user_attr" : "get_study_system_attr";
    if (py::Ref method = optional_method(backend_.get(), getter)) {
      auto result = call_object(method.get(), {py_id->get(), py_key->get()});
      if (!result) return py::kRaised;
      return expect_str(result->get());
    }
    auto study = call_method(backend_.get(), "get_study", {py_id->get()});
    if (!study) return py::kRaised;
    auto mapping = py::checked(
        PyObject_GetAttrString(study->get(), user ? "user_attrs" : "system_attrs"));
    if (!mapping) return py::kRaised;
    auto value = py::checked(PyObject_GetItem(mapping->get(), py_key->get()));
    if (!value) return py::kRaised;
    return expect_str(value->get());
  });
}

Result<void> PyCachedStorageBackend::set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                                     bool refuse_overwrite) {
  if (refuse_overwrite) {
    // The Python object writes whatever it is given: keys it holds already are refused here.
    auto study = get_study(study_id);
    if (!study) return std::unexpected(std::move(study.error()));
    for (const auto& entry : attrs) {
      if (study->attrs.contains(entry.first)) {
        return kavelin_core::fail(kavelin_core::ErrorKind::AttrOverwriteNotAllowed);
      }
    }
  } else if (kavelin_core::has_label_attrs(attrs)) {
    // Labels whose first value another adapter of the process is writing are about to be indexed
    // and must not change under it.
    auto study = get_study(study_id);
    if (!study) return std::unexpected(std::move(study.error()));
    auto in_flight = [&](std::string_view param) -> Result<bool> {
      return claims_->param_in_flight(study_id, param);
    };
    if (auto kept = kavelin_core::keep_held_labels(attrs, study->attrs, in_flight); !kept) {
      return kept;
    }
  }
  return run<void>([&] {
    return call_set_attrs(backend_.get(), study_id, attrs, "set_study_user_attrs",
                          "set_study_system_attrs");
  });
}

Result<void> PyCachedStorageBackend::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                                     bool /*refuse_overwrite*/) {
  if (auto open = claims_->check_write(trial_id); !open) return open;
  return run<void>([&] {
    return call_set_attrs(backend_.get(), trial_id, attrs, "set_trial_user_attrs",
                          "set_trial_system_attrs");
  });
}

bool PyCachedStorageBackend::apply_discard() { return call_may_omit_trials(backend_.get()); }

Result<void> PyCachedStorageBackend::discard_trials(std::span<const std::uint32_t> trial_ids) {
  return run<void>([&]() -> py::PyResult<void> {
    auto ids = uint_list_to_py(trial_ids);
    if (!ids) return py::kRaised;
    return ignore(call_method(backend_.get(), "discard_trials", {ids->get()}));
  });
}

Result<DiscardedTrialsDiff> PyCachedStorageBackend::get_discarded_trials_diff(
    std::uint32_t /*study_id*/, std::optional<std::string_view> /*cursor*/) {
  return DiscardedTrialsDiff{};
}

Result<std::vector<PersistedTrial>> PyCachedStorageBackend::get_trials_diff(
    std::uint32_t study_id, std::span<const std::uint32_t> unfinished_numbers,
    std::int64_t cursor) {
  return run<std::vector<PersistedTrial>>([&]() -> py::PyResult<std::vector<PersistedTrial>> {
    auto py_id = py::new_uint(study_id);
    if (!py_id) return py::kRaised;
    if (py::Ref method = optional_method(backend_.get(), "get_trials_diff")) {
      auto numbers = uint_list_to_py(unfinished_numbers);
      if (!numbers) return py::kRaised;
      auto py_cursor = py::new_int(cursor);
      if (!py_cursor) return py::kRaised;
      auto result = call_object(method.get(), {py_id->get(), numbers->get(), py_cursor->get()});
      if (!result) return py::kRaised;
      auto trials = parse_trials_for_study(result->get(), study_id);
      if (!trials) return py::kRaised;
      // Trials above the cursor are the numbers right after it; the unfinished ones lie below.
      const std::uint64_t extent = static_cast<std::uint64_t>(cursor + 1) + trials->size();
      if (!vouch(study_id, *trials, extent)) return py::kRaised;
      return trials;
    }
    auto result = call_method(backend_.get(), "get_trials", {py_id->get()});
    if (!result) return py::kRaised;
    auto all = list_items(result->get());
    if (!all) return py::kRaised;
    // Only the trials the cache asks for are read whole: the rest of the study, which it holds
    // finished already, costs one attribute each, so a re-read does not cost the whole study.
    const std::unordered_set<std::uint32_t> unfinished(unfinished_numbers.begin(),
                                                       unfinished_numbers.end());
    std::vector<PersistedTrial> kept;
    for (const py::Ref& item : *all) {
      auto number_object = py::checked(PyObject_GetAttrString(item.get(), "number"));
      if (!number_object) return py::kRaised;
      auto number = py::extract<std::uint32_t>(number_object->get());
      if (!number) return py::kRaised;
      if (!unfinished.contains(*number) && static_cast<std::int64_t>(*number) <= cursor) continue;
      auto trial = parse_trial_for_study(item.get(), study_id);
      if (!trial) return py::kRaised;
      kept.push_back(std::move(*trial));
    }
    // The whole list of a study numbers its trials below its length.
    if (!vouch(study_id, kept, all->size())) return py::kRaised;
    return kept;
  });
}

Result<std::uint32_t> PyCachedStorageBackend::get_n_trials(
    std::uint32_t study_id, std::optional<std::span<const TrialState>> states) {
  return run<std::uint32_t>([&] { return call_get_n_trials(backend_.get(), study_id, states); });
}

// --- the Python class ----------------------------------------------------------------------------

namespace {

constexpr py::Param kNewParams[] = {{"backend"}};
constexpr py::Signature kNew{"CachedStorage", py::Receiver::None, kNewParams};

PyObject* cached_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  if (!refuse_class_argument(a[0], "storage backend")) return nullptr;
  if (!refuse_path_as_storage(a[0], "storage backend")) return nullptr;
  if (!refuse_uninitialised_storage(a[0])) return nullptr;
  // The cache asks the backend once, here, whether discarded trials are hidden.
  auto backend = std::make_unique<PyCachedStorageBackend>(a[0]);
  PyCachedStorageBackend* adapter = backend.get();
  auto handle =
      kavelin_core::make_storage_handle(std::make_unique<kavelin_storage::CachedStorage>(
                                            std::move(backend)),
                                        make_adapter_lock());
  adapter->expose_to_collector(handle.get());
  return py::release(py::make_boxed(type, PyStorageObject{std::move(handle)}));
}

py::PyResult<py::Ref> make_type() {
  return build_storage_type<&cached_storage_new>("kavelin.CachedStorage", kNew,
                                                 StorageClassKind::Cached);
}

}  // namespace

py::PyResult<PyTypeObject*> cached_storage_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
