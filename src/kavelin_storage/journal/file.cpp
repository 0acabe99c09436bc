#include "kavelin_storage/journal/file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "kavelin_storage/journal/os_error.hpp"

namespace kavelin_storage::journal {

using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::size_t kReadBuffer = 8192;
// Every line our writers produce starts with this.
constexpr std::string_view kRecordStart = "{\"op_code\":";

// Reads whole lines from `offset` on, never past the offset `limit`. Every line comes from one read
// of the file, from its first byte to its "\n": a line cut by the end of the buffer is read again
// from its start. Readers take no lock, and between two reads a writer may cut an unfinished last
// line (one a writer that died left) and append over it; bytes kept from before the cut and joined
// to bytes read after it would make a line no one wrote, and it may decode. A line's start cannot
// move (it follows a "\n" already read, or is where the read began), and once a line's "\n" is in
// the file none of its bytes change again; so a line read whole is a line of the file.
class LineReader {
 public:
  LineReader(int fd, std::uint64_t offset, std::uint64_t limit, const std::function<void()>& before_read)
      : fd_(fd), buf_offset_(offset), limit_(limit), before_read_(before_read), buf_(kReadBuffer) {}

  // The next line ("\n" included when there is one), valid until the next call; false at the end;
  // an error on a failed read.
  Result<bool> next(std::string_view& line) {
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl != nullptr) {
          const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
          line = std::string_view(start, take);
          pos_ += take;
          return true;
        }
        if (at_end_) {
          line = std::string_view(start, len_ - pos_);
          pos_ = len_;
          return true;
        }
      } else if (at_end_) {
        return false;
      }
      if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
    }
  }

 private:
  // Reads from the start of the unfinished line on; a buffer that this line fills alone is doubled
  // (never past the limit).
  Result<void> fill() {
    const std::uint64_t start = buf_offset_ + pos_;
    if (len_ - pos_ == buf_.size()) {
      buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() * 2, limit_ - start)));
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), limit_ - start));
    ssize_t n = 0;
    if (want > 0) {
      if (before_read_) before_read_();
      do {
        n = ::pread(fd_, buf_.data(), want, static_cast<off_t>(start));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(ErrorKind::StorageError, "Failed to read log file: " + os_error_text(errno));
    }
    buf_offset_ = start;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    // A short read is the file's end for now: what follows is left for a later read.
    at_end_ = len_ < want || start + len_ == limit_;
    return {};
  }

  int fd_;
  std::uint64_t buf_offset_;  // the file offset of buf_[0]
  std::uint64_t limit_;
  const std::function<void()>& before_read_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool at_end_ = false;
};

Result<void> pread_exact(int fd, char* out, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return fail(ErrorKind::StorageError,
                  "Failed to write logs: " +
                      (n < 0 ? os_error_text(errno) : std::string("unexpected end of file")));
    }
    out += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Offset just after the last "\n" before `size` (0 when there is none).
Result<std::uint64_t> end_of_last_line(int fd, std::uint64_t size) {
  char buf[kReadBuffer];
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t start = end > kReadBuffer ? end - kReadBuffer : 0;
    const std::size_t len = static_cast<std::size_t>(end - start);
    if (auto r = pread_exact(fd, buf, len, start); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = len; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

Result<void> cut_to(int fd, std::uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(ErrorKind::StorageError, "Failed to write logs: " + os_error_text(errno));
  return {};
}

// Line ends in [from, to).
Result<std::uint64_t> count_line_ends(int fd, std::uint64_t from, std::uint64_t to) {
  char buf[kReadBuffer];
  std::uint64_t count = 0;
  while (from < to) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, to - from));
    if (auto r = pread_exact(fd, buf, len, from); !r) return std::unexpected(std::move(r.error()));
    count += static_cast<std::uint64_t>(std::count(buf, buf + len, '\n'));
    from += len;
  }
  return count;
}

// The line in [start, end), its "\n" included if any. Read whole whatever its length: a line that
// begins like a record may still be none, and only the whole line tells (a reader holds it whole
// too, to decode it).
Result<std::string> read_line(int fd, std::uint64_t start, std::uint64_t end) {
  std::string text(end - start, '\0');
  if (auto r = pread_exact(fd, text.data(), text.size(), start); !r) return std::unexpected(std::move(r.error()));
  return text;
}

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// A byte no record's line holds: its JSON has no control character but blanks and its line end.
bool holds_binary(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return std::any_of(line.begin(), line.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r';
  });
}

// Whether an unfinished line may still become a record, of this writer or of a tool that writes
// them otherwise (blanks first, members in another order): a writer may be appending it now.
bool may_become_record(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t\r");
  return (start == std::string_view::npos || line[start] == '{') && !holds_binary(line);
}

// What is wrong with line `number` (from 1) of the journal at `path`, and the way out: what to
// remove or mend `to` do. A first line that is no record makes a file that is no journal (an
// SQLite database opened by mistake, say): nothing in it is to be edited, so the refusal says what
// the file looks like instead.
std::string not_a_record(const std::string& path, std::uint64_t number, std::string_view line,
                         std::string_view reason, std::string_view to) {
  if (number == 1) {
    std::string text = path + " is not a journal file: ";
    if (line.starts_with(kSqliteHeader)) {
      text += "it is an SQLite database (open it with SQLite3Storage)";
    } else if (holds_binary(line)) {
      text += "its first line holds binary data, which no journal record does";
    } else if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      text += "its first line is blank, where a journal begins with a record";
    } else {
      text += "its first line is not a journal record (";
      text += reason;
      text += ")";
    }
    text += "; the file was left as it is";
    return text;
  }
  std::string text = "line " + std::to_string(number) + " of the journal file " + path +
                     " is not a journal record (";
  text += reason;
  text += "); remove or mend that line to ";
  text += to;
  return text;
}
constexpr std::string_view kToWrite = "write to the journal again";
constexpr std::string_view kToRead = "read the journal";

// A FIFO or a device at the journal's path would block a reader or swallow records: only a regular
// file is a journal.
bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Writes the whole text at the end of the file, which is `size` bytes long (the lock is held). A
// write that fails part way takes back its unfinished last line at once: its operation reports the
// failure and may be retried, so the line must never be completed and applied later. Whole lines
// already written stay, as a reader may have used them.
Result<void> write_all(int fd, std::string_view text, std::uint64_t size) {
  std::size_t written = 0;
  const auto failed = [&](std::string reason) -> Result<void> {
    const std::size_t nl = text.substr(0, written).rfind('\n');
    (void)cut_to(fd, size + (nl == std::string_view::npos ? 0 : nl + 1));
    return fail(ErrorKind::StorageError, "Failed to write logs: " + reason);
  };
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(os_error_text(errno));
    if (n == 0) return failed("failed to write whole buffer");
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

JournalFileBackend::JournalFileBackend(std::string path, std::unique_ptr<JournalFileLock> lock)
    : path_(std::move(path)), lock_(std::move(lock)) {
  if (!lock_) throw kavelin_core::ProgramError("JournalFileBackend: null lock");
}

Result<void> JournalFileBackend::check_same_file(const struct stat& st) {
  const FileIdentity seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (!identity_) identity_ = seen;
  // What was read so far describes the file as it was: another file, or a shorter one, would be
  // read as a stale view, and appends would go where no reader of the old file looks.
  if (*identity_ != seen) {
    return fail(ErrorKind::StorageError,
                "The journal file was replaced by another file since it was opened: " + path_);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < known_log_end_) {
    return fail(ErrorKind::StorageError, "The journal file is shorter than the part already read (" +
                                             std::to_string(size) + " < " + std::to_string(known_log_end_) +
                                             " bytes): " + path_);
  }
  return {};
}

Result<std::uint64_t> JournalFileBackend::line_number_at(int fd, std::uint64_t offset) const {
  // Lines already read need not be counted again (the file only grows).
  const bool after_known = known_log_end_ <= offset;
  auto ends = count_line_ends(fd, after_known ? known_log_end_ : 0, offset);
  if (!ends) return std::unexpected(std::move(ends.error()));
  return (after_known ? known_log_count_ : 0) + *ends + 1;
}

Result<void> JournalFileBackend::check_first_line(int fd, std::uint64_t size) {
  if (first_line_is_record_ || size == 0) return {};
  const std::function<void()> no_hook;
  LineReader reader(fd, 0, size, no_hook);
  std::string_view line;
  auto got = reader.next(line);
  if (!got) return std::unexpected(std::move(got.error()));
  // An unfinished only line is the last line too: settle_tail judges it.
  if (!*got || !line.ends_with('\n')) return {};
  auto log = decode_log_line(line, 1);
  if (!log) {
    return fail(ErrorKind::StorageError,
                "Failed to write logs: " + not_a_record(path_, 1, line, log.error().message, kToWrite));
  }
  first_line_is_record_ = true;
  return {};
}

Result<void> JournalFileBackend::check_last_line(int fd, std::uint64_t end) {
  if (end == 0 || end == record_end_) return {};
  auto start = end_of_last_line(fd, end - 1);
  if (!start) return std::unexpected(std::move(start.error()));
  auto line = read_line(fd, *start, end);
  if (!line) return std::unexpected(std::move(line.error()));
  // Decoded under the number it has, for the message; counting is left for a refusal.
  if (decode_log_line(*line)) {
    record_end_ = end;
    return {};
  }
  auto number = line_number_at(fd, *start);
  if (!number) return std::unexpected(std::move(number.error()));
  const std::string reason = decode_log_line(*line, *number).error().message;
  return fail(ErrorKind::StorageError,
              "Failed to write logs: " + not_a_record(path_, *number, *line, reason, kToWrite));
}

// Makes the file end with a whole record before an append (the lock is held, so no live writer is
// mid-line). An unfinished last line is either a whole record that only lacks its "\n" (a tool that
// writes records may leave one so) or what a writer left that failed or died mid-append. The whole
// record is kept: the append then starts with the "\n" that ends it. The torn fragment is cut off:
// its operation never reported success and no reader has used it. A tail that is neither is not
// ours to cut: it is refused and left as it is. So is a complete last line that is no record: a
// record appended after it would make it, and every read that reaches it, fail.
Result<JournalFileBackend::SettledTail> JournalFileBackend::settle_tail(int fd, std::uint64_t size) {
  if (size == 0) return SettledTail{false, size};
  char last = 0;
  if (auto r = pread_exact(fd, &last, 1, size - 1); !r) return std::unexpected(std::move(r.error()));
  if (last == '\n') {
    if (auto ok = check_last_line(fd, size); !ok) return std::unexpected(std::move(ok.error()));
    return SettledTail{false, size};
  }

  auto line_end = end_of_last_line(fd, size);
  if (!line_end) return std::unexpected(std::move(line_end.error()));
  auto tail = read_line(fd, *line_end, size);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (decode_log_line(*tail)) {
    // The line before it was settled when this one was appended, or is the same tool's.
    return SettledTail{true, size};
  }
  if (!tail->starts_with(kRecordStart.substr(0, std::min(tail->size(), kRecordStart.size())))) {
    auto number = line_number_at(fd, *line_end);
    if (!number) return std::unexpected(std::move(number.error()));
    // As a reader refuses a first line: by its decoding failure.
    const std::string reason = *number == 1 ? decode_log_line(*tail).error().message
                                            : "an unfinished last line that does not begin as a record does";
    return fail(ErrorKind::StorageError,
                "Failed to write logs: " + not_a_record(path_, *number, *tail, reason, kToWrite));
  }
  // Checked before the cut: a refusal leaves the file as it was.
  if (auto ok = check_last_line(fd, *line_end); !ok) return std::unexpected(std::move(ok.error()));
  if (auto cut = cut_to(fd, *line_end); !cut) return std::unexpected(std::move(cut.error()));
  return SettledTail{false, *line_end};
}

Result<void> JournalFileBackend::read_logs(std::uint64_t from, const LogCallback& callback) {
  // Non-blocking open, so that a FIFO at the path cannot hang the read before it is refused.
  const int raw_fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0) return fail(ErrorKind::StorageError, os_error_text(path_, errno));
  const Fd fd(raw_fd);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(ErrorKind::StorageError, os_error_text(path_, errno));
  if (!is_regular(st)) return fail(ErrorKind::StorageError, "The journal is not a regular file: " + path_);
  if (auto same = check_same_file(st); !same) return same;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t offset;
  std::uint64_t n;
  if (from < known_log_count_) {
    const std::uint64_t k = from / kJournalCheckpointInterval;
    if (k < checkpoints_.size()) {
      offset = checkpoints_[k];
      n = k * kJournalCheckpointInterval;
    } else {
      offset = 0;
      n = 0;
    }
  } else {
    offset = known_log_end_;
    n = known_log_count_;
  }
  // A line that reaches past the size seen now is left for a later read; one byte beyond the size is
  // enough to tell such a line from one that ends exactly there.
  const std::int64_t budget_total = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(offset);
  std::int64_t budget = budget_total;
  LineReader reader(fd.get(), offset, budget_total < 0 ? offset : size + 1, before_read_);
  std::optional<Error> remembered;
  std::string_view line;

  const auto record_end = [&](std::uint64_t end) {
    if (n >= known_log_count_) {
      known_log_count_ = n + 1;
      known_log_end_ = end;
    }
    offset = end;
    ++n;
    if (n % kJournalCheckpointInterval == 0 && n / kJournalCheckpointInterval == checkpoints_.size()) {
      checkpoints_.push_back(end);
    }
  };

  for (;;) {
    auto got = reader.next(line);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return {};
    budget -= static_cast<std::int64_t>(line.size());
    if (budget < 0) return {};
    if (remembered) return std::unexpected(std::move(*remembered));
    if (line.back() != '\n') {
      // The only line of a file, one no writer can be appending: the file is no journal.
      if (n == 0 && !may_become_record(line)) {
        const auto decoded = decode_log_line(line);
        return fail(ErrorKind::StorageError,
                    not_a_record(path_, 1, line, decoded ? "" : decoded.error().message, kToRead));
      }
      remembered.emplace(Error(ErrorKind::StorageError,
                               not_a_record(path_, n + 1, line, "Invalid log format.", kToRead)));
      ++n;
      continue;
    }
    const std::uint64_t end = offset + line.size();
    if (n < from) {
      record_end(end);
      continue;
    }
    auto log = decode_log_line(line, n + 1);
    if (!log) {
      // Said as a write says it: which line of which file, and what to do. A first line that is
      // complete and no record is never a record being written: the file is no journal, whether
      // or not another line follows.
      Error refusal(log.error().kind, not_a_record(path_, n + 1, line, log.error().message, kToRead));
      if (n == 0) return std::unexpected(std::move(refusal));
      remembered.emplace(std::move(refusal));
      ++n;
      continue;
    }
    if (n == 0) first_line_is_record_ = true;
    if (auto r = callback(std::move(*log)); !r) return r;
    record_end_ = end;
    record_end(end);
  }
}

Result<void> JournalFileBackend::append_logs(std::span<const JournalLog> logs) {
  if (logs.empty()) return {};
  // Encoded before the lock is taken: nothing that can throw runs while it is held (but for the
  // allocation of one more byte).
  std::string text = encode_logs(logs);
  return append_text([&](std::string& out) -> Result<void> {
    out.swap(text);
    return {};
  });
}

Result<void> JournalFileBackend::append_logs_prepared(const PrepareLogs& prepare) {
  return append_text([&](std::string& out) -> Result<void> {
    auto logs = prepare();
    if (!logs) return std::unexpected(std::move(logs.error()));
    out = encode_logs(*logs);
    return {};
  });
}

Result<void> JournalFileBackend::append_text(const std::function<Result<void>(std::string&)>& fill) {
  // Opened before the lock is taken: a journal this process may not write (its mode, a read-only
  // file system, a missing file) is refused with nothing touched -- no lock link made, no leftover
  // of another holder removed. Appends still never interleave: the size is read and the text
  // written under the lock, and a file replaced meanwhile is refused below.
  const int raw_fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0) {
    return fail(ErrorKind::StorageError, "Failed to open a file: " + os_error_text(path_, errno));
  }
  const Fd fd(raw_fd);

  if (auto r = lock_->acquire(); !r) return r;
  // Released on every way out, an exception included: a lock left behind would stop every writer
  // of the journal, in every process.
  struct Release {
    JournalFileLock& lock;
    ~Release() { (void)lock.release(); }
  } const release{*lock_};

  std::string text;
  if (auto filled = fill(text); !filled) return filled;
  if (text.empty()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return fail(ErrorKind::StorageError, "Failed to open a file: " + os_error_text(path_, errno));
  }
  if (!is_regular(st)) {
    return fail(ErrorKind::StorageError, "Failed to open a file: the journal is not a regular file: " + path_);
  }
  if (auto same = check_same_file(st); !same) return same;
  if (auto first = check_first_line(fd.get(), static_cast<std::uint64_t>(st.st_size)); !first) return first;
  auto tail = settle_tail(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (tail->end_line) text.insert(text.begin(), '\n');
  if (auto r = write_all(fd.get(), text, tail->size); !r) return r;
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(ErrorKind::StorageError, "Failed to fsync: " + os_error_text(errno));
  record_end_ = tail->size + text.size();
  if (tail->size == 0) first_line_is_record_ = true;
  return {};
}

}  // namespace kavelin_storage::journal
