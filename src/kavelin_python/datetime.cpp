#include "kavelin_python/datetime.hpp"

namespace kavelin {

namespace {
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
  auto args = py::checked(PyTuple_New(0));
  if (!args) return py::kRaised;
  auto kwargs = py::checked(Py_BuildValue("{s:O}", "tzinfo", tzinfo));
  if (!kwargs) return py::kRaised;
  return py::checked(PyObject_Call(replace->get(), args->get(), kwargs->get()));
}

py::PyResult<py::Ref> naive_utc_to_py_local(std::string_view stamp) {
  auto module = datetime_module();
  if (!module) return py::kRaised;
  auto cls = py::checked(PyObject_GetAttrString(module->get(), "datetime"));
  if (!cls) return py::kRaised;
  auto text = py::new_str(stamp);
  if (!text) return py::kRaised;
  auto parsed = py::checked(PyObject_CallMethod(cls->get(), "fromisoformat", "(O)", text->get()));
  if (!parsed) {
    py::FetchedError cause = py::FetchedError::fetch();
    return py::fail(PyExc_ValueError, "Failed to parse datetime " + py::debug_text(stamp) + ": " +
                                          cause.display());
  }
  auto utc = utc_timezone();
  if (!utc) return py::kRaised;
  auto aware = naive_replace_tzinfo(parsed->get(), utc->get());
  if (!aware) return py::kRaised;
  auto local = py::checked(PyObject_CallMethod(aware->get(), "astimezone", nullptr));
  if (!local) return py::kRaised;
  return naive_replace_tzinfo(local->get(), Py_None);
}

py::PyResult<std::string> py_datetime_to_naive_utc(PyObject* datetime) {
  auto utc = utc_timezone();
  if (!utc) return py::kRaised;
  auto converted = py::checked(PyObject_CallMethod(datetime, "astimezone", "(O)", utc->get()));
  if (!converted) return py::kRaised;
  auto naive = naive_replace_tzinfo(converted->get(), Py_None);
  if (!naive) return py::kRaised;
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
