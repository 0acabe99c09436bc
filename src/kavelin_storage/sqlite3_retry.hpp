// Trying a whole SQLite operation again while another connection keeps the file busy for longer
// than one statement waits (the busy timeout). Shared by the SQLite storage and the SQLite trial
// queue, so that every call on a busy file waits the same way.
#pragma once

#include <chrono>
#include <thread>
#include <type_traits>

namespace kavelin_storage::sqlite {

// The pause before an operation is tried again after a busy answer.
inline constexpr std::chrono::milliseconds kImmediateBusyPause{2};

// Runs `attempt` again while its result fails and `failed_busy(result)` says the failure was the
// file staying busy, until `deadline` has passed since the first try; the last result is returned.
// An attempt that failed must have changed nothing (its transaction rolled back), so the next one
// starts afresh; the caller holds no connection lock between attempts.
template <class Attempt, class FailedBusy>
auto retry_while_busy(std::chrono::steady_clock::duration deadline, Attempt&& attempt,
                      FailedBusy&& failed_busy) -> std::invoke_result_t<Attempt&> {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto result = attempt();
    if (result || !failed_busy(result) || std::chrono::steady_clock::now() >= until) return result;
    // Some busy answers come at once, without waiting for the lock (a read lock that cannot be
    // upgraded); a short pause keeps the loop from spinning on them.
    std::this_thread::sleep_for(kImmediateBusyPause);
  }
}

}  // namespace kavelin_storage::sqlite
