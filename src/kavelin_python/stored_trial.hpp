// Reading one trial of a storage from binding code. The interpreter lock is released while the
// storage lock is waited for and held (a storage written in Python takes it back inside its own
// calls), and only C++ values leave the locked section; Python objects are built afterwards.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_python/exception.hpp"
#include "kavelin_python/persisted_trial.hpp"
#include "kavelin_python/py/py.hpp"

namespace kavelin {

// Why a locked read gave nothing: the lock was poisoned or its wait refused (why, in `refused`),
// or the storage refused (the error).
struct StoredReadError {
  std::optional<kavelin_core::Error> error;  // empty: the lock gave no guard
  std::optional<std::string> refused{};      // the lock's reason, when it was not poisoned
};

template <class T>
using StoredRead = std::expected<T, StoredReadError>;

// The text a poisoned storage lock is reported with, which differs between members.
enum class PoisonText : std::uint8_t {
  Plain,   // "Failed to acquire the storage guard"
  Debug,   // "Failed to acquire the storage guard: PoisonError { .. }"
  Quoted,  // "Failed to acquire the storage guard: \"poisoned lock: another task failed inside\""
};

// Calls `copy` with the trial's cached record under the storage's read lock and returns its result.
// The caller holds the interpreter lock; it is released for the call. `copy` must not touch Python.
template <class F>
auto read_cached_trial(const kavelin_core::StorageHandle& storage, std::uint32_t trial_id, F&& copy)
    -> StoredRead<std::invoke_result_t<F, const kavelin_core::PersistedTrial&>> {
  py::AllowThreads released;
  auto guard = storage->read();
  if (!guard) return std::unexpected(StoredReadError{{}, std::move(guard.error().cause)});
  auto trial = (*guard)->get_cached_trial(trial_id);
  if (!trial) return std::unexpected(StoredReadError{std::move(trial.error())});
  return std::forward<F>(copy)(**trial);
}

// Calls `work` with the storage under its write lock, the interpreter lock released. `work`
// returns a kavelin_core::Result and must not touch Python.
template <class F>
auto with_storage_written(const kavelin_core::StorageHandle& storage, F&& work)
    -> StoredRead<typename std::invoke_result_t<F, kavelin_core::Storage&>::value_type> {
  py::AllowThreads released;
  auto guard = storage->write();
  if (!guard) return std::unexpected(StoredReadError{{}, std::move(guard.error().cause)});
  auto result = std::forward<F>(work)(**guard);
  if (!result) return std::unexpected(StoredReadError{std::move(result.error())});
  return std::move(*result);
}

// Raises what a failed read becomes (the interpreter lock held): the poisoned-lock RuntimeError in
// the given form (a refused wait gives its reason in place of the poison), or the exception of
// err_to_exceptions.
std::unexpected<py::Raised> raise_stored_read_error(StoredReadError failure, PoisonText poison);

// The value of a read, or the raised exception.
template <class T>
py::PyResult<T> raised_on_failure(StoredRead<T> read, PoisonText poison) {
  if (!read) return raise_stored_read_error(std::move(read.error()), poison);
  return std::move(*read);
}

// The choices of one categorical parameter of a trial record.
struct ParamChoices {
  std::string name;
  std::vector<kavelin_core::CategoryLabel> labels;
};

// The choices the categorical parameters of `record` (the content of `source`) were drawn from,
// where the PersistedTrial object knows them: an owned object's own label attributes, or the
// study of a storage-backed one (read under its storage's write lock, interpreter lock released).
// A parameter whose choices are unknown is left out. Needed wherever a record is stored into
// another study: its stored indices mean these choices, and nothing else.
py::PyResult<std::vector<ParamChoices>> categorical_choices_of(
    const PyPersistedTrial& source, const kavelin_core::PersistedTrial& record);

}  // namespace kavelin
