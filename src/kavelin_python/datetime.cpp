/*
 * Converts trial time stamps between naive-UTC text and Python datetimes by calling the
 * interpreter's datetime module through the C API, with no calendar arithmetic done in C++.
 * Reading a stamp parses it with fromisoformat, attaches UTC, converts to the process's local zone
 * and drops the zone. It then sets fold so the naive result maps back to the same instant. Writing
 * goes the other way: astimezone to UTC, drop the zone, and format with a space separator and
 * microsecond precision. Each step returns kRaised as soon as a call fails, leaving the
 * interpreter's error pending; the last two module functions expose both directions for tests.
 */
#include "kavelin_python/datetime.hpp"

namespace kavelin {

namespace {
// PyImport_ImportModule returns the already-loaded module from the interpreter's module cache, so
// repeated calls do not re-run the import.
py::PyResult<py::Ref> datetime_module() {
  return py::checked(PyImport_ImportModule("datetime"));
}
}  // namespace

py::PyResult<py::Ref> utc_timezone() {
  auto module = datetime_module();
  if (!module) return py::kRaised;
  auto timezone = py::checked(PyObject_GetAttrString(module->get(), "timezone"));
  if (!timezone) return py::kRaised;
  return py::checked(PyObject_GetAttrString(timezone->get(), "utc"));
}

py::PyResult<py::Ref> naive_replace_tzinfo(PyObject* datetime, PyObject* tzinfo) {
  auto replace = py::checked(PyObject_GetAttrString(datetime, "replace"));
  if (!replace) return py::kRaised;
  // replace is called with an empty positional tuple and tzinfo as a keyword, so the seven fields
  // before tzinfo need not be passed; the "O" format takes its own reference, so Py_None is
  // accepted like any tzinfo.
  auto args = py::checked(PyTuple_New(0));
  if (!args) return py::kRaised;
  auto kwargs = py::checked(Py_BuildValue("{s:O}", "tzinfo", tzinfo));
  if (!kwargs) return py::kRaised;
  return py::checked(PyObject_Call(replace->get(), args->get(), kwargs->get()));
}

namespace {

// A naive local time names two moments in the hour that is repeated when the clocks go back; the
// moment taken is chosen by `fold`, which the conversion to a fixed offset leaves at 0. The naive
// time gets fold 1 when that, and not fold 0, gives back the UTC moment it was made from, so that
// it converts back to the same stamp.
py::PyResult<py::Ref> with_fold_of(py::Ref naive, PyObject* moment, PyObject* utc) {
  // Usually the fold-0 reading already converts back to the original moment, and the naive value
  // is returned unchanged; only a time in a repeated hour goes on to try fold 1.
  auto back = py::checked(PyObject_CallMethod(naive.get(), "astimezone", "(O)", utc));
  if (!back) return py::kRaised;
  const int same = PyObject_RichCompareBool(back->get(), moment, Py_EQ);
  if (same < 0) return py::kRaised;
  if (same == 1) return naive;
  auto replace = py::checked(PyObject_GetAttrString(naive.get(), "replace"));
  if (!replace) return py::kRaised;
  auto args = py::checked(PyTuple_New(0));
  if (!args) return py::kRaised;
  // Take a zone that moves from UTC+1 to UTC+0 at 01:00 UTC. Both 00:30 UTC and 01:30 UTC become
  // local 01:30. Fold 0 gives back 00:30 UTC, so the 01:30 UTC stamp is returned with fold 1.
  auto kwargs = py::checked(Py_BuildValue("{s:i}", "fold", 1));
  if (!kwargs) return py::kRaised;
  auto folded = py::checked(PyObject_Call(replace->get(), args->get(), kwargs->get()));
  if (!folded) return py::kRaised;
  auto folded_back = py::checked(PyObject_CallMethod(folded->get(), "astimezone", "(O)", utc));
  if (!folded_back) return py::kRaised;
  const int folded_same = PyObject_RichCompareBool(folded_back->get(), moment, Py_EQ);
  if (folded_same < 0) return py::kRaised;
  // When fold 1 does not give back the moment either, the fold-0 value is kept.
  return folded_same == 1 ? std::move(*folded) : std::move(naive);
}

}  // namespace

py::PyResult<py::Ref> naive_utc_to_py_local(std::string_view stamp) {
  auto module = datetime_module();
  if (!module) return py::kRaised;
  auto cls = py::checked(PyObject_GetAttrString(module->get(), "datetime"));
  if (!cls) return py::kRaised;
  auto text = py::new_str(stamp);
  if (!text) return py::kRaised;
  auto parsed = py::checked(PyObject_CallMethod(cls->get(), "fromisoformat", "(O)", text->get()));
  // fetch takes the pending error off, so a new ValueError can be raised that carries the cause's
  // display text; failures after parsing keep the interpreter's own exception.
  if (!parsed) {
    py::FetchedError cause = py::FetchedError::fetch();
    return py::fail(PyExc_ValueError, "Failed to parse datetime " + py::debug_text(stamp) + ": " +
                                          cause.display());
  }
  auto utc = utc_timezone();
  if (!utc) return py::kRaised;
  auto aware = naive_replace_tzinfo(parsed->get(), utc->get());
  if (!aware) return py::kRaised;
  // astimezone with no argument converts to the system's local zone.
  auto local = py::checked(PyObject_CallMethod(aware->get(), "astimezone", nullptr));
  if (!local) return py::kRaised;
  auto naive = naive_replace_tzinfo(local->get(), Py_None);
  if (!naive) return py::kRaised;
  return with_fold_of(std::move(*naive), aware->get(), utc->get());
}

py::PyResult<std::string> py_datetime_to_naive_utc(PyObject* datetime) {
  auto utc = utc_timezone();
  if (!utc) return py::kRaised;
  // astimezone treats a naive argument as system local time and converts an aware one from its own
  // zone, which is how both kinds of input reach UTC.
  auto converted = py::checked(PyObject_CallMethod(datetime, "astimezone", "(O)", utc->get()));
  if (!converted) return py::kRaised;
  auto naive = naive_replace_tzinfo(converted->get(), Py_None);
  if (!naive) return py::kRaised;
  // The "microseconds" spec always writes six fraction digits, so a whole second ends in ".000000"
  // and stamps keep a single fixed width.
  auto text =
      py::checked(PyObject_CallMethod(naive->get(), "isoformat", "(ss)", " ", "microseconds"));
  if (!text) return py::kRaised;
  return py::extract<std::string>(text->get());
}

}  // namespace kavelin

namespace kavelin {
namespace {

constexpr py::Param kStampParams[] = {{"stamp"}};
constexpr py::Signature kStampToDatetime{"_stamp_to_datetime", py::Receiver::None, kStampParams};

PyObject* stamp_to_datetime(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kStampToDatetime, args, nargs, kwnames, a)) return nullptr;
  auto stamp = py::arg<std::string>(a[0], "stamp");
  if (!stamp) return nullptr;
  return py::release(naive_utc_to_py_local(*stamp));
}

constexpr py::Param kValueParams[] = {{"value"}};
constexpr py::Signature kDatetimeToStamp{"_datetime_to_stamp", py::Receiver::None, kValueParams};

PyObject* datetime_to_stamp(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  py::Args<1> a;
  if (!py::bind(kDatetimeToStamp, args, nargs, kwnames, a)) return nullptr;
  auto stamp = py_datetime_to_naive_utc(a[0]);
  if (!stamp) return nullptr;
  return py::release(py::new_str(*stamp));
}

}  // namespace

const PyMethodDef* stamp_to_datetime_function() {
  return py::function_def<&stamp_to_datetime>(kStampToDatetime);
}
const PyMethodDef* datetime_to_stamp_function() {
  return py::function_def<&datetime_to_stamp>(kDatetimeToStamp);
}

}  // namespace kavelin
