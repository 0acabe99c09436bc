/*
 * Implements the Python read-only mapping AttrsDictView over one kind of a trial's attributes.
 * Every read goes through with_attrs, which either passes the view's owned snapshot to a reader or
 * reads the trial through read_cached_trial and turns a failed read into a raised Python error.
 * collect_entries, get_value and size build on that. format_as_dict and to_pydict build on
 * collect_entries. The slot and method functions unbox the view and map a raised PyResult to NULL
 * or -1. attrs_dict_view_to_py attaches the collector link for storage-backed views before boxing.
 */
#include "kavelin_python/attrs.hpp"

#include <algorithm>

#include "kavelin_python/labels.hpp"
#include "kavelin_python/stored_trial.hpp"

namespace kavelin {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using Entries = std::vector<std::pair<std::string, std::string>>;

namespace {

// The entries of one kind, sorted by name so that every listing of a view agrees.
Entries entries_of_kind(const AttrMap& attrs, AttrKey::Kind kind) {
  // The kind is filtered here as well, so a full attribute map read from storage works the same as
  // an owned snapshot. Example: {(User,"b"):"2", (System,"a"):"s", (User,"a"):"1"} with User gives
  // [("a","1"), ("b","2")].
  Entries out;
  for (const auto& [key, value] : attrs) {
    if (key.kind == kind) out.emplace_back(std::string(key.name.as_str()), value);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Counts in place, so size() copies no strings and sorts nothing.
std::size_t count_of_kind(const AttrMap& attrs, AttrKey::Kind kind) {
  return static_cast<std::size_t>(std::count_if(
      attrs.begin(), attrs.end(), [kind](const auto& entry) { return entry.first.kind == kind; }));
}

// Applies `read` to the attributes the view shows: its own map, or the trial's attributes read
// from the storage (interpreter lock released meanwhile).
template <class F>
auto with_attrs(const AttrsDictView& view, F&& read) -> py::PyResult<std::invoke_result_t<F, const AttrMap&>> {
  // An owned snapshot needs no storage access and cannot fail, so the reader's result is returned
  // directly.
  if (const AttrMap* owned = std::get_if<AttrMap>(&view.source)) return read(*owned);
  const auto& backed = std::get<AttrsDictView::StorageBacked>(view.source);
  // The reader runs inside the storage read's callback on the trial's attrs. raised_on_failure
  // sets the Python exception when the guard or the read fails.
  return raised_on_failure(
      read_cached_trial(backed.storage, backed.trial_id,
                        [&](const kavelin_core::PersistedTrial& trial) { return read(trial.attrs); }),
      PoisonText::Quoted);
}

}  // namespace

AttrsDictView AttrsDictView::from_trial(const AttrMap& attrs, AttrKey::Kind kind) {
  // Only entries of the kind are kept, so the snapshot no longer depends on the trial's map after
  // this returns.
  AttrMap copy;
  for (const auto& [key, value] : attrs) {
    if (key.kind == kind) copy.emplace(key, value);
  }
  return AttrsDictView{std::move(copy), kind};
}

AttrsDictView AttrsDictView::storage_backed(kavelin_core::StorageHandle storage,
                                            std::uint32_t trial_id, AttrKey::Kind kind) {
  // A null handle is a C++ program error, thrown rather than raised in Python, because no later
  // read could succeed.
  if (!storage) throw kavelin_core::ProgramError("AttrsDictView: null storage handle");
  return AttrsDictView{StorageBacked{std::move(storage), trial_id}, kind};
}

py::PyResult<Entries> AttrsDictView::collect_entries() const {
  return with_attrs(*this, [this](const AttrMap& attrs) { return entries_of_kind(attrs, kind); });
}

py::PyResult<std::optional<std::string>> AttrsDictView::get_value(std::string_view name) const {
  // Never interned: a lookup of an unknown name must not keep it for the life of the process. The
  // find runs after the read, when every name the map holds is interned.
  return with_attrs(*this, [this, name](const AttrMap& attrs) {
    // The kind is passed along with the name, so a name that exists only under the other kind is
    // reported absent.
    const std::string* value = find_attr(attrs, kind, name);
    return value ? std::optional<std::string>(*value) : std::optional<std::string>();
  });
}

py::PyResult<std::size_t> AttrsDictView::size() const {
  return with_attrs(*this, [this](const AttrMap& attrs) { return count_of_kind(attrs, kind); });
}

py::PyResult<std::string> AttrsDictView::format_as_dict() const {
  auto entries = collect_entries();
  // The exception is already set by the failed read, so kRaised only propagates it.
  if (!entries) return py::kRaised;
  // Example: entries [("a","x"), ("b","y")] give "{'a': 'x', 'b': 'y'}". A quote inside a name or
  // value is copied through unchanged.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : *entries) {
    if (!first) out += ", ";
    first = false;
    out += "'";
    out += name;
    out += "': '";
    out += value;
    out += "'";
  }
  out += "}";
  return out;
}

py::PyResult<py::Ref> AttrsDictView::to_pydict() const {
  auto entries = collect_entries();
  if (!entries) return py::kRaised;
  // PyDict_SetItem takes its own references, so key and text are released by their Refs at the end
  // of each pass, and on an early return the partly filled dict is dropped.
  auto dict = py::checked(PyDict_New());
  if (!dict) return py::kRaised;
  for (const auto& [name, value] : *entries) {
    auto key = py::new_str(name);
    if (!key) return py::kRaised;
    auto text = py::new_str(value);
    if (!text) return py::kRaised;
    if (PyDict_SetItem(dict->get(), key->get(), text->get()) < 0) return py::kRaised;
  }
  return dict;
}

namespace {

const AttrsDictView& view_of(PyObject* self) { return py::unbox<AttrsDictView>(self); }

// A new list made of one Python object per entry.
template <class F>
PyObject* entries_list(PyObject* self, F&& make_item) {
  auto entries = view_of(self).collect_entries();
  if (!entries) return nullptr;
  // The list starts with empty slots. Each PyList_SET_ITEM takes over the item's reference, and an
  // early return frees the list with its unfilled slots.
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(entries->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto item = make_item((*entries)[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list->release();
}

PyObject* keys(PyObject* self) {
  // Names come in the sorted order of collect_entries, matching values() and items().
  return entries_list(self, [](const auto& entry) { return py::new_str(entry.first); });
}

PyObject* values(PyObject* self) {
  return entries_list(self, [](const auto& entry) { return py::new_str(entry.second); });
}

PyObject* items(PyObject* self) {
  return entries_list(self, [](const auto& entry) -> py::PyResult<py::Ref> {
    auto name = py::new_str(entry.first);
    if (!name) return py::kRaised;
    auto value = py::new_str(entry.second);
    if (!value) return py::kRaised;
    return py::checked(PyTuple_Pack(2, name->get(), value->get()));
  });
}

PyObject* to_dict(PyObject* self) { return py::release(view_of(self).to_pydict()); }

// The value under a key object, which must be a str.
py::PyResult<std::optional<std::string>> lookup(PyObject* self, PyObject* key) {
  auto name = py::str_view(key);
  if (!name) {
    // A non-str key leaves str_view's error raised, with a "key" note added.
    py::add_processing_note("key");
    return py::kRaised;
  }
  return view_of(self).get_value(*name);
}

constexpr py::Param kGetParams[] = {{"key"}, {"default", "None"}};
constexpr py::Signature kGet{"get", py::Receiver::Self, kGetParams};

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Args<2> a;
  // key is required. default may be left out, and then a[1] is null and None is returned.
  if (!py::bind(kGet, args, nargs, kwnames, a)) return nullptr;
  auto value = lookup(self, a[0]);
  if (!value) return nullptr;
  if (*value) return py::release(py::new_str(**value));
  return Py_NewRef(a[1] != nullptr ? a[1] : Py_None);
}

PyObject* subscript(PyObject* self, PyObject* key) {
  auto value = lookup(self, key);
  if (!value) return nullptr;
  if (!*value) {
    // The KeyError carries the original key object.
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return py::release(py::new_str(**value));
}

int contains(PyObject* self, PyObject* key) {
  auto value = lookup(self, key);
  // -1 tells Python that an exception is set, and 0 or 1 is the membership result.
  if (!value) return -1;
  return value->has_value() ? 1 : 0;
}

Py_ssize_t length(PyObject* self) {
  auto size = view_of(self).size();
  if (!size) return -1;
  return static_cast<Py_ssize_t>(*size);
}

PyObject* iter(PyObject* self) {
  // Iteration walks a fresh list of names, so changes to the storage during the loop do not affect
  // it.
  py::Ref list = py::Ref::steal(keys(self));
  if (!list) return nullptr;
  return PyObject_GetIter(list.get());
}

PyObject* str(PyObject* self) {
  auto text = view_of(self).format_as_dict();
  if (!text) return nullptr;
  return py::release(py::new_str(*text));
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != are defined; ordering comparisons return NotImplemented.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  auto mine = view_of(self).to_pydict();
  if (!mine) return nullptr;
  auto type = attrs_dict_view_type();
  if (!type) return nullptr;
  // Two views compare as their dicts. Otherwise the dict is compared with the other object, so a
  // view equals a plain dict with the same entries.
  if (PyObject_TypeCheck(other, *type)) {
    auto theirs = view_of(other).to_pydict();
    if (!theirs) return nullptr;
    return PyObject_RichCompare(mine->get(), theirs->get(), op);
  }
  return PyObject_RichCompare(mine->get(), other, op);
}

constexpr py::Signature kKeys{"keys", py::Receiver::Self};
constexpr py::Signature kValues{"values", py::Receiver::Self};
constexpr py::Signature kItems{"items", py::Receiver::Self};
constexpr py::Signature kToDict{"to_dict", py::Receiver::Self};

// A storage-backed view keeps its storage alive, and with it a storage written in Python.
int traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances must visit their type, besides whatever the link holds.
  Py_VISIT(Py_TYPE(self));
  return view_of(self).link.visit(visit, arg);
}

py::PyResult<py::Ref> make_type() {
  py::TypeBuilder builder("builtins.AttrsDictView", sizeof(py::Boxed<AttrsDictView>));
  // str serves as both str and repr. Hashing is disabled because equality follows contents, which
  // a storage-backed view may see change.
  builder.flags(Py_TPFLAGS_HAVE_GC)
      .raw_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse))
      .slot<&py::dealloc_boxed<AttrsDictView>>(Py_tp_dealloc)
      .slot<&str>(Py_tp_str)
      .slot<&str>(Py_tp_repr)
      .slot<&richcompare>(Py_tp_richcompare)
      .raw_slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented))
      .slot<&iter>(Py_tp_iter)
      .slot<&length>(Py_mp_length)
      .slot<&subscript>(Py_mp_subscript)
      .slot<&contains>(Py_sq_contains)
      .method<&get>(kGet)
      .method<&keys>(kKeys)
      .method<&values>(kValues)
      .method<&items>(kItems)
      .method<&to_dict>(kToDict);
  return builder.build();
}

}  // namespace

py::PyResult<PyTypeObject*> attrs_dict_view_type() {
  // The type is built on the first call and the same cell serves every later one.
  static py::TypeCell cell(&make_type);
  return cell.get();
}

py::PyResult<py::Ref> attrs_dict_view_to_py(AttrsDictView view) {
  if (auto* backed = std::get_if<AttrsDictView::StorageBacked>(&view.source)) {
    // The link is made from the storage handle here, just before the object is boxed.
    view.link = HeldLink(backed->storage);
  }
  const bool linked = static_cast<bool>(view.link);
  auto object = py::make_boxed(attrs_dict_view_type(), std::move(view));
  // Only a linked view can close a cycle: the others stay out of the collector's way.
  if (object && !linked) PyObject_GC_UnTrack(object->get());
  return object;
}

}  // namespace kavelin
