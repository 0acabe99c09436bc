// Trial time stamps between their stored form (naive UTC text "YYYY-MM-DD HH:MM:SS.ffffff") and
// Python datetimes. Python sees naive datetimes in the process's local zone; a naive datetime given
// by Python is taken as local time, an aware one is converted from its zone.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

// datetime.timezone.utc (the module is imported through the interpreter on each call).
py::PyResult<py::Ref> utc_timezone();

// datetime.replace(tzinfo=tzinfo) of the given object (tzinfo may be Py_None).
py::PyResult<py::Ref> naive_replace_tzinfo(PyObject* datetime, PyObject* tzinfo);

// A stored stamp as a naive datetime in local time. A text fromisoformat refuses raises ValueError
// "Failed to parse datetime {text in debug form}: {error type}: {error text}"; any other failure
// raises the interpreter's own exception.
py::PyResult<py::Ref> naive_utc_to_py_local(std::string_view stamp);

// A Python datetime as a stored stamp (six fraction digits, always). An object without astimezone,
// replace or isoformat raises the interpreter's AttributeError; a result that is not a str raises
// TypeError.
py::PyResult<std::string> py_datetime_to_naive_utc(PyObject* datetime);

}  // namespace kavelin

namespace kavelin {
// Private module functions for tests: _stamp_to_datetime(stamp) and _datetime_to_stamp(value).
const PyMethodDef* stamp_to_datetime_function();
const PyMethodDef* datetime_to_stamp_function();
}  // namespace kavelin
