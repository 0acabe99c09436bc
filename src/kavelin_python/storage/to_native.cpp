#include "kavelin_python/storage/to_native.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/complete_count_check.hpp"
#include "kavelin_core/held_labels.hpp"
#include "kavelin_python/datetime.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/distribution.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/py_objects.hpp"
#include "kavelin_python/storage/adapter_lock.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/python_calls.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::IntermediateValueMap;
using kavelin_core::Location;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::StorageHandle;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

std::unexpected<Error> pass(Error& error) { return std::unexpected<Error>(std::move(error)); }

// Runs one call into Python with the interpreter lock (taken for the call unless the thread holds
// it already). Every Python object the call makes is gone when it returns; a Python exception
// becomes the adapter's error.
template <class T, class F>
Result<T> py_call(F&& call, Location where = Location::here()) {
  return run_python<T>(PyErrorKindRule::StorageObject, std::forward<F>(call), where);
}

// An error the adapter states as a Python RuntimeError would read.
std::unexpected<Error> runtime_error(std::string text, Location where = Location::here()) {
  return fail(ErrorKind::StorageError, "RuntimeError: " + std::move(text), where);
}

py::PyResult<py::Ref> id_to_py(std::uint32_t id) { return py::new_uint(id); }

using SeenStamps = std::unordered_map<std::uint32_t, std::pair<py::Ref, py::Ref>>;

// What read_held_finished makes of a trial object.
struct HeldFinished {
  // Nothing for an object that is to be read whole.
  std::optional<TrialObjectRead> read;
  // Held finished, and its timestamps are what the mirror holds: nothing to apply.
  bool unchanged = false;
  // The object's number, when unchanged.
  std::uint32_t number = 0;
};

// A trial object's id: its `id`, else its `_trial_id` when it has no `id`.
py::PyResult<std::uint32_t> trial_id_of(PyObject* item) {
  auto id = py::checked(PyObject_GetAttrString(item, "id"));
  if (!id) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::kRaised;  // a failed read
    PyErr_Clear();
    id = py::checked(PyObject_GetAttrString(item, "_trial_id"));
    if (!id) return py::kRaised;
  }
  return py::extract<std::uint32_t>(id->get());
}

// A trial object's timestamps, each converted only when it is not the very object read last for
// the trial (`last`, brought up to date), whose text the record holds then.
struct StampsRead {
  std::optional<std::string> start;
  std::optional<std::string> complete;
  // Both are what the record holds.
  bool unchanged = true;
};

py::PyResult<StampsRead> read_stamps(PyObject* item, const PersistedTrial& record,
                                     std::pair<py::Ref, py::Ref>& last) {
  StampsRead out;
  struct Stamp {
    const char* name;
    const std::optional<std::string>* held;
    py::Ref* last;
    std::optional<std::string>* out;
  };
  Stamp stamps[] = {{"datetime_start", &record.datetime_start, &last.first, &out.start},
                    {"datetime_complete", &record.datetime_complete, &last.second, &out.complete}};
  for (Stamp& stamp : stamps) {
    auto value = py::checked(PyObject_GetAttrString(item, stamp.name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::kRaised;
      PyErr_Clear();  // a missing stamp is no stamp
    }
    if (!value || value->get() == Py_None) {
      stamp.last->reset();
      out.unchanged = out.unchanged && !stamp.held->has_value();
      continue;
    }
    if (value->get() == stamp.last->get()) {
      *stamp.out = *stamp.held;  // the very object read before: the stamp taken from it stands
      continue;
    }
    auto text = py_datetime_to_naive_utc(value->get());
    if (!text) return py::kRaised;
    *stamp.out = std::move(*text);
    *stamp.last = std::move(*value);
    out.unchanged = false;
  }
  return out;
}

// A trial object whose number the mirror holds finished under the same id, read only as far as
// sync_trial uses it (id, number, timestamps; for a number in `whole`, its contents as well);
// nothing for any other object, which is read whole.
py::PyResult<HeldFinished> read_held_finished(PyObject* item, std::uint32_t study_id,
                                              const TrialSlots& slots, bool any_finished,
                                              std::span<const std::uint32_t> whole,
                                              SeenStamps& seen) {
  if (!any_finished) return HeldFinished{};
  auto number_object = py::checked(PyObject_GetAttrString(item, "number"));
  if (!number_object) return py::kRaised;
  auto number = py::extract<std::uint32_t>(number_object->get());
  if (!number) return py::kRaised;
  if (*number >= slots.size() || !slots[*number] ||
      !kavelin_core::is_finished(slots[*number]->state())) {
    return HeldFinished{};
  }
  auto trial_id = trial_id_of(item);
  if (!trial_id) return py::kRaised;
  const PersistedTrial& record = *slots[*number];
  if (*trial_id != record.trial_id) return HeldFinished{};
  auto stamps = read_stamps(item, record, seen[*trial_id]);
  if (!stamps) return py::kRaised;
  const bool contents = std::find(whole.begin(), whole.end(), *number) != whole.end();
  if (stamps->unchanged && !contents) return HeldFinished{std::nullopt, true, *number};
  TrialObjectRead read{PersistedTrial::make(*trial_id, study_id, *number), AttrMap{}};
  read.trial.state_values = record.state_values;  // finished, as held: its state is not read
  read.trial.datetime_start = std::move(stamps->start);
  read.trial.datetime_complete = std::move(stamps->complete);
  // Its contents too, but distributions only of the names the mirror lacks.
  if (contents && !read_trial_contents(item, read, &record.distributions)) return py::kRaised;
  return HeldFinished{std::move(read), false};
}

// Keeps the timestamp objects of a trial object just read whole, so that later reads convert only
// the ones the object replaces (read_stamps).
py::PyResult<void> remember_stamps(PyObject* item, std::uint32_t trial_id, SeenStamps& seen) {
  std::pair<py::Ref, py::Ref> stamps;
  for (auto [name, out] : {std::pair{"datetime_start", &stamps.first},
                           std::pair{"datetime_complete", &stamps.second}}) {
    auto value = py::checked(PyObject_GetAttrString(item, name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::kRaised;
      PyErr_Clear();  // a missing stamp is no stamp
    } else if (value->get() != Py_None) {
      *out = std::move(*value);
    }
  }
  seen.insert_or_assign(trial_id, std::move(stamps));
  return {};
}

bool same_values(const TrialStateValues& a, const TrialStateValues& b) {
  const auto& x = a.values();
  const auto& y = b.values();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(x[i] == y[i])) return false;  // NaN always differs
  }
  return true;
}

}  // namespace

// --- construction ---------------------------------------------------------------------------------

ToNativeStorage::ToNativeStorage(PyObject* object)
    : py_storage_(py::Ref::borrow(object)), claims_(ObjectClaims::of(object)) {
  if (!py_storage_) throw kavelin_core::ProgramError("ToNativeStorage over no object");
}

Result<std::unique_ptr<ToNativeStorage>> ToNativeStorage::open(PyObject* object) {
  std::unique_ptr<ToNativeStorage> storage(new ToNativeStorage(object));
  if (auto read = storage->sync_studies(/*with_attrs=*/true); !read) return pass(read.error());
  return storage;
}

ToNativeStorage::~ToNativeStorage() {
  // The claims go before the object: a new object at its address must not find them.
  claims_.reset();
  if (!Py_IsInitialized()) {
    (void)py_storage_.release();  // the interpreter is gone; nothing left to release into
    for (auto& [id, stamps] : seen_stamps_) {
      (void)stamps.first.release();
      (void)stamps.second.release();
    }
    return;
  }
  py::GilEnsure gil;
  if (collector_key_ != nullptr) release_held_python_object(collector_key_);
  seen_stamps_.clear();
  py_storage_.reset();
}

void ToNativeStorage::expose_to_collector(const void* key) {
  hold_python_object(key, py_storage_.get());
  collector_key_ = key;
}

// --- re-reading ------------------------------------------------------------------------------------

Result<void> ToNativeStorage::sync_studies(bool with_attrs) {
  PyObject* object = py_storage_.get();
  auto studies = py_call<std::vector<PersistedStudy>>(
      [&]() -> py::PyResult<std::vector<PersistedStudy>> {
        auto result = call_method(object, "get_studies", {});
        if (!result) return py::kRaised;
        if (!PyList_Check(result->get())) {
          return py::fail(PyExc_RuntimeError, "studies must be a list");
        }
        return read_list<PersistedStudy>(result->get(), pyobject_to_persisted_study);
      });
  if (!studies) return pass(studies.error());
  // A held study the object no longer lists, or lists under another name, was deleted by another
  // client; keeping it would clash with a study re-created under its name or id.
  std::unordered_map<std::uint32_t, const std::string*> listed;
  for (const PersistedStudy& study : *studies) listed.emplace(study.study_id, &study.name);
  std::vector<std::uint32_t> gone;
  if (auto held = mirror_.get_studies()) {
    for (const PersistedStudy& study : **held) {
      auto found = listed.find(study.study_id);
      if (found == listed.end() || *found->second != study.name) gone.push_back(study.study_id);
    }
  }
  for (std::uint32_t id : gone) {
    if (auto forgotten = forget_study(id, /*keep=*/false); !forgotten) return forgotten;
  }
  for (PersistedStudy& study : *studies) {
    const std::uint32_t id = study.study_id;
    if (!known(id)) {
      auto inserted = mirror_.insert_study_with_id(id, std::move(study.name),
                                                   std::move(study.directions));
      if (!inserted) return pass(inserted.error());
    }
    if (with_attrs) {
      if (auto set = mirror_.mirror_study_attrs(id, std::move(study.attrs)); !set) {
        return set;
      }
    }
  }
  return {};
}

Result<void> ToNativeStorage::sync_study_from_id(std::uint32_t study_id, bool with_attrs) {
  if (!known(study_id)) return sync_studies(with_attrs);
  if (!with_attrs) return {};
  PyObject* object = py_storage_.get();
  auto study = py_call<PersistedStudy>([&]() -> py::PyResult<PersistedStudy> {
    auto id = id_to_py(study_id);
    if (!id) return py::kRaised;
    auto result = call_method(object, "get_study", {id->get()});
    if (!result) return py::kRaised;
    return pyobject_to_persisted_study(result->get());
  });
  if (!study) return std::unexpected(study_gone_or(study_id, std::move(study.error())));
  return mirror_.mirror_study_attrs(study_id, std::move(study->attrs));
}

Result<ToNativeStorage::TrialsRead> ToNativeStorage::read_trials(std::uint32_t study_id,
                                                                  bool count_first,
                                                                  Unfinished unfinished) {
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return pass(slots.error());
  // What may have changed: the unfinished trials held (those asked for), and every number after the
  // last one held. Of a trial held finished only the timestamps can still change: it is read only
  // as far as them.
  const TrialWatch& held = watch(study_id, **slots);
  const std::int64_t cursor = static_cast<std::int64_t>((*slots)->size()) - 1;
  // The last trial held is asked for too, finished or not: under another id, or missing, it shows
  // a study that another client replaced under the same id and name.
  std::optional<std::uint32_t> last_held;
  for (auto slot = (*slots)->rbegin(); slot != (*slots)->rend(); ++slot) {
    if (*slot) {
      last_held = (*slot)->number;
      break;
    }
  }
  std::vector<std::uint32_t> asked;
  switch (unfinished.which) {
    case Unfinished::Which::All: asked = held.unfinished; break;
    case Unfinished::Which::None: break;
    case Unfinished::Which::One: asked.push_back(unfinished.number); break;
  }
  if (last_held) asked.push_back(*last_held);
  // Trials this adapter finished are read once more, contents included: what others wrote to
  // them before the finish comes in.
  const std::span<const std::uint32_t> finished_here = unconfirmed_numbers(study_id);
  asked.insert(asked.end(), finished_here.begin(), finished_here.end());
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  PyObject* object = py_storage_.get();
  auto read = py_call<TrialsRead>([&]() -> py::PyResult<TrialsRead> {
    auto id = id_to_py(study_id);
    if (!id) return py::kRaised;
    TrialsRead out;
    out.last_held_seen = !last_held;
    py::PyResult<py::Ref> result = py::kRaised;
    if (py::Ref diff = optional_method(object, "get_trials_diff")) {
      auto numbers = uint_list_to_py(asked);
      if (!numbers) return py::kRaised;
      auto py_cursor = py::new_int(cursor);
      if (!py_cursor) return py::kRaised;
      result = call_object(diff.get(), {id->get(), numbers->get(), py_cursor->get()});
    } else {
      if (count_first) {
        // The whole study costs a pass over every trial: read only when it holds trials the
        // mirror has not read.
        auto count = call_get_n_trials(object, study_id, std::nullopt);
        if (!count) return py::kRaised;
        if (*count == (*slots)->size()) {
          out.last_held_seen = true;
          return out;
        }
      }
      result = call_method(object, "get_trials", {id->get()});
    }
    if (!result) return py::kRaised;
    if (!PyList_Check(result->get())) {
      return py::fail(PyExc_RuntimeError, "trials must be a list");
    }
    auto items = list_items(result->get());
    if (!items) return py::kRaised;
    for (const py::Ref& item : *items) {
      auto stamps = read_held_finished(item.get(), study_id, **slots, held.any_finished,
                                       finished_here, seen_stamps_);
      if (!stamps) return py::kRaised;
      if (stamps->unchanged) {  // applying it would change nothing
        if (stamps->number == last_held) out.last_held_seen = true;
        continue;
      }
      if (stamps->read) {
        if (stamps->read->trial.number == last_held) out.last_held_seen = true;
        out.trials.push_back(std::move(*stamps->read));
        continue;
      }
      auto whole = pyobject_to_persisted_trial_with_category_labels(item.get(), study_id);
      if (!whole) return py::kRaised;
      if (!remember_stamps(item.get(), whole->trial.trial_id, seen_stamps_)) return py::kRaised;
      if (whole->trial.number == last_held) out.last_held_seen = true;
      out.trials.push_back(std::move(*whole));
    }
    return out;
  });
  if (!read) return std::unexpected(study_gone_or(study_id, std::move(read.error())));
  std::stable_sort(read->trials.begin(), read->trials.end(),
                   [](const TrialObjectRead& a, const TrialObjectRead& b) {
                     return a.trial.number < b.trial.number;
                   });
  return read;
}

Result<bool> ToNativeStorage::replaced(std::uint32_t study_id, const TrialsRead& read) {
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return pass(slots.error());
  for (const TrialObjectRead& trial : read.trials) {
    if (trial.trial.number < (*slots)->size()) {
      const auto& slot = (**slots)[trial.trial.number];
      if (slot && slot->trial_id != trial.trial.trial_id) return true;
    }
    auto held = mirror_.get_cached_trial(trial.trial.trial_id);
    if (held && (*held)->study_id == study_id && (*held)->number != trial.trial.number) {
      return true;
    }
  }
  if (read.last_held_seen) return false;
  auto omits = omits_trials();
  if (!omits) return pass(omits.error());
  if (*omits) return false;
  // Missing from an object that omits nothing: replaced by a shorter study, if the object now
  // counts fewer trials than the mirror holds.
  auto count = get_n_trials(study_id, std::nullopt);
  if (!count) return pass(count.error());
  return *count < (*slots)->size();
}

Result<ToNativeStorage::TrialsRead> ToNativeStorage::reread_replaced(std::uint32_t study_id) {
  if (auto forgotten = forget_study(study_id, /*keep=*/true); !forgotten) {
    return pass(forgotten.error());
  }
  if (auto attrs = sync_study_from_id(study_id, true); !attrs) return pass(attrs.error());
  return read_trials(study_id, /*count_first=*/false, Unfinished{});
}

ToNativeStorage::TrialWatch& ToNativeStorage::watch(std::uint32_t study_id,
                                                    const TrialSlots& slots) {
  TrialWatch& held = watches_[study_id];
  if (held.scanned > slots.size()) held = TrialWatch{};  // slots it never looked at: start over
  std::erase_if(held.unfinished, [&](std::uint32_t number) {
    const auto& slot = slots[number];
    if (slot && !kavelin_core::is_finished(slot->state())) return false;
    if (slot) held.any_finished = true;
    return true;
  });
  for (; held.scanned < slots.size(); ++held.scanned) {
    const auto& slot = slots[held.scanned];
    if (!slot) continue;
    if (kavelin_core::is_finished(slot->state())) {
      held.any_finished = true;
    } else {
      held.unfinished.push_back(slot->number);
    }
  }
  return held;
}

Result<void> ToNativeStorage::sync_trials(std::uint32_t study_id, bool count_first,
                                          Unfinished unfinished) {
  if (!known(study_id)) return fail(ErrorKind::StudyNotFound);
  auto read = read_trials(study_id, count_first, unfinished);
  if (!read) return pass(read.error());
  // Another client deleted the study and re-created it under its id and name: what the mirror
  // holds of it is dropped and the study read again from the start.
  auto gone = replaced(study_id, *read);
  if (!gone) return pass(gone.error());
  if (*gone) {
    read = reread_replaced(study_id);
    if (!read) return pass(read.error());
  }
  std::optional<bool> omits;  // asked once, at the first gap
  for (TrialObjectRead& trial : read->trials) {
    auto now = mirror_.get_trials(study_id);
    if (!now) return fail(ErrorKind::StudyNotFound);
    if (trial.trial.number > (*now)->size()) {
      if (!omits) {
        auto asked = omits_trials();
        if (!asked) return pass(asked.error());
        omits = *asked;
      }
      if (*omits) {
        if (auto filled = fill_omitted(study_id, trial.trial.number); !filled) return filled;
      }
    }
    auto applied = sync_trial(study_id, std::move(trial.trial), std::move(trial.category_labels),
                              (*now)->size());
    if (!applied) return applied;
  }
  return {};
}

Result<void> ToNativeStorage::fill_omitted(std::uint32_t study_id, std::uint64_t number) {
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return pass(slots.error());
  for (std::uint64_t slot = (*slots)->size(); slot < number; ++slot) {
    if (auto inserted = mirror_.insert_omitted_slot(study_id); !inserted) return inserted;
  }
  return {};
}

Result<void> ToNativeStorage::forget_study(std::uint32_t study_id, bool keep) {
  auto study = mirror_.get_study(study_id);
  if (!study) return {};
  std::string name = (*study)->name;
  std::vector<Direction> directions = (*study)->directions;
  std::vector<std::uint32_t> forgotten_stamps;
  if (auto slots = mirror_.get_trials(study_id)) {
    for (const auto& slot : **slots) {
      if (!slot) continue;
      forgotten_stamps.push_back(slot->trial_id);
    }
  }
  if (!forgotten_stamps.empty()) {
    py::GilEnsure gil;  // the stamp objects are Python objects
    for (std::uint32_t id : forgotten_stamps) seen_stamps_.erase(id);
  }
  if (auto removed = mirror_.delete_study(study_id); !removed) return removed;
  watches_.erase(study_id);
  unconfirmed_.erase(study_id);
  indexed_labels_.forget_study(study_id);
  if (!keep) return {};
  auto inserted = mirror_.insert_study_with_id(study_id, std::move(name), std::move(directions));
  if (!inserted) return pass(inserted.error());
  return {};
}

std::span<const std::uint32_t> ToNativeStorage::unconfirmed_numbers(std::uint32_t study_id) const {
  auto found = unconfirmed_.find(study_id);
  if (found == unconfirmed_.end()) return {};
  return found->second;
}

bool ToNativeStorage::take_unconfirmed(std::uint32_t study_id, std::uint32_t number) {
  auto found = unconfirmed_.find(study_id);
  if (found == unconfirmed_.end()) return false;
  auto at = std::find(found->second.begin(), found->second.end(), number);
  if (at == found->second.end()) return false;
  found->second.erase(at);
  if (found->second.empty()) unconfirmed_.erase(found);
  return true;
}

void ToNativeStorage::take_in_others_writes(std::uint32_t trial_id, PersistedTrial trial) {
  // The copy keeps only the intermediate values written through this adapter.
  trial.intermediate_values.clear();
  auto taken = mirror_.mirror_trial_contents(trial_id, trial);
  if (taken || taken.error().kind != ErrorKind::IncompatibleDistribution) return;
  // A parameter another client stored as another kind: the finish stands, the parameters the
  // object holds beyond the copy's are left out.
  trial.distributions.clear();
  trial.params.clear();
  (void)mirror_.mirror_trial_contents(trial_id, trial);
}

Result<void> ToNativeStorage::sync_trial(std::uint32_t study_id, PersistedTrial trial,
                                         AttrMap labels, std::uint64_t expected) {
  if (!labels.empty()) {
    if (auto set = mirror_.mirror_study_attrs(study_id, std::move(labels)); !set) return set;
  }
  const std::uint32_t trial_id = trial.trial_id;
  // What an object reports against itself (one that calls overlap inside, say) is named.
  const auto inconsistent = [&](const std::string& what) {
    return fail(ErrorKind::StorageError,
                "The storage object reported trial " + std::to_string(trial_id) + " as number " +
                    std::to_string(trial.number) + " of study " +
                    std::to_string(study_id) + ", " + what);
  };
  if (trial.number == expected) {
    // The id held in another study: that study was deleted or replaced by another client, which
    // handed its ids out again. The object has the last word; the other study is read again.
    if (auto holder = mirror_.get_cached_trial(trial_id);
        holder && (*holder)->study_id != study_id) {
      if (auto forgotten = forget_study((*holder)->study_id, /*keep=*/true); !forgotten) {
        return forgotten;
      }
    }
    auto inserted = mirror_.insert_trial_with_id(study_id, trial_id, trial.number);
    if (!inserted && inserted.error().kind == ErrorKind::StorageError) {
      return inconsistent("but that id belongs to another trial it reported");
    }
    if (!inserted) return pass(inserted.error());
  } else if (trial.number > expected) {
    // Numbers are dense: one beyond the next expected number leaves a gap.
    return inconsistent("but no trial numbered " + std::to_string(expected) +
                        " was reported before it");
  } else {
    auto slots = mirror_.get_trials(study_id);
    if (!slots) return pass(slots.error());
    // A slot held as discarded stays discarded, whatever the object reports for it.
    if (!(**slots)[trial.number]) return {};
    auto held_id = mirror_.get_trial_id_from_study_id_trial_number(study_id, trial.number);
    if (!held_id) return fail(ErrorKind::TrialNotFound);
    if (*held_id != trial_id) {
      return inconsistent("but reported trial " + std::to_string(*held_id) +
                          " under that number before");
    }
  }

  auto held = mirror_.get_cached_trial(trial_id);
  if (!held) return pass(held.error());
  const TrialState held_state = (*held)->state();
  if (kavelin_core::is_finished(held_state)) {
    // A finished trial no longer changes, except for what its timestamps say; one this adapter
    // finished takes in what others wrote to it before the finish.
    if (take_unconfirmed(study_id, trial.number)) take_in_others_writes(trial_id, trial);
    return mirror_.set_trial_datetimes(trial_id, std::move(trial.datetime_start),
                                       std::move(trial.datetime_complete));
  }
  std::set<std::string, std::less<>> had;
  for (const auto& [name, distribution] : (*held)->distributions) had.insert(name);

  if (auto set = mirror_.set_trial_attrs(trial_id, std::move(trial.attrs), false); !set) return set;
  for (const auto& [name, distribution] : trial.distributions) {
    auto value = trial.params.find(name);
    if (value == trial.params.end()) {
      return inconsistent("with a distribution but no value for '" + name + "'");
    }
    if (had.contains(name)) continue;  // the mirror's value and distribution stay
    if (auto set = mirror_.set_trial_param(trial_id, name, distribution, value->second); !set) {
      return set;
    }
  }
  auto current = mirror_.get_cached_trial(trial_id);
  if (!current) return pass(current.error());
  const TrialStateValues& now = (*current)->state_values;
  const bool changed =
      trial.state_values.state() != now.state() ||
      (now.state() == TrialState::COMPLETE && !same_values(trial.state_values, now));
  if (changed) {
    if (auto set = mirror_.set_trial_state_values(trial_id, std::move(trial.state_values)); !set) {
      return set;
    }
  }
  return mirror_.set_trial_datetimes(trial_id, std::move(trial.datetime_start),
                                     std::move(trial.datetime_complete));
}

Result<void> ToNativeStorage::sync_all_trials() {
  if (auto read = sync_studies(/*with_attrs=*/false); !read) return read;
  auto studies = mirror_.get_studies();
  if (!studies) return pass(studies.error());
  std::vector<std::uint32_t> ids;
  for (const PersistedStudy& study : **studies) ids.push_back(study.study_id);
  for (std::uint32_t id : ids) {
    if (auto read = sync_trials(id); !read) return read;
  }
  return {};
}

Result<void> ToNativeStorage::ensure_known(std::uint32_t study_id) {
  if (known(study_id)) return {};
  if (auto read = sync_studies(/*with_attrs=*/false); !read) return read;
  if (known(study_id)) return {};
  return fail(ErrorKind::StudyNotFound);
}

Error ToNativeStorage::study_gone_or(std::uint32_t study_id, Error error) {
  if (error.kind != ErrorKind::StorageError) return error;
  // An interrupt ended the call: asking the object again would wait for what the interrupt ended.
  if (py::has_parked()) return error;
  // A study the object stops listing is dropped from the mirror by this read.
  if (!sync_studies(/*with_attrs=*/false)) return error;
  if (known(study_id)) return error;
  return Error(ErrorKind::StudyNotFound,
               "Study " + std::to_string(study_id) + " was deleted by another client: " + error.message,
               error.location);
}

template <class F>
auto ToNativeStorage::with_retry(F&& step) -> decltype(step()) {
  auto first = step();
  if (first || (first.error().kind != ErrorKind::StudyNotFound &&
                first.error().kind != ErrorKind::TrialNotFound)) {
    return first;
  }
  if (auto read = sync_all_trials(); !read) return pass(read.error());
  return step();
}

Result<const PersistedTrial*> ToNativeStorage::place_created(std::uint32_t study_id,
                                                             PersistedTrial trial,
                                                             AttrMap labels) {
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return pass(slots.error());
  std::uint64_t count = (*slots)->size();
  const std::uint32_t trial_id = trial.trial_id;
  if (trial.number < count) {
    // A new trial under a number the mirror holds: another client replaced the study, which is
    // read again from the start.
    if (auto forgotten = forget_study(study_id, /*keep=*/true); !forgotten) {
      return pass(forgotten.error());
    }
    if (auto attrs = sync_study_from_id(study_id, true); !attrs) return pass(attrs.error());
    count = 0;
  }
  // The next number is applied alone; anything else means trials were created elsewhere meanwhile.
  auto placed = trial.number == count
                    ? sync_trial(study_id, std::move(trial), std::move(labels), count)
                    : sync_trials(study_id);
  if (!placed) return pass(placed.error());
  return mirror_.get_cached_trial(trial_id);
}

// --- the Storage interface ------------------------------------------------------------------------

Result<const PersistedStudy*> ToNativeStorage::create_new_study(std::string name,
                                                                std::vector<Direction> directions) {
  indexed_labels_ = {};
  PyObject* object = py_storage_.get();
  auto id = py_call<std::uint32_t>([&]() -> py::PyResult<std::uint32_t> {
    auto py_name = py::new_str(name);
    if (!py_name) return py::kRaised;
    auto py_directions = directions_to_py(directions);
    if (!py_directions) return py::kRaised;
    auto result = call_method(object, "create_new_study", {py_name->get(), py_directions->get()});
    if (!result) return py::kRaised;
    auto study_id = py::checked(PyObject_GetAttrString(result->get(), "id"));
    if (!study_id) return py::kRaised;
    return py::extract<std::uint32_t>(study_id->get());
  });
  if (!id) return pass(id.error());
  // The object took the name: a study the mirror still holds under it (or under the id) was
  // deleted through another client, and goes.
  std::vector<std::uint32_t> gone;
  if (auto held = mirror_.get_studies()) {
    for (const PersistedStudy& study : **held) {
      if (study.name == name || study.study_id == *id) gone.push_back(study.study_id);
    }
  }
  for (std::uint32_t stale : gone) {
    if (auto forgotten = forget_study(stale, /*keep=*/false); !forgotten) {
      return pass(forgotten.error());
    }
  }
  auto inserted = mirror_.insert_study_with_id(*id, std::move(name), std::move(directions));
  if (!inserted) return pass(inserted.error());
  return *inserted;
}

Result<void> ToNativeStorage::delete_study(std::uint32_t study_id) {
  if (auto found = ensure_known(study_id); !found) return pass(found.error());
  PyObject* object = py_storage_.get();
  auto deleted = py_call<void>([&]() -> py::PyResult<void> {
    auto id = id_to_py(study_id);
    if (!id) return py::kRaised;
    return ignore(call_method(object, "delete_study", {id->get()}));
  });
  if (!deleted) return std::unexpected(study_gone_or(study_id, std::move(deleted.error())));
  return forget_study(study_id, /*keep=*/false);
}

py::PyResult<TrialObjectRead> ToNativeStorage::read_created(PyObject* item,
                                                             std::uint32_t study_id) {
  auto read = pyobject_to_persisted_trial_with_category_labels(item, study_id);
  if (!read) return py::kRaised;
  if (!remember_stamps(item, read->trial.trial_id, seen_stamps_)) return py::kRaised;
  return read;
}

Result<const PersistedTrial*> ToNativeStorage::create_new_trial(std::uint32_t study_id) {
  indexed_labels_ = {};
  if (auto found = ensure_known(study_id); !found) return pass(found.error());
  PyObject* object = py_storage_.get();
  auto read = py_call<TrialObjectRead>([&]() -> py::PyResult<TrialObjectRead> {
    auto id = id_to_py(study_id);
    if (!id) return py::kRaised;
    auto result = call_method(object, "create_new_trial", {id->get()});
    if (!result) return py::kRaised;
    return read_created(result->get(), study_id);
  });
  if (!read) return std::unexpected(study_gone_or(study_id, std::move(read.error())));
  return place_created(study_id, std::move(read->trial), std::move(read->category_labels));
}

Result<const PersistedTrial*> ToNativeStorage::create_new_trial_from_template(
    std::uint32_t study_id, const PersistedTrial& template_trial) {
  indexed_labels_ = {};
  if (auto found = ensure_known(study_id); !found) return pass(found.error());
  PyObject* object = py_storage_.get();
  auto read = py_call<TrialObjectRead>([&]() -> py::PyResult<TrialObjectRead> {
    auto id = id_to_py(study_id);
    if (!id) return py::kRaised;
    auto copy = persisted_trial_to_py(PyPersistedTrial::owned(template_trial, AttrMap{}));
    if (!copy) return py::kRaised;
    auto result = call_method(object, "create_new_trial", {id->get(), copy->get()});
    if (!result) return py::kRaised;
    return read_created(result->get(), study_id);
  });
  if (!read) return std::unexpected(study_gone_or(study_id, std::move(read.error())));
  return place_created(study_id, std::move(read->trial), std::move(read->category_labels));
}

Result<ToNativeStorage::CheckedParam> ToNativeStorage::check_param(
    std::uint32_t trial_id, std::string_view name, const Distribution& distribution) {
  const auto* categorical = distribution.as_categorical();
  auto trial = mirror_.get_cached_trial(trial_id);
  if (!trial && categorical != nullptr) {
    // The Python object is told the choices, which only the mirror's study knows.
    return runtime_error("Failed to find trial while setting categorical parameter: " +
                         error_kind_and_cause(trial.error()));
  }
  if (!trial && trial.error().kind == ErrorKind::TrialNotFound) {
    if (auto read = sync_all_trials(); !read) return pass(read.error());
    trial = mirror_.get_cached_trial(trial_id);
  }
  if (!trial) return pass(trial.error());
  const std::uint32_t study_id = (*trial)->study_id;
  if (auto open = refuse_finished(trial_id); !open) return pass(open.error());
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return pass(slots.error());
  const Distribution* recorded = kavelin_core::find_recorded_distribution(**slots, name);
  // Watched from before the read (ObjectClaims::claim_param): a first value another adapter of the
  // process writes after the read is not missed.
  std::optional<ObjectClaims::ParamClaim> watched;
  if (recorded == nullptr || !recorded->check_compatibility(distribution)) {
    // None held under the name: one recorded elsewhere since the study was read counts too. A
    // refusal rests on the study read again too (another client may have replaced it).
    watched.emplace(claims_->watch_param(study_id, name));
    if (auto read = sync_trials(study_id); !read) return pass(read.error());
    if (auto open = refuse_finished(trial_id); !open) return pass(open.error());
    slots = mirror_.get_trials(study_id);
    if (!slots) return pass(slots.error());
    recorded = kavelin_core::find_recorded_distribution(**slots, name);
  }
  std::optional<std::vector<CategoryLabel>> labels;
  if (categorical != nullptr) {
    auto study = mirror_.get_study(study_id);
    if (!study) {
      return runtime_error("Failed to get categorical labels for parameter '" +
                           std::string(name) + "': " + error_kind_and_cause(study.error()));
    }
    labels = kavelin_core::get_category_labels((*study)->attrs, name, categorical->cardinality);
    if (!labels) {
      return runtime_error("Categorical labels are not available for parameter '" +
                           std::string(name) + "'");
    }
  }
  if (!watched) {
    if (auto fits = claims_->check_param(study_id, name, distribution, labels); !fits) {
      return pass(fits.error());
    }
    return CheckedParam{std::move(labels), {}};
  }
  if (auto claimed = claims_->claim_param(*watched, distribution, labels, recorded); !claimed) {
    return pass(claimed.error());
  }
  return CheckedParam{std::move(labels), std::move(*watched)};
}

Result<void> ToNativeStorage::set_trial_param(std::uint32_t trial_id, std::string_view name,
                                              const Distribution& distribution, double value) {
  // A value changes no labels, and lists a value indexed before it cannot change: they stay held
  // for the check of the labels that follows the write of a categorical value.
  // A value the object took stays there, and a refused one would make every later read of the
  // study fail: what the mirror would refuse is refused before the object is asked.
  auto checked = check_param(trial_id, name, distribution);
  if (!checked) return pass(checked.error());
  PyObject* object = py_storage_.get();
  auto written = py_call<void>([&]() -> py::PyResult<void> {
    auto id = id_to_py(trial_id);
    if (!id) return py::kRaised;
    auto py_name = py::new_str(name);
    if (!py_name) return py::kRaised;
    auto py_distribution =
        distribution_to_py(PyDistribution{distribution, std::move(checked->labels)});
    if (!py_distribution) return py::kRaised;
    auto py_value = py::new_float(value);
    if (!py_value) return py::kRaised;
    return ignore(call_method(object, "set_trial_param", {id->get(), py_name->get(),
                                                          py_distribution->get(),
                                                          py_value->get()}));
  });
  if (!written) return written;
  return with_retry([&] { return mirror_.set_trial_param(trial_id, name, distribution, value); });
}

Result<void> ToNativeStorage::check_waiting(std::uint32_t trial_id) {
  auto held = mirror_.get_cached_trial(trial_id);
  if (!held && held.error().kind == ErrorKind::TrialNotFound) {
    if (auto read = sync_all_trials(); !read) return read;
    held = mirror_.get_cached_trial(trial_id);
  }
  if (!held) return pass(held.error());
  if (!kavelin_core::is_finished((*held)->state())) {
    // Re-read alone: another client may have started or finished it since.
    const Unfinished only{Unfinished::Which::One, (*held)->number};
    if (auto read = sync_trials((*held)->study_id, false, only); !read) return read;
    held = mirror_.get_cached_trial(trial_id);
    if (!held) return pass(held.error());
  }
  if ((*held)->state() != TrialState::WAITING) return kavelin_core::trial_not_waiting(trial_id);
  return {};
}

Result<void> ToNativeStorage::refuse_finished(std::uint32_t trial_id) {
  if (auto open = claims_->check_write(trial_id); !open) return open;
  auto held = mirror_.get_cached_trial(trial_id);
  if (held && kavelin_core::is_finished((*held)->state())) {
    return fail(ErrorKind::TrialAlreadyFinished);
  }
  return {};
}

Result<void> ToNativeStorage::set_trial_state_values(std::uint32_t trial_id,
                                                     TrialStateValues state_values) {
  indexed_labels_ = {};
  PyObject* object = py_storage_.get();
  auto write = [&] {
    return py_call<void>([&]() -> py::PyResult<void> {
      auto id = id_to_py(trial_id);
      if (!id) return py::kRaised;
      auto state = trial_state_to_py(state_values.state());
      if (!state) return py::kRaised;
      auto values = state_values_arg(state_values);
      if (!values) return py::kRaised;
      return ignore(call_method(object, "set_trial_state_values",
                                {id->get(), state->get(), values->get()}));
    });
  };
  const TrialState state = state_values.state();
  const bool finishes = kavelin_core::is_finished(state);
  if (state == TrialState::RUNNING) {
    // Claimed, then read and written: no other adapter of the process starts it in between,
    // whatever the object checks itself.
    auto claimed = claims_->claim_start(trial_id);
    if (!claimed) return kavelin_core::trial_not_waiting(trial_id);
    if (auto started = check_waiting(trial_id); !started) return started;
    if (auto written = write(); !written) return written;
  } else if (finishes) {
    // Claimed while it is on its way: writes through other adapters of the process that did not
    // pass before are refused; those that did reach the object first, or are refused by it.
    if (auto open = refuse_finished(trial_id); !open) return open;
    auto claimed = claims_->claim_finish(trial_id);
    if (!claimed) return pass(claimed.error());
    if (auto written = write(); !written) return written;
    // The next read of the study takes in what others wrote to it before the finish (a trial the
    // mirror lacks is read whole by the retry below).
    if (auto held = mirror_.get_cached_trial(trial_id)) {
      unconfirmed_[(*held)->study_id].push_back((*held)->number);
    }
  } else {
    if (auto open = claims_->check_write(trial_id); !open) return open;
    if (auto written = write(); !written) return written;
  }
  auto stored = with_retry([&] { return mirror_.set_trial_state_values(trial_id, state_values); });
  // The re-read may already bring the trial in finished, as the object has just stored it (another
  // adapter created it): that is the asked-for outcome, not a second finish.
  if (!stored && stored.error().kind == ErrorKind::TrialAlreadyFinished) {
    auto held = mirror_.get_cached_trial(trial_id);
    if (held && (*held)->state() == state_values.state() &&
        same_values((*held)->state_values, state_values)) {
      return {};
    }
  }
  return stored;
}

Result<void> ToNativeStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                            IntermediateValueMap values) {
  indexed_labels_ = {};
  if (auto open = refuse_finished(trial_id); !open) return open;
  PyObject* object = py_storage_.get();
  for (const auto& [step, value] : values) {
    auto written = py_call<void>([&]() -> py::PyResult<void> {
      auto id = id_to_py(trial_id);
      if (!id) return py::kRaised;
      auto py_step = py::new_uint(step);
      if (!py_step) return py::kRaised;
      auto py_value = py::new_float(value);
      if (!py_value) return py::kRaised;
      return ignore(call_method(object, "set_trial_intermediate_value",
                                {id->get(), py_step->get(), py_value->get()}));
    });
    if (!written) return written;
  }
  return with_retry([&] { return mirror_.set_trial_intermediate_values(trial_id, values); });
}

Result<const std::vector<PersistedStudy>*> ToNativeStorage::get_studies() {
  if (auto read = sync_studies(/*with_attrs=*/true); !read) return pass(read.error());
  return mirror_.get_studies();
}

Result<const PersistedStudy*> ToNativeStorage::get_study(std::uint32_t study_id) {
  if (auto read = sync_study_from_id(study_id, true); !read) return pass(read.error());
  auto study = mirror_.get_study(study_id);
  if (!study) return fail(ErrorKind::StudyNotFound);
  return study;
}

Result<std::string> ToNativeStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  if (auto read = sync_study_from_id(study_id, true); !read) return pass(read.error());
  return mirror_.get_study_attr(study_id, key);
}

Result<const TrialSlots*> ToNativeStorage::get_trials(std::uint32_t study_id) {
  if (!known(study_id)) {
    if (auto read = sync_studies(/*with_attrs=*/false); !read) return pass(read.error());
  }
  if (auto read = sync_trials(study_id); !read) return pass(read.error());
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return fail(ErrorKind::StudyNotFound);
  return slots;
}

Result<const PersistedTrial*> ToNativeStorage::get_trial(std::uint32_t trial_id) {
  // A trial the mirror holds is read again alone (with what is new in its study), so that a look
  // at one queued trial costs the same however many others wait; any other, with everything.
  auto held = mirror_.get_cached_trial(trial_id);
  if (held) {
    const Unfinished only{Unfinished::Which::One, (*held)->number};
    if (auto read = sync_trials((*held)->study_id, false, only); !read) return pass(read.error());
  } else if (auto read = sync_all_trials(); !read) {
    return pass(read.error());
  }
  return mirror_.get_cached_trial(trial_id);
}

Result<const PersistedTrial*> ToNativeStorage::get_cached_trial(std::uint32_t trial_id) const {
  return mirror_.get_cached_trial(trial_id);
}

Result<std::uint32_t> ToNativeStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  if (auto number = mirror_.get_trial_number_from_id(trial_id)) return number;
  PyObject* object = py_storage_.get();
  return py_call<std::uint32_t>([&]() -> py::PyResult<std::uint32_t> {
    auto id = id_to_py(trial_id);
    if (!id) return py::kRaised;
    auto result = call_method(object, "get_trial_number_from_id", {id->get()});
    if (!result) return py::kRaised;
    return py::extract<std::uint32_t>(result->get());
  });
}

Result<void> ToNativeStorage::set_category_labels(std::uint32_t study_id, std::string_view name,
                                                  std::vector<CategoryLabel> labels) {
  indexed_labels_.forget_study(study_id);
  return mirror_.set_study_attrs(study_id, kavelin_core::category_labels_to_attrs(name, labels),
                                 /*refuse_overwrite=*/true);
}

Result<std::optional<std::vector<CategoryLabel>>> ToNativeStorage::get_category_labels(
    std::uint32_t study_id, std::string_view name, std::uint64_t n) {
  // Labels that a value indexes are read once between two writes (see indexed_labels_).
  if (auto held = indexed_labels_.find(study_id, name, n)) return std::move(*held);
  if (auto read = sync_study_from_id(study_id, true); !read) return pass(read.error());
  auto study = mirror_.get_study(study_id);
  if (!study) return fail(ErrorKind::StudyNotFound);
  auto slots = mirror_.get_trials(study_id);
  const bool indexed =
      slots && kavelin_core::find_recorded_distribution(**slots, name) != nullptr;
  return indexed_labels_.take(study_id, name,
                              kavelin_core::stored_category_labels((*study)->attrs, name), indexed,
                              n);
}

Result<std::uint32_t> ToNativeStorage::get_trial_id_from_study_id_trial_number(
    std::uint32_t study_id, std::uint32_t number) {
  if (!known(study_id)) {
    if (auto read = sync_studies(/*with_attrs=*/false); !read) return pass(read.error());
  }
  if (auto id = mirror_.get_trial_id_from_study_id_trial_number(study_id, number)) return id;
  if (auto read = sync_trials(study_id); !read) return pass(read.error());
  auto id = mirror_.get_trial_id_from_study_id_trial_number(study_id, number);
  // An omitted trial's slot has no id to give: TrialDiscarded, before anything reaches the object.
  if (id || id.error().kind == ErrorKind::TrialDiscarded) return id;
  return fail(ErrorKind::TrialNotFound);
}

Result<void> ToNativeStorage::check_study_attrs(std::uint32_t study_id, const AttrMap& attrs,
                                                bool refuse_overwrite) {
  // Read afresh: the object has the last word on its attributes and trials.
  if (auto read = sync_study_from_id(study_id, true); !read) return read;
  if (!refuse_overwrite) {
    if (auto read = sync_trials(study_id); !read) return read;
  }
  auto study = mirror_.get_study(study_id);
  if (!study) return fail(ErrorKind::StudyNotFound);
  if (refuse_overwrite) {
    for (const auto& entry : attrs) {
      if ((*study)->attrs.contains(entry.first)) return fail(ErrorKind::AttrOverwriteNotAllowed);
    }
    return {};
  }
  auto slots = mirror_.get_trials(study_id);
  if (!slots) return pass(slots.error());
  // An omitted (discarded) trial may have held any parameter.
  const bool omitted = std::any_of((*slots)->begin(), (*slots)->end(),
                                   [](const auto& slot) { return !slot.has_value(); });
  // A first value another adapter of the process is writing is about to index its labels.
  auto held = [&](std::string_view param) -> Result<bool> {
    return omitted || kavelin_core::find_recorded_distribution(**slots, param) != nullptr ||
           claims_->param_in_flight(study_id, param);
  };
  return kavelin_core::keep_held_labels(attrs, (*study)->attrs, held);
}

Result<void> ToNativeStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                              bool refuse_overwrite) {
  indexed_labels_ = {};
  if (auto found = ensure_known(study_id); !found) return pass(found.error());
  // Only writes that a native storage may refuse are checked.
  if (refuse_overwrite || kavelin_core::has_label_attrs(attrs)) {
    if (auto kept = check_study_attrs(study_id, attrs, refuse_overwrite); !kept) return kept;
  }
  PyObject* object = py_storage_.get();
  auto written = py_call<void>([&]() -> py::PyResult<void> {
    auto dicts = attrs_to_dicts(attrs);
    if (!dicts) return py::kRaised;
    auto id = id_to_py(study_id);
    if (!id) return py::kRaised;
    if (!ignore(call_method(object, "set_study_system_attrs", {id->get(), dicts->system.get()}))) {
      return py::kRaised;
    }
    return ignore(call_method(object, "set_study_user_attrs", {id->get(), dicts->user.get()}));
  });
  if (!written) return std::unexpected(study_gone_or(study_id, std::move(written.error())));
  // The object took them: the mirror follows it, whatever it holds.
  auto stored = mirror_.mirror_study_attrs(study_id, std::move(attrs));
  if (!stored && stored.error().kind == ErrorKind::StudyNotFound) {
    return sync_study_from_id(study_id, true);
  }
  return stored;
}

Result<void> ToNativeStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                              bool /*refuse_overwrite*/) {
  indexed_labels_ = {};
  if (auto open = refuse_finished(trial_id); !open) return open;
  PyObject* object = py_storage_.get();
  auto written = py_call<void>([&]() -> py::PyResult<void> {
    auto dicts = attrs_to_dicts(attrs);
    if (!dicts) return py::kRaised;
    auto id = id_to_py(trial_id);
    if (!id) return py::kRaised;
    if (!ignore(call_method(object, "set_trial_system_attrs", {id->get(), dicts->system.get()}))) {
      return py::kRaised;
    }
    return ignore(call_method(object, "set_trial_user_attrs", {id->get(), dicts->user.get()}));
  });
  if (!written) return written;
  return with_retry([&] { return mirror_.set_trial_attrs(trial_id, attrs, false); });
}

Result<void> ToNativeStorage::sync_complete_trials(std::uint32_t study_id) {
  if (!known(study_id)) {
    if (auto read = sync_studies(/*with_attrs=*/false); !read) return read;
  }
  if (auto slots = mirror_.get_trials(study_id);
      slots &&
      watch(study_id, **slots).unfinished.size() <= kavelin_core::kFewUnfinishedReadAgain) {
    return sync_trials(study_id);
  }
  // New trials first (a trial this adapter finished is read with them; without get_trials_diff
  // the study is read whole unless the object counts as many trials as the mirror holds).
  const bool count_first = unconfirmed_numbers(study_id).empty();
  if (auto read = sync_trials(study_id, count_first, {Unfinished::Which::None}); !read) {
    return read;
  }
  // Then the trials held unfinished only when the object counts other COMPLETE trials than held.
  auto same = kavelin_core::same_complete_count(
      [&](std::span<const TrialState> states) { return get_n_trials(study_id, states); },
      [&]() -> Result<std::optional<std::size_t>> {
        auto held = mirror_.get_complete_trials(study_id);
        if (!held) return pass(held.error());
        return held->size();
      });
  if (!same) return pass(same.error());
  if (*same) return {};
  return sync_trials(study_id);
}

Result<std::vector<const PersistedTrial*>> ToNativeStorage::get_complete_trials(
    std::uint32_t study_id) {
  if (auto read = sync_complete_trials(study_id); !read) return pass(read.error());
  return mirror_.get_complete_trials(study_id);
}

Result<DistributionMap> ToNativeStorage::get_joint_search_space(std::uint32_t study_id) {
  if (auto read = sync_complete_trials(study_id); !read) return pass(read.error());
  return mirror_.get_joint_search_space(study_id);
}

Result<std::uint32_t> ToNativeStorage::get_n_trials(
    std::uint32_t study_id, std::optional<std::span<const TrialState>> states) {
  PyObject* object = py_storage_.get();
  auto count = py_call<std::uint32_t>([&] { return call_get_n_trials(object, study_id, states); });
  if (!count) return std::unexpected(study_gone_or(study_id, std::move(count.error())));
  return count;
}

Result<void> ToNativeStorage::discard_trials(std::span<const std::uint32_t> trial_ids) {
  indexed_labels_ = {};
  PyObject* object = py_storage_.get();
  return py_call<void>([&]() -> py::PyResult<void> {
    auto ids = uint_list_to_py(trial_ids);
    if (!ids) return py::kRaised;
    return ignore(call_method(object, "discard_trials", {ids->get()}));
  });
}

bool ToNativeStorage::may_omit_trials() const { return call_may_omit_trials(py_storage_.get()); }

Result<bool> ToNativeStorage::omits_trials() {
  PyObject* object = py_storage_.get();
  return py_call<bool>([&] { return read_may_omit_trials(object); });
}

Result<std::vector<std::uint32_t>> ToNativeStorage::get_waiting_trial_ids(std::uint32_t study_id) {
  // Trials another client stored since the last read, a waiting one among them, are read now, so
  // that the ask that lists them starts it. With get_trials_diff that read costs what is new: a
  // held waiting trial that another client started is refused by its start, which reads it again,
  // and trials left running are not asked for at all. An object without it hands out the whole
  // study, so it is first asked how many trials the study has, and read only when that is not what
  // the mirror holds.
  if (!known(study_id)) {
    if (auto read = sync_studies(/*with_attrs=*/false); !read) return pass(read.error());
  }
  if (auto read = sync_trials(study_id, /*count_first=*/true, {Unfinished::Which::None});
      !read) {
    return pass(read.error());
  }
  return mirror_.get_waiting_trial_ids(study_id);
}

// --- the Python class -----------------------------------------------------------------------------

py::PyResult<StorageHandle> new_to_native_storage(PyObject* object) {
  // A class would pass for a storage written in Python, whose methods then fail unbound; a text or
  // path has no storage methods at all.
  if (!refuse_class_argument(object, "storage")) return py::kRaised;
  if (!refuse_path_as_storage(object, "storage")) return py::kRaised;
  if (!refuse_uninitialised_storage(object)) return py::kRaised;
  if (!refuse_object_without_storage_methods(object, "storage")) return py::kRaised;
  auto storage = ToNativeStorage::open(object);
  if (!storage) return raise_core_error(std::move(storage.error()));
  ToNativeStorage* adapter = storage->get();
  auto handle =
      kavelin_core::make_storage_handle(std::move(*storage), make_adapter_lock());
  adapter->expose_to_collector(handle.get());
  return handle;
}

namespace {

constexpr py::Param kNewParams[] = {{"storage"}};
constexpr py::Signature kNew{"ToNativeStorage", py::Receiver::None, kNewParams};
constexpr py::Param kStatesParams[] = {{"study_id"},
                                       {"states", "None", py::ParamKind::KeywordOnly}};
constexpr py::Signature kGetTrials{"get_trials", py::Receiver::Self, kStatesParams};
constexpr py::Signature kGetNTrials{"get_n_trials", py::Receiver::Self, kStatesParams};

PyObject* to_native_storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<1> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto handle = new_to_native_storage(a[0]);
  if (!handle) return nullptr;
  return py::release(py::make_boxed(type, PyStorageObject{std::move(*handle)}));
}

struct StatesArgs {
  std::uint32_t study_id;
  std::optional<std::vector<TrialState>> states;
};

py::PyResult<StatesArgs> bind_states_args(const py::Signature& signature, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(signature, args, nargs, kwnames, a)) return py::kRaised;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return py::kRaised;
  auto states = py::arg_or<std::optional<std::vector<TrialState>>>(a[1], "states", std::nullopt);
  if (!states) return py::kRaised;
  return StatesArgs{*study_id, std::move(*states)};
}

// Runs `work` on the adapter under the handle's write lock, with the interpreter lock released for
// the wait and the work (the adapter takes it back for each call into Python).
template <class F>
auto locked(const StorageHandle& handle, F&& work)
    -> py::PyResult<typename std::invoke_result_t<F, kavelin_core::Storage&>::value_type> {
  using R = std::invoke_result_t<F, kavelin_core::Storage&>;
  std::optional<kavelin_core::PoisonError> refused;
  std::optional<R> result;
  {
    py::AllowThreads released;
    auto guard = handle->write();
    if (!guard) {
      refused = std::move(guard.error());
    } else {
      result.emplace(std::forward<F>(work)(**guard));
    }
  }
  if (refused) {
    return py::fail(PyExc_RuntimeError,
                    "Failed to acquire the storage guard: " +
                        (refused->cause ? *refused->cause : std::string("PoisonError { .. }")));
  }
  if (!*result) return raise_core_error(std::move(result->error()));
  return std::move(**result);
}

PyObject* get_trials_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  auto bound = bind_states_args(kGetTrials, args, nargs, kwnames);
  if (!bound) return nullptr;
  StorageHandle handle = boxed_storage_handle(self);
  auto stubs = locked(handle, [&](kavelin_core::Storage& s) -> Result<std::vector<TrialStub>> {
    auto slots = s.get_trials(bound->study_id);
    if (!slots) return pass(slots.error());
    std::vector<TrialStub> out;
    for (const auto& slot : **slots) {
      if (!slot) continue;
      if (bound->states && std::find(bound->states->begin(), bound->states->end(),
                                     slot->state()) == bound->states->end()) {
        continue;
      }
      out.push_back(TrialStub::of(*slot));
    }
    return out;
  });
  if (!stubs) return nullptr;
  return py::release(storage_backed_list(handle, *stubs));
}

PyObject* get_n_trials_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto bound = bind_states_args(kGetNTrials, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto count = locked(boxed_storage_handle(self), [&](kavelin_core::Storage& s) {
    std::optional<std::span<const TrialState>> filter;
    if (bound->states) filter = std::span<const TrialState>(*bound->states);
    return s.get_n_trials(bound->study_id, filter);
  });
  if (!count) return nullptr;
  return py::release(py::new_uint(*count));
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.ToNativeStorage", sizeof(py::Boxed<PyStorageObject>));
  builder.doc(kNew)
      .flags(Py_TPFLAGS_BASETYPE)
      .slot<&StorageInit<&to_native_storage_new>::blank>(Py_tp_new)
      .slot<&StorageInit<&to_native_storage_new>::init>(Py_tp_init)
      .slot<&py::dealloc_boxed<PyStorageObject>>(Py_tp_dealloc);
  add_storage_collection(builder);
  builder
      .method<&get_trials_method>(kGetTrials)
      .method<&get_n_trials_method>(kGetNTrials);
  auto type = builder.build();
  if (!type) return py::kRaised;
  register_storage_type(reinterpret_cast<PyTypeObject*>(type->get()), StorageClassKind::ToNative);
  return type;
}

}  // namespace

py::PyResult<PyTypeObject*> to_native_storage_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
