/*
 * Implements the Python class PersistedTrial, whose value either owns a full core record with the
 * category-label attributes made alongside it, or refers to a trial in a storage by its ids,
 * number and state. The getters go through with_record. An owned record is read directly, while a
 * storage-backed one has C++ values copied out of the storage's cached trial; those copies are
 * then turned into Python objects. Categorical parameters also need their choices, taken from the
 * owned label attributes or from the storage. The constructor builds and validates an owned record
 * through fill_trial_contents. Storage-backed objects hold a link to their storage and stay
 * tracked by the garbage collector, while owned ones are untracked.
 */
#include "kavelin_python/persisted_trial.hpp"

#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "kavelin_core/distribution.hpp"
#include "kavelin_core/text.hpp"
#include "kavelin_python/attrs.hpp"
#include "kavelin_python/datetime.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/labels.hpp"
#include "kavelin_python/stored_trial.hpp"
#include "kavelin_python/trial_state.hpp"

namespace kavelin {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Distribution;
using kavelin_core::PersistedTrial;
using kavelin_core::TrialState;
using Labels = std::vector<CategoryLabel>;

// The label attributes are kept as a shared const map, so categorical lookups for this object
// never go to a storage.
PyPersistedTrial PyPersistedTrial::owned(PersistedTrial record, AttrMap label_attrs) {
  return PyPersistedTrial{std::make_unique<PersistedTrial>(std::move(record)),
                          std::make_shared<const AttrMap>(std::move(label_attrs))};
}

// A null handle throws ProgramError. label_attrs is left null, so category labels are later
// fetched from the storage.
PyPersistedTrial PyPersistedTrial::storage_backed(kavelin_core::StorageHandle storage,
                                                  std::uint32_t trial_id, std::uint32_t study_id,
                                                  std::uint32_t number, TrialState state) {
  if (!storage) throw kavelin_core::ProgramError("PersistedTrial: null storage handle");
  return PyPersistedTrial{StorageBacked{state, trial_id, study_id, number, std::move(storage)},
                          nullptr};
}

// Only the ids, the number and the current state are kept from the record; its other contents are
// read from the storage when asked for.
PyPersistedTrial PyPersistedTrial::storage_backed(kavelin_core::StorageHandle storage,
                                                  const PersistedTrial& record) {
  return storage_backed(std::move(storage), record.trial_id, record.study_id, record.number,
                        record.state());
}

// Null for a storage-backed value, which is how callers choose between the two sources.
const PersistedTrial* PyPersistedTrial::owned_record() const {
  const auto* owned = std::get_if<std::unique_ptr<PersistedTrial>>(&source);
  return owned != nullptr ? owned->get() : nullptr;
}

// These four accessors read the owned record when there is one, else the copy in StorageBacked.
// For a storage-backed trial, the state is the one given when the object was made, not reread from
// the storage.
std::uint32_t PyPersistedTrial::trial_id() const {
  if (const auto* r = owned_record()) return r->trial_id;
  return std::get<StorageBacked>(source).trial_id;
}
std::uint32_t PyPersistedTrial::study_id() const {
  if (const auto* r = owned_record()) return r->study_id;
  return std::get<StorageBacked>(source).study_id;
}
std::uint32_t PyPersistedTrial::number() const {
  if (const auto* r = owned_record()) return r->number;
  return std::get<StorageBacked>(source).number;
}
TrialState PyPersistedTrial::state() const {
  if (const auto* r = owned_record()) return r->state();
  return std::get<StorageBacked>(source).state;
}

namespace {

// Applies `read` to the record: the owned one, or the storage's cached one (read lock, interpreter
// lock released). `read` copies C++ values only.
template <class F>
auto with_record(const PyPersistedTrial& trial, PoisonText poison, F&& read)
    -> py::PyResult<std::invoke_result_t<F, const PersistedTrial&>> {
  // An owned record needs no lock, and the result of read is returned as a success.
  if (const auto* record = trial.owned_record()) return read(*record);
  const auto& backed = std::get<PyPersistedTrial::StorageBacked>(trial.source);
  // raised_on_failure turns a failed cached read into a pending Python exception, using the text
  // form that poison selects.
  return raised_on_failure(read_cached_trial(backed.storage, backed.trial_id, read), poison);
}

// The choices of a categorical parameter: from the object's label attributes, else from its
// storage (write lock, interpreter lock released), else none.
py::PyResult<std::optional<Labels>> category_labels_for_param(const PyPersistedTrial& trial,
                                                              std::uint32_t study_id,
                                                              const std::string& name,
                                                              std::uint64_t cardinality) {
  // Any value made by owned has label attributes, so this branch decides the choices for every
  // owned trial.
  if (trial.label_attrs) return kavelin_core::get_category_labels(*trial.label_attrs, name, cardinality);
  if (const auto* backed = std::get_if<PyPersistedTrial::StorageBacked>(&trial.source)) {
    return raised_on_failure(
        with_storage_written(backed->storage,
                             [&](kavelin_core::Storage& storage) {
                               return storage.get_category_labels(study_id, name, cardinality);
                             }),
        PoisonText::Plain);
  }
  // Reached only for a value with neither label attributes nor a storage, which then has no
  // choices.
  return std::optional<Labels>();
}

// Truncation toward zero, saturating at the 64-bit limits; NaN gives 0.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The label a categorical internal value designates. NaN and negative values designate nothing (an
// index is never below 0), nor does an index past the choices.
py::PyResult<const CategoryLabel*> label_at(const Labels& labels, double x) {
  // The range is checked before the cast, because casting a negative, NaN or at least 2^64 double
  // to uint64 is undefined. !(x >= 0.0) also rejects NaN. With three labels, 2.9 selects index 2
  // and 3.0 fails.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (!(x >= 0.0) || x >= kTwo64 || static_cast<std::uint64_t>(x) >= labels.size()) {
    return py::fail(PyExc_ValueError, "Internal representation of categorical value is out of range");
  }
  return &labels[static_cast<std::size_t>(x)];
}

// One parameter copied out of the record; distribution is empty when the record has none under
// that name.
struct ParamEntry {
  std::string name;
  double value = 0.0;
  std::optional<Distribution> distribution;
};

struct ParamSnapshot {
  std::uint32_t study_id = 0;
  std::vector<ParamEntry> params;
};

// Copies C++ values only, so for a storage-backed trial nothing refers to the cached record once
// the read lock is released.
ParamSnapshot collect_params(const PersistedTrial& record) {
  ParamSnapshot out{record.study_id, {}};
  out.params.reserve(record.params.size());
  for (const auto& [name, value] : record.params) {
    auto it = record.distributions.find(name);
    out.params.push_back(ParamEntry{
        name, value,
        it == record.distributions.end() ? std::nullopt : std::optional<Distribution>(it->second)});
  }
  return out;
}

struct DistributionSnapshot {
  std::uint32_t study_id = 0;
  std::vector<std::pair<std::string, Distribution>> distributions;
};

DistributionSnapshot collect_distributions(const PersistedTrial& record) {
  DistributionSnapshot out{record.study_id, {}};
  out.distributions.assign(record.distributions.begin(), record.distributions.end());
  return out;
}

// The parameters in the caller's terms, in name order.
py::PyResult<std::vector<std::pair<std::string, py::Ref>>> params_of(const PyPersistedTrial& trial) {
  // The snapshot is taken first, so the read lock is released before labels are fetched under the
  // storage's write lock. A parameter without a distribution fails before any labels are fetched.
  auto snapshot = with_record(trial, PoisonText::Plain, collect_params);
  if (!snapshot) return py::kRaised;
  for (const ParamEntry& entry : snapshot->params) {
    if (!entry.distribution) {
      return py::fail(PyExc_ValueError, "No distribution for " + entry.name);
    }
  }
  // Labels first, one parameter at a time, before any value is converted.
  std::vector<std::optional<Labels>> labels(snapshot->params.size());
  for (std::size_t i = 0; i < snapshot->params.size(); ++i) {
    const ParamEntry& entry = snapshot->params[i];
    if (const auto* c = entry.distribution->as_categorical()) {
      auto found = category_labels_for_param(trial, snapshot->study_id, entry.name, c->cardinality);
      if (!found) return py::kRaised;
      labels[i] = std::move(*found);
    }
  }
  std::vector<std::pair<std::string, py::Ref>> out;
  out.reserve(snapshot->params.size());
  for (std::size_t i = 0; i < snapshot->params.size(); ++i) {
    const ParamEntry& entry = snapshot->params[i];
    py::PyResult<py::Ref> value = py::kRaised;
    // Float values pass through unchanged, and int values become the integer that was recorded for
    // them. A categorical value becomes its label, or, when no choices are found, the truncated
    // index. With labels ["a", "b"], 1.0 gives "b", and with no labels it gives 1.
    if (entry.distribution->as_float() != nullptr) {
      value = py::new_float(entry.value);
    } else if (const auto* d = entry.distribution->as_int(); d != nullptr) {
      // The integer suggest handed out for this value.
      value = py::new_int(kavelin_core::recorded_int_value(*d, entry.value));
    } else if (!labels[i]) {
      value = py::new_int(saturating_i64(entry.value));
    } else {
      auto label = label_at(*labels[i], entry.value);
      if (!label) return py::kRaised;
      value = category_label_to_py(**label);
    }
    if (!value) return py::kRaised;
    out.emplace_back(entry.name, std::move(*value));
  }
  return out;
}

// Keys are inserted in the name order that params_of returns.
py::PyResult<py::Ref> params_dict(const PyPersistedTrial& trial) {
  auto params = params_of(trial);
  if (!params) return py::kRaised;
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  for (const auto& [name, value] : *params) {
    auto key = py::new_str(name);
    if (!key) return py::kRaised;
    if (PyDict_SetItem(dict->get(), key->get(), value.get()) < 0) return py::kRaised;
  }
  return dict;
}

// The distributions with their choices where found, in name order.
py::PyResult<std::vector<std::pair<std::string, PyDistribution>>> distributions_of(
    const PyPersistedTrial& trial) {
  // Only categorical distributions get choices attached; the others keep empty category_labels.
  auto snapshot = with_record(trial, PoisonText::Plain, collect_distributions);
  if (!snapshot) return py::kRaised;
  std::vector<std::pair<std::string, PyDistribution>> out;
  out.reserve(snapshot->distributions.size());
  for (auto& [name, distribution] : snapshot->distributions) {
    std::optional<Labels> labels;
    if (const auto* c = distribution.as_categorical()) {
      auto found = category_labels_for_param(trial, snapshot->study_id, name, c->cardinality);
      if (!found) return py::kRaised;
      labels = std::move(*found);
    }
    out.emplace_back(name, PyDistribution{distribution, std::move(labels)});
  }
  return out;
}

// Only a COMPLETE trial has values. Any other state gives nullopt, which the getters show as None.
py::PyResult<std::optional<std::vector<double>>> values_of(const PyPersistedTrial& trial) {
  return with_record(trial, PoisonText::Plain, [](const PersistedTrial& record) {
    if (record.state() != TrialState::COMPLETE) return std::optional<std::vector<double>>();
    return std::optional<std::vector<double>>(record.state_values.values());
  });
}

// An owned trial gets a view of its record's attributes; a storage-backed one gets a view that
// reads the storage by trial id.
AttrsDictView attrs_view(const PyPersistedTrial& trial, AttrKey::Kind kind) {
  if (const auto* record = trial.owned_record()) {
    return AttrsDictView::from_trial(record->attrs, kind);
  }
  const auto& backed = std::get<PyPersistedTrial::StorageBacked>(trial.source);
  return AttrsDictView::storage_backed(backed.storage, backed.trial_id, kind);
}

// Items are joined by ", " inside brackets in the core's debug float form, and an empty list gives
// "[]".
std::string floats_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += kavelin_core::format_f64_debug(values[i]);
  }
  out += "]";
  return out;
}

// The text reads "PyDistribution { distribution: …, category_labels: None }", or Some([…]) with
// each label's debug form.
std::string distribution_debug(const PyDistribution& value) {
  std::string out = "PyDistribution { distribution: " + value.distribution.debug_string() +
                    ", category_labels: ";
  if (!value.category_labels) {
    out += "None";
  } else {
    out += "Some([";
    for (std::size_t i = 0; i < value.category_labels->size(); ++i) {
      if (i > 0) out += ", ";
      out += (*value.category_labels)[i].debug_string();
    }
    out += "])";
  }
  return out + " }";
}

// Every part is converted before any text is built, so a failure raises without a partial string.
// For a storage-backed trial, each part reads the storage on its own. The params part is Python's
// str of the params dict.
py::PyResult<std::string> str_of(const PyPersistedTrial& trial) {
  auto params = params_dict(trial);
  if (!params) return py::kRaised;
  auto params_text = py::str_text(params->get());
  if (!params_text) return py::kRaised;
  auto user_text = attrs_view(trial, AttrKey::Kind::User).format_as_dict();
  if (!user_text) return py::kRaised;
  auto system_text = attrs_view(trial, AttrKey::Kind::System).format_as_dict();
  if (!system_text) return py::kRaised;
  auto values = values_of(trial);
  if (!values) return py::kRaised;
  auto distributions = distributions_of(trial);
  if (!distributions) return py::kRaised;

  std::string out = "number=" + std::to_string(trial.number()) + " state=";
  out += kavelin_core::trial_state_name(trial.state());
  out += " values=";
  out += *values ? "Some(" + floats_text(**values) + ")" : std::string("None");
  out += " params=" + *params_text + " distributions={";
  for (std::size_t i = 0; i < distributions->size(); ++i) {
    if (i > 0) out += ", ";
    out += kavelin_core::debug_quote((*distributions)[i].first);
    out += ": ";
    out += distribution_debug((*distributions)[i].second);
  }
  out += "} user_attrs=" + *user_text + " system_attrs=" + *system_text;
  return out;
}

// --- Python members --------------------------------------------------------------------------

// Runs `make` on the object's content under shared use.
template <class F>
PyObject* read(PyObject* self, F&& make) {
  // The shared borrow is held for the whole of make, including any storage reads it performs.
  auto borrow = py::boxed<PyPersistedTrial>(self)->borrow.shared();
  if (!borrow) return nullptr;
  return py::release(std::forward<F>(make)(py::unbox<PyPersistedTrial>(self)));
}

PyObject* get_trial_id(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) { return py::new_uint(t.trial_id()); });
}
PyObject* get_study_id(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) { return py::new_uint(t.study_id()); });
}
PyObject* get_number(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) { return py::new_uint(t.number()); });
}
PyObject* get_state(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) { return trial_state_to_py(t.state()); });
}

PyObject* get_values(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto values = values_of(t);
    if (!values) return py::kRaised;
    if (!*values) return py::Ref::borrow(Py_None);
    return py::new_list(**values, py::new_float);
  });
}

// Only the first value is returned, so values [0.5, 2.0] give 0.5. A trial with no values, or an
// empty value list, gives None.
PyObject* get_value(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto values = values_of(t);
    if (!values) return py::kRaised;
    if (!*values || (*values)->empty()) return py::Ref::borrow(Py_None);
    return py::new_float((*values)->front());
  });
}

PyObject* get_distributions(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto distributions = distributions_of(t);
    if (!distributions) return py::kRaised;
    auto dict = py::checked(PyDict_New());
    if (!dict) return py::kRaised;
    for (auto& [name, value] : *distributions) {
      auto key = py::new_str(name);
      if (!key) return py::kRaised;
      auto object = distribution_to_py(std::move(value));
      if (!object) return py::kRaised;
      if (PyDict_SetItem(dict->get(), key->get(), object->get()) < 0) return py::kRaised;
    }
    return dict;
  });
}

// The stored internal doubles keyed by name, without the int rounding or label lookup that params
// applies.
PyObject* get_internal_params(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto params = with_record(t, PoisonText::Plain,
                              [](const PersistedTrial& record) { return record.params; });
    if (!params) return py::kRaised;
    return py::new_dict(*params, py::new_str, py::new_float);
  });
}

// One getter per stamp field, chosen through a member pointer. A stored naive UTC stamp becomes a
// local datetime, and a missing one becomes None.
template <std::optional<std::string> PersistedTrial::*Stamp>
PyObject* get_stamp(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto stamp = with_record(t, PoisonText::Plain,
                             [](const PersistedTrial& record) { return record.*Stamp; });
    if (!stamp) return py::kRaised;
    if (!*stamp) return py::Ref::borrow(Py_None);
    return naive_utc_to_py_local(**stamp);
  });
}

// Step numbers become ints and the reported values become floats.
PyObject* get_intermediate_values(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto values = with_record(t, PoisonText::Plain, [](const PersistedTrial& record) {
      return record.intermediate_values;
    });
    if (!values) return py::kRaised;
    return py::new_dict(*values, py::new_uint, py::new_float);
  });
}

PyObject* get_params(PyObject* self) { return read(self, params_dict); }

// Returns an AttrsDictView object; for a storage-backed trial it reads the storage.
PyObject* get_user_attrs(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) {
    return attrs_dict_view_to_py(attrs_view(t, AttrKey::Kind::User));
  });
}

PyObject* get_system_attrs(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) {
    return attrs_dict_view_to_py(attrs_view(t, AttrKey::Kind::System));
  });
}

// The Debug text form is used for a failed storage read. A constraints error from the record
// itself is raised as a core error.
PyObject* get_constraints(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto constraints = with_record(t, PoisonText::Debug, [](const PersistedTrial& record) {
      return record.constraints();
    });
    if (!constraints) return py::kRaised;
    if (!*constraints) return raise_core_error(std::move(constraints->error()));
    auto dict = py::checked(PyDict_New());
    if (!dict) return py::kRaised;
    for (const auto& [name, value] : **constraints) {
      auto key = py::new_str(name);
      if (!key) return py::kRaised;
      auto number = py::new_float(value);
      if (!number) return py::kRaised;
      if (PyDict_SetItem(dict->get(), key->get(), number->get()) < 0) return py::kRaised;
    }
    return dict;
  });
}

// key is positional, while decoder and default are keyword-only and default to None.
constexpr py::Param kGetUserAttrParams[] = {
    {"key"},
    {"decoder", "None", py::ParamKind::KeywordOnly},
    {"default", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kGetUserAttr{"get_user_attr", py::Receiver::Self, kGetUserAttrParams};

// Never interns the name: a lookup of an unknown key must not keep it for the life of the process.
std::optional<std::string> find_user_attr(const PersistedTrial& record, std::string_view name) {
  const std::string* value = find_attr(record.attrs, AttrKey::Kind::User, name);
  return value ? std::optional<std::string>(*value) : std::optional<std::string>();
}

// A missing key returns default, or None, without calling decoder. A present key is passed to
// decoder as a str, and decoder's result or exception is returned as it is. For a storage-backed
// trial, an AttrNotFound error counts as a missing key, while any other read error is raised.
PyObject* get_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<3> a;
  if (!py::bind(kGetUserAttr, args, nargs, kwnames, a)) return nullptr;
  auto borrow = py::boxed<PyPersistedTrial>(self)->borrow.shared();
  if (!borrow) return nullptr;
  // A key that is not a str fails with a note naming "key". The view borrows a[0], which stays
  // alive for this call.
  auto name = py::str_view(a[0]);
  if (!name) {
    py::add_processing_note("key");
    return nullptr;
  }
  PyObject* decoder = a[1] == Py_None ? nullptr : a[1];
  PyObject* fallback = a[2] == Py_None ? nullptr : a[2];
  const PyPersistedTrial& trial = py::unbox<PyPersistedTrial>(self);
  const std::string_view key = *name;

  std::optional<std::string> text;
  if (const auto* record = trial.owned_record()) {
    text = find_user_attr(*record, key);
  } else {
    const auto& backed = std::get<PyPersistedTrial::StorageBacked>(trial.source);
    auto found = read_cached_trial(backed.storage, backed.trial_id, [key](const PersistedTrial& r) {
      return find_user_attr(r, key);
    });
    if (found) {
      text = std::move(*found);
    } else if (!found.error().error ||
               found.error().error->kind != kavelin_core::ErrorKind::AttrNotFound) {
      (void)raise_stored_read_error(std::move(found.error()), PoisonText::Debug);
      return nullptr;
    }
  }
  // For example, get_user_attr("k", default=5) on a missing key returns 5, and decoder is not
  // applied to it.
  if (!text) return Py_NewRef(fallback != nullptr ? fallback : Py_None);
  auto value = py::new_str(*text);
  if (!value) return nullptr;
  if (decoder == nullptr) return value->release();
  return PyObject_CallOneArg(decoder, value->get());
}

PyObject* str(PyObject* self) {
  return read(self, [](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto text = str_of(t);
    if (!text) return py::kRaised;
    return py::new_str(*text);
  });
}

// The type name is fetched before the borrow, so a subclass shows its own name. Unlike
// PersistedStudy's repr, the text is put in as it is, not in debug form.
PyObject* repr(PyObject* self) {
  auto name = py::checked(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  return read(self, [&name](const PyPersistedTrial& t) -> py::PyResult<py::Ref> {
    auto text = str_of(t);
    if (!text) return py::kRaised;
    return py::new_str(py::lossy_utf8(name->get()) + "(" + *text + ")");
  });
}

// --- constructor -----------------------------------------------------------------------------

constexpr auto kKw = py::ParamKind::KeywordOnly;
// Every parameter is keyword-only; the first four are required, and the rest default to None.
constexpr py::Param kConstructorParams[] = {
    {"trial_id", nullptr, kKw},        {"study_id", nullptr, kKw},
    {"number", nullptr, kKw},          {"state", nullptr, kKw},
    {"value", "None", kKw},            {"values", "None", kKw},
    {"params", "None", kKw},           {"distributions", "None", kKw},
    {"user_attrs", "None", kKw},       {"system_attrs", "None", kKw},
    {"intermediate_values", "None", kKw}, {"datetime_start", "None", kKw},
    {"datetime_complete", "None", kKw},
};
constexpr py::Signature kConstructor{"PersistedTrial", py::Receiver::None, kConstructorParams};

// The arguments value through intermediate_values are handed on as one block. The datetimes are
// converted after the contents are filled, and the whole record is validated before it is boxed.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<13> a;
  if (!py::bind(kConstructor, args, kwargs, a)) return nullptr;
  auto trial_id = py::arg<std::uint32_t>(a[0], "trial_id");
  if (!trial_id) return nullptr;
  auto study_id = py::arg<std::uint32_t>(a[1], "study_id");
  if (!study_id) return nullptr;
  auto number = py::arg<std::uint32_t>(a[2], "number");
  if (!number) return nullptr;
  auto state = py::arg<TrialState>(a[3], "state");
  if (!state) return nullptr;
  PyObject* datetime_start = a[11] == Py_None ? nullptr : a[11];
  PyObject* datetime_complete = a[12] == Py_None ? nullptr : a[12];

  PersistedTrial record = PersistedTrial::make(*trial_id, *study_id, *number);
  // &a[4] passes seven slots, value through intermediate_values, in the order that
  // fill_trial_contents indexes them.
  auto label_attrs = fill_trial_contents(record, *state, &a[4]);
  if (!label_attrs) return nullptr;
  if (datetime_start != nullptr) {
    auto stamp = py_datetime_to_naive_utc(datetime_start);
    if (!stamp) return nullptr;
    record.datetime_start = std::move(*stamp);
  }
  if (datetime_complete != nullptr) {
    auto stamp = py_datetime_to_naive_utc(datetime_complete);
    if (!stamp) return nullptr;
    record.datetime_complete = std::move(*stamp);
  }
  if (auto valid = record.validate(); !valid) {
    (void)raise_core_error(std::move(valid.error()));
    return nullptr;
  }
  auto object =
      py::make_boxed(type, PyPersistedTrial::owned(std::move(record), std::move(*label_attrs)));
  if (object) PyObject_GC_UnTrack(object->get());  // an owned record holds no handle
  return py::release(std::move(object));
}

// A storage-backed record keeps its storage alive, and with it a storage written in Python.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return py::unbox<PyPersistedTrial>(self).link.visit(visit, arg);
}

// The GC flag lets storage-backed objects take part in cycle collection. Every property here is
// read-only, and the trial id is exposed as _trial_id.
py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("kavelin.PersistedTrial", sizeof(py::Boxed<PyPersistedTrial>));
  builder.doc(kConstructor)
      .flags(Py_TPFLAGS_HAVE_GC)
      .raw_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse))
      .slot<&construct>(Py_tp_new)
      .slot<&py::dealloc_boxed<PyPersistedTrial>>(Py_tp_dealloc)
      .slot<&str>(Py_tp_str)
      .slot<&repr>(Py_tp_repr)
      .property<&get_trial_id>("_trial_id")
      .property<&get_study_id>("study_id")
      .property<&get_number>("number")
      .property<&get_state>("state")
      .property<&get_values>("values")
      .property<&get_value>("value")
      .property<&get_distributions>("distributions")
      .property<&get_internal_params>("internal_params")
      .property<&get_stamp<&PersistedTrial::datetime_start>>("datetime_start")
      .property<&get_stamp<&PersistedTrial::datetime_complete>>("datetime_complete")
      .property<&get_intermediate_values>("intermediate_values")
      .property<&get_params>("params")
      .property<&get_user_attrs>("user_attrs")
      .property<&get_system_attrs>("system_attrs")
      .property<&get_constraints>("constraints")
      .method<&get_user_attr>(kGetUserAttr);
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> persisted_trial_type() {
  static py::TypeCell cell(&make_type);
  return cell.get();
}

namespace {

// The object of a value whose link is made already.
py::PyResult<py::Ref> box_linked(PyPersistedTrial&& value) {
  // linked is read before value is moved into the box.
  const bool linked = static_cast<bool>(value.link);
  auto object = py::make_boxed(persisted_trial_type(), std::move(value));
  // Only a linked record can close a cycle: the others stay out of the collector's way.
  if (object && !linked) PyObject_GC_UnTrack(object->get());
  return object;
}

}  // namespace

// Only a storage-backed value gets a link, so an owned value is returned untracked.
py::PyResult<py::Ref> persisted_trial_to_py(PyPersistedTrial value) {
  if (auto* backed = std::get_if<PyPersistedTrial::StorageBacked>(&value.source)) {
    value.link = HeldLink(backed->storage);
  }
  return box_linked(std::move(value));
}

// PyList_SET_ITEM steals each object's reference into the preallocated list. The pointer first
// refers into the first object, which the list keeps alive.
py::PyResult<py::Ref> storage_backed_list(const kavelin_core::StorageHandle& storage,
                                          std::span<const TrialStub> stubs) {
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(stubs.size())));
  if (!list) return py::kRaised;
  // Every object holds a copy of the same handle: the first looks its link up, the others share
  // its keeper (the first object, kept alive by the list, outlives this loop).
  const HeldLink* first = nullptr;
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    const TrialStub& stub = stubs[i];
    PyPersistedTrial value = PyPersistedTrial::storage_backed(storage, stub.trial_id,
                                                              stub.study_id, stub.number,
                                                              stub.state);
    if (first == nullptr) {
      value.link = HeldLink(storage);
    } else {
      value.link = first->another();
    }
    auto object = box_linked(std::move(value));
    if (!object) return py::kRaised;
    if (first == nullptr) first = &py::unbox<PyPersistedTrial>(object->get()).link;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), object->release());
  }
  return list;
}

// The returned pointer stays valid only while object is alive.
py::PyResult<const PyPersistedTrial*> as_persisted_trial(PyObject* object) {
  auto type = persisted_trial_type();
  if (!type) return py::kRaised;
  if (!py::expect_instance(object, *type, "PersistedTrial")) return py::kRaised;
  return &py::unbox<PyPersistedTrial>(object);
}

// A full copy of the record; for a storage-backed trial it is copied from the storage's cached
// trial.
py::PyResult<PersistedTrial> persisted_trial_record(PyObject* object) {
  auto trial = as_persisted_trial(object);
  if (!trial) return py::kRaised;
  auto borrow = py::boxed<PyPersistedTrial>(object)->borrow.shared();
  if (!borrow) return py::kRaised;
  return with_record(**trial, PoisonText::Plain,
                     [](const PersistedTrial& record) { return record; });
}

// --- conversions of Python arguments ---------------------------------------------------------

py::PyResult<kavelin_core::TrialStateValues> state_values_from_py(
    TrialState state, std::optional<double> value, std::optional<std::vector<double>> values) {
  // value=1.0 with state COMPLETE gives values [1.0]. For any other state, value and values are
  // ignored beyond the check that both are not given.
  if (value && values) {
    return py::fail(PyExc_ValueError, "value and values must not be specified at the same time");
  }
  if (value) values = std::vector<double>{*value};
  if (state == TrialState::COMPLETE) {
    if (!values) {
      return py::fail(PyExc_ValueError, "value or values must be specified when state is COMPLETE");
    }
    return kavelin_core::TrialStateValues::complete(std::move(*values));
  }
  return kavelin_core::TrialStateValues(state);
}

namespace {
// The cause's display text is appended to the ValueError message.
std::unexpected<py::Raised> conversion_failed() {
  // A Ctrl-C inside the value's own conversion reaches the caller unchanged.
  if (py::pending_must_propagate()) return py::kRaised;
  py::FetchedError cause = py::FetchedError::fetch();
  return py::fail(PyExc_ValueError, "Failed to convert parameter value: " + cause.display());
}
}  // namespace

// With no params the map is empty. Each key must be a str that names a distribution. Ints go
// through a signed 64-bit integer, so larger ints fail as conversion errors. A categorical value
// is converted to a label before choices are required, then found by linear search, so choices
// ["a", "b", "c"] and "c" store 2.0.
py::PyResult<kavelin_core::ParamMap> build_params(PyObject* params,
                                                  const PyDistributionMap& distributions) {
  kavelin_core::ParamMap out;
  if (params == nullptr) return out;
  auto entries = py::dict_items(params);
  if (!entries) return py::kRaised;
  for (const auto& [key, value] : *entries) {
    auto name = py::str_view(key.get());
    if (!name) return py::kRaised;
    auto it = distributions.find(*name);
    if (it == distributions.end()) {
      return py::fail(PyExc_ValueError,
                      "Parameter '" + std::string(*name) + "' is not found in distributions.");
    }
    const PyDistribution& distribution = it->second;
    double internal = 0.0;
    if (distribution.distribution.as_float() != nullptr) {
      double x = PyFloat_AsDouble(value.get());
      if (x == -1.0 && PyErr_Occurred()) return conversion_failed();
      internal = x;
    } else if (distribution.distribution.as_int() != nullptr) {
      long long x = PyLong_AsLongLong(value.get());
      if (x == -1 && PyErr_Occurred()) return conversion_failed();
      internal = static_cast<double>(x);
    } else {
      auto label = pyobject_to_category_label(value.get());
      if (!label) return py::kRaised;
      if (!distribution.category_labels) {
        return py::fail(PyExc_ValueError, "categorical distributions must include choices");
      }
      const Labels& choices = *distribution.category_labels;
      std::size_t index = 0;
      while (index < choices.size() && !(choices[index] == *label)) ++index;
      if (index == choices.size()) {
        return py::fail(PyExc_ValueError,
                        "parameter value is not contained in the categorical distribution");
      }
      internal = static_cast<double>(index);
    }
    out.insert_or_assign(std::string(*name), internal);
  }
  return out;
}

// The choices are dropped, and only the core distributions are kept.
kavelin_core::DistributionMap core_distributions(const PyDistributionMap& distributions) {
  kavelin_core::DistributionMap out;
  for (const auto& [name, value] : distributions) out.emplace(name, value.distribution);
  return out;
}

namespace {

// An optional argument: left out and None are the same.
template <class T>
py::PyResult<std::optional<T>> optional_arg(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::optional<T>();
  auto value = py::arg<T>(object, name);
  if (!value) return py::kRaised;
  return std::optional<T>(std::move(*value));
}

}  // namespace

// args holds value, values, params, distributions, user_attrs, system_attrs and
// intermediate_values in that order. Every argument is converted and checked before record is
// changed, so a failure leaves it as it was. The label attributes returned are derived from the
// distributions.
py::PyResult<AttrMap> fill_trial_contents(PersistedTrial& record, TrialState state,
                                          PyObject* const* args) {
  using StringMap = std::map<std::string, std::string>;
  auto value = optional_arg<double>(args[0], "value");
  if (!value) return py::kRaised;
  auto values = optional_arg<std::vector<double>>(args[1], "values");
  if (!values) return py::kRaised;
  PyObject* params = args[2] == Py_None ? nullptr : args[2];
  if (params != nullptr && !PyDict_Check(params)) {
    (void)py::not_an_instance(params, "dict");
    py::add_processing_note("params");
    return py::kRaised;
  }
  auto distributions = optional_arg<PyDistributionMap>(args[3], "distributions");
  if (!distributions) return py::kRaised;
  auto user_attrs = optional_arg<StringMap>(args[4], "user_attrs");
  if (!user_attrs) return py::kRaised;
  auto system_attrs = optional_arg<StringMap>(args[5], "system_attrs");
  if (!system_attrs) return py::kRaised;
  auto intermediate =
      optional_arg<kavelin_core::IntermediateValueMap>(args[6], "intermediate_values");
  if (!intermediate) return py::kRaised;

  auto state_values = state_values_from_py(state, *value, std::move(*values));
  if (!state_values) return py::kRaised;
  const PyDistributionMap no_distributions;
  // Without distributions the map is empty, so any params given fail with "not found in
  // distributions".
  const PyDistributionMap& dists = *distributions ? **distributions : no_distributions;
  AttrMap label_attrs = study_attrs_from_distributions(dists);
  auto internal = build_params(params, dists);
  if (!internal) return py::kRaised;
  record.state_values = std::move(*state_values);
  record.params = std::move(*internal);
  record.distributions = core_distributions(dists);
  // Intermediate values are replaced only when given, so otherwise the record's own are kept.
  if (*intermediate) record.intermediate_values = std::move(**intermediate);
  record.attrs = build_trial_attrs(user_attrs->value_or(StringMap{}),
                                   system_attrs->value_or(StringMap{}));
  return label_attrs;
}

}  // namespace kavelin
