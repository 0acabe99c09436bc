#include "kavelin_storage/journal/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using testing::error_message;
using testing::TempDir;

JournalLog rec(int i, std::string worker = "w") {
  return JournalLog{std::move(worker), {{"i", std::to_string(i)}}, 7};
}

std::string line_of(int i, std::string worker = "w") { return encode_logs(std::vector{rec(i, std::move(worker))}); }

class JournalFileTest : public ::testing::Test {
 protected:
  JournalFileTest() : path(dir.file("journal.log")) { testing::write_file(path, ""); }

  std::unique_ptr<JournalFileBackend> backend() {
    return std::make_unique<JournalFileBackend>(path, default_journal_file_lock(path));
  }

  // The "i" fields of every record delivered by one read.
  static kavelin_core::Result<std::vector<int>> read(JournalFileBackend& b, std::uint64_t from) {
    std::vector<int> got;
    auto r = b.read_logs(from, [&](JournalLog&& log) -> kavelin_core::Result<void> {
      got.push_back(std::stoi(log.fields.at("i")));
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return got;
  }

  bool lock_exists() const {
    struct stat st;
    return ::lstat((path + ".lock").c_str(), &st) == 0;
  }

  TempDir dir;
  std::string path;
};

TEST_F(JournalFileTest, ReadsContinueWhereTheLastStopped) {
  auto b = backend();
  ASSERT_TRUE(b->append_logs(std::vector{rec(0)}));
  ASSERT_TRUE(b->append_logs(std::vector{rec(1), rec(2)}));
  EXPECT_EQ(read(*b, 0).value(), (std::vector{0, 1, 2}));
  EXPECT_EQ(b->known_log_count(), 3u);
  EXPECT_EQ(b->known_log_end(), testing::read_file(path).size());
  EXPECT_EQ(read(*b, 3).value(), std::vector<int>{});
  ASSERT_TRUE(b->append_logs(std::vector{rec(3), rec(4)}));
  EXPECT_EQ(read(*b, 3).value(), (std::vector{3, 4}));
  EXPECT_EQ(read(*b, 1).value(), (std::vector{1, 2, 3, 4}));  // an earlier start is served too
  EXPECT_TRUE(b->append_logs({}));                           // nothing to append, nothing done
  EXPECT_EQ(testing::read_file(path), line_of(0) + line_of(1) + line_of(2) + line_of(3) + line_of(4));
  EXPECT_FALSE(lock_exists());
}

TEST_F(JournalFileTest, AnUnfinishedLastLineWaitsForItsEnd) {
  auto b = backend();
  const std::string second = line_of(1);
  testing::write_file(path, line_of(0) + second.substr(0, 10));
  EXPECT_EQ(read(*b, 0).value(), (std::vector{0}));
  EXPECT_EQ(b->known_log_count(), 1u);
  testing::write_file(path, second.substr(10), /*append=*/true);
  EXPECT_EQ(read(*b, 1).value(), (std::vector{1}));
  // A complete record without its line end is not used either.
  testing::write_file(path, line_of(2).substr(0, line_of(2).size() - 1), true);
  EXPECT_EQ(read(*b, 2).value(), std::vector<int>{});
  testing::write_file(path, "\n", true);
  EXPECT_EQ(read(*b, 2).value(), (std::vector{2}));
}

TEST_F(JournalFileTest, ABadLineFailsOnlyOnceAnotherLineFollows) {
  for (const std::string bad : {"\n", "{not json\n", "{\"worker_id\":\"w\"}\n"}) {
    testing::write_file(path, line_of(0) + bad);
    auto b = backend();
    EXPECT_EQ(read(*b, 0).value(), (std::vector{0})) << bad;  // last line: ignored for now
    testing::write_file(path, line_of(1), true);
    for (int attempt = 0; attempt < 2; ++attempt) {  // every read that reaches it fails
      const auto r = read(*b, 1);
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().kind, kavelin_core::ErrorKind::StorageError);
      // The position names the line in the file, not in the record.
      EXPECT_NE(r.error().message.find(" at line 2 column "), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(b->known_log_count(), 1u);
    // Lines before `from` are only scanned, never decoded.
    auto fresh = backend();
    EXPECT_EQ(read(*fresh, 2).value(), (std::vector{1})) << bad;
  }
}

TEST_F(JournalFileTest, CheckpointsEvery4096Lines) {
  std::string text;
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 10000; ++i) {
    offsets.push_back(text.size());
    text += line_of(i);
  }
  testing::write_file(path, text);
  auto b = backend();
  const auto all = read(*b, 0).value();
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(b->checkpoints(), (std::vector<std::uint64_t>{0, offsets[4096], offsets[8192]}));
  const auto from5000 = read(*b, 5000).value();
  ASSERT_EQ(from5000.size(), 5000u);
  EXPECT_EQ(from5000.front(), 5000);
  EXPECT_EQ(b->checkpoints().size(), 3u);
}

TEST_F(JournalFileTest, ReadingPastTheEndStillCountsTheLinesScanned) {
  testing::write_file(path, line_of(0) + line_of(1));
  auto b = backend();
  EXPECT_EQ(read(*b, 10).value(), std::vector<int>{});
  EXPECT_EQ(b->known_log_count(), 2u);
  EXPECT_EQ(read(*b, 1).value(), (std::vector{1}));
}

TEST_F(JournalFileTest, AFailingCallbackStopsBeforeItsLine) {
  testing::write_file(path, line_of(0) + line_of(1) + line_of(2));
  auto b = backend();
  std::vector<int> got;
  const auto r = b->read_logs(0, [&](JournalLog&& log) -> kavelin_core::Result<void> {
    const int i = std::stoi(log.fields.at("i"));
    if (i == 1) return kavelin_core::fail(kavelin_core::ErrorKind::Unexpected, "stop");
    got.push_back(i);
    return {};
  });
  EXPECT_EQ(error_message(r), "stop");
  EXPECT_EQ(got, (std::vector{0}));
  EXPECT_EQ(b->known_log_count(), 1u);
  EXPECT_EQ(read(*b, 1).value(), (std::vector{1, 2}));
}

// Counts the calls it gets; the lock itself is always free.
class CountingLock final : public JournalFileLock {
 public:
  explicit CountingLock(int& acquired) : acquired_(acquired) {}
  kavelin_core::Result<void> acquire() override {
    ++acquired_;
    return {};
  }
  kavelin_core::Result<void> release() override { return {}; }

 private:
  int& acquired_;
};

// The file is named, and a file that cannot be opened for writing is refused before the lock is
// taken: nothing on disk is touched for it (no lock link, no leftover of another holder removed).
TEST_F(JournalFileTest, AFileThatCannotBeOpenedIsNamedAndTheLockIsNeverTaken) {
  struct Case {
    std::string name;
    std::string path;
    std::string read_error;
    std::string append_error;
  };
  const std::string absent = dir.file("absent.log");
  const std::string no_dir = dir.file("no/dir.log");
  const std::string a_dir = dir.file("a_dir");
  std::filesystem::create_directory(a_dir);
  const std::vector<Case> cases = {
      {"missing", absent, absent + ": No such file or directory (os error 2)",
       "Failed to open a file: " + absent + ": No such file or directory (os error 2)"},
      {"missing directory", no_dir, no_dir + ": No such file or directory (os error 2)",
       "Failed to open a file: " + no_dir + ": No such file or directory (os error 2)"},
      {"a directory", a_dir, "The journal is not a regular file: " + a_dir,
       "Failed to open a file: " + a_dir + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int acquired = 0;
    JournalFileBackend b(c.path, std::make_unique<CountingLock>(acquired));
    EXPECT_EQ(error_message(read(b, 0)), c.read_error);
    EXPECT_EQ(error_message(b.append_logs(std::vector{rec(0)})), c.append_error);
    EXPECT_EQ(error_message(b.append_logs_prepared([]() -> kavelin_core::Result<std::vector<JournalLog>> {
                return std::vector{rec(0)};
              })),
              c.append_error);
    EXPECT_EQ(acquired, 0);
  }
  struct stat st;
  EXPECT_NE(::stat(absent.c_str(), &st), 0);  // never created
  EXPECT_NE(::stat(dir.file("no").c_str(), &st), 0);
}

TEST_F(JournalFileTest, OnlyARegularFileIsAJournal) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  JournalFileBackend b(fifo, default_journal_file_lock(fifo));
  EXPECT_EQ(error_message(read(b, 0)), "The journal is not a regular file: " + fifo);  // no hang
  EXPECT_EQ(error_message(b.append_logs(std::vector{rec(0)})),
            "Failed to open a file: the journal is not a regular file: " + fifo);
  JournalFileBackend d(dir.path().string(), default_journal_file_lock(dir.file("x")));
  EXPECT_EQ(error_message(read(d, 0)), "The journal is not a regular file: " + dir.path().string());
  struct stat st;
  EXPECT_NE(::lstat((fifo + ".lock").c_str(), &st), 0);
}

// A writer that died mid-append leaves its last line unfinished (and its lock behind, which someone
// then removes). The next append must not glue its record onto that fragment.
TEST_F(JournalFileTest, AppendingAfterATornLineKeepsEveryRecord) {
  auto b = backend();
  ASSERT_TRUE(b->append_logs(std::vector{rec(0), rec(1)}));
  const std::string before = testing::read_file(path);
  testing::write_file(path, line_of(2).substr(0, 17), true);  // torn: {"op_code":7,"wor
  EXPECT_EQ(read(*b, 0).value(), (std::vector{0, 1}));
  ASSERT_TRUE(b->append_logs(std::vector{rec(3)}));
  EXPECT_EQ(testing::read_file(path), before + line_of(3));
  EXPECT_EQ(read(*b, 2).value(), (std::vector{3}));
  auto fresh = backend();
  EXPECT_EQ(read(*fresh, 0).value(), (std::vector{0, 1, 3}));

  // A fragment shorter than the record start is torn too.
  testing::write_file(path, "{\"op", true);
  ASSERT_TRUE(b->append_logs(std::vector{rec(4)}));
  EXPECT_EQ(read(*b, 3).value(), (std::vector{4}));
}

// A reader takes no lock: between two reads of one read_logs call, a live writer may cut the torn
// tail a dead writer left and append over it. Bytes read before the cut must never be joined to
// bytes written after it -- the joined line can decode, and would be applied as a record no one
// wrote. The test cuts and appends right before the reader's second read of the file.
TEST_F(JournalFileTest, ATailCutDuringAReadIsNeverJoinedToWhatIsWrittenOverIt) {
  const auto big = [](int i, char c, std::size_t n) {
    return JournalLog{"w", {{"i", std::to_string(i)}, {"v", "\"" + std::string(n, c) + "\""}}, 7};
  };
  struct Case {
    const char* name;
    std::vector<JournalLog> written;  // over the cut tail
    std::vector<int> first_read;      // what the reader delivers in the read that saw the cut
  };
  const Case cases[] = {
      {"a shorter record", {big(2, 'b', 12000)}, {0, 2}},
      {"a short record, then a shorter one", {rec(2), big(3, 'b', 12000)}, {0, 2, 3}},
      {"records within the first read, then one past it", {rec(2), rec(3), big(4, 'b', 9000)}, {0, 2, 3, 4}},
      {"a longer record", {big(2, 'b', 40000)}, {0}},  // past the size the read began with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its writer died 30 kB into this record.
    const std::string torn = encode_logs(std::vector{big(1, 'a', 40000)}).substr(0, 30000);
    testing::write_file(path, line_of(0) + torn);
    auto writer = backend();
    auto reader = backend();
    int reads = 0;
    reader->set_before_read_for_testing([&] {
      if (++reads == 2) {
        ASSERT_TRUE(writer->append_logs(c.written));
      }
    });
    std::map<int, std::string> values;
    std::vector<int> got;
    const auto collect = [&](JournalLog&& log) -> kavelin_core::Result<void> {
      const int i = std::stoi(log.fields.at("i"));
      got.push_back(i);
      if (log.fields.contains("v")) values[i] = log.fields.at("v");
      return {};
    };
    const auto r = reader->read_logs(0, collect);
    ASSERT_TRUE(r) << error_message(r);
    EXPECT_EQ(got, c.first_read);
    EXPECT_GE(reads, 2);
    reader->set_before_read_for_testing({});
    ASSERT_TRUE(reader->read_logs(reader->known_log_count(), collect));
    std::vector<int> all{0};
    for (const JournalLog& log : c.written) all.push_back(std::stoi(log.fields.at("i")));
    EXPECT_EQ(got, all);
    // Each record as written, nothing of the cut one.
    for (const JournalLog& log : c.written) {
      const int i = std::stoi(log.fields.at("i"));
      if (log.fields.contains("v")) {
        EXPECT_TRUE(values[i] == log.fields.at("v")) << "the value of record " << i;
      }
    }
    EXPECT_EQ(testing::read_file(path), line_of(0) + encode_logs(c.written));
  }
}

TEST_F(JournalFileTest, AppendingAfterARecordMissingOnlyItsLineEndCompletesIt) {
  // A tool that writes records may leave the last one without its line end: the record is whole,
  // so the next append ends its line instead of cutting it. Only a fragment that is no record yet
  // is cut.
  auto b = backend();
  const std::string tool_line = "{\"worker_id\":\"tool\",\"op_code\":7,\"i\":1}";
  for (const std::string& tail : {line_of(1).substr(0, line_of(1).size() - 1), tool_line, tool_line + " \r"}) {
    testing::write_file(path, line_of(0) + tail);
    auto reader = backend();
    EXPECT_EQ(read(*reader, 0).value(), (std::vector{0}));  // not used before its line is ended
    ASSERT_TRUE(b->append_logs(std::vector{rec(2)}));
    EXPECT_EQ(testing::read_file(path), line_of(0) + tail + "\n" + line_of(2));
    EXPECT_EQ(read(*reader, 1).value(), (std::vector{1, 2}));
  }
  // One character short of a record is a fragment.
  testing::write_file(path, line_of(0) + line_of(1).substr(0, line_of(1).size() - 2));
  ASSERT_TRUE(b->append_logs(std::vector{rec(2)}));
  EXPECT_EQ(testing::read_file(path), line_of(0) + line_of(2));
}

TEST_F(JournalFileTest, AppendingAfterForeignTextIsRefusedAndChangesNothing) {
  auto b = backend();
  // Short or long, with or without a start like a record's: only a record's start is cut.
  for (const std::string& tail : {std::string("not a journal"), std::string("{\"op\""),
                                 std::string(100000, 'x'), std::string("{\"op_code\":")}) {
    const bool cut = tail.starts_with("{\"op_code\":");
    testing::write_file(path, line_of(0) + tail);
    const auto r = b->append_logs(std::vector{rec(1)});
    if (cut) {
      EXPECT_TRUE(r) << error_message(r);
      EXPECT_EQ(testing::read_file(path), line_of(0) + line_of(1));
    } else {
      EXPECT_EQ(error_message(r), "Failed to write logs: line 2 of the journal file " + path +
                                      " is not a journal record (an unfinished last line that does not "
                                      "begin as a record does); remove or mend that line to write to the "
                                      "journal again");
      EXPECT_EQ(testing::read_file(path), line_of(0) + tail);
    }
    EXPECT_FALSE(lock_exists());
  }
}

// A line that is no record is harmless only as the last line: an append after it would put it
// inside the journal, and every later read -- every open -- would fail. So the append is refused and
// the file left as it is: every record before the line stays readable.
TEST_F(JournalFileTest, AppendingAfterACompleteLineThatIsNoRecordIsRefused) {
  struct Case {
    const char* name;
    std::string line;
    std::string reason;  // the decoding failure, at line 3
  };
  const std::string cut = line_of(9).substr(0, 20);
  const Case cases[] = {
      {"blank line", "\n", "unexpected end of input while parsing a value at line 3 column 1"},
      {"blanks", "   \n", "unexpected end of input while parsing a value at line 3 column 4"},
      {"text", "not json\n", "invalid literal at line 3 column 2"},
      {"cut record and its line end", cut + "\n",
       "unexpected end of input while parsing a string at line 3 column 21"},
      {"object without op_code", "{\"worker_id\":\"w\"}\n",
       "Missing op_code in journal log at line 3 column 17"},
      {"carriage return only", "\r\n", "unexpected end of input while parsing a value at line 3 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = line_of(0) + line_of(1) + c.line;
    // Read by this backend or not: the line is numbered in the file either way.
    for (const bool read_first : {false, true}) {
      testing::write_file(path, before);
      auto b = backend();
      if (read_first) {
        EXPECT_EQ(read(*b, 0).value(), (std::vector{0, 1}));
      }
      const auto r = b->append_logs(std::vector{rec(2)});
      EXPECT_EQ(error_message(r), "Failed to write logs: line 3 of the journal file " + path +
                                      " is not a journal record (" + c.reason +
                                      "); remove or mend that line to write to the journal again");
      EXPECT_EQ(testing::read_file(path), before);
      EXPECT_FALSE(lock_exists());
      // Still readable by every new reader.
      EXPECT_EQ(read(*backend(), 0).value(), (std::vector{0, 1}));
    }
  }
  // Behind a torn record, too: the check comes before the fragment is cut, so a refusal changes
  // nothing.
  const std::string torn = line_of(0) + "not json\n" + line_of(1).substr(0, 15);
  testing::write_file(path, torn);
  EXPECT_NE(error_message(backend()->append_logs(std::vector{rec(2)})).find("line 2 of the journal file"),
            std::string::npos);
  EXPECT_EQ(testing::read_file(path), torn);
  // Once the line is removed, appends go on.
  testing::write_file(path, line_of(0));
  auto b = backend();
  ASSERT_TRUE(b->append_logs(std::vector{rec(1)}));
  EXPECT_EQ(read(*b, 0).value(), (std::vector{0, 1}));
}

// The last line is judged whole however long it is: beyond 64 MiB (past any buffer of one read) a
// line that begins like a record may still be none, and one that is a record may still lack only
// its line end.
TEST_F(JournalFileTest, TheLastLineIsJudgedWholeWhateverItsLength) {
  const std::string huge = encode_logs(
      std::vector{JournalLog{"w", {{"i", "1"}, {"v", "\"" + std::string((std::size_t{64} << 20) + 100, 'a') + "\""}}, 7}});
  const std::string whole = huge.substr(0, huge.size() - 1);  // without its line end
  const std::string cut = huge.substr(0, huge.size() - 10);
  struct Case {
    const char* name;
    std::string tail;      // after line_of(0)
    std::string expected;  // the file after an append of rec(2); empty: refused, unchanged
    std::vector<int> read;
  };
  const Case cases[] = {
      {"a whole record lacking only its line end", whole, line_of(0) + whole + "\n" + line_of(2), {0, 1, 2}},
      {"a cut record and its line end", cut + "\n", "", {0}},
      {"a cut record", cut, line_of(0) + line_of(2), {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, line_of(0) + c.tail);
    const auto r = backend()->append_logs(std::vector{rec(2)});
    if (c.expected.empty()) {
      EXPECT_EQ(error_message(r), "Failed to write logs: line 2 of the journal file " + path +
                                      " is not a journal record (unexpected end of input while parsing a "
                                      "string at line 2 column " + std::to_string(cut.size() + 1) +
                                      "); remove or mend that line to write to the journal again");
      EXPECT_TRUE(testing::read_file(path) == line_of(0) + c.tail);
    } else {
      EXPECT_TRUE(r) << error_message(r);
      EXPECT_TRUE(testing::read_file(path) == c.expected);
    }
    EXPECT_FALSE(lock_exists());
    const auto got = read(*backend(), 0);  // every open still reads the journal
    ASSERT_TRUE(got) << error_message(got);
    EXPECT_EQ(*got, c.read);
  }
}

TEST_F(JournalFileTest, AReadFailureNamesTheLineOfTheFile) {
  // As a refused write says it: the line, the file, why, and what to do.
  const auto refusal = [&](const std::string& reason) {
    return "line 9 of the journal file " + path + " is not a journal record (" + reason +
           "); remove or mend that line to read the journal";
  };
  std::string text;
  for (int i = 0; i < 8; ++i) text += line_of(i);
  testing::write_file(path, text + "{\"op_code\":x}\n" + line_of(8));
  for (const std::uint64_t from : {0u, 5u}) {
    auto b = backend();
    const auto r = read(*b, from);
    EXPECT_EQ(error_message(r), refusal("expected a value at line 9 column 12")) << from;
  }
  // Also when the lines before were read by an earlier call.
  testing::write_file(path, text);
  auto b = backend();
  EXPECT_EQ(read(*b, 0).value().size(), 8u);
  testing::write_file(path, "\n" + line_of(8), true);
  EXPECT_EQ(error_message(read(*b, 8)),
            refusal("unexpected end of input while parsing a value at line 9 column 1"));
}

// A file whose first line is no record is no journal -- an SQLite database opened by mistake, say.
// Nothing in it is to be edited, so the refusal says what the file looks like, not which line to
// mend; and neither a read nor an append changes it.
TEST_F(JournalFileTest, AFileWhoseFirstLineIsNoRecordIsNoJournal) {
  const std::string sqlite(std::string_view("SQLite format 3\0\x10\0\x01\x01", 20));
  const std::string database = "it is an SQLite database (open it with SQLite3Storage)";
  struct Case {
    const char* name;
    std::string text;
    std::string what;  // after "{path} is not a journal file: "
  };
  const Case cases[] = {
      {"an SQLite database", sqlite + "\n\x0d\0\0\0\n" + line_of(0), database},
      {"an SQLite database without a line end", sqlite + std::string(200, '\0'), database},
      {"compressed data", std::string("\x1f\x8b\x08\0\0\n", 6) + line_of(0),
       "its first line holds binary data, which no journal record does"},
      {"NUL bytes only", std::string(4096, '\0'), "its first line holds binary data, which no journal record does"},
      {"a blank line before records", "\n" + line_of(0), "its first line is blank, where a journal begins with a record"},
      {"a blank line alone", " \r\n", "its first line is blank, where a journal begins with a record"},
      {"text", "# my notes\n" + line_of(0),
       "its first line is not a journal record (expected a value at line 1 column 1)"},
      {"text without a line end", "notes",
       "its first line is not a journal record (invalid literal at line 1 column 2)"},
      {"an object that is no record", "{\"a\":1}\n",
       "its first line is not a journal record (Missing op_code in journal log at line 1 column 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = path + " is not a journal file: " + c.what + "; the file was left as it is";
    // A backend that read the file while it was still empty, and a new one.
    testing::write_file(path, "");
    std::vector<std::unique_ptr<JournalFileBackend>> backends;
    backends.push_back(backend());
    ASSERT_TRUE(read(*backends[0], 0));
    testing::write_file(path, c.text);
    backends.push_back(backend());
    for (const auto& b : backends) {
      EXPECT_EQ(error_message(read(*b, 0)), refusal);
      EXPECT_EQ(error_message(b->append_logs(std::vector{rec(1)})), "Failed to write logs: " + refusal);
      EXPECT_TRUE(testing::read_file(path) == c.text);
      EXPECT_FALSE(lock_exists());
    }
  }
  // What a writer may be appending to a new journal is no refusal: it is left for a later read.
  for (const std::string& text : {std::string(""), line_of(0).substr(0, 5), std::string(" \t{\"worker_id\":"),
                                  line_of(0).substr(0, line_of(0).size() - 1)}) {
    SCOPED_TRACE(text);
    testing::write_file(path, text);
    EXPECT_EQ(read(*backend(), 0).value(), std::vector<int>{});
  }
  // A bad line after a record is a damaged journal's: that line is named, to be mended.
  testing::write_file(path, line_of(0) + "# my notes\n" + line_of(1));
  EXPECT_EQ(error_message(read(*backend(), 0)),
            "line 2 of the journal file " + path +
                " is not a journal record (expected a value at line 2 column 1); remove or mend that line "
                "to read the journal");
}

// Several writers, each checking what it appends after under the lock: the check sees every line
// another writer appended before, and a line that is no record appended between two appends of one
// backend is found although the backend last wrote a record there.
TEST_F(JournalFileTest, TheLastLineIsCheckedAfterEveryOtherWriter) {
  auto a = backend();
  auto other = backend();
  ASSERT_TRUE(a->append_logs(std::vector{rec(0)}));
  ASSERT_TRUE(other->append_logs(std::vector{rec(1)}));
  ASSERT_TRUE(a->append_logs(std::vector{rec(2)}));
  testing::write_file(path, "\n", true);
  EXPECT_FALSE(a->append_logs(std::vector{rec(3)}));
  EXPECT_FALSE(other->append_logs(std::vector{rec(3)}));
  EXPECT_EQ(testing::read_file(path), line_of(0) + line_of(1) + line_of(2) + "\n");
}

TEST_F(JournalFileTest, APreparedAppendDecidesUnderTheLock) {
  auto b = backend();
  ASSERT_TRUE(b->append_logs(std::vector{rec(0)}));
  // The lock is held while the records are made: no other writer can append in between.
  bool held = false;
  ASSERT_TRUE(b->append_logs_prepared([&]() -> kavelin_core::Result<std::vector<JournalLog>> {
    held = lock_exists();
    EXPECT_EQ(read(*b, 1).value(), std::vector<int>{});  // reading is allowed meanwhile
    return std::vector{rec(1), rec(2)};
  }));
  EXPECT_TRUE(held);
  EXPECT_FALSE(lock_exists());
  // A refusal writes nothing and releases the lock; so does an empty list.
  const auto refused = b->append_logs_prepared([]() -> kavelin_core::Result<std::vector<JournalLog>> {
    return kavelin_core::fail(kavelin_core::ErrorKind::IncompatibleDistribution, "no");
  });
  EXPECT_EQ(error_message(refused), "no");
  ASSERT_TRUE(b->append_logs_prepared([]() -> kavelin_core::Result<std::vector<JournalLog>> {
    return std::vector<JournalLog>{};
  }));
  EXPECT_FALSE(lock_exists());
  EXPECT_EQ(testing::read_file(path), line_of(0) + line_of(1) + line_of(2));
}

TEST_F(JournalFileTest, AnAppendThatCannotBeEncodedLeavesNoLockBehind) {
  auto b = backend();
  const std::vector<JournalLog> broken{JournalLog{"w", {{"x", "{"}}, 7}};
  EXPECT_THROW((void)b->append_logs(broken), kavelin_core::ProgramError);
  EXPECT_FALSE(lock_exists());
  EXPECT_EQ(testing::read_file(path), "");
  EXPECT_TRUE(b->append_logs(std::vector{rec(0)}));
}

TEST_F(JournalFileTest, AJournalReplacedOrShrunkIsAnErrorNeverAStaleView) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"replaced",
       [](const std::string& p) {
         testing::write_file(p + ".new", line_of(0) + line_of(1));
         ::rename((p + ".new").c_str(), p.c_str());
       },
       "The journal file was replaced by another file since it was opened: "},
      {"truncated", [](const std::string& p) { testing::write_file(p, ""); },
       "The journal file is shorter than the part already read (0 < 72 bytes): "},
      {"shortened", [](const std::string& p) { testing::write_file(p, line_of(5)); },
       "The journal file is shorter than the part already read (36 < 72 bytes): "},
  };
  for (const auto& c : cases) {
    testing::write_file(path, "");
    auto b = backend();
    ASSERT_TRUE(b->append_logs(std::vector{rec(0), rec(1)}));
    ASSERT_EQ(read(*b, 0).value(), (std::vector{0, 1}));
    c.change(path);
    const std::string after = testing::read_file(path);
    const std::string message = c.message + path;
    EXPECT_EQ(error_message(read(*b, 2)), message) << c.name;
    EXPECT_EQ(error_message(b->append_logs(std::vector{rec(2)})), message) << c.name;
    EXPECT_EQ(testing::read_file(path), after) << c.name;  // nothing written into the other file
    EXPECT_FALSE(lock_exists()) << c.name;
  }
}

pid_t fork_or_die() {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(JournalFileTest, ACrashedWriterLosesNothingBeforeIt) {
  {
    auto b = backend();
    ASSERT_TRUE(b->append_logs(std::vector{rec(0), rec(1)}));
  }
  // The child takes the lock, writes half a record and dies without releasing anything.
  const pid_t child = fork_or_die();
  if (child == 0) {
    JournalFileSymlinkLock lock(path);
    if (!lock.acquire()) ::_exit(1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    const std::string half = line_of(2).substr(0, 20);
    if (fd < 0 || ::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) ::_exit(1);
    ::_exit(0);
  }
  ASSERT_TRUE(exited_cleanly(child));
  ASSERT_TRUE(lock_exists());

  // Readers take no lock: the complete records are all there.
  auto reader = backend();
  EXPECT_EQ(read(*reader, 0).value(), (std::vector{0, 1}));

  // The next writer removes the dead writer's lock at once, cuts the torn line and appends cleanly.
  int waits = 0;
  JournalFileBackend writer(path, std::make_unique<JournalFileSymlinkLock>(path, [&](std::chrono::nanoseconds) {
                              if (++waits == 3) ::unlink((path + ".lock").c_str());
                            }));
  ASSERT_TRUE(writer.append_logs(std::vector{rec(3)}));
  EXPECT_EQ(waits, 0);
  EXPECT_FALSE(lock_exists());
  EXPECT_EQ(read(*reader, 2).value(), (std::vector{3}));
  EXPECT_EQ(read(*backend(), 0).value(), (std::vector{0, 1, 3}));
}

TEST_F(JournalFileTest, ReadersSeeWholeAppendsWhileOtherProcessesWrite) {
  constexpr int kWriters = 2;
  constexpr int kAppends = 150;
  constexpr int kPerAppend = 3;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = fork_or_die();
    if (child == 0) {
      JournalFileBackend b(path, default_journal_file_lock(path));
      for (int a = 0; a < kAppends; ++a) {
        std::vector<JournalLog> logs;
        for (int k = 0; k < kPerAppend; ++k) logs.push_back(rec(a * kPerAppend + k, "writer" + std::to_string(w)));
        if (!b.append_logs(logs)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }

  // Replay concurrently, as a storage does: from the number of records applied so far.
  auto b = backend();
  std::vector<JournalLog> seen;
  const std::size_t total = kWriters * kAppends * kPerAppend;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (seen.size() < total) {
    const auto r = b->read_logs(seen.size(), [&](JournalLog&& log) -> kavelin_core::Result<void> {
      seen.push_back(std::move(log));
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writers stalled at " << seen.size();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (const pid_t child : children) EXPECT_TRUE(exited_cleanly(child));
  ASSERT_EQ(seen.size(), total);

  // Every writer's records arrive in its own order, and the records of one append stay together.
  std::map<std::string, int> next;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const int value = std::stoi(seen[i].fields.at("i"));
    EXPECT_EQ(value, next[seen[i].worker_id]++) << i;
    if (value % kPerAppend != 0) {
      EXPECT_EQ(seen[i].worker_id, seen[i - 1].worker_id) << i;
    }
  }
  EXPECT_FALSE(lock_exists());
  auto fresh = backend();
  EXPECT_EQ(read(*fresh, 0).value().size(), total);
}

}  // namespace
}  // namespace kavelin_storage::journal
