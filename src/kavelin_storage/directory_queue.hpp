// A trial queue kept in a directory, shared by every process that opens the same directory.
//
// Each entry is an empty file in <base>/pending whose 60-character name carries the data:
//   <enqueue time: ns since the epoch, 32 hex digits>_<counter: 16 hex digits>_<trial id: 10 digits>
// Every part has a fixed width, so the byte order of the names is the queue order (time, then the
// process-wide counter, then the id). A dequeue claims the first entry it can rename into
// <base>/processing, where the file stays for good. Names are built from the time, the counter and
// the trial id only -- never from outside text. peek only reads the directory: an entry it looks
// past stays in pending, untouched; remove claims one entry by rename, as dequeue does.
//
// Crashes. An entry is created with one exclusive create and claimed with one rename, both atomic,
// so a process that dies at any point leaves every entry either waiting in pending or claimed in
// processing; rename lets exactly one claimant win, so no entry is handed out twice. An entry
// claimed by a process that died before it used the id is not handed out again: it stays visible
// in processing (and its trial stays WAITING in the storage), to be enqueued again by hand.
// Both directories are synced after a change, so a successful enqueue or dequeue also survives a
// crash of the machine.
//
// The queue has no lock of its own: within a process it is used under the trial-queue handle's
// write lock; between processes it relies on exclusive creation and atomic rename.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/trial_queue.hpp"

namespace kavelin_storage {

class DirectoryTrialQueue final : public kavelin_core::TrialQueue {
 public:
  // Over existing directories; creates nothing.
  DirectoryTrialQueue(std::string pending_dir, std::string processing_dir);

  // base_dir/pending and base_dir/processing ("pending" and "processing" for an empty base_dir),
  // created with all missing parents (mode 0o777 less the umask); existing directories are kept.
  // StorageError "Failed to create pending directory: {}" / "Failed to create processing
  // directory: {}" with the system error's text; the second is not tried when the first fails.
  // A path holding a NUL is refused ("... file name contained an unexpected NUL byte"), here and by
  // enqueue and dequeue: the system would read it only up to the NUL.
  static kavelin_core::Result<std::unique_ptr<DirectoryTrialQueue>> create(std::string_view base_dir);

  // Creates a new entry for the id in pending. A name that exists already (another process, same
  // nanosecond and counter) is retried with a new time and counter. StorageError
  // "Failed to create trial file: {}"; on failure no entry is left behind.
  kavelin_core::Result<void> enqueue(std::uint32_t trial_id) override;

  // Claims the first pending entry, in name order, that no other process claimed first, and returns
  // its trial id. Nothing to claim: TrialQueueEmpty (empty message). Errors: StorageError
  // "Failed to read pending directory: {}", "Failed to move trial file: {}" (also when the
  // processing directory is missing: the entry then stays waiting); Unexpected
  // "Invalid trial queue filename: {}" (the claimed name, quoted) when the claimed name holds no
  // valid trial id -- that entry stays claimed.
  // The pending directory is listed and sorted only when the names of the previous listing are
  // used up (claimed here or by others), so a dequeue costs the same however long the queue is.
  kavelin_core::Result<std::uint32_t> dequeue() override;

  bool can_peek() const override { return true; }
  // The id of the first pending entry, in name order, that `skip` does not pass over; nothing is
  // moved. Like dequeue it starts with the names of the previous listing and lists the directory
  // again when none of them serves, so `skip` may be asked about an entry twice in one call.
  // TrialQueueEmpty (empty message) when no entry serves. Errors: StorageError "Failed to read
  // pending directory: {}"; a name that holds no trial id is claimed and reported as dequeue does
  // (Unexpected "Invalid trial queue filename: {}", StorageError "Failed to move trial file: {}").
  kavelin_core::Result<std::uint32_t> peek(const kavelin_core::SkipTrialId& skip) override;
  // Claims the oldest pending entry of the id by renaming it into processing, as dequeue does;
  // false when no entry of the id is pending (another process claimed it first). Errors:
  // StorageError "Failed to read pending directory: {}", "Failed to move trial file: {}".
  kavelin_core::Result<bool> remove(std::uint32_t trial_id) override;

  const std::string& pending_dir() const { return pending_dir_; }
  // How often this queue has listed the pending directory.
  std::uint64_t pending_listings() const { return pending_listings_; }
  const std::string& processing_dir() const { return processing_dir_; }

 private:
  // A name of a listing; gone once it was claimed, here or by another process.
  struct Entry {
    std::string name;
    std::optional<std::uint32_t> trial_id;
    bool gone = false;
  };

  // Refuses directory paths holding a NUL; `what` is the failure phrase for the pending one.
  kavelin_core::Result<void> check_paths(std::string_view what) const;
  // Replaces the batch by the sorted names now in pending.
  kavelin_core::Result<void> list_pending();
  // Renames the entry into processing: true when claimed here, false when another process claimed
  // it first. Either way the entry is gone afterwards.
  kavelin_core::Result<bool> claim(Entry& entry);
  // Claims the first name of the batch from next_ on that is still pending; nothing when none is.
  kavelin_core::Result<std::optional<std::uint32_t>> claim_from_batch();
  // The first entry of the batch from next_ on that is pending and not skipped; nothing when none.
  kavelin_core::Result<std::optional<std::uint32_t>> peek_in_batch(
      const kavelin_core::SkipTrialId& skip);
  // Claims the first pending entry of the id in the batch: whether one was claimed.
  kavelin_core::Result<bool> remove_in_batch(std::uint32_t trial_id);

  std::string pending_dir_;
  std::string processing_dir_;
  // The names of the last listing, sorted, and the first one not yet known to be gone.
  std::vector<Entry> batch_;
  std::size_t next_ = 0;
  std::uint64_t pending_listings_ = 0;
};

// ---- Entry names (exposed for tests). ----

// The name of an entry: 32 + 1 + 16 + 1 + 10 = 60 characters.
std::string directory_queue_entry_name(unsigned __int128 enqueue_nanos, std::uint64_t counter,
                                       std::uint32_t trial_id);

// The trial id an entry name carries: the name must be UTF-8; the piece after its second "_" (up to
// the next "_" or the end) must be an optional "+" and decimal digits worth at most 4294967295.
// The first two pieces are not examined. Nothing otherwise.
std::optional<std::uint32_t> directory_queue_trial_id(std::string_view name);

// The process-wide counter shared by every directory queue, advanced once per name built.
std::uint64_t next_directory_queue_counter();

}  // namespace kavelin_storage
