// The lock that every process appending to a journal file takes first.
//
// The lock is held while a symbolic link named "<journal path>.lock" exists; its target is the
// journal path, but only the name's existence counts (the link is never read or followed). Creating a
// symbolic link fails when the name exists, which gives mutual exclusion between processes and
// between separate storage objects on one file. Reading the journal takes no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kavelin_core/error.hpp"

namespace kavelin_storage::journal {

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
  // default the calling thread sleeps.
  explicit JournalFileSymlinkLock(std::string journal_path, Sleeper sleep = {});

  // Creates the link; while the name exists, sleeps 1, 2, 4, ..., 512 ms and then 1 s between
  // attempts, without limit. A link left by a holder that died is never broken here: nothing in
  // the link tells whether its holder is alive, and breaking a live holder's lock would interleave
  // two appends. Any failure other than an existing name is StorageError
  // "Failed to create a symlink filej" at once (a missing directory, a read-only file system, ...).
  kavelin_core::Result<void> acquire() override;

  // Renames the link to "<lock path>.<nanoseconds>-ThreadId(<n>).rename", a name no concurrent
  // release in this process can build, then removes it; so the lock's name is free as soon as the
  // rename happened. StorageError "Failed to rename lock file: {}" / "Failed to remove rename file:
  // {}" with the system error's text.
  kavelin_core::Result<void> release() override;

  const std::string& journal_path() const { return journal_path_; }
  const std::string& lock_path() const { return lock_path_; }

 private:
  std::string journal_path_;
  std::string lock_path_;
  Sleeper sleep_;
};

// The lock every journal file storage uses: a JournalFileSymlinkLock for the path.
std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string journal_path);

}  // namespace kavelin_storage::journal
