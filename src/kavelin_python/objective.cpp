#include "kavelin_python/objective.hpp"

#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "kavelin_core/text.hpp"

namespace kavelin {

namespace {

constexpr std::string_view kNotValues =
    "Objective function must return either int, float or tuple[int | float]. error=";

// Wraps the pending error into RuntimeError "{prefix}{its debug form}". An exception that must
// propagate (a keyboard interrupt inside the result's __iter__, __next__ or __float__) stays as it
// is: wrapped, it would be told FAIL and then absorbed by a `catch` of RuntimeError or Exception.
std::unexpected<py::Raised> raise_with_debug(std::string_view prefix) {
  if (py::pending_must_propagate()) return py::kRaised;
  py::FetchedError error = py::FetchedError::fetch();
  std::string message(prefix);
  message += error.debug();
  return py::fail(PyExc_RuntimeError, message);
}

py::PyResult<double> number_as_float(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return raise_with_debug("Failed to extract f64: ");
  return value;
}

// A number that is neither float nor int: numpy scalars, Decimal, Fraction, 0-d arrays.
bool converts_to_float(PyObject* object) {
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr);
}

py::PyResult<double> item_as_float(PyObject* item) {
  if (PyLong_Check(item)) {
    long long value = PyLong_AsLongLong(item);
    if (value == -1 && PyErr_Occurred()) return py::kRaised;
    return static_cast<double>(value);
  }
  double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) return py::kRaised;
  return value;
}

}  // namespace

py::PyResult<std::vector<double>> objective_result_to_values(PyObject* result) {
  if (PyFloat_Check(result) || PyLong_Check(result)) {
    auto value = number_as_float(result);
    if (!value) return py::kRaised;
    return std::vector<double>{*value};
  }
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(result));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && converts_to_float(result)) {
      PyErr_Clear();
      auto value = number_as_float(result);
      if (!value) return py::kRaised;
      return std::vector<double>{*value};
    }
    auto failed = raise_with_debug(kNotValues);
    if (result == Py_None && !py::pending_must_propagate()) {
      py::add_note("The objective returned None where a number or a list of numbers was expected.");
    }
    return failed;
  }
  std::vector<double> values;
  while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
    auto value = item_as_float(item.get());
    if (!value) return py::kRaised;
    // Running out of memory on an endless iterator is a failed conversion like any other (the
    // trial is then told FAIL), not an exception that leaves the loop with the trial running.
    try {
      values.push_back(*value);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return py::kRaised;
    }
    // An iterator written in C (a huge range, itertools.count()) runs no Python code that would
    // notice Ctrl-C: look for pending signals now and then.
    if (values.size() % 4096 == 0 && PyErr_CheckSignals() < 0) return py::kRaised;
  }
  if (PyErr_Occurred()) return raise_with_debug(kNotValues);
  return values;
}

std::optional<std::string> values_infeasible_reason(std::span<const double> values,
                                                    std::size_t n_objectives) {
  std::string reason;
  for (double value : values) {
    if (!std::isnan(value)) continue;
    if (!reason.empty()) reason += "; ";
    reason += "The value ";
    reason += kavelin_core::format_f64_plain(value);
    reason += " is not acceptable";
  }
  if (!reason.empty()) return reason;
  if (values.size() != n_objectives) {
    reason = "The number of the values ";
    reason += std::to_string(values.size());
    reason += " did not match the number of the objectives ";
    reason += std::to_string(n_objectives);
    return reason;
  }
  return std::nullopt;
}

py::PyResult<void> warn_user(std::string_view text) {
  std::string message =
      text.find('\0') == std::string_view::npos ? std::string(text) : "invalid warning message";
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return py::kRaised;
  return {};
}

std::expected<std::vector<TrialStub>, std::uint32_t> pareto_front_stubs(
    std::span<const std::uint32_t> numbers, const kavelin_core::TrialSlots& slots) {
  std::vector<TrialStub> stubs;
  stubs.reserve(numbers.size());
  for (std::uint32_t number : numbers) {
    if (number >= slots.size() || !slots[number]) return std::unexpected(number);
    stubs.push_back(TrialStub::of(*slots[number]));
  }
  return stubs;
}

std::unexpected<py::Raised> raise_front_trial_not_found(std::uint32_t number) {
  return py::fail(PyExc_RuntimeError,
                  "Pareto front trial " + std::to_string(number) + " not found");
}

}  // namespace kavelin
