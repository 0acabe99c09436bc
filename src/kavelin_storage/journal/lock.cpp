#include "kavelin_storage/journal/lock.hpp"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kavelin_storage/journal/os_error.hpp"
#include "kavelin_storage/journal/worker.hpp"

namespace kavelin_storage::journal {

using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string journal_path, Sleeper sleep)
    : journal_path_(std::move(journal_path)),
      lock_path_(journal_path_ + ".lock"),
      sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

Result<void> JournalFileSymlinkLock::acquire() {
  using std::chrono::milliseconds;
  std::chrono::nanoseconds wait = milliseconds(1);
  constexpr std::chrono::nanoseconds kLongest = milliseconds(1000);
  for (;;) {
    if (::symlink(journal_path_.c_str(), lock_path_.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(ErrorKind::StorageError, "Failed to create a symlink filej");
    sleep_(wait);
    wait = std::min(wait * 2, kLongest);
  }
}

Result<void> JournalFileSymlinkLock::release() {
  std::string rename_path = lock_path_;
  rename_path += '.';
  rename_path += u128_to_decimal(wall_clock_nanos());
  rename_path += '-';
  rename_path += thread_identity();
  rename_path += ".rename";
  if (::rename(lock_path_.c_str(), rename_path.c_str()) != 0) {
    return fail(ErrorKind::StorageError, "Failed to rename lock file: " + os_error_text(errno));
  }
  if (::unlink(rename_path.c_str()) != 0) {
    return fail(ErrorKind::StorageError, "Failed to remove rename file: " + os_error_text(errno));
  }
  return {};
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string journal_path) {
  return std::make_unique<JournalFileSymlinkLock>(std::move(journal_path));
}

}  // namespace kavelin_storage::journal
