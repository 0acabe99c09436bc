// The lock that every process appending to a journal file takes first.
//
// The lock is held while a symbolic link named "<journal path>.lock" exists; only the name's
// existence counts (the link is never followed). Creating a symbolic link fails when the name
// exists, which gives mutual exclusion between processes and between separate storage objects on
// one file. Reading the journal takes no lock.
//
// A holder that dies between acquire and release leaves its link behind. To tell such a link from a
// live holder's, the link's target names the holder (journal_lock_holder_id): this machine's boot,
// the process-id namespace, the process id and the process's start time. A waiting writer removes
// the link only when that holder is provably gone -- on this machine, in this namespace, and its
// process no longer exists, has exited, or the id now belongs to another process -- so two live
// appends can never interleave. The start time is as the holder saw it, and a process in another
// time namespace sees it shifted: it tells another process only when the process now under the id
// shares the judge's time namespace. A link it cannot judge (made on another machine sharing the
// file, in another container, by a writer that names no holder, or naming an id that a process of
// another time namespace now has) is waited for without limit, as is a live holder that hangs. The
// way out then: once no process is writing to the journal, remove "<journal path>.lock" by hand.
// Something other than a link at that path (a directory, a file), or a link whose target is in no
// form a writer gives it (a holder id, or the journal's path -- as another process was given it,
// so only its file name need match), is no writer's and would never be let go: acquire refuses it
// at once, with a command that clears the way and keeps what may be someone's (a directory that is
// not empty is moved aside, a link's target is left alone).
// Such a wait reports itself (JournalLockWait): about once a second, so that the caller can end it
// (a pending Ctrl-C), and once with a warning after a few seconds.
//
// A holder killed inside release, between its rename and its unlink, leaves a
// "<journal path>.lock.<ns>-ThreadId(<n>).rename" link (a breaker killed likewise, a ".stale" one).
// Such a link is no lock -- only the lock path counts -- but its owner was the only one to remove it.
// So each lock object, at its first acquire, removes those whose target names a holder that is gone
// (journal_lock_holder_is_gone); a live holder's is left for it to remove, and one that names no
// holder (made where a process could not name itself) is left, as it cannot be judged.
//
// Waiting. A lock is held for one write and one fsync, so a waiter polls it often, with short
// randomised sleeps, as long as the link keeps changing hands; only a link that stays the same for
// a while (a slow or hung holder) is polled less and less often, up to once a second. Writers that
// wait with longer sleeps (older ones doubled theirs up to a second) still take their turns: only
// the link's name counts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "kavelin_core/error.hpp"

namespace kavelin_storage::journal {

// What a long wait for the lock reports to the wait hook.
struct JournalLockWait {
  std::string_view lock_path;
  // Time spent sleeping in this acquire so far.
  std::chrono::nanoseconds waited{};
  // Set once per acquire, when the same link has stood for kJournalLockWarnAfter: the text to show
  // the user (the lock's path, and how to remove it). Under a WaitNotice (wait_notice.hpp), also at
  // the first report: the notice's words.
  std::optional<std::string> warning;
};

// How often a waiting acquire calls the hook, and when it warns.
inline constexpr std::chrono::seconds kJournalLockHookInterval{1};
inline constexpr std::chrono::seconds kJournalLockWarnAfter{5};

// Called by a waiting acquire on the waiting thread, which holds no journal lock then. An error ends
// the wait with that error (nothing is written): how an interrupt stops a wait.
using JournalLockWaitHook = std::function<kavelin_core::Result<void>(const JournalLockWait&)>;

// The hook of every lock made without its own, for the whole process (the embedding layer sets it
// once: it checks for pending signals and shows the warning). Without one, the warning goes to the
// standard error stream.
void set_journal_lock_wait_hook(kavelin_core::Result<void> (*hook)(const JournalLockWait&));

class JournalFileLock {
 public:
  virtual ~JournalFileLock() = default;
  // Success once the lock is held; waits while another holder has it.
  virtual kavelin_core::Result<void> acquire() = 0;
  // Success once the lock's name is gone.
  virtual kavelin_core::Result<void> release() = 0;
};

class JournalFileSymlinkLock final : public JournalFileLock {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  // `sleep` is how acquire waits between attempts (tests observe the schedule through it); by
  // default the calling thread sleeps. `on_wait` replaces the process's wait hook for this lock.
  explicit JournalFileSymlinkLock(std::string journal_path, Sleeper sleep = {},
                                  JournalLockWaitHook on_wait = {});

  // Creates the link (target: journal_lock_holder_id(), or the journal path where the holder
  // cannot be named). While the name exists it waits without limit: while the link keeps changing
  // hands, with random sleeps of at most kShortestSleepCap doubling to kShortSleepCap; once the
  // same link has stood for kShortPhase, with sleeps that double from 1 ms up to 1 s. A link whose
  // holder is gone (journal_lock_holder_is_gone; judged when a link is first seen and at every long
  // sleep) is removed and the link made at once. Breakers take turns under an advisory lock (flock)
  // of the journal file and remove only the very link they judged. The wait hook is called about
  // once a second of waiting, and its error ends the wait.
  // Any failure other than an existing name is StorageError "Failed to create a symlink filej:
  // {lock path}: {system error}" at once (a missing directory, a read-only file system, ...). An
  // existing name that is no symbolic link is StorageError "The journal lock '{lock path}' is a
  // directory, not the link writers make, ..." (or a directory that is not empty, a regular or
  // special file), with a command that clears it away; a link no writer makes (judged when first
  // seen) likewise "... is a symbolic link to '{target}', not the link writers make, ...".
  // The first acquire of the object first removes the leftovers of holders that are gone (see
  // above); that never fails the acquire.
  kavelin_core::Result<void> acquire() override;

  static constexpr std::chrono::microseconds kShortestSleepCap{50};
  static constexpr std::chrono::microseconds kShortSleepCap{500};
  static constexpr std::chrono::milliseconds kShortPhase{200};

  // Renames the link to "<lock path>.<nanoseconds>-ThreadId(<n>).rename", a name no concurrent
  // release in this process can build, then removes it; so the lock's name is free as soon as the
  // rename happened. StorageError "Failed to rename lock file: {}" / "Failed to remove rename file:
  // {}" with the system error's text.
  kavelin_core::Result<void> release() override;

  // Called by release between its rename and its unlink: lets a test kill the process there.
  void set_after_rename_for_testing(std::function<void()> hook) { after_rename_ = std::move(hook); }

  const std::string& journal_path() const { return journal_path_; }
  const std::string& lock_path() const { return lock_path_; }

 private:
  // Removes the link if it still names `holder`, a holder that is gone; true when it did.
  bool break_stale(const std::string& holder);
  // Removes the ".rename" and ".stale" links beside the lock whose holder is gone.
  void remove_dead_leftovers() const;

  std::string journal_path_;
  std::string lock_path_;
  Sleeper sleep_;
  JournalLockWaitHook on_wait_;
  bool leftovers_checked_ = false;
  std::function<void()> after_rename_;
};

// The calling process as a lock holder:
//   "kavelin-lock:1:<boot id>:<pid namespace inode>:<pid>:<start time in clock ticks>"
// Nothing when the process cannot name itself surely (no /proc, or a /proc of another namespace).
std::optional<std::string> journal_lock_holder_id();

// True only when `target` is a holder id whose boot and namespace are the caller's and whose process
// is gone: no process has that id, or the process under it started at another time (the id was
// reused; told only of a process in the caller's time namespace, where start times read alike), or
// it has exited -- every thread of it -- and awaits its parent. A process the caller may not signal
// (another user's) cannot be looked at that closely: it is told from the holder by `link_owner`, the
// owner of the link that names it, when none of the process's users is that owner (and its start
// time is not the recorded one). False for every other text and whenever in doubt.
bool journal_lock_holder_is_gone(std::string_view target, std::optional<uid_t> link_owner = std::nullopt);

// The lock every journal file storage uses: a JournalFileSymlinkLock for the path.
std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string journal_path);

}  // namespace kavelin_storage::journal
