#include "kavelin_storage/directory_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kavelin_core/json.hpp"
#include "kavelin_core/text.hpp"
#include "kavelin_storage/journal/os_error.hpp"
#include "kavelin_storage/journal/worker.hpp"

namespace kavelin_storage {

using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;
using journal::os_error_text;

namespace {

std::atomic<std::uint64_t> g_sequence_counter{0};

std::string join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// Appends `value` as `width` lower-case hex digits (the value must fit).
void append_hex(std::string& out, unsigned __int128 value, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.append(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value != 0; --i) {
    out[start + static_cast<std::size_t>(i)] = kDigits[static_cast<int>(value & 0xf)];
    value >>= 4;
  }
}

// Flushes a directory's entries to disk, so a created or renamed entry survives a machine crash.
// Returns 0 or the errno of the failure.
int sync_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  // Some file systems cannot sync a directory; their entries need no sync to be seen.
  return err == EINVAL || err == EROFS ? 0 : err;
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The system reads a path only up to a NUL: the queue would work on another directory than named
// (and an enqueue whose name lands on an existing directory would retry for ever).
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<void> create_dir_all(const std::string& path, std::string_view what) {
  if (has_nul(path)) {
    return fail(ErrorKind::StorageError,
                "Failed to create " + std::string(what) + " directory: " + std::string(kNulInPath));
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return fail(ErrorKind::StorageError,
                "Failed to create " + std::string(what) + " directory: " + os_error_text(ec.value()));
  }
  return {};
}

}  // namespace

std::uint64_t next_directory_queue_counter() {
  return g_sequence_counter.fetch_add(1, std::memory_order_relaxed);
}

std::string directory_queue_entry_name(unsigned __int128 enqueue_nanos, std::uint64_t counter,
                                       std::uint32_t trial_id) {
  std::string name;
  name.reserve(60);
  append_hex(name, enqueue_nanos, 32);
  name += '_';
  append_hex(name, counter, 16);
  name += '_';
  const std::string id = std::to_string(trial_id);
  name.append(10 - id.size(), '0');
  name += id;
  return name;
}

std::optional<std::uint32_t> directory_queue_trial_id(std::string_view name) {
  if (!kavelin_core::json::is_valid_utf8(name)) return std::nullopt;
  const std::size_t first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view piece = name.substr(second + 1);
  piece = piece.substr(0, piece.find('_'));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

DirectoryTrialQueue::DirectoryTrialQueue(std::string pending_dir, std::string processing_dir)
    : pending_dir_(std::move(pending_dir)), processing_dir_(std::move(processing_dir)) {}

Result<std::unique_ptr<DirectoryTrialQueue>> DirectoryTrialQueue::create(std::string_view base_dir) {
  std::string pending = join(base_dir, "pending");
  std::string processing = join(base_dir, "processing");
  if (auto ok = create_dir_all(pending, "pending"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = create_dir_all(processing, "processing"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::make_unique<DirectoryTrialQueue>(std::move(pending), std::move(processing));
}

Result<void> DirectoryTrialQueue::enqueue(std::uint32_t trial_id) {
  if (has_nul(pending_dir_)) {
    return fail(ErrorKind::StorageError, "Failed to create trial file: " + std::string(kNulInPath));
  }
  for (;;) {
    // A clock before the epoch reads as 0: the counter still orders this process's entries.
    const unsigned __int128 now = journal::wall_clock_nanos();
    const std::string path =
        join(pending_dir_, directory_queue_entry_name(now, next_directory_queue_counter(), trial_id));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Another writer built the same name, or the call was interrupted: new time, new counter.
      if (errno == EEXIST || errno == EINTR) continue;
      return fail(ErrorKind::StorageError, "Failed to create trial file: " + os_error_text(errno));
    }
    ::close(fd);
    if (const int err = sync_directory(pending_dir_); err != 0) {
      // Not durable: take the entry back rather than report a failure for a queued trial. An
      // entry another process claimed meanwhile was handed out already: the enqueue took effect,
      // and a failure would make the caller queue the trial a second time.
      if (::unlink(path.c_str()) != 0 && errno == ENOENT) return {};
      return fail(ErrorKind::StorageError, "Failed to create trial file: " + os_error_text(err));
    }
    return {};
  }
}

Result<void> DirectoryTrialQueue::check_paths(std::string_view what) const {
  if (has_nul(pending_dir_)) {
    return fail(ErrorKind::StorageError, std::string(what) + std::string(kNulInPath));
  }
  if (has_nul(processing_dir_)) {
    return fail(ErrorKind::StorageError, "Failed to move trial file: " + std::string(kNulInPath));
  }
  return {};
}

Result<void> DirectoryTrialQueue::list_pending() {
  batch_.clear();
  next_ = 0;
  ++pending_listings_;
  DIR* dir = ::opendir(pending_dir_.c_str());
  if (dir == nullptr) {
    return fail(ErrorKind::StorageError, "Failed to read pending directory: " + os_error_text(errno));
  }
  int list_error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      list_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    batch_.push_back(Entry{std::string(name), directory_queue_trial_id(name)});
  }
  ::closedir(dir);
  // A listing that broke off still serves the entries read before; with none, the failure must
  // not pass for an empty queue.
  if (batch_.empty() && list_error != 0) {
    return fail(ErrorKind::StorageError, "Failed to read pending directory: " + os_error_text(list_error));
  }
  std::sort(batch_.begin(), batch_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {};
}

Result<bool> DirectoryTrialQueue::claim(Entry& entry) {
  const std::string from = join(pending_dir_, entry.name);
  const std::string to = join(processing_dir_, entry.name);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    // ENOENT also means a missing processing directory; only a vanished source is a claim lost
    // to another process -- otherwise every entry would be skipped and the queue look empty.
    if (err == ENOENT && !exists_no_follow(from)) {
      entry.gone = true;
      return false;
    }
    return fail(ErrorKind::StorageError, "Failed to move trial file: " + os_error_text(err));
  }
  entry.gone = true;
  // The claim stands whatever the syncs say: reporting a failure now would lose the entry.
  sync_directory(processing_dir_);
  sync_directory(pending_dir_);
  return true;
}

Result<std::optional<std::uint32_t>> DirectoryTrialQueue::claim_from_batch() {
  for (; next_ < batch_.size(); ++next_) {
    Entry& entry = batch_[next_];
    if (entry.gone) continue;
    auto claimed = claim(entry);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) continue;
    ++next_;
    if (entry.trial_id) return entry.trial_id;
    return fail(ErrorKind::Unexpected,
                "Invalid trial queue filename: " + kavelin_core::debug_quote(entry.name));
  }
  return std::optional<std::uint32_t>();
}

Result<std::uint32_t> DirectoryTrialQueue::dequeue() {
  if (auto ok = check_paths("Failed to read pending directory: "); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The names of an earlier listing are served first, in order: listing and sorting the whole
  // directory for every entry would make draining a long queue quadratic. Entries enqueued since
  // that listing sort after its names (a later time) and come with the next one; names others
  // claimed meanwhile fail their rename and are passed over.
  if (next_ < batch_.size()) {
    auto claimed = claim_from_batch();
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (*claimed) return **claimed;
  }
  if (auto listed = list_pending(); !listed) return std::unexpected(std::move(listed.error()));
  if (batch_.empty()) return fail(ErrorKind::TrialQueueEmpty);
  auto claimed = claim_from_batch();
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (*claimed) return **claimed;
  return fail(ErrorKind::TrialQueueEmpty);
}

Result<std::optional<std::uint32_t>> DirectoryTrialQueue::peek_in_batch(
    const kavelin_core::SkipTrialId& skip) {
  for (std::size_t i = next_; i < batch_.size(); ++i) {
    Entry& entry = batch_[i];
    if (!entry.gone) {
      if (!entry.trial_id) {
        // Not an entry of any study: claimed and reported as dequeue would.
        auto claimed = claim(entry);
        if (!claimed) return std::unexpected(std::move(claimed.error()));
        if (*claimed) {
          return fail(ErrorKind::Unexpected,
                      "Invalid trial queue filename: " + kavelin_core::debug_quote(entry.name));
        }
      } else if (!skip(*entry.trial_id)) {
        // Still pending? Another process may have claimed it since the listing.
        if (exists_no_follow(join(pending_dir_, entry.name))) return entry.trial_id;
        entry.gone = true;
      }
    }
    if (entry.gone && i == next_) ++next_;  // leading gone names are never looked at again
  }
  return std::optional<std::uint32_t>();
}

Result<std::uint32_t> DirectoryTrialQueue::peek(const kavelin_core::SkipTrialId& skip) {
  if (auto ok = check_paths("Failed to read pending directory: "); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // As dequeue: the earlier listing first, then a new one for entries enqueued since.
  if (next_ < batch_.size()) {
    auto found = peek_in_batch(skip);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return **found;
  }
  if (auto listed = list_pending(); !listed) return std::unexpected(std::move(listed.error()));
  auto found = peek_in_batch(skip);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  return fail(ErrorKind::TrialQueueEmpty);
}

Result<bool> DirectoryTrialQueue::remove_in_batch(std::uint32_t trial_id) {
  for (std::size_t i = next_; i < batch_.size(); ++i) {
    Entry& entry = batch_[i];
    if (entry.gone || entry.trial_id != trial_id) continue;
    auto claimed = claim(entry);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (*claimed) return true;
  }
  return false;
}

Result<bool> DirectoryTrialQueue::remove(std::uint32_t trial_id) {
  if (auto ok = check_paths("Failed to read pending directory: "); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The entry peek found is in the current listing; a new listing finds one enqueued since.
  auto removed = remove_in_batch(trial_id);
  if (!removed || *removed) return removed;
  if (auto listed = list_pending(); !listed) return std::unexpected(std::move(listed.error()));
  return remove_in_batch(trial_id);
}

}  // namespace kavelin_storage
