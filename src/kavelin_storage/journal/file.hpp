// Where the journal's records live: the JournalBackend interface and the journal file backend.
//
// The file is a sequence of lines, one record each, that any number of processes append to under
// the journal file lock and read without it. A line counts only once its "\n" is in the file, so a
// line still being written -- or left unfinished by a writer that died -- is never used.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_storage/journal/line.hpp"
#include "kavelin_storage/journal/lock.hpp"

namespace kavelin_storage::journal {

// Receives each record read, in file order; an error ends the read.
using LogCallback = std::function<kavelin_core::Result<void>(JournalLog&&)>;
// Makes the records of an append once no other writer can append (see append_logs_prepared).
using PrepareLogs = std::function<kavelin_core::Result<std::vector<JournalLog>>()>;

class JournalBackend {
 public:
  virtual ~JournalBackend() = default;
  // Calls `callback` with the record of every complete line numbered `from` or later (lines count
  // from 0 at the start of the journal), up to the end the journal had when the call began.
  virtual kavelin_core::Result<void> read_logs(std::uint64_t from, const LogCallback& callback) = 0;
  // Appends the records, in order, as one write.
  virtual kavelin_core::Result<void> append_logs(std::span<const JournalLog> logs) = 0;
  // Calls `prepare` while holding the journal's write lock, then appends the records it gives as
  // append_logs does, before letting any other writer append. `prepare` may read the journal
  // (read_logs) and so decide on everything every writer appended before: the decision and the
  // append are one unit. An error of `prepare` ends the call with that error and nothing written;
  // an empty list writes nothing.
  virtual kavelin_core::Result<void> append_logs_prepared(const PrepareLogs& prepare) = 0;
  // What messages call the journal (a file's path); empty when it has no such name.
  virtual std::string_view name() const { return {}; }
};

// Lines between two checkpoints.
inline constexpr std::uint64_t kJournalCheckpointInterval = 4096;

// Not synchronised: its owner (the journal storage, under the storage handle's write lock) makes one
// call at a time. Between processes only the file lock orders appends; reads take no lock.
class JournalFileBackend final : public JournalBackend {
 public:
  // The file must exist (the storage's constructor creates it); the backend never creates it.
  // `path` is used as given: pass an absolute path when the working directory may change.
  JournalFileBackend(std::string path, std::unique_ptr<JournalFileLock> lock);

  // Opens the file anew and continues where the previous read stopped (or, for an earlier `from`,
  // at the checkpoint at most 4095 lines before it). Lines before `from` are only scanned for their
  // end. Only lines that lay within the file's size at the start of the call are read, and a line
  // is used only when it ends with "\n".
  // - A line without "\n" (always the last one), or one that fails to decode, is harmless while it
  //   is the last line within the size: the read succeeds and the next read starts at that line
  //   again. Followed by another line within the size, it fails the read every time the read
  //   reaches it, with "line {n} of the journal file {path} is not a journal record ({"Invalid log
  //   format." or the decoding failure}); remove or mend that line to read the journal" (StorageError,
  //   or the decoding failure's kind).
  // - A file whose first line is no record is no journal (an SQLite database, say), and nothing in
  //   it is to be edited: a complete first line that fails to decode, or an only line that no
  //   writer can be appending (it does not begin with "{" after blanks, or holds a control
  //   character other than a blank), fails the read at once with "{path} is not a journal file:
  //   {what it is}; the file was left as it is" -- {what it is}: "it is an SQLite database (open
  //   it with SQLite3Storage)", "its first line holds binary data, which no journal record does",
  //   "its first line is blank, where a journal begins with a record" or "its first line is not a
  //   journal record ({the decoding failure})".
  // - A line is used as one read of the file gave it, whole: a writer may cut an unfinished last
  //   line and append over it while this read runs, and no line is made of bytes from before and
  //   after such a cut.
  // - A failing callback ends the read with its error; the counters stay before that line.
  // - The journal is the file the first read or append found, and only grows: a file replaced
  //   since (another device or inode at the path) fails every later read and append with
  //   "The journal file was replaced by another file since it was opened: {path}", one shorter
  //   than the part already read with "The journal file is shorter than the part already read
  //   ({size} < {read} bytes): {path}"; nothing is read or written then.
  // - A decoding failure names the line's number in the file: "<reason> at line {n} column {c}".
  //   {n} counts the file's lines from 1.
  // - Opening or measuring the file: StorageError "{path}: {system error}" (a file this process
  //   may not read, a missing one); reading: "Failed to read log file: {}"; a path that is not a
  //   regular file (a FIFO would block the read): "The journal is not a regular file: {path}".
  kavelin_core::Result<void> read_logs(std::uint64_t from, const LogCallback& callback) override;

  // Opens the file for appending (never creating it), then, under the lock, writes the text of all
  // the records with one write and fsyncs, then releases the lock (its result ignored) and closes.
  // An empty list does nothing. Errors (StorageError): "Failed to open a file: {path}: {system
  // error}" (a file this process may not write, a missing one: the lock is never taken, nothing
  // on disk is touched); the lock's error (nothing written, nothing released); "Failed to open a
  // file: the journal is not a regular file: {path}"; "Failed to write logs: {}"; "Failed to
  // fsync: {}".
  //
  // A line that is no record is harmless only while it is the last one: readers stop before it.
  // Appending after it would put it inside the journal and make every later read -- every open --
  // fail. So before writing, under the lock, the end of the file is checked:
  // - An unfinished last line: a whole record that lacks only its "\n" (as a tool may leave it) is
  //   kept, and the append begins with the "\n" that ends it; a torn record (it begins like every
  //   record, with {"op_code":, but is no whole record) is cut off -- no reader has ever used it,
  //   and its writer never reported success; anything else is refused with "Failed to write logs:
  //   line {n} of the journal file {path} is not a journal record (an unfinished last line that
  //   does not begin as a record does); remove or mend that line to write to the journal again",
  //   leaving the file untouched.
  // - A complete last line that does not decode (a blank line, text appended by hand, a cut record
  //   followed by its line end) is refused with "Failed to write logs: line {n} of the journal file
  //   {path} is not a journal record ({the decoding failure}); remove or mend that line to write to
  //   the journal again", leaving the file untouched, so every record before it stays readable.
  // The last line is read and decoded whole, whatever its length (as a reader does).
  // {n} counts the file's lines from 1. Where that line is line 1, or line 1 is complete and no
  // record (checked until a record is seen there), the file is no journal: "Failed to write logs:
  // {path} is not a journal file: ..." as a read says it, leaving the file untouched.
  kavelin_core::Result<void> append_logs(std::span<const JournalLog> logs) override;

  // append_logs of the records `prepare` makes after the lock is taken (the file is checked after
  // `prepare`, just before the write).
  kavelin_core::Result<void> append_logs_prepared(const PrepareLogs& prepare) override;

  const std::string& path() const { return path_; }
  std::string_view name() const override { return path_; }
  // Called before each read of the file by read_logs: lets a test change the file between two
  // reads of one call.
  void set_before_read_for_testing(std::function<void()> hook) { before_read_ = std::move(hook); }
  // Offset of the line of log number 4096 * k, for every such line read so far.
  const std::vector<std::uint64_t>& checkpoints() const { return checkpoints_; }
  // Lines from the start of the file whose end has been seen, and the offset just after the last.
  std::uint64_t known_log_count() const { return known_log_count_; }
  std::uint64_t known_log_end() const { return known_log_end_; }

 private:
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // Fixes the file's identity on first use, then refuses another file or one that shrank.
  kavelin_core::Result<void> check_same_file(const struct stat& st);
  // Under the lock: makes `fill` give the text, then appends it after settling the file's end.
  kavelin_core::Result<void> append_text(const std::function<kavelin_core::Result<void>(std::string&)>& fill);
  struct SettledTail {
    bool end_line = false;   // the append must begin with the "\n" that ends a whole record
    std::uint64_t size = 0;  // the file's size now
  };
  // Makes the file, `size` bytes long, end with a whole record, or refuses (see append_logs).
  kavelin_core::Result<SettledTail> settle_tail(int fd, std::uint64_t size);
  // Refuses a file whose first line is complete and no record: no journal (see append_logs).
  kavelin_core::Result<void> check_first_line(int fd, std::uint64_t size);
  // Refuses a complete last line, ending at `end`, that is no record.
  kavelin_core::Result<void> check_last_line(int fd, std::uint64_t end);
  // The number (from 1) of the line that starts at `offset`.
  kavelin_core::Result<std::uint64_t> line_number_at(int fd, std::uint64_t offset) const;

  std::string path_;
  std::optional<FileIdentity> identity_;
  std::vector<std::uint64_t> checkpoints_{0};
  std::unique_ptr<JournalFileLock> lock_;
  std::uint64_t known_log_count_ = 0;
  std::uint64_t known_log_end_ = 0;
  // The end of a line known to hold a record (decoded by a read, or appended here): a file that
  // still ends there needs no look at its last line before an append. 0: none known.
  std::uint64_t record_end_ = 0;
  // Line 1 is known to hold a record: the file is a journal (it never changes once complete).
  bool first_line_is_record_ = false;
  std::function<void()> before_read_;
};

}  // namespace kavelin_storage::journal
