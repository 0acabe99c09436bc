// How a copy of a study that a shared store holds (the storage cache, the mirror of a storage
// written in Python) tells, over a store that keeps no mark of others' commits, whether a trial it
// holds unfinished was completed elsewhere without reading those trials again: by the store's
// count of the study's COMPLETE trials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "kavelin_core/error.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {

// The store's count of the study's trials in `states` (Storage::get_n_trials).
using CountTrialsFn = std::function<Result<std::uint32_t>(std::span<const TrialState> states)>;
// How many trials of the study the copy holds COMPLETE; nothing when it holds no slots of it.
using HeldCompleteFn = std::function<Result<std::optional<std::size_t>>()>;

// Whether the store counts exactly as many COMPLETE trials of the study as the copy holds: then no
// trial the copy holds unfinished is COMPLETE in the store, and the copy may keep them as held.
//
// Sound because a finished trial stays finished: every trial the copy holds COMPLETE is COMPLETE in
// the store, so one completed since the copy read it makes the count larger. That needs a count of
// every trial the copy can hold COMPLETE (a discarded one the copy keeps included). Call it after
// reading the trials the copy has never seen: a COMPLETE one among them makes the counts differ,
// and the caller reads the study whole for nothing.
//
// `count` is asked once, for COMPLETE alone; `held` only once the count is known. An error of
// either is returned unchanged. A copy that holds no slots of the study (`held` nothing): false.
Result<bool> same_complete_count(const CountTrialsFn& count, const HeldCompleteFn& held);

}  // namespace kavelin_core
