// What an objective returns, and what Study.optimize / Study.tell make of it: the values, the
// reason they cannot complete a trial, the warning that reports it, and the records of the Pareto
// front.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/storage.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// An objective's result (or the `values` of Study.tell) as objective values:
//   a float or int (bool included)           one value (a failing conversion: RuntimeError
//                                            "Failed to extract f64: {debug form}");
//   any iterable                             one value per item: ints through a signed 64-bit
//                                            integer, anything else through float(); an item that
//                                            fails raises its own conversion error;
//   any other number (__float__/__index__)   one value, as float() gives it (numpy scalars,
//                                            Decimal, 0-d arrays);
//   anything else, or an iterator that raises  RuntimeError "Objective function must return
//                                            either int, float or tuple[int | float]. error={}".
// An exception that does not derive from Exception (KeyboardInterrupt, SystemExit) raised by the
// result's own code is never wrapped: it stays pending unchanged.
py::PyResult<std::vector<double>> objective_result_to_values(PyObject* result);

// Why the values cannot complete a trial of a study with n_objectives objectives, or nothing:
// "The value NaN is not acceptable" for each NaN, joined by "; "; otherwise, for a count that
// differs, "The number of the values {n} did not match the number of the objectives {m}".
std::optional<std::string> values_infeasible_reason(std::span<const double> values,
                                                    std::size_t n_objectives);

// Issues a UserWarning with stack level 1 ("invalid warning message" for a text holding NUL).
// Fails only when a warning filter turns the warning into an exception (then pending).
py::PyResult<void> warn_user(std::string_view text);

// What the storage-backed records of the Pareto-front trials keep, in the order of `numbers`, read
// from the study's slots (pure C++: may run under the storage lock without the interpreter lock). A
// number without an occupied slot is returned as the error.
std::expected<std::vector<TrialStub>, std::uint32_t> pareto_front_stubs(
    std::span<const std::uint32_t> numbers, const kavelin_core::TrialSlots& slots);

// RuntimeError "Pareto front trial {number} not found".
std::unexpected<py::Raised> raise_front_trial_not_found(std::uint32_t number);

}  // namespace kavelin
