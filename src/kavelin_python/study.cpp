#include "kavelin_python/study.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/core_trial.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/direction.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/held_objects.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/objective.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/storage/binding.hpp"
#include "kavelin_python/storage/wait_interrupt.hpp"
#include "kavelin_python/stored_trial.hpp"
#include "kavelin_python/trial.hpp"
#include "kavelin_python/trial_queue/binding.hpp"
#include "kavelin_python/trial_state.hpp"
#include "kavelin_storage/wait_notice.hpp"

namespace kavelin {

namespace {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::Storage;
using kavelin_core::StorageHandle;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

PyObject* raised(std::unexpected<py::Raised>) { return nullptr; }

PyStudy& study_of(PyObject* self) { return py::unbox<PyStudy>(self); }
py::BorrowFlag& borrow_of(PyObject* self) { return py::boxed<PyStudy>(self)->borrow; }

// Storage work that yields nothing but success.
using Done = std::monostate;

// "{phrase}: {kind name}" for a failed storage step, with the cause when the error has one to say
// (error_kind_and_cause), or the poisoned-lock text in the given form.
std::unexpected<py::Raised> raise_read_failure(std::string_view phrase, StoredReadError failure,
                                               PoisonText poison) {
  if (!failure.error) return raise_stored_read_error(std::move(failure), poison);
  std::string message(phrase);
  message += ": ";
  message += error_kind_and_cause(*failure.error);
  return py::fail(PyExc_RuntimeError, message);
}

std::unexpected<py::Raised> raise_read_failure(std::string_view phrase, const Error& error) {
  return raise_read_failure(phrase, StoredReadError{error}, PoisonText::Plain);
}

// The storage-backed record of trial `number` of the study, looked up under the held lock. The
// phrase of the failing lookup is left in `phrase`.
Result<PyPersistedTrial> lookup_trial(Storage& storage, const StorageHandle& handle,
                                      std::uint32_t study_id, std::uint32_t number,
                                      const char*& phrase) {
  phrase = "Failed to get trial id";
  auto trial_id = storage.get_trial_id_from_study_id_trial_number(study_id, number);
  if (!trial_id) return std::unexpected(std::move(trial_id.error()));
  phrase = "Failed to get trial";
  auto trial = storage.get_trial(*trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  return PyPersistedTrial::storage_backed(handle, **trial);
}

// The Python object of the trial numbered `number`, read back after a tell or a best-trial choice.
py::PyResult<py::Ref> read_back_trial(const kavelin_core::Study& study, std::uint32_t number) {
  const char* phrase = "";
  auto record = with_storage_written(study.storage, [&](Storage& storage) {
    return lookup_trial(storage, study.storage, study.study_id, number, phrase);
  });
  if (!record) return raise_read_failure(phrase, std::move(record.error()), PoisonText::Debug);
  return persisted_trial_to_py(std::move(*record));
}

// --- constructor, properties and text forms ----------------------------------------------------

constexpr py::Param kNewParams[] = {
    {"study_id"}, {"name"}, {"directions"}, {"storage"}, {"sampler"}};
constexpr py::Signature kNew{"Study", py::Receiver::None, kNewParams};

// A study object over a stored study must count as many objectives as the stored study: its tells
// would otherwise store values of the wrong length, which every later read of that study's best
// trials refuses. An id that names no stored study is accepted as it is.
py::PyResult<std::monostate> stored_directions_match(const kavelin_core::StorageHandle& storage,
                                                     std::uint32_t study_id, std::size_t given) {
  auto stored = with_storage_written(storage, [&](Storage& s) -> kavelin_core::Result<std::size_t> {
    auto study = s.get_study(study_id);
    if (!study) return std::unexpected(std::move(study.error()));
    return (*study)->directions.size();
  });
  if (!stored) {
    StoredReadError& failure = stored.error();
    if (failure.error && failure.error->kind == ErrorKind::StudyNotFound) return std::monostate{};
    return raise_stored_read_error(std::move(failure), PoisonText::Plain);
  }
  if (*stored == given) return std::monostate{};
  std::string message = "Study " + std::to_string(study_id) + " is stored with " +
                        std::to_string(*stored) + " directions, but " + std::to_string(given) +
                        " directions were given";
  return py::fail(PyExc_ValueError, message);
}

PyObject* study_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<5> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[0], "study_id");
  if (!study_id) return nullptr;
  auto name = py::arg<std::string>(a[1], "name");
  if (!name) return nullptr;
  auto directions = py::arg<std::vector<Direction>>(a[2], "directions");
  if (!directions) return nullptr;
  auto storage = resolve_storage_pyobj(a[3]);
  if (!storage) return nullptr;
  if (!stored_directions_match(storage->handle, *study_id, directions->size())) return nullptr;
  auto sampler = resolve_sampler_pyobj(a[4]);
  if (!sampler) return nullptr;
  // Always a queue of its own: studies built here never share one.
  auto queue = into_trial_queue_pyobj(nullptr);
  if (!queue) return nullptr;
  kavelin_core::Study study{std::move(*name), std::move(*directions), storage->handle,
                            sampler->handle,  queue->handle,          *study_id};
  return py::release(
      py::make_boxed(type, PyStudy{std::move(study), std::move(storage->object),
                                   std::move(sampler->object), std::move(queue->object)}));
}

// The object held in a field; None only after the collector cleared it.
PyObject* field_object(PyObject* self, py::Ref PyStudy::* field) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  PyObject* object = (study_of(self).*field).get();
  return Py_NewRef(object != nullptr ? object : Py_None);
}

PyObject* get_storage(PyObject* self) { return field_object(self, &PyStudy::storage); }
PyObject* get_sampler(PyObject* self) { return field_object(self, &PyStudy::sampler); }
PyObject* get_trial_queue(PyObject* self) { return field_object(self, &PyStudy::trial_queue); }

PyObject* get_study_id(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  return py::release(py::new_uint(study_of(self).study.study_id));
}

PyObject* get_study_name(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  return py::release(py::new_str(study_of(self).study.name));
}

PyObject* get_directions(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  return py::release(directions_to_py(study_of(self).study.directions));
}

std::string study_text(const kavelin_core::Study& study) {
  std::string out = "id=";
  out += std::to_string(study.study_id);
  out += " name=";
  out += study.name;
  out += " directions=[";
  for (std::size_t i = 0; i < study.directions.size(); ++i) {
    if (i > 0) out += ", ";
    out += kavelin_core::direction_name(study.directions[i]);
  }
  out += "]";
  return out;
}

PyObject* study_str(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  return py::message_str(study_text(study_of(self).study)).release();
}

PyObject* study_repr(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  py::Ref name = py::Ref::steal(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  std::string text = py::lossy_utf8(name.get());
  text += "(";
  text += study_text(study_of(self).study);
  text += ")";
  return py::message_str(text).release();
}

// --- user attributes ---------------------------------------------------------------------------

constexpr py::Param kSetUserAttrParams[] = {{"key"}, {"value"}};
constexpr py::Signature kSetUserAttr{"set_user_attr", py::Receiver::Self, kSetUserAttrParams};

py::PyResult<void> write_study_attrs(const kavelin_core::Study& study, AttrMap attrs) {
  auto written = with_storage_written(study.storage, [&](Storage& storage) -> Result<Done> {
    auto ok = storage.set_study_attrs(study.study_id, std::move(attrs), false);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return Done{};
  });
  if (!written) return raise_stored_read_error(std::move(written.error()), PoisonText::Debug);
  return {};
}

PyObject* set_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kSetUserAttr, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  auto key = py::arg<std::string>(a[0], "key");
  if (!key) return nullptr;
  auto value = py::arg<std::string>(a[1], "value");
  if (!value) return nullptr;
  AttrMap attrs;
  attrs.emplace(AttrKey::user(*key), std::move(*value));
  if (!write_study_attrs(study_of(self).study, std::move(attrs))) return nullptr;
  Py_RETURN_NONE;
}

constexpr py::Param kSetUserAttrsParams[] = {{"attrs"}};
constexpr py::Signature kSetUserAttrs{"set_user_attrs", py::Receiver::Self, kSetUserAttrsParams};

PyObject* set_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kSetUserAttrs, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).exclusive();
  if (!use) return nullptr;
  auto attrs = pyobj_to_attrs_with_kind(a[0], AttrKey::Kind::User);
  if (!attrs) return nullptr;
  if (!write_study_attrs(study_of(self).study, std::move(*attrs))) return nullptr;
  Py_RETURN_NONE;
}

constexpr py::Param kGetUserAttrParams[] = {
    {"key"},
    {"decoder", "None", py::ParamKind::KeywordOnly},
    {"default", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kGetUserAttr{"get_user_attr", py::Receiver::Self, kGetUserAttrParams};

PyObject* get_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kGetUserAttr, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  auto key = py::arg<std::string>(a[0], "key");
  if (!key) return nullptr;
  PyObject* decoder = a[1] == Py_None ? nullptr : a[1];
  PyObject* fallback = a[2] == Py_None ? nullptr : a[2];
  const kavelin_core::Study& study = study_of(self).study;
  auto value = with_storage_written(study.storage, [&](Storage& storage) {
    return read_study_attr_by_name(storage, study.study_id, AttrKey::Kind::User, *key);
  });
  if (!value) {
    StoredReadError& failure = value.error();
    if (failure.error && failure.error->kind == ErrorKind::AttrNotFound) {
      return Py_NewRef(fallback != nullptr ? fallback : Py_None);
    }
    return raised(raise_stored_read_error(std::move(failure), PoisonText::Debug));
  }
  auto text = py::new_str(*value);
  if (!text) return nullptr;
  if (decoder == nullptr) return text->release();
  return PyObject_CallOneArg(decoder, text->get());
}

PyObject* get_user_attrs(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  const kavelin_core::Study& study = study_of(self).study;
  auto attrs = with_storage_written(study.storage, [&](Storage& storage) -> Result<AttrMap> {
    auto record = storage.get_study(study.study_id);
    if (!record) return std::unexpected(std::move(record.error()));
    AttrMap user;
    for (const auto& [key, value] : (*record)->attrs) {
      if (key.is_user()) user.emplace(key, value);
    }
    return user;
  });
  if (!attrs)
    return raised(
        raise_read_failure("Failed to get study", std::move(attrs.error()), PoisonText::Plain));
  return py::release(attrs_of_kind_to_py(*attrs, AttrKey::Kind::User));
}

// --- ask and tell ------------------------------------------------------------------------------

// Makes `context` the __context__ of the pending exception.
void chain_to_pending(const py::FetchedError& context) {
  if (context.value() == nullptr) return;
  py::FetchedError pending = py::FetchedError::fetch();
  if (pending.value() != nullptr && pending.value() != context.value()) {
    PyException_SetContext(pending.value(), Py_NewRef(context.value()));
  }
  std::move(pending).restore();
}

std::unexpected<py::Raised> raise_tell_failed(const Error& error) {
  if (py::restore_parked()) return py::kRaised;
  return py::fail(PyExc_RuntimeError, "Failed to tell: " + error.to_string());
}

// Python's repr of a float.
std::string float_repr(double value) {
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    return std::to_string(value);
  }
  std::string out(text);
  PyMem_Free(text);
  return out;
}

// Added to the interrupt that ended the write of trial `number`'s outcome `told`: what is left, and
// the call that stores it by hand.
std::string left_running_note(std::uint32_t number, const TrialStateValues& told) {
  const std::string n = std::to_string(number);
  std::string call = "study.tell(" + n + ", ";
  switch (told.state()) {
    case TrialState::COMPLETE: {
      const std::vector<double>& values = told.values();
      if (values.size() == 1) {
        call += float_repr(values[0]);
      } else {
        call += "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (i > 0) call += ", ";
          call += float_repr(values[i]);
        }
        call += "]";
      }
      break;
    }
    case TrialState::PRUNED:
      call += "state=kavelin.TrialState.PRUNED";
      break;
    default:
      call += "state=kavelin.TrialState.FAIL";
      break;
  }
  call += ")";
  return "kavelin: trial " + n + " is left RUNNING: this interrupt ended the write of its " +
         "outcome. Once no worker runs it, store it by hand with " + call +
         " (see \"Stopping and resuming\" in kavelin's README).";
}

// The failure of the write of trial `number`'s outcome `told`. One that an interrupt ended (a
// signal handler's exception, parked) raises that interrupt, noted with the trial it leaves
// RUNNING. Whether an interrupt ended it.
bool raise_outcome_failed(const Error& error, std::uint32_t number, const TrialStateValues& told) {
  const bool interrupted = py::has_parked();
  (void)raise_tell_failed(error);
  if (interrupted) py::add_note(left_running_note(number, told));
  return interrupted;
}

// Stores trial `number`'s outcome once more, after an interrupt raised inside a storage object's
// method ended the first write: that object may have stored it before the interrupt, so a refusal
// of the trial as finished with this very outcome is success. Called with the interpreter lock,
// which it gives up for the write.
Result<void> store_again(const kavelin_core::Study& study, std::uint32_t number,
                         const TrialStateValues& told) {
  auto stored = with_storage_written(study.storage, [&](Storage& storage) -> Result<Done> {
    auto trial_id = storage.get_trial_id_from_study_id_trial_number(study.study_id, number);
    if (!trial_id) return std::unexpected(std::move(trial_id.error()));
    auto set = storage.set_trial_state_values(*trial_id, told);
    if (set) return Done{};
    if (set.error().kind == ErrorKind::TrialAlreadyFinished) {
      auto trial = storage.get_trial(*trial_id);
      if (trial && (*trial)->state() == told.state() &&
          (told.state() != TrialState::COMPLETE || (*trial)->state_values.values() == told.values())) {
        return Done{};
      }
    }
    return std::unexpected(std::move(set.error()));
  });
  if (stored) return {};
  if (stored.error().error) return std::unexpected(std::move(*stored.error().error));
  return kavelin_core::fail(ErrorKind::Unexpected,
                            stored.error().refused.value_or("Failed to acquire the storage guard"));
}

// Stores trial `number`'s outcome `told` (the caller holds the interpreter lock). The user has
// this outcome already: a first Ctrl-C while the write waits (for a busy file, a journal's lock,
// another thread's step) lets the write go on, and one raised inside a storage object's own method
// has the write tried once more; either is raised once the outcome is stored. A second Ctrl-C ends
// the write, noted with the trial it leaves RUNNING. False with the exception set when the tell
// failed or an interrupt is to be raised.
bool store_outcome(const kavelin_core::Study& study, std::uint32_t number,
                   const TrialStateValues& told) {
  InterruptHold hold(number);
  // The tell takes a copy: the outcome stays here for a second write and for the note.
  auto result = py::without_gil([&] { return study.tell(number, told); });
  if (!result && hold.hold_parked()) {
    result = store_again(study, number, told);
  }
  if (!result) {
    if (!raise_outcome_failed(result.error(), number, told) && hold.holds()) {
      // The user's interrupt is what they get; the failure that kept the outcome out is its
      // context.
      py::FetchedError failure = py::FetchedError::fetch();
      (void)hold.restore_held(&failure);
    }
    return false;
  }
  return !hold.restore_held();
}

// Records trial `number` as failed after the interrupt `raised` (the user's first Ctrl-C) ended
// its objective or its ask. Such a write that has to wait says so at once, and what the next
// Ctrl-C does. The result of the tell.
Result<void> record_failed_after_interrupt(const kavelin_core::Study& study, std::uint32_t number,
                                           const py::FetchedError& raised) {
  const std::string trial = "trial " + std::to_string(number);
  kavelin_storage::WaitNotice notice(
      "recording " + trial + " as failed after " + raised.type_name(),
      "a second Ctrl-C ends it and leaves " + trial + " RUNNING.");
  return py::without_gil([&] { return study.tell(number, TrialStateValues::fail()); });
}

// The note on an interrupt that ended an ask after it had started trial `number`.
std::string ask_interrupted_note(std::uint32_t number) {
  return "kavelin: trial " + std::to_string(number) +
         ", which the interrupted ask had started, is stored as failed.";
}

// A failed ask. One that Ctrl-C (KeyboardInterrupt) ended after it started a trial has that trial
// recorded as failed first, as optimize records the trial of an interrupted objective, and says
// so; when that record fails, its failure is raised with the interrupt as its context.
std::unexpected<py::Raised> raise_ask_failed(const kavelin_core::Study& study, Error error,
                                             std::optional<std::uint32_t> started) {
  if (!started || !py::has_parked()) return raise_core_error(std::move(error));
  (void)py::restore_parked();
  py::FetchedError interrupt = py::FetchedError::fetch();
  if (!interrupt.matches(PyExc_KeyboardInterrupt)) {
    std::move(interrupt).restore();
    return py::kRaised;
  }
  if (auto recorded = record_failed_after_interrupt(study, *started, interrupt); !recorded) {
    (void)raise_outcome_failed(recorded.error(), *started, TrialStateValues::fail());
    chain_to_pending(interrupt);
    return py::kRaised;
  }
  std::move(interrupt).restore();
  py::add_note(ask_interrupted_note(*started));
  return py::kRaised;
}

constexpr py::Signature kAsk{"ask", py::Receiver::Self};

PyObject* ask(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  PyStudy& study = study_of(self);
  std::optional<std::uint32_t> started;
  auto trial = py::without_gil([&] { return study.study.ask(&started); });
  if (!trial) return raised(raise_ask_failed(study.study, std::move(trial.error()), started));
  PyObject* storage = study.storage ? study.storage.get() : Py_None;
  return py::release(make_py_trial(std::move(*trial), storage));
}

constexpr py::Param kTellParams[] = {{"number"}, {"values", "None"}, {"state", "None"}};
constexpr py::Signature kTell{"tell", py::Receiver::Self, kTellParams};

py::PyResult<std::vector<double>> tell_values(PyObject* values) {
  auto converted = objective_result_to_values(values);
  if (!converted) py::add_processing_note("values");
  return converted;
}

PyObject* tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kTell, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  auto number = py::arg<std::uint32_t>(a[0], "number");
  if (!number) return nullptr;
  PyObject* values = a[1] == Py_None ? nullptr : a[1];
  auto state = py::arg_or<std::optional<TrialState>>(a[2], "state", std::nullopt);
  if (!state) return nullptr;
  const kavelin_core::Study& study = study_of(self).study;

  TrialStateValues told;
  if (!*state) {
    if (values == nullptr) {
      return py::raise(PyExc_ValueError, "Either state or values must be specified");
    }
    auto converted = tell_values(values);
    if (!converted) return nullptr;
    if (auto reason = values_infeasible_reason(*converted, study.directions.size())) {
      if (!warn_user(*reason)) return nullptr;
      told = TrialStateValues::fail();
    } else {
      told = TrialStateValues::complete(std::move(*converted));
    }
  } else {
    switch (**state) {
      case TrialState::COMPLETE: {
        if (values == nullptr) {
          return py::raise(PyExc_ValueError, "values must be specified when state is COMPLETE");
        }
        auto converted = tell_values(values);
        if (!converted) return nullptr;
        if (auto reason = values_infeasible_reason(*converted, study.directions.size())) {
          return py::raise(PyExc_ValueError, *reason);
        }
        told = TrialStateValues::complete(std::move(*converted));
        break;
      }
      case TrialState::PRUNED:
        told = TrialStateValues::pruned();
        break;
      case TrialState::FAIL:
        told = TrialStateValues::fail();
        break;
      case TrialState::RUNNING:
        return py::raise(PyExc_ValueError, "Cannot tell running trials with values");
      case TrialState::WAITING:
        return py::raise(PyExc_ValueError, "Cannot tell waiting trials with values");
    }
  }

  if (!store_outcome(study, *number, told)) return nullptr;
  return py::release(read_back_trial(study, *number));
}

// --- optimize ----------------------------------------------------------------------------------

// The classes of `catch`, in order: none for None; the class itself for an exception class; else
// every item of the iterable, each of which must be an exception class.
py::PyResult<std::vector<py::Ref>> normalize_catch(PyObject* catch_arg) {
  std::vector<py::Ref> classes;
  if (catch_arg == nullptr || catch_arg == Py_None) return classes;
  py::Ref builtins = py::Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return py::kRaised;
  py::Ref base = py::Ref::steal(PyObject_GetAttrString(builtins.get(), "BaseException"));
  if (!base) return py::kRaised;
  constexpr std::string_view kBadCatch =
      "The catch argument must be an exception class or an iterable of exception classes.";
  if (PyType_Check(catch_arg)) {
    int is_exception = PyObject_IsSubclass(catch_arg, base.get());
    if (is_exception < 0) return py::kRaised;
    if (is_exception == 1) {
      classes.push_back(py::Ref::borrow(catch_arg));
      return classes;
    }
  }
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(catch_arg));
  if (!iterator) return py::kRaised;
  while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyType_Check(item.get())) return py::fail(PyExc_TypeError, kBadCatch);
    int is_exception = PyObject_IsSubclass(item.get(), base.get());
    if (is_exception < 0) return py::kRaised;
    if (is_exception == 0) return py::fail(PyExc_TypeError, kBadCatch);
    classes.push_back(std::move(item));
  }
  if (PyErr_Occurred()) return py::kRaised;
  return classes;
}

// Calls the objective for one asked trial and returns its values, or nothing with its exception
// (or the failure to make its Trial object or to convert its result) pending.
py::PyResult<std::vector<double>> run_objective(PyObject* objective, kavelin_core::Trial trial,
                                                PyObject* storage) {
  py::Ref result;
  {
    auto py_trial = make_py_trial(std::move(trial), storage);
    if (!py_trial) return py::kRaised;
    result = py::Ref::steal(PyObject_CallOneArg(objective, py_trial->get()));
  }
  if (!result) return py::kRaised;
  return objective_result_to_values(result.get());
}

constexpr py::Param kOptimizeParams[] = {{"objective"}, {"n_trials"}, {"catch", "None"}};
constexpr py::Signature kOptimize{"optimize", py::Receiver::Self, kOptimizeParams};

PyObject* optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kOptimize, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  PyObject* objective = a[0];
  auto n_trials = py::arg<std::uint64_t>(a[1], "n_trials");
  if (!n_trials) return nullptr;
  auto catches = normalize_catch(a[2]);
  if (!catches) return nullptr;

  PyStudy& study = study_of(self);
  const kavelin_core::Study& core = study.study;
  // The loop keeps its own reference: the storage object outlives any clearing of the study.
  py::Ref storage = py::Ref::borrow(study.storage ? study.storage.get() : Py_None);

  for (std::uint64_t i = 0; i < *n_trials; ++i) {
    std::optional<std::uint32_t> started;
    auto trial = py::without_gil([&] { return core.ask(&started); });
    if (!trial) return raised(raise_ask_failed(core, std::move(trial.error()), started));
    const std::uint32_t number = trial->number();

    auto values = run_objective(objective, std::move(*trial), storage.get());
    if (values) {
      TrialStateValues told = TrialStateValues::complete(std::move(*values));
      if (auto reason = values_infeasible_reason(told.values(), core.directions.size())) {
        // A warning turned into an error ends the loop with the trial left RUNNING.
        if (!warn_user(*reason)) return nullptr;
        told = TrialStateValues::fail();
      }
      if (!store_outcome(core, number, told)) return nullptr;
      continue;
    }

    py::FetchedError raised = py::FetchedError::fetch();
    auto pruned_class = exception_class(ExceptionClass::TrialPruned);
    if (!pruned_class) {
      chain_to_pending(raised);
      return nullptr;
    }
    const bool pruned = raised.matches(*pruned_class);
    bool reraise = !pruned;
    if (reraise) {
      for (const py::Ref& cls : *catches) {
        if (raised.matches(cls.get())) {
          reraise = false;
          break;
        }
      }
    }
    TrialStateValues told = pruned ? TrialStateValues::pruned() : TrialStateValues::fail();
    // After Ctrl-C the user waits for the prompt: a record of the failure that has to wait (for a
    // busy file, a journal's lock) says so at once, and what the next Ctrl-C does. Any other
    // outcome is stored as a computed value is.
    if (!raised.matches(PyExc_KeyboardInterrupt)) {
      if (!store_outcome(core, number, told)) {
        chain_to_pending(raised);
        return nullptr;
      }
    } else if (auto result = record_failed_after_interrupt(core, number, raised); !result) {
      // The objective's exception stays visible as the context of the tell failure.
      (void)raise_outcome_failed(result.error(), number, TrialStateValues::fail());
      chain_to_pending(raised);
      return nullptr;
    }
    if (reraise) {
      std::move(raised).restore();
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// --- trials and best trials ----------------------------------------------------------------------

// The storage-backed records of the study's trials that are not discarded, in number order, kept
// when `keep` says so.
template <class Keep>
py::PyResult<py::Ref> trials_where(const kavelin_core::Study& study, Keep keep) {
  auto stubs = with_storage_written(
      study.storage, [&](Storage& storage) -> Result<std::vector<TrialStub>> {
        auto slots = storage.get_trials(study.study_id);
        if (!slots) return std::unexpected(std::move(slots.error()));
        std::vector<TrialStub> out;
        out.reserve((*slots)->size());
        for (const std::optional<PersistedTrial>& slot : **slots) {
          if (slot && keep(*slot)) out.push_back(TrialStub::of(*slot));
        }
        return out;
      });
  if (!stubs)
    return raise_read_failure("Failed to get trials", std::move(stubs.error()), PoisonText::Plain);
  return storage_backed_list(study.storage, *stubs);
}

PyObject* get_trials_property(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  return py::release(
      trials_where(study_of(self).study, [](const PersistedTrial&) { return true; }));
}

constexpr py::Param kGetTrialsParams[] = {{"states", "None", py::ParamKind::KeywordOnly}};
constexpr py::Signature kGetTrials{"get_trials", py::Receiver::Self, kGetTrialsParams};

PyObject* get_trials(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kGetTrials, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  auto states = py::arg_or<std::optional<std::vector<TrialState>>>(a[0], "states", std::nullopt);
  if (!states) return nullptr;
  const kavelin_core::Study& study = study_of(self).study;
  if (!*states) {
    return py::release(trials_where(study, [](const PersistedTrial&) { return true; }));
  }
  bool wanted[kavelin_core::kTrialStateCount] = {};
  for (TrialState state : **states) wanted[static_cast<int>(state)] = true;
  return py::release(trials_where(
      study, [&](const PersistedTrial& trial) { return wanted[static_cast<int>(trial.state())]; }));
}

PyObject* get_best_trial(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  const kavelin_core::Study& study = study_of(self).study;
  auto number = py::without_gil([&] { return kavelin_core::get_best_trial(study); });
  if (!number) return raised(raise_read_failure("Failed to get the best trial", number.error()));
  return py::release(read_back_trial(study, *number));
}

PyObject* get_best_trials(PyObject* self) {
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  const kavelin_core::Study& study = study_of(self).study;
  auto front = py::without_gil([&] { return kavelin_core::get_pareto_front(study); });
  if (!front) return raised(raise_read_failure("Failed to get the pareto front", front.error()));
  using Stubs = std::expected<std::vector<TrialStub>, std::uint32_t>;
  auto stubs = with_storage_written(study.storage, [&](Storage& storage) -> Result<Stubs> {
    auto slots = storage.get_trials(study.study_id);
    if (!slots) return std::unexpected(std::move(slots.error()));
    return pareto_front_stubs(*front, **slots);
  });
  if (!stubs)
    return raised(
        raise_read_failure("Failed to get trials", std::move(stubs.error()), PoisonText::Plain));
  if (!*stubs) return raised(raise_front_trial_not_found(stubs->error()));
  return py::release(storage_backed_list(study.storage, **stubs));
}

// --- enqueue_trial and add_trial -----------------------------------------------------------------

// A fixed parameter value as a label: None; a bool (numpy's too); anything with an integer index;
// anything float() accepts; a str; nothing for a value of no label type. Each failed attempt's error
// is dropped before the next, except one that must propagate (KeyboardInterrupt, SystemExit), which
// ends the conversion unchanged.
py::PyResult<std::optional<CategoryLabel>> fixed_param_label(PyObject* value) {
  if (value == Py_None) return CategoryLabel::none();
  if (PyBool_Check(value)) return CategoryLabel::of_bool(value == Py_True);
  const char* type_name = Py_TYPE(value)->tp_name;
  if (std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return py::kRaised;
    return CategoryLabel::of_bool(truth != 0);
  }
  if (py::Ref index = py::Ref::steal(PyNumber_Index(value))) {
    long long integer = PyLong_AsLongLong(index.get());
    if (!(integer == -1 && PyErr_Occurred())) return CategoryLabel::of_int(integer);
  }
  // A keyboard interrupt inside the value's own conversion code is not a failed attempt.
  if (py::pending_must_propagate()) return py::kRaised;
  PyErr_Clear();
  double real = PyFloat_AsDouble(value);
  if (!(real == -1.0 && PyErr_Occurred())) return CategoryLabel::of_float(real);
  if (py::pending_must_propagate()) return py::kRaised;
  PyErr_Clear();
  if (PyUnicode_Check(value)) {
    auto text = py::extract<std::string>(value);
    if (!text) return py::kRaised;
    return CategoryLabel::of_string(std::move(*text));
  }
  return std::optional<CategoryLabel>();
}

std::unexpected<py::Raised> processing_failed(std::string_view argument) {
  py::add_processing_note(argument);
  return py::kRaised;
}

py::PyResult<kavelin_core::FixedParamMap> fixed_params_from_py(PyObject* params) {
  // A failed conversion carries the note naming the argument; the module's own sentences stand
  // alone.
  auto entries = py::dict_items(params);
  if (!entries) return processing_failed("params");
  const Py_ssize_t size = PyDict_GET_SIZE(params);
  kavelin_core::FixedParamMap out;
  for (const auto& [key, value] : *entries) {
    auto name = py::extract<std::string>(key.get());
    if (!name) return processing_failed("params");
    auto label = fixed_param_label(value.get());
    if (!label) return processing_failed("params");
    if (!*label) {
      return py::fail(PyExc_TypeError,
                      "Unsupported type for CategoryLabel: " + py::type_name_of(value.get()));
    }
    // Conversion code of the user's own classes may change the dict under us.
    if (PyDict_GET_SIZE(params) != size) {
      return py::fail(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    out.insert_or_assign(std::move(*name), std::move(**label));
  }
  return out;
}

constexpr py::Param kEnqueueTrialParams[] = {{"params"}, {"user_attrs", "None"}};
constexpr py::Signature kEnqueueTrial{"enqueue_trial", py::Receiver::Self, kEnqueueTrialParams};

PyObject* enqueue_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  py::Args<2> a;
  if (!py::bind(kEnqueueTrial, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  if (!PyDict_Check(a[0])) {
    (void)py::not_an_instance(a[0], "dict");
    py::add_processing_note("params");
    return nullptr;
  }
  PyObject* user_attrs = a[1] == Py_None ? nullptr : a[1];
  if (user_attrs != nullptr && !PyDict_Check(user_attrs)) {
    (void)py::not_an_instance(user_attrs, "dict");
    py::add_processing_note("user_attrs");
    return nullptr;
  }
  auto params = fixed_params_from_py(a[0]);
  if (!params) return nullptr;
  AttrMap attrs;
  if (user_attrs != nullptr) {
    auto converted = pyobj_to_attrs_with_kind(user_attrs, AttrKey::Kind::User);
    if (!converted) return nullptr;
    attrs = std::move(*converted);
  }
  const kavelin_core::Study& study = study_of(self).study;
  auto result =
      py::without_gil([&] { return study.enqueue_trial(std::move(*params), std::move(attrs)); });
  if (!result) return raised(raise_core_error(std::move(result.error())));
  Py_RETURN_NONE;
}

constexpr py::Param kAddTrialParams[] = {{"trial"}};
constexpr py::Signature kAddTrial{"add_trial", py::Receiver::Self, kAddTrialParams};

PyObject* add_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kAddTrial, args, nargs, kwnames, a)) return nullptr;
  auto use = borrow_of(self).shared();
  if (!use) return nullptr;
  auto source = as_persisted_trial(a[0]);
  if (!source) {
    py::add_processing_note("trial");
    return nullptr;
  }
  // Keeps the trial object alive while its content is read.
  py::Ref keep = py::Ref::borrow(a[0]);
  auto record = persisted_trial_record(a[0]);
  if (!record) return nullptr;
  auto choices = categorical_choices_of(**source, *record);
  if (!choices) return nullptr;

  // The record's categorical values index these choices: the study takes them as its labels with
  // the trial, or refuses both.
  std::vector<kavelin_core::NamedChoices> named;
  named.reserve(choices->size());
  for (const ParamChoices& param : *choices) named.push_back({param.name, param.labels});
  const kavelin_core::Study& study = study_of(self).study;
  auto result = py::without_gil([&] { return study.add_trial(std::move(*record), named); });
  if (!result) return raised(raise_core_error(std::move(result.error())));
  Py_RETURN_NONE;
}

// --- type ----------------------------------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) {
  PyStudy& study = study_of(self);
  Py_VISIT(study.storage.get());
  Py_VISIT(study.sampler.get());
  Py_VISIT(study.trial_queue.get());
  Py_VISIT(Py_TYPE(self));
  // What the adapters of storages, samplers and queues written in Python hold.
  for (const HeldLink* link : {&study.storage_link, &study.sampler_link, &study.trial_queue_link}) {
    if (int held = link->visit(visit, arg)) return held;
  }
  return 0;
}

int clear(PyObject* self) {
  PyStudy& study = study_of(self);
  study.storage.reset();
  study.sampler.reset();
  study.trial_queue.reset();
  return 0;
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.Study", sizeof(py::Boxed<PyStudy>));
  builder.doc(kNew)
      .flags(Py_TPFLAGS_HAVE_GC)
      .slot<&study_new>(Py_tp_new)
      .slot<&py::dealloc_boxed<PyStudy>>(Py_tp_dealloc)
      .raw_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse))
      .raw_slot(Py_tp_clear, reinterpret_cast<void*>(&clear))
      .slot<&study_str>(Py_tp_str)
      .slot<&study_repr>(Py_tp_repr)
      .method<&optimize>(kOptimize)
      .method<&ask>(kAsk)
      .method<&tell>(kTell)
      .method<&enqueue_trial>(kEnqueueTrial)
      .method<&add_trial>(kAddTrial)
      .method<&set_user_attr>(kSetUserAttr)
      .method<&set_user_attrs>(kSetUserAttrs)
      .method<&get_user_attr>(kGetUserAttr)
      .property<&get_best_trial>("best_trial")
      .property<&get_trials_property>("trials")
      .method<&get_trials>(kGetTrials)
      .property<&get_user_attrs>("user_attrs")
      .property<&get_study_id>("_study_id")
      .property<&get_study_name>("study_name")
      .property<&get_storage>("_storage")
      .property<&get_storage>("storage")
      .property<&get_sampler>("sampler")
      .property<&get_trial_queue>("trial_queue")
      .property<&get_directions>("directions")
      .property<&get_best_trials>("best_trials");
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> study_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> make_py_study(kavelin_core::Study study, py::Ref storage, py::Ref sampler,
                                    py::Ref trial_queue) {
  if (!storage || !sampler || !trial_queue) {
    throw kavelin_core::ProgramError("Study: null storage, sampler or trial-queue object");
  }
  auto type = study_type();
  if (!type) return py::kRaised;
  return py::make_boxed(*type, PyStudy{std::move(study), std::move(storage), std::move(sampler),
                                       std::move(trial_queue)});
}

}  // namespace kavelin
