#include "kavelin_storage/journal/lock.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "kavelin_storage/journal/os_error.hpp"
#include "kavelin_storage/journal/worker.hpp"
#include "kavelin_storage/wait_notice.hpp"

namespace kavelin_storage::journal {

using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;

namespace {

constexpr std::string_view kHolderTag = "kavelin-lock:1:";

// The target of a symbolic link; nothing when it cannot be read.
std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// A small file of /proc, whole; nothing when it cannot be read.
std::optional<std::string> read_small_file(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return out;
}

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}
constexpr std::string_view kDigits = "0123456789";

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!all_of(text, kDigits)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What /proc/<pid>/stat says of a process: its state letter and its start time. The command name
// (field 2) may hold blanks and parentheses, so fields are counted from the last ')'.
struct ProcStat {
  char state = 0;
  std::string start;
};
std::optional<ProcStat> read_proc_stat(const std::string& path, pid_t* pid_out = nullptr) {
  const auto text = read_small_file(path.c_str());
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  if (pid_out != nullptr) {
    const std::size_t blank = text->find(' ');
    const auto pid = parse_unsigned<long long>(std::string_view(*text).substr(0, blank));
    if (!pid) return std::nullopt;
    *pid_out = static_cast<pid_t>(*pid);
  }
  std::vector<std::string_view> fields;  // field 3 onwards
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field 3 is the state, field 22 the start time (clock ticks after boot).
  if (fields.size() < 20 || fields[0].size() != 1 || !all_of(fields[19], kDigits)) return std::nullopt;
  return ProcStat{fields[0][0], std::string(fields[19])};
}

// The real, effective, saved and file-system users of a process, from its /proc status text.
std::optional<std::array<uid_t, 4>> proc_users(std::string_view status) {
  const std::size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  std::array<uid_t, 4> users{};
  for (uid_t& user : users) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    const auto value = parse_unsigned<uid_t>(rest.substr(0, end));
    if (!value) return std::nullopt;
    user = *value;
    rest.remove_prefix(end);
  }
  return users;
}

// The machine boot and process-id namespace this process lives in, and its own start time.
struct SelfIdentity {
  std::string boot;
  std::string pid_namespace;
  std::string start;
};

std::optional<SelfIdentity> compute_self_identity(pid_t pid) {
  auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!boot) return std::nullopt;
  while (!boot->empty() && (boot->back() == '\n' || boot->back() == ' ')) boot->pop_back();
  if (boot->size() != 36 || !all_of(*boot, "0123456789abcdef-")) return std::nullopt;
  // "pid:[4026531836]"
  const auto ns = read_link("/proc/self/ns/pid");
  if (!ns || ns->size() < 7 || !ns->starts_with("pid:[") || ns->back() != ']') return std::nullopt;
  std::string inode = ns->substr(5, ns->size() - 6);
  if (!all_of(inode, kDigits)) return std::nullopt;
  // A /proc of another namespace would describe other processes under our ids: it must show us.
  pid_t seen = 0;
  const auto stat = read_proc_stat("/proc/self/stat", &seen);
  if (!stat || seen != pid) return std::nullopt;
  return SelfIdentity{std::move(*boot), std::move(inode), stat->start};
}

// Read anew each time (a few small reads, next to an fsync): no cache, so no lock that a fork()
// could leave held in the child, and a forked child names itself.
std::optional<SelfIdentity> self_identity() { return compute_self_identity(::getpid()); }

// True when the start time /proc shows of the process at `proc` ("/proc/<pid>") is the one that
// process sees of itself. /proc shifts start times by the boot clock of the *reader's* time
// namespace, so a process in another one (unshare -T, some sandboxes, checkpoint-and-restore) sees
// its own start elsewhere. False when its namespace cannot be read (an exited first thread, a
// process we may not look at): then the two times cannot be compared.
bool shares_our_boot_clock(const std::string& proc) {
  char mine[64];
  const ssize_t n = ::readlink("/proc/self/ns/time", mine, sizeof mine);
  if (n < 0) return errno == ENOENT;  // a kernel without time namespaces: one clock for all
  const auto theirs = read_link(proc + "/ns/time");
  return theirs && *theirs == std::string_view(mine, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> journal_lock_holder_id() {
  const auto self = self_identity();
  if (!self) return std::nullopt;
  std::string out(kHolderTag);
  out += self->boot;
  out += ':';
  out += self->pid_namespace;
  out += ':';
  out += std::to_string(static_cast<long long>(::getpid()));
  out += ':';
  out += self->start;
  return out;
}

bool journal_lock_holder_is_gone(std::string_view target, std::optional<uid_t> link_owner) {
  if (!target.starts_with(kHolderTag)) return false;
  std::string_view rest = target.substr(kHolderTag.size());
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t colon = i < 3 ? rest.find(':') : std::string_view::npos;
    if (i < 3 && colon == std::string_view::npos) return false;
    parts[i] = rest.substr(0, colon);
    if (i < 3) rest.remove_prefix(colon + 1);
  }
  const auto self = self_identity();
  if (!self || parts[0] != self->boot || parts[1] != self->pid_namespace) return false;
  const auto pid = parse_unsigned<std::int64_t>(parts[2]);
  if (!pid || *pid <= 0 || *pid > std::int64_t{0x7fffffff} || !all_of(parts[3], kDigits)) return false;
  const auto holder = static_cast<pid_t>(*pid);
  // This very process is alive; an earlier process that had its id is not.
  if (holder == ::getpid()) return parts[3] != self->start;
  // kill() sees every process of the namespace, also those /proc may hide from this user.
  bool others = false;  // the process belongs to a user this process may not signal
  if (::kill(holder, 0) != 0) {
    if (errno != EPERM) return errno == ESRCH;
    others = true;
  }
  const std::string proc = "/proc/" + std::to_string(*pid);
  const auto stat = read_proc_stat(proc + "/stat");
  if (!stat) return false;  // it exists but cannot be looked at: it may be the holder
  if (others) {
    // Its time namespace cannot be read, so its start time tells nothing when it differs. Its
    // owner can: the link was made with the holder's file-system user, and a process none of whose
    // users is that one is not the holder (the holder was this user's, the id was reused by
    // another's).
    if (stat->start == parts[3] || !link_owner) return false;
    const auto status = read_small_file((proc + "/status").c_str());
    const auto users = status ? proc_users(*status) : std::nullopt;
    return users && std::find(users->begin(), users->end(), *link_owner) == users->end();
  }
  // Another start time: the id went to another process -- when both times are read on one clock.
  if (stat->start != parts[3] && shares_our_boot_clock(proc)) return true;
  if (stat->state != 'Z' && stat->state != 'X') return false;
  // Exited and not yet reaped, whichever process it is -- unless only its first thread ended and
  // others still run, which shows the same way.
  const auto status = read_small_file((proc + "/status").c_str());
  if (!status) return false;
  const std::size_t at = status->find("\nThreads:");
  if (at == std::string::npos) return false;
  std::string_view threads = std::string_view(*status).substr(at + 9);
  threads.remove_prefix(std::min(threads.find_first_not_of(" \t"), threads.size()));
  const auto count = parse_unsigned<std::uint64_t>(threads.substr(0, threads.find('\n')));
  return count && *count <= 1;
}

namespace {

std::atomic<kavelin_core::Result<void> (*)(const JournalLockWait&)> g_wait_hook{nullptr};

kavelin_core::Result<void> default_wait_hook(const JournalLockWait& wait) {
  if (const auto hook = g_wait_hook.load()) return hook(wait);
  if (wait.warning) {
    const std::string line = *wait.warning + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  return {};
}

// A uniform draw in [0, 1), fresh per call: no state a fork() could copy into twins that then sleep
// in step.
double jitter() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(wall_clock_nanos()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^
                    (counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ull);
  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// Tells one link from the next: a new holder's link is a new file. Also what it is, and whose.
struct LinkIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t changed_sec = 0;
  std::int64_t changed_nsec = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const LinkIdentity&) const = default;
};
std::optional<LinkIdentity> link_identity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return LinkIdentity{st.st_dev,
                      st.st_ino,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                      st.st_mode,
                      st.st_uid};
}

// Whether the directory at `path` holds anything (or cannot be looked into): rmdir would fail.
bool holds_entries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return true;
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// The refusal of something other than a link at the lock's path: no writer makes one, so no writer
// would ever take the lock while it stands. The advice is one that works on what stands there; what
// a directory holds is someone's, so it is moved aside, not removed.
kavelin_core::Result<void> not_a_lock(const std::string& lock_path, mode_t mode) {
  const std::string head = "The journal lock '" + lock_path + "' is ";
  const std::string_view why = ", not the link writers make, so no writer can take the lock. ";
  if (S_ISDIR(mode) && holds_entries(lock_path)) {
    return fail(ErrorKind::StorageError,
                head + "a directory that is not empty" + std::string(why) +
                    "Move it out of the way with what it holds (mv '" + lock_path + "' '" + lock_path +
                    ".moved') and write again.");
  }
  const char* what = S_ISDIR(mode) ? "a directory" : S_ISREG(mode) ? "a regular file" : "a special file";
  return fail(ErrorKind::StorageError,
              head + what + std::string(why) + "If no process is writing to this journal, remove it (" +
                  (S_ISDIR(mode) ? "rmdir '" : "rm '") + lock_path + "') and write again.");
}

// Whether a link's target is one a writer makes: a holder's id (of any release's form), or the
// journal's path, which a writer that cannot name itself writes, and older releases always wrote,
// perhaps as a relative path or through another name of its directory.
bool is_writers_target(std::string_view target, std::string_view journal_path) {
  if (target.starts_with("kavelin-lock:") || target == journal_path) return true;
  const auto file_name = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  return !file_name(target).empty() && file_name(target) == file_name(journal_path);
}

// The refusal of a link no writer makes: its holder can never be judged gone, nor let it go.
kavelin_core::Result<void> not_a_writers_link(const std::string& lock_path, const std::string& target) {
  return fail(ErrorKind::StorageError,
              "The journal lock '" + lock_path + "' is a symbolic link to '" + target +
                  "', not the link writers make, so no writer can take the lock. If no process is "
                  "writing to this journal, remove the link (rm '" + lock_path +
                  "'; what it points to stays as it is) and write again.");
}

// What a wait under a WaitNotice says at its first report.
std::string notice_warning(const std::string& lock_path, std::chrono::nanoseconds stood,
                           const kavelin_storage::WaitNotice& notice) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stood).count();
  return "kavelin: " + notice.doing() + " waits for the journal lock '" + lock_path +
         "', held by the same writer for " + std::to_string(seconds) + " s; " + notice.again();
}

std::string wait_warning(const std::string& lock_path, std::chrono::nanoseconds stood) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stood).count();
  return "kavelin: still waiting for the journal lock '" + lock_path + "', held by the same writer for " +
         std::to_string(seconds) + " s; " + kavelin_storage::OutcomeWrite::interrupt_words() +
         " It may have been left by a writer on another machine or in another container, or its "
         "writer hangs. If no process is writing to this journal, remove the lock by hand (rm '" +
         lock_path + "') and the waiting writers go on.";
}

// True for "<digits>-ThreadId(<digits>)": the middle of the names release and break_stale set a
// link aside under.
bool is_aside_stamp(std::string_view stamp) {
  constexpr std::string_view kThread = "-ThreadId(";
  const std::size_t at = stamp.find(kThread);
  if (at == std::string_view::npos || !all_of(stamp.substr(0, at), kDigits) || !stamp.ends_with(')')) {
    return false;
  }
  const std::size_t from = at + kThread.size();
  return all_of(stamp.substr(from, stamp.size() - 1 - from), kDigits);
}

}  // namespace

void set_journal_lock_wait_hook(kavelin_core::Result<void> (*hook)(const JournalLockWait&)) {
  g_wait_hook.store(hook);
}

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string journal_path, Sleeper sleep,
                                               JournalLockWaitHook on_wait)
    : journal_path_(std::move(journal_path)),
      lock_path_(journal_path_ + ".lock"),
      sleep_(std::move(sleep)),
      on_wait_(std::move(on_wait)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!on_wait_) on_wait_ = &default_wait_hook;
}

bool JournalFileSymlinkLock::break_stale(const std::string& holder) {
  // Breakers take turns: between reading the link and moving it away, no other breaker can remove
  // it and let a new holder's link take its name. Never waits: a busy turn means try again later.
  int fd;
  do {
    fd = ::open(journal_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool broken = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (read_link(lock_path_) == holder) {
      std::string aside = lock_path_;
      aside += '.';
      aside += u128_to_decimal(wall_clock_nanos());
      aside += '-';
      aside += thread_identity();
      aside += ".stale";
      if (::rename(lock_path_.c_str(), aside.c_str()) == 0) {
        if (read_link(aside) == holder) {
          broken = true;
        } else {
          // Someone outside this protocol replaced the link in between: hand the name back to
          // that holder (link() never replaces a name that was taken again meanwhile).
          (void)::link(aside.c_str(), lock_path_.c_str());
        }
        (void)::unlink(aside.c_str());
      }
    }
    (void)::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return broken;
}

void JournalFileSymlinkLock::remove_dead_leftovers() const {
  const std::size_t slash = lock_path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : lock_path_.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = slash == std::string::npos ? "" : lock_path_.substr(0, slash + 1);
  const std::string stem = lock_path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(stem)) continue;
      name.remove_prefix(stem.size());
      for (const std::string_view suffix : {std::string_view(".rename"), std::string_view(".stale")}) {
        if (name.ends_with(suffix) && is_aside_stamp(name.substr(0, name.size() - suffix.size()))) {
          names.emplace_back(e->d_name);
        }
      }
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    // The name holds the time in nanoseconds and a thread's number: no one builds it again, so the
    // link judged is the link removed. (A ".stale" link a live breaker is about to remove names a
    // gone holder too; removing it first only makes that breaker's own unlink find nothing.)
    const std::string path = prefix + name;
    const auto identity = link_identity(path);
    if (const auto holder = read_link(path);
        holder && identity && journal_lock_holder_is_gone(*holder, identity->owner)) {
      (void)::unlink(path.c_str());
    }
  }
}

Result<void> JournalFileSymlinkLock::acquire() {
  if (!leftovers_checked_) {
    leftovers_checked_ = true;
    remove_dead_leftovers();
  }
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  constexpr nanoseconds kLongest = milliseconds(1000);
  const std::string target = journal_lock_holder_id().value_or(journal_path_);
  std::optional<LinkIdentity> seen;  // the link waited for
  nanoseconds stood{};               // how long it has stood while we slept
  nanoseconds cap{};                 // the longest sleep for it now
  nanoseconds waited{};              // all sleeps of this acquire
  nanoseconds next_report = kJournalLockHookInterval;
  bool warned = false;
  const kavelin_storage::WaitNotice* const notice = kavelin_storage::WaitNotice::current();
  bool told = notice == nullptr;  // the notice's words, said at the first report
  bool gone_holder = false;
  for (;;) {
    if (::symlink(target.c_str(), lock_path_.c_str()) == 0) return {};
    if (const int error = errno; error != EEXIST) {
      return fail(ErrorKind::StorageError,
                  "Failed to create a symlink filej: " + lock_path_ + ": " + os_error_text(error));
    }
    const auto identity = link_identity(lock_path_);
    if (!identity) continue;  // released in between: try again at once
    if (!S_ISLNK(identity->mode)) return not_a_lock(lock_path_, identity->mode);
    const bool new_link = identity != seen;
    std::optional<std::string> holder;
    if (new_link) {
      holder = read_link(lock_path_);
      if (!holder) continue;  // released in between
      if (!is_writers_target(*holder, journal_path_)) return not_a_writers_link(lock_path_, *holder);
      seen = identity;
      stood = nanoseconds{};
      cap = kShortestSleepCap;
    }
    const bool long_phase = stood >= kShortPhase;
    // Judged when first seen, and then at every long sleep (a holder may die while we wait); a
    // gone holder whose link another breaker's turn kept us from removing, at every attempt.
    if (new_link || long_phase || gone_holder) {
      gone_holder = false;
      if (!holder) holder = read_link(lock_path_);
      if (holder && journal_lock_holder_is_gone(*holder, identity->owner)) {
        if (break_stale(*holder)) continue;
        gone_holder = true;
      }
    }
    nanoseconds sleep;
    if (!long_phase) {
      // Random, so that waiters do not poll in step; short, as the holder is likely done soon.
      sleep = std::chrono::duration_cast<nanoseconds>(cap * (0.5 + 0.5 * jitter()));
      cap = std::min<nanoseconds>(cap * 2, kShortSleepCap);
    } else {
      cap = std::max<nanoseconds>(cap, milliseconds(1));
      sleep = cap;
      cap = std::min(cap * 2, kLongest);
    }
    sleep_(sleep);
    stood += sleep;
    waited += sleep;
    const bool warn = !warned && stood >= kJournalLockWarnAfter;
    if (waited >= next_report || warn) {
      while (next_report <= waited) next_report += kJournalLockHookInterval;
      JournalLockWait report{lock_path_, waited, std::nullopt};
      if (warn) {
        warned = true;
        report.warning = wait_warning(lock_path_, stood);
      } else if (!told) {
        told = true;
        report.warning = notice_warning(lock_path_, stood, *notice);
      }
      if (auto go_on = on_wait_(report); !go_on) return go_on;
    }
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
  if (after_rename_) after_rename_();
  if (::unlink(rename_path.c_str()) != 0) {
    return fail(ErrorKind::StorageError, "Failed to remove rename file: " + os_error_text(errno));
  }
  return {};
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string journal_path) {
  return std::make_unique<JournalFileSymlinkLock>(std::move(journal_path));
}

}  // namespace kavelin_storage::journal
