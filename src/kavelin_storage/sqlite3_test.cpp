#include "kavelin_storage/sqlite3.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kavelin_core/datetime.hpp"

#include "kavelin_storage/cache.hpp"
#include "kavelin_storage/sqlite3_schema.hpp"

namespace kavelin_storage {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::IntermediateValueMap;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::vector<Direction> kMin = {Direction::Minimize};

template <class T>
ErrorKind kind_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? ErrorKind::Unexpected : r.error().kind;
}

template <class T>
std::string message_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<success>") : r.error().message;
}

// The rows of a query on `file`, each row's columns joined by "|", NULL shown as "NULL".
std::vector<std::string> rows_in(const std::string& file, const std::string& sql) {
  auto conn = sqlite::Connection::open(file);
  EXPECT_TRUE(conn);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn->handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> out;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      const auto* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

class SQLite3StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    storage_ = open(true, false);
    ASSERT_TRUE(storage_);
  }
  void TearDown() override {
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return (dir_ / "db.sqlite3").string(); }

  std::unique_ptr<SQLite3Storage> open(bool create_database, bool apply_discard) {
    auto s = SQLite3Storage::open(path(), create_database, apply_discard);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }

  // A second connection to the file, for looking at and tampering with rows directly.
  sqlite::Connection raw() {
    auto conn = sqlite::Connection::open(path());
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  void exec(const std::string& sql) {
    auto conn = raw();
    auto r = conn.execute_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // The rows of a query, as rows_in reads them.
  std::vector<std::string> rows(const std::string& sql) { return rows_in(path(), sql); }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? "" : r[0];
  }

  std::uint32_t study(const std::string& name, std::vector<Direction> directions = kMin) {
    return storage_->create_new_study(name, std::move(directions)).value().study_id;
  }
  std::uint32_t trial(std::uint32_t study_id) {
    return storage_->create_new_trial(study_id).value().trial_id;
  }

  // Runs `body(p)` for p = 0 .. n - 1, each in a forked process with a storage of its own on the file;
  // each must return 0, else its exit code is reported.
  template <class Body>
  void in_processes(int n, Body body) {
    storage_.reset();  // a child must not inherit an open connection
    std::vector<pid_t> children;
    for (int p = 0; p < n; ++p) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto own = SQLite3Storage::new_with_option(path(), false);
        _exit(own ? body(**own, p) : 1);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<SQLite3Storage> storage_;
};

// --- opening ----------------------------------------------------------------------------------------

TEST_F(SQLite3StorageTest, OpeningAndItsFailures) {
  EXPECT_TRUE(storage_->has_discarded_at());
  EXPECT_FALSE(storage_->apply_discard());
  EXPECT_TRUE(open(false, true)->apply_discard());

  auto nul = SQLite3Storage::open(std::string("a\0b", 3), true, false);
  EXPECT_EQ(message_of(nul),
            "Failed to open " + std::string("a\0b", 3) + ": the path contains a NUL character");
  const std::string missing = (dir_ / "no" / "x.db").string();
  EXPECT_EQ(message_of(SQLite3Storage::open(missing, true, false)),
            "Failed to open " + missing + ": unable to open database file");
}

TEST_F(SQLite3StorageTest, FileWithoutSchema) {
  const std::string bare = (dir_ / "bare.db").string();
  auto s = SQLite3Storage::new_with_option(bare, false);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->has_discarded_at());
  EXPECT_EQ(message_of((*s)->get_studies()), "Database query failed: no such table: studies");
  EXPECT_EQ(message_of((*s)->create_new_trial(1)), "Database query failed: no such table: studies");
  EXPECT_EQ(message_of((*s)->discard_trials({})), std::string(kDiscardRequiresColumn));
  EXPECT_EQ(message_of(SQLite3Storage::open(bare, false, true)),
            std::string(kApplyDiscardRequiresColumn));
  // With create_database the same file is fine.
  EXPECT_TRUE(SQLite3Storage::open(bare, true, true));
}

TEST_F(SQLite3StorageTest, PlainVersion12FileOpensWithoutDiscarding) {
  exec("DROP INDEX trials_study_id_discarded_at_key; ALTER TABLE trials DROP COLUMN discarded_at");
  auto plain = SQLite3Storage::open(path(), false, false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->has_discarded_at());
  EXPECT_EQ(message_of(SQLite3Storage::open(path(), false, true)),
            std::string(kApplyDiscardRequiresColumn));
  auto s = (*plain)->create_new_study("s", kMin).value().study_id;
  auto t = (*plain)->create_new_trial(s).value().trial_id;
  EXPECT_EQ((*plain)->get_trials_diff(s, {}, -1).value().size(), 1u);
  EXPECT_EQ((*plain)->get_discarded_trials_diff(s, std::nullopt).value(), DiscardedTrialsDiff{});
  const std::uint32_t ids[] = {t};
  EXPECT_EQ(message_of((*plain)->discard_trials(ids)), std::string(kDiscardRequiresColumn));
  // Upgrading adds the column; the trial stays live.
  ASSERT_TRUE((*plain)->create_database());
  EXPECT_TRUE((*plain)->has_discarded_at());
  EXPECT_TRUE((*plain)->discard_trials(ids));
}

// --- studies ----------------------------------------------------------------------------------------

TEST_F(SQLite3StorageTest, CreateStudyWritesItsDirections) {
  auto a = study("a", {Direction::Minimize, Direction::Maximize});
  auto b = study("b", {});
  EXPECT_EQ(rows("SELECT direction, study_id, objective FROM study_directions ORDER BY objective"),
            (std::vector<std::string>{"MINIMIZE|" + std::to_string(a) + "|0",
                                      "MAXIMIZE|" + std::to_string(a) + "|1"}));
  auto dup = storage_->create_new_study("a", kMin);
  EXPECT_EQ(kind_of(dup), ErrorKind::DuplicatedStudy);
  EXPECT_EQ(dup.error().message, "");
  EXPECT_EQ(one("SELECT count(*) FROM studies"), "2");

  auto studies = storage_->get_studies().value();
  ASSERT_EQ(studies.size(), 2u);
  EXPECT_EQ(studies[0].study_id, a);
  EXPECT_EQ(studies[0].name, "a");
  EXPECT_EQ(studies[0].directions, (std::vector<Direction>{Direction::Minimize, Direction::Maximize}));
  EXPECT_EQ(studies[1].study_id, b);
  EXPECT_TRUE(studies[1].directions.empty());
  EXPECT_EQ(storage_->get_study(b).value().name, "b");
  EXPECT_EQ(kind_of(storage_->get_study(99)), ErrorKind::StudyNotFound);

  // Ids are row ids that are never given again, even the highest one after its study is deleted.
  ASSERT_TRUE(storage_->delete_study(b));
  EXPECT_EQ(study("c"), b + 1);
}

TEST_F(SQLite3StorageTest, FailedStudyCreationLeavesNoStudy) {
  // A direction row that cannot be written (a clashing row planted by a trigger) aborts the whole
  // creation: no study without its directions is left behind.
  exec("CREATE TRIGGER boom BEFORE INSERT ON study_directions WHEN NEW.objective = 1 "
       "BEGIN SELECT RAISE(ABORT, 'no second objective'); END;");
  auto r = storage_->create_new_study("two", {Direction::Minimize, Direction::Maximize});
  EXPECT_EQ(message_of(r), "Database query failed: no second objective");
  EXPECT_EQ(one("SELECT count(*) FROM studies"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM study_directions"), "0");
}

TEST_F(SQLite3StorageTest, DeleteStudyRemovesEverythingUnderIt) {
  auto a = study("a");
  auto keep = study("keep");
  auto t = trial(a);
  auto kept_trial = trial(keep);
  ASSERT_TRUE(storage_->set_trial_param(t, "x", Distribution::float_range(0, 1), 0.5));
  ASSERT_TRUE(storage_->set_trial_intermediate_values(t, {{0, 1.0}}));
  ASSERT_TRUE(storage_->set_trial_attrs(t, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
  ASSERT_TRUE(storage_->set_study_attrs(a, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::complete({1.0})));
  exec("INSERT INTO trial_heartbeats (trial_id, heartbeat) VALUES (" + std::to_string(t) +
       ", '2024-01-01 00:00:00')");

  ASSERT_TRUE(storage_->delete_study(a));
  for (const char* table : {"trial_values", "trial_intermediate_values", "trial_params",
                            "trial_system_attributes", "trial_user_attributes", "trial_heartbeats",
                            "study_system_attributes", "study_user_attributes"}) {
    EXPECT_EQ(one(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(rows("SELECT study_id FROM studies"), (std::vector<std::string>{std::to_string(keep)}));
  EXPECT_EQ(rows("SELECT trial_id FROM trials"), (std::vector<std::string>{std::to_string(kept_trial)}));
  EXPECT_EQ(one("SELECT count(*) FROM study_directions"), "1");
  // An id naming no study deletes nothing and succeeds.
  EXPECT_TRUE(storage_->delete_study(12345));
  EXPECT_EQ(one("SELECT count(*) FROM studies"), "1");
}

TEST_F(SQLite3StorageTest, StudyReadFailures) {
  // A bad row fails every read of its study and the list of all studies; a study read alone, by id
  // or by name, reads its own rows only.
  auto a = study("a");
  auto b = study("b");
  exec("UPDATE study_directions SET direction = 'minimize' WHERE study_id = " + std::to_string(a));
  for (auto bad : {storage_->get_study(a), storage_->get_study_by_name("a")}) {
    EXPECT_EQ(kind_of(bad), ErrorKind::StorageError);
    EXPECT_EQ(bad.error().message, "");
  }
  EXPECT_EQ(kind_of(storage_->get_studies()), ErrorKind::StorageError);
  EXPECT_TRUE(storage_->get_study(b));
  EXPECT_TRUE(storage_->get_study_by_name("b"));
  exec("UPDATE study_directions SET direction = 'MINIMIZE'");
  EXPECT_TRUE(storage_->get_studies());

  auto t = trial(a);
  ASSERT_TRUE(storage_->set_trial_param(t, "x", Distribution::float_range(0, 1), 0.5));
  exec("UPDATE trial_params SET distribution_json = '{\"name\":\"Nope\",\"attributes\":{}}'");
  const std::string nope = "JSON serialization failed: unknown distribution name 'Nope'";
  EXPECT_EQ(message_of(storage_->get_study(a)), nope);
  EXPECT_EQ(message_of(storage_->get_study_by_name("a")), nope);
  EXPECT_EQ(message_of(storage_->get_studies()), nope);
  EXPECT_EQ(message_of(storage_->get_trial(t)), nope);
  EXPECT_TRUE(storage_->get_study(b));
}

TEST_F(SQLite3StorageTest, StudyAttributesAndRebuiltCategoryLabels) {
  auto s = study("s");
  const std::string a = CategoryLabel::of_string("a").serialize();
  ASSERT_TRUE(storage_->set_study_attrs(
      s, {{AttrKey::system("category_labels:x:0"), a}, {AttrKey::user("note"), "\"quoted\""}}, false));
  auto t = trial(s);
  // A document listing the choices b and c, written by another tool.
  ASSERT_TRUE(storage_->set_trial_param(t, "x", Distribution::categorical(2), 1));
  exec(R"(UPDATE trial_params SET distribution_json =
          '{"name":"CategoricalDistribution","attributes":{"choices":["b","c"]}}')");
  auto got = storage_->get_study(s).value();
  EXPECT_EQ(got.attrs.at(AttrKey::system("category_labels:x:0")), a);
  EXPECT_EQ(got.attrs.at(AttrKey::system("category_labels:x:1")), CategoryLabel::of_string("c").serialize());
  EXPECT_EQ(got.attrs.at(AttrKey::user("note")), "\"quoted\"");
  EXPECT_EQ(got.attrs.size(), 3u);
  // Nothing was written back.
  EXPECT_EQ(one("SELECT count(*) FROM study_system_attributes"), "1");

  EXPECT_EQ(storage_->get_study_attr(s, AttrKey::user("note")).value(), "\"quoted\"");
  EXPECT_EQ(storage_->get_study_attr(s, AttrKey::system("category_labels:x:0")).value(), a);
  EXPECT_EQ(kind_of(storage_->get_study_attr(s, AttrKey::system("note"))), ErrorKind::AttrNotFound);
  EXPECT_EQ(kind_of(storage_->get_study_attr(999, AttrKey::user("note"))), ErrorKind::AttrNotFound);
}

TEST_F(SQLite3StorageTest, AStudyReadAloneIsItsEntryInTheListOfStudies) {
  // Several studies, each with its own directions, attributes, stored labels and labels kept only
  // in parameter documents (some of them shared by name with other studies).
  const auto label = [](const char* text) { return CategoryLabel::of_string(text).serialize(); };
  struct Spec {
    const char* name;
    std::vector<Direction> directions;
    std::vector<std::pair<AttrKey, std::string>> attrs;
    std::vector<std::pair<const char*, const char*>> params;  // name, stored document
  };
  const char* ab = R"({"name":"CategoricalDistribution","attributes":{"choices":["a","b"]}})";
  const char* xyz = R"({"name":"CategoricalDistribution","attributes":{"choices":["x","y","z"]}})";
  const char* unit =
      R"({"name":"FloatDistribution","attributes":{"low":0.0,"high":1.0,"step":null,"log":false}})";
  const Spec specs[] = {
      {"empty", kMin, {}, {}},
      {"labels-in-documents", {Direction::Maximize, Direction::Minimize}, {}, {{"c", ab}, {"f", unit}}},
      {"stored-label-wins", kMin, {{AttrKey::system("category_labels:c:0"), label("kept")}},
       {{"c", xyz}}},
      {"attributes-only", kMin, {{AttrKey::user("note"), "\"n\""}, {AttrKey::system("sys"), "1"}},
       {}},
      {"same-names-other-choices", {Direction::Maximize}, {{AttrKey::user("note"), "\"other\""}},
       {{"c", xyz}, {"f", unit}}},
  };
  std::vector<std::uint32_t> ids;
  for (const Spec& spec : specs) {
    const auto s = study(spec.name, spec.directions);
    ids.push_back(s);
    if (!spec.attrs.empty()) {
      AttrMap attrs;
      for (const auto& [key, value] : spec.attrs) attrs.insert_or_assign(key, value);
      ASSERT_TRUE(storage_->set_study_attrs(s, attrs, false));
    }
    for (int i = 0; i < 3; ++i) {
      const auto t = trial(s);
      for (const auto& [name, document] : spec.params) {
        ASSERT_TRUE(storage_->set_trial_param(t, name, Distribution::float_range(0, 1), 0.5));
        exec("UPDATE trial_params SET distribution_json = '" + std::string(document) +
             "' WHERE trial_id = " + std::to_string(t) + " AND param_name = '" + name + "'");
      }
    }
  }
  const auto all = storage_->get_studies().value();
  ASSERT_EQ(all.size(), std::size(specs));
  using kavelin_core::PersistedStudy;
  const auto same = [](const PersistedStudy& a, const PersistedStudy& b) {
    return a.study_id == b.study_id && a.name == b.name && a.directions == b.directions &&
           a.attrs == b.attrs;
  };
  for (const PersistedStudy& listed : all) {
    SCOPED_TRACE(listed.name);
    EXPECT_TRUE(same(storage_->get_study(listed.study_id).value(), listed));
    EXPECT_TRUE(same(storage_->get_study_by_name(listed.name).value(), listed));
  }
  // The labels were rebuilt study by study: each study shows its own choices.
  const auto c_of = [&](std::size_t i, int index) {
    return all[i].attrs.at(AttrKey::system("category_labels:c:" + std::to_string(index)));
  };
  EXPECT_EQ(c_of(1, 1), label("b"));
  EXPECT_EQ(c_of(2, 0), label("kept"));
  EXPECT_EQ(c_of(2, 2), label("z"));
  EXPECT_EQ(c_of(4, 0), label("x"));
  EXPECT_FALSE(all[0].attrs.contains(AttrKey::system("category_labels:c:0")));
  EXPECT_EQ(kind_of(storage_->get_study(12345)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(storage_->get_study_by_name("missing")), ErrorKind::StudyNotFound);
}

TEST_F(SQLite3StorageTest, CountingTrials) {
  auto s = study("s");
  for (int i = 0; i < 4; ++i) trial(s);
  ASSERT_TRUE(storage_->set_trial_state_values(1, TrialStateValues::complete({1.0})));
  ASSERT_TRUE(storage_->set_trial_state_values(2, TrialStateValues::complete({1.0})));
  ASSERT_TRUE(storage_->set_trial_state_values(3, TrialStateValues::fail()));
  const std::uint32_t discard[] = {2};
  ASSERT_TRUE(storage_->discard_trials(discard));

  using States = std::vector<TrialState>;
  struct Case {
    std::optional<States> states;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 4},
      {States{}, 0},
      {States{TrialState::COMPLETE}, 2},  // the discarded one counts
      {States{TrialState::COMPLETE, TrialState::COMPLETE}, 2},
      {States{TrialState::RUNNING, TrialState::FAIL}, 2},
      {States{TrialState::WAITING}, 0},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const TrialState>> states;
    if (c.states) states = std::span<const TrialState>(*c.states);
    EXPECT_EQ(storage_->get_n_trials(s, states).value(), c.expected);
  }
  const States none;
  EXPECT_EQ(kind_of(storage_->get_n_trials(99, std::span<const TrialState>(none))),
            ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(storage_->validate_study_id(99)), ErrorKind::StudyNotFound);
}

// Runs `action` once, when a statement whose text holds `marker` starts on a connection opened while
// this lives, before that statement reads anything: another process's turn at that very moment.
class BeforeStatement {
 public:
  BeforeStatement(std::string marker, std::function<void()> action)
      : marker_(std::move(marker)), action_(std::move(action)) {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  BeforeStatement(const BeforeStatement&) = delete;
  BeforeStatement& operator=(const BeforeStatement&) = delete;
  ~BeforeStatement() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    current_ = nullptr;
  }
  bool ran() const { return !action_; }

 private:
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (current_ != nullptr && current_->action_ && sql != nullptr &&
        std::string_view(sql).find(current_->marker_) != std::string_view::npos) {
      std::exchange(current_->action_, nullptr)();
    }
    return 0;
  }

  static inline BeforeStatement* current_ = nullptr;
  std::string marker_;
  std::function<void()> action_;
};

// Another process deletes the study just as its trials are counted: the count reports the study
// gone, never zero trials of a study that has some.
TEST_F(SQLite3StorageTest, ACountRacingTheStudysDeletionReportsTheStudyGone) {
  const auto s = study("s");
  trial(s);
  BeforeStatement deletion("COUNT(*) FROM trials", [&] { ASSERT_TRUE(storage_->delete_study(s)); });
  auto counting = open(false, false);
  const auto counted = counting->get_n_trials(s, std::nullopt);
  EXPECT_TRUE(deletion.ran());
  EXPECT_EQ(kind_of(counted), ErrorKind::StudyNotFound) << (counted ? *counted : 0u);
}

// --- trial creation ---------------------------------------------------------------------------------

TEST_F(SQLite3StorageTest, TrialNumbersAreSharedAcrossConnections) {
  auto s = study("s");
  auto other = open(false, false);
  auto t0 = storage_->create_new_trial(s).value();
  EXPECT_EQ(t0.number, 0u);
  EXPECT_EQ(t0.study_id, s);
  EXPECT_EQ(t0.state(), TrialState::RUNNING);
  EXPECT_TRUE(t0.datetime_start);
  EXPECT_FALSE(t0.datetime_complete);
  EXPECT_EQ(other->create_new_trial(s).value().number, 1u);
  auto other_study = study("o");
  EXPECT_EQ(storage_->create_new_trial(other_study).value().number, 0u);
  // Discarded trials keep counting.
  const std::uint32_t all[] = {t0.trial_id, t0.trial_id + 1};
  ASSERT_TRUE(storage_->discard_trials(all));
  EXPECT_EQ(storage_->create_new_trial(s).value().number, 2u);
  EXPECT_EQ(storage_->get_trial(t0.trial_id).value().datetime_start, t0.datetime_start);

  EXPECT_EQ(kind_of(storage_->create_new_trial(99)), ErrorKind::StudyNotFound);
  EXPECT_EQ(one("SELECT count(*) FROM trials"), "4");
}

TEST_F(SQLite3StorageTest, NextNumberFollowsTheHighestEvenWhenRowsAreGone) {
  // Numbers stay unique in a study whose trial rows were removed by hand (or by another tool): the
  // next number comes after the highest one, not after a count of the rows left.
  auto s = study("s");
  for (int i = 0; i < 3; ++i) trial(s);
  struct Case {
    const char* removed;  // the trials row taken out first
    std::uint32_t next;
  };
  const Case cases[] = {{"number = 1", 3}, {"number = 0", 4}, {"number = 4", 4}};
  for (const Case& c : cases) {
    exec(std::string("DELETE FROM trials WHERE ") + c.removed);
    EXPECT_EQ(storage_->create_new_trial(s).value().number, c.next) << c.removed;
  }
  EXPECT_EQ(one("SELECT count(DISTINCT number) = count(*) FROM trials"), "1");
}

TEST_F(SQLite3StorageTest, ConcurrentProcessesNeverShareANumber) {
  auto s = study("s");
  constexpr int kProcesses = 4;
  constexpr int kTrialsEach = 25;
  in_processes(kProcesses, [&](SQLite3Storage& own, int) {
    int failures = 0;
    for (int i = 0; i < kTrialsEach; ++i) {
      if (!own.create_new_trial(s)) ++failures;
    }
    return failures == 0 ? 0 : 1;
  });
  auto numbers = rows("SELECT number FROM trials ORDER BY trial_id");
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kProcesses * kTrialsEach));
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], std::to_string(i));
}

TEST_F(SQLite3StorageTest, BusyFileLosesNothingAndDoesNothingTwice) {
  // Processes whose statements give up on a busy file at once: every operation meets the file busy
  // again and again and must be tried again whole. Every trial is created, filled and completed
  // exactly once, and the readers never fail.
  auto s = study("s");
  constexpr int kProcesses = 8;
  constexpr int kTrialsEach = 15;
  in_processes(kProcesses, [&](SQLite3Storage& st, int p) {
    if (!st.set_busy_timeout(std::chrono::milliseconds(1))) return 2;
    for (int i = 0; i < kTrialsEach; ++i) {
      auto t = st.create_new_trial(s);
      if (!t) return 10;
      const double value = p * 1000 + i;
      if (!st.set_trial_param(t->trial_id, "x", Distribution::float_range(0, 1e6), value)) return 11;
      if (!st.set_trial_intermediate_values(t->trial_id, {{0, value}})) return 12;
      if (!st.set_trial_attrs(t->trial_id, {{AttrKey::user("by"), std::to_string(p)}}, true)) return 13;
      if (!st.set_trial_state_values(t->trial_id, TrialStateValues::complete({value}))) return 14;
      if (!st.get_trials_diff(s, {}, -1)) return 15;
      if (!st.get_trial(t->trial_id)) return 16;
    }
    return 0;
  });
  constexpr int kTotal = kProcesses * kTrialsEach;
  EXPECT_EQ(one("SELECT count(*), count(DISTINCT number), min(number), max(number) FROM trials"),
            std::to_string(kTotal) + "|" + std::to_string(kTotal) + "|0|" + std::to_string(kTotal - 1));
  EXPECT_EQ(one("SELECT count(*) FROM trials WHERE state = 'COMPLETE'"), std::to_string(kTotal));
  // Each process's values, each once, on the trial that got its parameter.
  EXPECT_EQ(one("SELECT count(DISTINCT v.value), count(*) FROM trial_values v JOIN trial_params p "
                "USING (trial_id) WHERE v.value = p.param_value"),
            std::to_string(kTotal) + "|" + std::to_string(kTotal));
  EXPECT_EQ(one("SELECT count(*) FROM trial_intermediate_values"), std::to_string(kTotal));
  EXPECT_EQ(one("SELECT count(*) FROM trial_user_attributes"), std::to_string(kTotal));
}

TEST_F(SQLite3StorageTest, WritesWaitForAnotherProcessesLock) {
  // Another process holds the write lock for a while; the busy timeout lets the write wait for it
  // instead of failing at once.
  auto s = study("s");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  storage_.reset();  // a child must not inherit an open connection
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto conn = sqlite::Connection::open(path());
    const bool locked = conn && conn->execute("BEGIN IMMEDIATE");
    const char byte = locked ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    usleep(300 * 1000);
    _exit(locked && conn->execute("COMMIT") ? 0 : 1);
  }
  storage_ = open(false, false);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  auto created = storage_->create_new_trial(s);
  EXPECT_TRUE(created) << created.error().to_string();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SQLite3StorageTest, TemplateChecks) {
  auto s = study("s");
  struct Case {
    kavelin_core::ParamMap params;
    kavelin_core::DistributionMap distributions;
    std::string message;
  };
  const Distribution d = Distribution::float_range(0, 1);
  const Case cases[] = {
      {{{"x", 0.5}}, {}, "Template trial has internal_params['x'] but no matching distribution."},
      {{{"x", 0.5}, {"y", 0.5}}, {{"x", d}},
       "Template trial has internal_params['y'] but no matching distribution."},
      {{}, {{"z", d}}, "Template trial has distributions['z'] but no matching internal_params."},
      {{{"x", 0.5}}, {{"x", d}, {"z", d}},
       "Template trial has distributions['z'] but no matching internal_params."},
  };
  for (const auto& c : cases) {
    PersistedTrial t;
    t.params = c.params;
    t.distributions = c.distributions;
    auto r = storage_->create_new_trial_from_template(s, t);
    EXPECT_EQ(kind_of(r), ErrorKind::StorageError);
    EXPECT_EQ(message_of(r), c.message);
  }
  EXPECT_EQ(kind_of(storage_->create_new_trial_from_template(99, PersistedTrial{})),
            ErrorKind::StudyNotFound);
  EXPECT_EQ(one("SELECT count(*) FROM trials"), "0");
}

TEST_F(SQLite3StorageTest, TemplatesAreStoredAsGiven) {
  auto s = study("s");
  trial(s);
  PersistedTrial waiting;
  waiting.state_values = TrialStateValues::waiting();
  waiting.attrs = {{AttrKey::system("fixed_params:x"), "0.5"}};
  auto w = storage_->create_new_trial_from_template(s, waiting).value();
  EXPECT_EQ(w.number, 1u);
  EXPECT_EQ(w.state(), TrialState::WAITING);
  EXPECT_FALSE(w.datetime_start);
  EXPECT_FALSE(w.datetime_complete);
  EXPECT_EQ(w.attrs, waiting.attrs);
  EXPECT_EQ(one("SELECT key || '=' || value_json FROM trial_system_attributes"), "fixed_params:x=0.5");
  // Set running later, it keeps the missing start stamp.
  ASSERT_TRUE(storage_->set_trial_state_values(w.trial_id, TrialStateValues::running()));
  auto running = storage_->get_trial(w.trial_id).value();
  EXPECT_EQ(running.state(), TrialState::RUNNING);
  EXPECT_FALSE(running.datetime_start);

  PersistedTrial done;
  done.state_values = TrialStateValues::complete({1.0});
  done.params = {{"x", 0.25}, {"c", 1.0}};
  done.distributions = {{"x", Distribution::float_range(0, 1)}, {"c", Distribution::categorical(2)}};
  done.intermediate_values = {{3, 0.5}, {4, kInf}};
  done.attrs = {{AttrKey::user("u"), "\"v\""}, {AttrKey::system("sys"), "1"}};
  done.datetime_start = "2024-01-02 03:04:05.000006";
  done.datetime_complete = "2024-01-02 03:04:07.000000";
  auto c = storage_->create_new_trial_from_template(s, done).value();
  EXPECT_EQ(c.number, 2u);
  EXPECT_EQ(c.state_values, done.state_values);
  EXPECT_EQ(c.params, done.params);
  EXPECT_EQ(c.distributions, done.distributions);
  EXPECT_EQ(c.intermediate_values, done.intermediate_values);
  EXPECT_EQ(c.attrs, done.attrs);
  EXPECT_EQ(c.datetime_start, done.datetime_start);
  EXPECT_EQ(c.datetime_complete, done.datetime_complete);
  EXPECT_EQ(one("SELECT count(*) FROM trial_values WHERE trial_id = " + std::to_string(c.trial_id)), "1");
}

TEST_F(SQLite3StorageTest, FailedTemplateLeavesNoTrial) {
  auto s = study("s");
  PersistedTrial t;
  t.state_values = TrialStateValues::complete({});
  t.params = {{"x", 0.5}};
  t.distributions = {{"x", Distribution::float_range(0, 1)}};
  auto r = storage_->create_new_trial_from_template(s, t);
  EXPECT_EQ(kind_of(r), ErrorKind::InvalidObjectiveValues);
  EXPECT_EQ(message_of(r), "Cannot complete trial 1 without objective values");
  for (const char* table : {"trials", "trial_params"}) {
    EXPECT_EQ(one(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // The failed trial's number is not used up.
  EXPECT_EQ(storage_->create_new_trial(s).value().number, 0u);
}

// --- trial writes -----------------------------------------------------------------------------------

TEST_F(SQLite3StorageTest, ParametersAndTheirDocuments) {
  auto s = study("s");
  auto t = trial(s);
  ASSERT_TRUE(storage_->set_trial_param(t, "x", Distribution::float_range(0, 1), 0.5));
  ASSERT_TRUE(storage_->set_trial_param(t, "x", Distribution::float_range(-2, 2, 0.5), 1.5));
  EXPECT_EQ(rows("SELECT param_name, param_value, distribution_json FROM trial_params"),
            (std::vector<std::string>{
                "x|1.5|{\"attributes\":{\"high\":2.0,\"log\":false,\"low\":-2.0,\"step\":0.5},"
                "\"name\":\"FloatDistribution\"}"}));

  struct Case {
    std::string name;
    Distribution distribution;
    AttrMap study_attrs;
    std::string document;
  };
  const std::string a = CategoryLabel::of_string("a").serialize();
  const std::string one_label = CategoryLabel::of_int(1).serialize();
  const std::string f = CategoryLabel::of_float(2.5).serialize();
  const Case cases[] = {
      {"c_labels", Distribution::categorical(3),
       {{AttrKey::system("category_labels:c_labels:0"), a},
        {AttrKey::system("category_labels:c_labels:1"), one_label},
        {AttrKey::system("category_labels:c_labels:2"), f}},
       R"({"attributes":{"choices":["a",1,2.5]},"name":"CategoricalDistribution"})"},
      {"c_partial", Distribution::categorical(3),
       {{AttrKey::system("category_labels:c_partial:0"), a},
        {AttrKey::system("category_labels:c_partial:1"), a}},
       R"({"attributes":{"choices":[0,1,2]},"name":"CategoricalDistribution"})"},
      {"c_empty", Distribution::categorical(0), {},
       R"({"attributes":{"choices":[]},"name":"CategoricalDistribution"})"},
      {"i", Distribution::int_range(1, 10), {},
       R"({"attributes":{"high":10,"log":false,"low":1,"step":1},"name":"IntDistribution"})"},
  };
  for (const auto& c : cases) {
    if (!c.study_attrs.empty()) {
      ASSERT_TRUE(storage_->set_study_attrs(s, c.study_attrs, false));
    }
    ASSERT_TRUE(storage_->set_trial_param(t, c.name, c.distribution, 0));
    EXPECT_EQ(one("SELECT distribution_json FROM trial_params WHERE param_name = '" + c.name + "'"),
              c.document)
        << c.name;
  }
  // What could not be read back is refused, and nothing is written: a NaN value, and bounds or
  // steps that are not finite (a document with null bounds would fail every read of the study).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Refused {
    Distribution distribution;
    double value;
    std::string message;
  };
  const Refused refused[] = {
      {Distribution::float_range(0, kInf), 1, "Failed to convert high f64 to JSON: inf"},
      {Distribution::float_range(nan, 1), 1, "Failed to convert low f64 to JSON: NaN"},
      {Distribution::float_range(0, 1, kInf), 0, "Failed to convert step f64 to JSON: inf"},
      {Distribution::float_range(0, 1), nan, "Cannot store NaN as the value of parameter 'bad'"},
  };
  for (const auto& c : refused) {
    auto r = storage_->set_trial_param(t, "bad", c.distribution, c.value);
    EXPECT_EQ(kind_of(r), ErrorKind::StorageError);
    EXPECT_EQ(message_of(r), c.message);
  }
  EXPECT_EQ(one("SELECT count(*) FROM trial_params WHERE param_name = 'bad'"), "0");
  ASSERT_TRUE(storage_->set_trial_param(t, "inf_value", Distribution::float_range(0, 1), kInf));
  EXPECT_EQ(storage_->get_trial(t).value().params.at("inf_value"), kInf);
  auto got = storage_->get_trial(t).value();
  EXPECT_EQ(got.distributions.at("c_labels"), Distribution::categorical(3));
  EXPECT_EQ(got.params.at("x"), 1.5);
  EXPECT_TRUE(got.attrs.empty());  // labels in documents are not trial attributes

  EXPECT_EQ(kind_of(storage_->set_trial_param(999, "x", Distribution::float_range(0, 1), 0.5)),
            ErrorKind::TrialNotFound);
  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::pruned()));
  EXPECT_EQ(kind_of(storage_->set_trial_param(t, "x", Distribution::float_range(0, 1), 0.5)),
            ErrorKind::TrialAlreadyFinished);
}

TEST_F(SQLite3StorageTest, StateChanges) {
  auto s = study("s", {Direction::Minimize, Direction::Maximize});
  auto t = trial(s);
  const std::string start = one("SELECT datetime_start FROM trials");

  auto empty = storage_->set_trial_state_values(t, TrialStateValues::complete({}));
  EXPECT_EQ(kind_of(empty), ErrorKind::InvalidObjectiveValues);
  EXPECT_EQ(empty.error().message, "Cannot complete trial 1 without objective values");
  EXPECT_EQ(one("SELECT state FROM trials"), "RUNNING");
  auto with_nan = storage_->set_trial_state_values(
      t, TrialStateValues::complete({1.0, std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_EQ(kind_of(with_nan), ErrorKind::InvalidObjectiveValues);
  EXPECT_EQ(with_nan.error().message, "Cannot complete trial 1 with a NaN objective value");
  EXPECT_EQ(one("SELECT state || (SELECT count(*) FROM trial_values) FROM trials"), "RUNNING0");

  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::waiting()));
  EXPECT_EQ(one("SELECT state || '|' || ifnull(datetime_complete, 'NULL') FROM trials"), "WAITING|NULL");
  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::complete({0.5, kInf})));
  EXPECT_EQ(rows("SELECT trial_id, objective, value, typeof(value), value_type FROM trial_values "
                 "ORDER BY objective"),
            (std::vector<std::string>{"1|0|0.5|real|FINITE", "1|1|Inf|real|FINITE"}));
  auto got = storage_->get_trial(t).value();
  EXPECT_EQ(got.state_values, TrialStateValues::complete({0.5, kInf}));
  EXPECT_EQ(got.datetime_start, start);
  ASSERT_TRUE(got.datetime_complete);
  EXPECT_EQ(got.datetime_complete->size(), 26u);

  // Every change of a finished trial is refused, the same state included.
  for (const auto& next : {TrialStateValues::complete({1.0, 1.0}), TrialStateValues::running(),
                           TrialStateValues::fail()}) {
    EXPECT_EQ(kind_of(storage_->set_trial_state_values(t, next)), ErrorKind::TrialAlreadyFinished);
  }
  EXPECT_EQ(one("SELECT group_concat(value) FROM trial_values"), "0.5,Inf");
  EXPECT_EQ(kind_of(storage_->set_trial_state_values(999, TrialStateValues::fail())),
            ErrorKind::TrialNotFound);
}

TEST_F(SQLite3StorageTest, IntermediateValues) {
  auto s = study("s");
  auto t = trial(s);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(storage_->set_trial_intermediate_values(t, {{0, 1.5}, {1, nan}, {2, kInf}, {3, -kInf}}));
  ASSERT_TRUE(storage_->set_trial_intermediate_values(t, {{0, 2.5}}));  // overwrites step 0
  EXPECT_EQ(rows("SELECT step, ifnull(intermediate_value, 'NULL'), intermediate_value_type FROM "
                 "trial_intermediate_values ORDER BY step"),
            (std::vector<std::string>{"0|2.5|FINITE", "1|NULL|NAN", "2|NULL|INF_POS", "3|NULL|INF_NEG"}));
  auto got = storage_->get_trial(t).value().intermediate_values;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 2.5);
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], kInf);
  EXPECT_EQ(got[3], -kInf);

  EXPECT_TRUE(storage_->set_trial_intermediate_values(999, {}));  // no trial check for nothing
  EXPECT_EQ(kind_of(storage_->set_trial_intermediate_values(999, {{0, 1.0}})), ErrorKind::TrialNotFound);

  // More rows than one statement carries parameters for (written in several).
  IntermediateValueMap many;
  for (std::uint32_t i = 0; i < 8192; ++i) many[i] = i;
  EXPECT_TRUE(storage_->set_trial_intermediate_values(t, many));
  EXPECT_EQ(storage_->get_trial(t).value().intermediate_values, many);

  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::fail()));
  EXPECT_EQ(kind_of(storage_->set_trial_intermediate_values(t, {{9, 1.0}})),
            ErrorKind::TrialAlreadyFinished);
}

TEST_F(SQLite3StorageTest, AttributeWrites) {
  auto s = study("s");
  auto t = trial(s);
  ASSERT_TRUE(storage_->set_study_attrs(s, {{AttrKey::user("u"), "1"}, {AttrKey::system("k"), "2"}}, false));
  EXPECT_EQ(one("SELECT study_user_attribute_id || key || value_json FROM study_user_attributes"), "1u1");
  EXPECT_EQ(one("SELECT key || value_json FROM study_system_attributes"), "k2");

  // Refusing: one new and one existing key store neither.
  auto refused = storage_->set_study_attrs(s, {{AttrKey::user("new"), "3"}, {AttrKey::user("u"), "9"}}, true);
  EXPECT_EQ(kind_of(refused), ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_EQ(refused.error().message, "");
  EXPECT_EQ(rows("SELECT key || value_json FROM study_user_attributes"), (std::vector<std::string>{"u1"}));
  // Overwriting keeps the row.
  ASSERT_TRUE(storage_->set_study_attrs(s, {{AttrKey::user("u"), "9"}}, false));
  EXPECT_EQ(one("SELECT study_user_attribute_id || key || value_json FROM study_user_attributes"), "1u9");
  EXPECT_TRUE(storage_->set_study_attrs(s, {}, true));
  EXPECT_EQ(kind_of(storage_->set_study_attrs(99, {}, false)), ErrorKind::StudyNotFound);

  ASSERT_TRUE(storage_->set_trial_attrs(t, {{AttrKey::user("u"), "1"}, {AttrKey::system("u"), "2"}}, true));
  EXPECT_EQ(kind_of(storage_->set_trial_attrs(t, {{AttrKey::system("u"), "3"}}, true)),
            ErrorKind::AttrOverwriteNotAllowed);
  ASSERT_TRUE(storage_->set_trial_attrs(t, {{AttrKey::system("u"), "3"}}, false));
  auto got = storage_->get_trial(t).value().attrs;
  EXPECT_EQ(got, (AttrMap{{AttrKey::user("u"), "1"}, {AttrKey::system("u"), "3"}}));
  EXPECT_EQ(kind_of(storage_->set_trial_attrs(999, {{AttrKey::user("u"), "1"}}, false)),
            ErrorKind::TrialNotFound);
  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::fail()));
  EXPECT_EQ(kind_of(storage_->set_trial_attrs(t, {{AttrKey::user("v"), "1"}}, false)),
            ErrorKind::TrialAlreadyFinished);
}

TEST_F(SQLite3StorageTest, AttributeWriteFailureKeepsTheFixedMessage) {
  auto s = study("s");
  exec("CREATE TRIGGER boom BEFORE INSERT ON study_system_attributes "
       "BEGIN SELECT RAISE(ABORT, 'nope'); END;");
  for (const bool refuse : {false, true}) {
    auto r = storage_->set_study_attrs(s, {{AttrKey::user("u"), "1"}, {AttrKey::system("k"), "2"}}, refuse);
    EXPECT_EQ(kind_of(r), ErrorKind::StorageError);
    EXPECT_EQ(message_of(r), "Database query failed");
    EXPECT_EQ(one("SELECT count(*) FROM study_user_attributes"), "0");  // the user row rolled back
  }
}

TEST_F(SQLite3StorageTest, Discarding) {
  auto s = study("s");
  auto a = trial(s);
  auto b = trial(s);
  const std::uint32_t twice[] = {a, a};
  ASSERT_TRUE(storage_->discard_trials(twice));
  const std::string first = one("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(a));
  EXPECT_EQ(first.size(), 26u);
  ASSERT_TRUE(storage_->discard_trials(std::vector<std::uint32_t>{a}));
  EXPECT_EQ(one("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(a)), first);

  const std::uint32_t with_unknown[] = {b, 999};
  auto r = storage_->discard_trials(with_unknown);
  EXPECT_EQ(kind_of(r), ErrorKind::TrialNotFound);
  EXPECT_EQ(r.error().message, "");
  EXPECT_EQ(one("SELECT ifnull(discarded_at, 'live') FROM trials WHERE trial_id = " + std::to_string(b)),
            "live");
  EXPECT_TRUE(storage_->discard_trials({}));

  // A discarded trial is still read in full.
  auto got = storage_->get_trial(a).value();
  EXPECT_EQ(got.trial_id, a);
  EXPECT_EQ(got.state(), TrialState::RUNNING);
}

TEST_F(SQLite3StorageTest, DiscardStampsFollowTheOrderOfCommits) {
  // Other processes pick discards up from the greatest stamp they have seen: a discard that waited
  // for another writer must not be stamped before what that writer committed meanwhile.
  auto s = study("s");
  const auto a = trial(s);
  const auto b = trial(s);
  auto other = raw();
  ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
  std::thread discarder([&] {
    const std::uint32_t ids[] = {a};
    auto r = storage_->discard_trials(ids);
    EXPECT_TRUE(r) << r.error().to_string();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(other.execute("UPDATE trials SET discarded_at = '" + kavelin_core::now_naive_utc() +
                            "' WHERE trial_id = " + std::to_string(b)));
  ASSERT_TRUE(other.execute("COMMIT"));
  discarder.join();
  const std::string seen_first = one("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(b));
  const std::string waited = one("SELECT discarded_at FROM trials WHERE trial_id = " + std::to_string(a));
  EXPECT_GE(waited, seen_first);
  auto since = storage_->get_discarded_trials_diff(s, seen_first).value();
  EXPECT_EQ(std::count(since.numbers.begin(), since.numbers.end(), 0u), 1);  // trial a
}

// --- reading one trial ------------------------------------------------------------------------------

TEST_F(SQLite3StorageTest, ReadingStoredRowsOfEveryShape) {
  auto s = study("s");
  auto t = trial(s);
  const std::string id = std::to_string(t);
  EXPECT_EQ(kind_of(storage_->get_trial(999)), ErrorKind::TrialNotFound);

  struct Case {
    std::string setup;  // SQL run on a fresh copy of the trial
    std::string message;
  };
  const Case failures[] = {
      {"UPDATE trials SET state = 'COMPLETE'", "Trial " + id + " is COMPLETE but has no objective values"},
      {"UPDATE trials SET state = 'Complete'", ""},
      {"UPDATE trials SET state = 'COMPLETE'; INSERT INTO trial_values (trial_id, objective, value, "
       "value_type) VALUES (" + id + ", 0, NULL, 'FINITE')",
       "Database query failed: Invalid column type Null at index: 0, name: value"},
      {"INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
       "intermediate_value_type) VALUES (" + id + ", 0, NULL, 'FINITE')",
       "Finite intermediate value is NULL"},
      {"INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
       "intermediate_value_type) VALUES (" + id + ", 0, 1.0, 'nan')",
       "Invalid intermediate value type: nan"},
      {"INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
       "intermediate_value_type) VALUES (" + id + ", 0, 'abc', 'FINITE')",
       "Database query failed: Invalid column type Text at index: 1, name: intermediate_value"},
      {"INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
       "intermediate_value_type) VALUES (" + id + ", 4294967296, 1.0, 'FINITE')",
       "Database query failed: Integer 4294967296 out of range at index 0"},
  };
  for (const auto& c : failures) {
    exec(c.setup + ";");
    auto r = storage_->get_trial(t);
    EXPECT_EQ(kind_of(r), ErrorKind::StorageError) << c.setup;
    EXPECT_EQ(message_of(r), c.message) << c.setup;
    exec("DELETE FROM trial_values; DELETE FROM trial_intermediate_values; UPDATE trials SET state = 'RUNNING'");
  }

  // Tolerated shapes: values of a RUNNING trial are ignored, integers read as floats, NAN wins over
  // a stored number.
  exec("INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (" + id + ", 0, 3, 'FINITE');"
       "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, intermediate_value_type) "
       "VALUES (" + id + ", 5, 2.0, 'NAN');");
  ASSERT_TRUE(storage_->set_trial_param(t, "x", Distribution::int_range(0, 10), 4));
  exec("UPDATE trial_params SET param_value = 4");
  auto got = storage_->get_trial(t).value();
  EXPECT_EQ(got.state_values, TrialStateValues::running());
  EXPECT_EQ(got.params.at("x"), 4.0);
  EXPECT_TRUE(std::isnan(got.intermediate_values.at(5)));
  exec("UPDATE trials SET state = 'COMPLETE'");
  EXPECT_EQ(storage_->get_trial(t).value().state_values, TrialStateValues::complete({3.0}));

  auto bare = trial(s);
  auto plain = storage_->get_trial(bare).value();
  EXPECT_TRUE(plain.params.empty() && plain.attrs.empty() && plain.intermediate_values.empty());
  EXPECT_FALSE(plain.datetime_complete);
  EXPECT_EQ(plain.number, 1u);
}

// --- diffs ------------------------------------------------------------------------------------------

class DiffTest : public SQLite3StorageTest {
 protected:
  // A study with eight trials numbered 0 to 7 (trial ids 1 to 8), interleaved with another study's.
  void SetUp() override {
    SQLite3StorageTest::SetUp();
    s_ = study("s");
    other_ = study("other");
    for (int i = 0; i < 8; ++i) {
      trial(s_);
      if (i % 3 == 0) trial(other_);
    }
  }
  std::vector<std::uint32_t> numbers(SQLite3Storage& storage, std::vector<std::uint32_t> unfinished,
                                     std::int64_t cursor) {
    std::vector<std::uint32_t> out;
    std::uint32_t last_id = 0;
    const auto trials = storage.get_trials_diff(s_, unfinished, cursor).value();
    for (const auto& t : trials) {
      EXPECT_GT(t.trial_id, last_id);  // ascending trial id
      EXPECT_EQ(t.study_id, s_);
      last_id = t.trial_id;
      out.push_back(t.number);
    }
    return out;
  }
  std::uint32_t s_ = 0, other_ = 0;
};

TEST_F(DiffTest, TrialsAboveTheCursorAndTheUnfinishedOnes) {
  using N = std::vector<std::uint32_t>;
  struct Case {
    N unfinished;
    std::int64_t cursor;
    N expected;
  };
  const Case cases[] = {
      {{}, -1, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{3, 1}, -1, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{2, 6}, 4, {2, 5, 6, 7}},
      {{2, 7, 2}, 5, {2, 6, 7}},
      {{6, 9}, 5, {6, 7}},
      {{0}, 7, {0}},
      {{}, 7, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers(*storage_, c.unfinished, c.cursor), c.expected);
  // A study that is not there (never made, or deleted by another handle) is reported gone.
  EXPECT_EQ(storage_->get_trials_diff(999, {}, -1).error().kind, ErrorKind::StudyNotFound);

  // More numbers than one statement may carry parameters.
  std::vector<std::uint32_t> many(40000, 1);
  EXPECT_EQ(numbers(*storage_, many, 5), (std::vector<std::uint32_t>{1, 6, 7}));
  for (std::uint32_t i = 0; i < 40000; ++i) many[i] = 100000 - i;  // mostly absent numbers
  many[39000] = 4;
  many[500] = 0;
  EXPECT_EQ(numbers(*storage_, many, 200000), (std::vector<std::uint32_t>{0, 4}));
}

// Many enqueued trials and one finished trial added after them: the next read lists every waiting
// trial below the cursor, far more than one statement may carry. All but a few are discarded and
// hidden, so that only those few records are built.
TEST_F(DiffTest, TensOfThousandsOfUnfinishedTrials) {
  constexpr std::uint32_t kWaiting = 40000;
  // One transaction for all the rows.
  exec("WITH RECURSIVE n(i) AS (SELECT 8 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(8 + kWaiting - 1) +
       ") INSERT INTO trials (number, study_id, state, discarded_at) SELECT i, " + std::to_string(s_) +
       ", 'WAITING', CASE WHEN i % 4000 = 7 THEN NULL ELSE '2024-01-01 00:00:00.000000' END FROM n;");
  const std::uint32_t finished = trial(s_);
  ASSERT_TRUE(storage_->set_trial_state_values(finished, TrialStateValues::complete({1.0})));
  trial(other_);
  const std::uint32_t above = trial(s_);

  std::vector<std::uint32_t> unfinished;
  for (std::uint32_t i = 0; i < 8 + kWaiting; ++i) unfinished.push_back(i);
  std::reverse(unfinished.begin(), unfinished.end());  // the order of the list does not matter
  unfinished.push_back(4007);                           // nor a number listed twice
  auto hiding = open(false, true);
  const auto trials = hiding->get_trials_diff(s_, unfinished, 8 + kWaiting - 1).value();
  std::vector<std::uint32_t> got;
  std::uint32_t last_id = 0;
  for (const auto& t : trials) {
    EXPECT_GT(t.trial_id, last_id);
    last_id = t.trial_id;
    got.push_back(t.number);
  }
  std::vector<std::uint32_t> expected = {0, 1, 2, 3, 4, 5, 6, 7};
  for (std::uint32_t i = 4007; i < 8 + kWaiting; i += 4000) expected.push_back(i);
  expected.push_back(8 + kWaiting);      // the finished trial, above the cursor
  expected.push_back(8 + kWaiting + 1);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(trials[8].state_values.state(), TrialState::WAITING);
  EXPECT_EQ(trials[trials.size() - 2].state_values.state(), TrialState::COMPLETE);
  EXPECT_EQ(trials.back().trial_id, above);
}

// Child rows are read for many trials at once: the records and the failures must be those of
// reading each trial alone, across statement boundaries and with another study's trials between.
TEST_F(DiffTest, RecordsReadTogetherMatchRecordsReadAlone) {
  ASSERT_TRUE(storage_->set_trial_param(1, "x", Distribution::int_range(0, 10), 4));
  const std::string doc = one("SELECT distribution_json FROM trial_params");
  // 1200 more trials of both studies; every third COMPLETE with its values stored out of order.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1199) "
       "INSERT INTO trials (number, study_id, state) SELECT 8 + i / 2, CASE WHEN i % 2 = 0 THEN " +
       std::to_string(s_) + " ELSE " + std::to_string(other_) +
       " END, CASE WHEN i % 3 = 0 THEN 'COMPLETE' ELSE 'RUNNING' END FROM n;"
       "INSERT INTO trial_values (trial_id, objective, value, value_type) SELECT trial_id, 1, "
       "trial_id * 2, 'FINITE' FROM trials WHERE trial_id % 2 = 0;"
       "INSERT INTO trial_values (trial_id, objective, value, value_type) SELECT trial_id, 0, "
       "trial_id * 0.5, 'FINITE' FROM trials;"
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) SELECT "
       "trial_id, 'y', trial_id % 11, '" + doc + "' FROM trials WHERE trial_id > 1;"
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) SELECT "
       "trial_id, 'a', 3, '" + doc + "' FROM trials WHERE trial_id % 5 = 0;"
       "INSERT INTO trial_user_attributes (trial_id, key, value_json) SELECT trial_id, 'u', '\"' || "
       "trial_id || '\"' FROM trials;"
       "INSERT INTO trial_system_attributes (trial_id, key, value_json) SELECT trial_id, 'u', "
       "trial_id FROM trials WHERE trial_id % 7 = 0;"
       "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
       "intermediate_value_type) SELECT trial_id, 9, NULL, 'INF_POS' FROM trials WHERE trial_id % 3 = 1;"
       "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
       "intermediate_value_type) SELECT trial_id, 2, trial_id, 'FINITE' FROM trials;");

  const auto together = storage_->get_trials_diff(s_, {}, -1).value();
  ASSERT_EQ(together.size(), 8u + 600u);
  for (const auto& t : together) {
    const auto alone = storage_->get_trial(t.trial_id).value();
    EXPECT_EQ(t.study_id, alone.study_id);
    EXPECT_EQ(t.number, alone.number);
    EXPECT_EQ(t.state_values, alone.state_values) << t.trial_id;
    EXPECT_EQ(t.params, alone.params) << t.trial_id;
    EXPECT_EQ(t.distributions, alone.distributions) << t.trial_id;
    EXPECT_EQ(t.attrs, alone.attrs) << t.trial_id;
    EXPECT_EQ(t.intermediate_values, alone.intermediate_values) << t.trial_id;
    EXPECT_EQ(t.datetime_start, alone.datetime_start);
    EXPECT_EQ(t.datetime_complete, alone.datetime_complete);
  }
  // Trial ids 12, 14, ... are the study's; every third of them COMPLETE.
  const auto& last = together[together.size() - 3];
  ASSERT_EQ(last.trial_id, 1206u);
  EXPECT_EQ(last.state_values, TrialStateValues::complete({last.trial_id * 0.5, last.trial_id * 2.0}));
  EXPECT_EQ(last.attrs.at(AttrKey::user("u")), "\"" + std::to_string(last.trial_id) + "\"");

  // Bad rows: the read fails with the error of the first bad trial in trial id order, which is
  // that trial's own error when read alone.
  struct Case {
    std::string setup;
    std::string undo;
    std::uint32_t first_bad;
  };
  const Case cases[] = {
      // Far into the study, past the first statement's trials.
      {"UPDATE trial_intermediate_values SET intermediate_value_type = 'odd' WHERE trial_id = 1002",
       "UPDATE trial_intermediate_values SET intermediate_value_type = 'FINITE' WHERE trial_id = 1002",
       1002},
      // The earlier trial's intermediate value is read last, yet its error wins over a later
      // trial's unreadable objective value.
      {"UPDATE trial_intermediate_values SET intermediate_value = NULL WHERE trial_id = 302 AND step = 2;"
       "UPDATE trial_values SET value = NULL WHERE trial_id = 906 AND objective = 0",
       "UPDATE trial_intermediate_values SET intermediate_value = 302 WHERE trial_id = 302 AND step = 2;"
       "UPDATE trial_values SET value = 453 WHERE trial_id = 906 AND objective = 0",
       302},
      // Within one trial the parameter is read before the intermediate value.
      {"UPDATE trial_params SET distribution_json = '{' WHERE trial_id = 600 AND param_name = 'y';"
       "UPDATE trial_intermediate_values SET intermediate_value = 'abc' WHERE trial_id = 600",
       "UPDATE trial_params SET distribution_json = '" + doc + "' WHERE trial_id = 600;"
       "UPDATE trial_intermediate_values SET intermediate_value = 600 WHERE trial_id = 600",
       600},
      {"UPDATE trials SET state = 'COMPLETE' WHERE trial_id = 700; DELETE FROM trial_values WHERE "
       "trial_id = 700",
       "UPDATE trials SET state = 'RUNNING' WHERE trial_id = 700; INSERT INTO trial_values (trial_id, "
       "objective, value, value_type) VALUES (700, 0, 350, 'FINITE'), (700, 1, 1400, 'FINITE')",
       700},
  };
  for (const auto& c : cases) {
    exec(c.setup + ";");
    const auto alone = storage_->get_trial(c.first_bad);
    const auto r = storage_->get_trials_diff(s_, {}, -1);
    EXPECT_EQ(kind_of(r), kind_of(alone)) << c.setup;
    EXPECT_EQ(message_of(r), message_of(alone)) << c.setup;
    exec(c.undo + ";");
  }
  // An unreadable value of a trial that is not COMPLETE is never looked at.
  exec("UPDATE trial_values SET value = NULL WHERE trial_id = 704;");
  EXPECT_TRUE(storage_->get_trials_diff(s_, {}, -1));
}

TEST_F(SQLite3StorageTest, WritesOfMoreRowsThanOneStatementCarries) {
  const auto s = study("s");
  const auto t = trial(s);
  AttrMap attrs;
  for (int i = 0; i < 12000; ++i) attrs.insert_or_assign(AttrKey::user("k" + std::to_string(i)), "1");
  ASSERT_TRUE(storage_->set_trial_attrs(t, attrs, true));
  EXPECT_EQ(one("SELECT COUNT(*) FROM trial_user_attributes"), "12000");
  // A key already there, in the last chunk: refused, and nothing of the write is kept.
  AttrMap again;
  for (int i = 0; i < 12000; ++i) again.insert_or_assign(AttrKey::user("a" + std::to_string(i)), "2");
  again.insert_or_assign(AttrKey::user("k9"), "2");
  EXPECT_EQ(kind_of(storage_->set_trial_attrs(t, again, true)), ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_EQ(one("SELECT COUNT(*), SUM(value_json) FROM trial_user_attributes"), "12000|12000");

  const std::vector<TrialState> states(40000, TrialState::RUNNING);
  EXPECT_EQ(storage_->get_n_trials(s, states).value(), 1u);

  std::vector<double> values(33000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::complete(values)));
  EXPECT_EQ(storage_->get_trial(t).value().state_values.values(), values);
}

TEST_F(DiffTest, DiscardedTrialsAreHiddenOnlyWhenAsked) {
  const auto diff = storage_->get_trials_diff(s_, {}, -1).value();
  const std::uint32_t discard[] = {diff[2].trial_id, diff[6].trial_id};
  ASSERT_TRUE(storage_->discard_trials(discard));
  auto hiding = open(false, true);
  EXPECT_EQ(numbers(*storage_, {2}, 5), (std::vector<std::uint32_t>{2, 6, 7}));
  EXPECT_EQ(numbers(*hiding, {2}, 5), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(numbers(*hiding, {}, -1), (std::vector<std::uint32_t>{0, 1, 3, 4, 5, 7}));
}

TEST_F(DiffTest, DiscardCursor) {
  EXPECT_EQ(storage_->get_discarded_trials_diff(s_, std::nullopt).value(), DiscardedTrialsDiff{});
  const auto all = storage_->get_trials_diff(s_, {}, -1).value();
  exec("UPDATE trials SET discarded_at = '2024-01-01 00:00:01.000000' WHERE trial_id = " +
       std::to_string(all[1].trial_id));
  exec("UPDATE trials SET discarded_at = '2024-01-01 00:00:03.000000' WHERE trial_id = " +
       std::to_string(all[5].trial_id));
  auto first = storage_->get_discarded_trials_diff(s_, std::nullopt).value();
  EXPECT_EQ(std::multiset<std::uint32_t>(first.numbers.begin(), first.numbers.end()),
            (std::multiset<std::uint32_t>{1, 5}));
  EXPECT_EQ(first.cursor, "2024-01-01 00:00:03.000000");
  // The bound is inclusive: the newest discard comes again.
  auto again = storage_->get_discarded_trials_diff(s_, first.cursor).value();
  EXPECT_EQ(again, (DiscardedTrialsDiff{{5}, "2024-01-01 00:00:03.000000"}));
  EXPECT_EQ(storage_->get_discarded_trials_diff(s_, "2024-01-01 00:00:04").value(), DiscardedTrialsDiff{});
  EXPECT_EQ(storage_->get_discarded_trials_diff(other_, std::nullopt).value(), DiscardedTrialsDiff{});

  // Discards made through the storage are picked up from the cursor.
  const std::uint32_t discard[] = {all[7].trial_id};
  ASSERT_TRUE(storage_->discard_trials(discard));
  auto later = storage_->get_discarded_trials_diff(s_, first.cursor).value();
  EXPECT_EQ(std::multiset<std::uint32_t>(later.numbers.begin(), later.numbers.end()),
            (std::multiset<std::uint32_t>{5, 7}));
  EXPECT_GT(*later.cursor, *first.cursor);
}

}  // namespace
}  // namespace kavelin_storage

namespace kavelin_storage {
namespace {

// Objective values are stored under their own trial and index, in order, also past the rows one
// statement carries, and also when trials of several sizes are completed one after another on the
// same connection.
TEST_F(SQLite3StorageTest, ObjectiveValuesAreStoredUnderTheirTrialAndIndex) {
  auto s = study("values");
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{1}, std::size_t{501},
                                  std::size_t{2}}) {
    auto t = trial(s);
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<double>(t) * 1000.0 + i);
    ASSERT_TRUE(storage_->set_trial_state_values(t, TrialStateValues::complete(values)));
    auto read = storage_->get_trial(t);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->state_values.values(), values) << count << " values";
    EXPECT_EQ(one("SELECT count(*) FROM trial_values WHERE trial_id = " + std::to_string(t)),
              std::to_string(count));
  }
}

}  // namespace
}  // namespace kavelin_storage

namespace kavelin_storage {
namespace {

// A write and the read after it run as one unit: the read sees the write, what other operations the
// write makes on this storage join the unit instead of waiting for it, and a write that fails part
// way leaves nothing behind.
TEST_F(SQLite3StorageTest, WriteThenTrialsDiffIsOneUnit) {
  auto s = study("unit");
  auto finished = trial(s);
  ASSERT_TRUE(storage_->set_trial_state_values(finished, TrialStateValues::complete({1.0})));
  auto t = trial(s);
  const std::vector<std::uint32_t> unfinished{1};
  const auto x = Distribution::float_range(0, 1);

  struct Case {
    std::string name;
    std::function<Result<void>()> write;
    std::optional<ErrorKind> error;  // none: the write succeeds
    std::string params_after;         // the trial's stored parameters, "name=value" by name
    CachedStorageBackend::TrialsCheck check = {};
  };
  const std::vector<Case> cases{
      {"one write", [&] { return storage_->set_trial_param(t, "a", x, 0.25); }, std::nullopt,
       "a=0.25"},
      {"reads and writes inside",
       [&]() -> Result<void> {
         auto read = storage_->get_trial(t);  // joins the unit instead of waiting for it
         if (!read) return std::unexpected(read.error());
         return storage_->set_trial_param(t, "b", x, 0.75);
       },
       std::nullopt, "a=0.25,b=0.75"},
      {"refused write", [&] { return storage_->set_trial_param(finished, "c", x, 0.5); },
       ErrorKind::TrialAlreadyFinished, "a=0.25,b=0.75"},
      {"fails after a write",
       [&]() -> Result<void> {
         if (auto r = storage_->set_trial_param(t, "d", x, 0.25); !r) return r;
         return storage_->set_trial_param(t, "e", x, std::nan(""));
       },
       ErrorKind::StorageError, "a=0.25,b=0.75"},
      {"refused by the check of what was read",
       [&] { return storage_->set_trial_param(t, "g", x, 0.5); },
       ErrorKind::TrialNotFound, "a=0.25,b=0.75",
       [&](const std::vector<kavelin_core::PersistedTrial>& read) -> Result<void> {
         // The check sees the write.
         if (read.size() != 1 || !read[0].params.contains("g")) {
           return kavelin_core::fail(ErrorKind::Unexpected);
         }
         return kavelin_core::fail(ErrorKind::TrialNotFound);
       }},
  };
  for (const Case& c : cases) {
    auto diff = storage_->write_then_trials_diff(s, c.write, unfinished, /*cursor=*/0, c.check);
    if (c.error) {
      ASSERT_FALSE(diff) << c.name;
      EXPECT_EQ(diff.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(diff) << c.name << ": " << diff.error().to_string();
      ASSERT_EQ(diff->size(), 1u) << c.name;
      EXPECT_EQ((*diff)[0].trial_id, t) << c.name;
      std::string seen;
      for (const auto& [name, value] : (*diff)[0].params) {
        seen += (seen.empty() ? "" : ",") + name + "=" + std::to_string(value).substr(0, 4);
      }
      EXPECT_EQ(seen, c.params_after) << c.name;
    }
    // What another connection finds stored.
    std::string stored;
    for (const auto& row : rows("SELECT param_name || '=' || substr(CAST(param_value AS TEXT), 1, 4) "
                                "FROM trial_params WHERE trial_id = " + std::to_string(t) +
                                " ORDER BY param_name")) {
      stored += (stored.empty() ? "" : ",") + row;
    }
    EXPECT_EQ(stored, c.params_after) << c.name;
  }
  // The storage is usable afterwards: nothing of a unit is left open on this thread.
  EXPECT_TRUE(storage_->set_trial_param(t, "f", x, 0.5));
  EXPECT_TRUE(storage_->get_trial(t));
}

}  // namespace
}  // namespace kavelin_storage

namespace kavelin_storage {
namespace {

// Holds a read transaction on a file from another connection, so that every commit meanwhile is
// refused as busy; ends it after `hold`.
class LongReader {
 public:
  LongReader(const std::string& path, std::chrono::milliseconds hold) {
    auto conn = sqlite::Connection::open(path);
    EXPECT_TRUE(conn);
    conn_ = std::make_unique<sqlite::Connection>(std::move(*conn));
    auto begun = conn_->execute_script("BEGIN; SELECT count(*) FROM studies;");
    EXPECT_TRUE(begun) << begun.error().message;
    thread_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      EXPECT_TRUE(conn_->execute("COMMIT"));
    });
  }
  ~LongReader() { thread_.join(); }

 private:
  std::unique_ptr<sqlite::Connection> conn_;
  std::thread thread_;
};

// Every table's rows, stamps shown only as present or absent (a retried write takes its own).
std::string dump(const std::string& path) {
  static constexpr std::string_view kQueries[] = {
      "SELECT * FROM studies ORDER BY 1",
      "SELECT * FROM study_directions ORDER BY 1",
      "SELECT trial_id, number, study_id, state, datetime_start IS NULL, datetime_complete IS NULL, "
      "discarded_at IS NULL FROM trials ORDER BY 1",
      "SELECT * FROM study_user_attributes ORDER BY 1",
      "SELECT * FROM study_system_attributes ORDER BY 1",
      "SELECT * FROM trial_user_attributes ORDER BY 1",
      "SELECT * FROM trial_system_attributes ORDER BY 1",
      "SELECT * FROM trial_params ORDER BY 1",
      "SELECT * FROM trial_intermediate_values ORDER BY 1",
      "SELECT * FROM trial_values ORDER BY 1",
  };
  auto conn = sqlite::Connection::open(path);
  EXPECT_TRUE(conn);
  std::string out;
  for (std::string_view sql : kQueries) {
    out += sql;
    out += "\n";
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn->handle(), sql.data(), static_cast<int>(sql.size()), &stmt,
                                 nullptr),
              SQLITE_OK);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
        row += "|";
      }
      out += "  " + row + "\n";
    }
    sqlite3_finalize(stmt);
  }
  return out;
}

// A write whose commit is refused as busy is tried again whole, and the try that commits stores
// exactly what the write stores on a file nobody else uses: no try consumes what the next one needs.
TEST_F(SQLite3StorageTest, EveryWriteRetriedUnderALongReaderStoresWhatItStoresAtOnce) {
  constexpr auto kHold = std::chrono::milliseconds(150);
  constexpr auto kStatementWait = std::chrono::milliseconds(15);
  const auto x = Distribution::float_range(0, 1);
  const std::vector<Direction> kTwo = {Direction::Minimize, Direction::Maximize};

  // What each case finds on its file: a study with two objectives, a RUNNING trial with a
  // parameter and a WAITING trial.
  struct Ids {
    std::uint32_t study = 0, running = 0, waiting = 0;
  };
  auto prepare_file = [&](SQLite3Storage& st) {
    Ids ids;
    ids.study = st.create_new_study("s", kTwo).value().study_id;
    ids.running = st.create_new_trial(ids.study).value().trial_id;
    EXPECT_TRUE(st.set_trial_param(ids.running, "x", x, 0.25));
    PersistedTrial waiting = PersistedTrial::make(0, 0, 0);
    waiting.state_values = TrialStateValues::waiting();
    waiting.datetime_start.reset();
    ids.waiting = st.create_new_trial_from_template(ids.study, waiting).value().trial_id;
    return ids;
  };
  PersistedTrial full = PersistedTrial::make(0, 0, 0);
  full.state_values = TrialStateValues::complete({1.5, -2.0});
  full.params = {{"x", 0.5}, {"c", 1.0}};
  full.distributions = {{"x", x}, {"c", Distribution::categorical(3)}};
  full.attrs = {{AttrKey::user("u"), "\"v\""}, {AttrKey::system("fixed_params:x"), "0.5"}};
  full.intermediate_values = {{0, 3.0}, {1, std::numeric_limits<double>::quiet_NaN()}};
  full.datetime_start = "2024-01-02 03:04:05.000006";
  full.datetime_complete = "2024-01-02 03:04:06.000007";

  struct Case {
    std::string name;
    std::function<Result<void>(SQLite3Storage&, const Ids&)> write;
  };
  auto done = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases{
      {"create study", [&](SQLite3Storage& st, const Ids&) {
         return done(st.create_new_study("mine", kTwo));
       }},
      {"delete study", [&](SQLite3Storage& st, const Ids& ids) { return st.delete_study(ids.study); }},
      {"create trial", [&](SQLite3Storage& st, const Ids& ids) {
         return done(st.create_new_trial(ids.study));
       }},
      {"trial from template", [&](SQLite3Storage& st, const Ids& ids) {
         return done(st.create_new_trial_from_template(ids.study, full));
       }},
      {"parameter", [&](SQLite3Storage& st, const Ids& ids) {
         return st.set_trial_param(ids.running, "y", Distribution::categorical(2), 1.0);
       }},
      {"complete", [&](SQLite3Storage& st, const Ids& ids) {
         return st.set_trial_state_values(ids.running, TrialStateValues::complete({0.5, 7.0}));
       }},
      {"start a waiting trial", [&](SQLite3Storage& st, const Ids& ids) {
         return st.set_trial_state_values(ids.waiting, TrialStateValues::running());
       }},
      {"intermediate values", [&](SQLite3Storage& st, const Ids& ids) {
         return st.set_trial_intermediate_values(ids.running, {{0, 1.0}, {5, kInf}});
       }},
      {"study attributes", [&](SQLite3Storage& st, const Ids& ids) {
         return st.set_study_attrs(ids.study, {{AttrKey::user("a"), "1"}, {AttrKey::system("b"), "2"}},
                                   true);
       }},
      {"trial attributes", [&](SQLite3Storage& st, const Ids& ids) {
         return st.set_trial_attrs(ids.running, {{AttrKey::user("a"), "1"}, {AttrKey::system("b"), "2"}},
                                   false);
       }},
      {"discard", [&](SQLite3Storage& st, const Ids& ids) {
         const std::uint32_t trial_ids[] = {ids.running, ids.waiting};
         return st.discard_trials(trial_ids);
       }},
      {"write and read as one unit", [&](SQLite3Storage& st, const Ids& ids) {
         const std::uint32_t unfinished[] = {0, 1};
         return done(st.write_then_trials_diff(
             ids.study,
             [&] { return st.set_trial_state_values(ids.running, TrialStateValues::complete({1.0, 2.0})); },
             unfinished, -1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quiet = (dir_ / (c.name + "-quiet.db")).string();
    const std::string busy = (dir_ / (c.name + "-busy.db")).string();
    auto alone = SQLite3Storage::open(quiet, true, false).value();
    auto contended = SQLite3Storage::open(busy, true, false).value();
    const Ids quiet_ids = prepare_file(*alone);
    const Ids busy_ids = prepare_file(*contended);
    ASSERT_TRUE(contended->set_busy_timeout(kStatementWait));

    auto expected = c.write(*alone, quiet_ids);
    ASSERT_TRUE(expected) << expected.error().to_string();
    const auto started = std::chrono::steady_clock::now();
    Result<void> written;
    {
      LongReader reader(busy, kHold);
      written = c.write(*contended, busy_ids);
    }
    ASSERT_TRUE(written) << written.error().to_string();
    // It met the reader: the commit waited for it, over several tries.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kHold);
    EXPECT_EQ(dump(busy), dump(quiet));
  }
}

}  // namespace
}  // namespace kavelin_storage

namespace kavelin_storage {
namespace {

PersistedTrial waiting_template() {
  PersistedTrial t = PersistedTrial::make(0, 0, 0);
  t.state_values = TrialStateValues::waiting();
  t.datetime_start.reset();
  return t;
}

std::string not_waiting(std::uint32_t trial_id) {
  return "Trial " + std::to_string(trial_id) + " is not waiting, so it cannot be set running";
}

// A trial is started only from WAITING, checked inside the write: of two storages on one file that
// both saw it waiting, the second is refused and writes nothing.
TEST_F(SQLite3StorageTest, ATrialIsSetRunningOnlyFromWaiting) {
  auto s = study("s");
  auto other = open(false, false);
  const auto w = storage_->create_new_trial_from_template(s, waiting_template()).value().trial_id;
  const auto running = trial(s);
  const auto finished = trial(s);
  ASSERT_TRUE(storage_->set_trial_state_values(finished, TrialStateValues::complete({1.0})));
  ASSERT_EQ(other->get_trial(w).value().state(), TrialState::WAITING);

  ASSERT_TRUE(storage_->set_trial_state_values(w, TrialStateValues::running()));
  const std::string before = dump(path());
  for (auto* st : {other.get(), storage_.get()}) {
    for (const auto id : {w, running, finished}) {
      auto again = st->set_trial_state_values(id, TrialStateValues::running());
      EXPECT_EQ(kind_of(again), ErrorKind::TrialAlreadyFinished) << id;
      EXPECT_EQ(message_of(again), not_waiting(id));
    }
  }
  EXPECT_EQ(dump(path()), before);
  EXPECT_EQ(kind_of(other->set_trial_state_values(999, TrialStateValues::running())),
            ErrorKind::TrialNotFound);
  // The other moves keep their rules: a running trial may wait again and then be started again.
  ASSERT_TRUE(other->set_trial_state_values(running, TrialStateValues::waiting()));
  EXPECT_TRUE(storage_->set_trial_state_values(running, TrialStateValues::running()));
  EXPECT_TRUE(other->set_trial_state_values(w, TrialStateValues::complete({2.0})));
}

// The same through the storage cache: its copy of the trial says WAITING, but the file has the
// last word, and the refused cache then holds what the file holds.
TEST_F(SQLite3StorageTest, CachedStoragesOnOneFileStartATrialOnce) {
  auto s = study("s");
  const auto w = storage_->create_new_trial_from_template(s, waiting_template()).value().trial_id;
  CachedStorage a(open(false, false));
  CachedStorage b(open(false, false));
  ASSERT_EQ(a.get_trial(w).value()->state(), TrialState::WAITING);
  ASSERT_EQ(b.get_trial(w).value()->state(), TrialState::WAITING);

  ASSERT_TRUE(a.set_trial_state_values(w, TrialStateValues::running()));
  auto refused = b.set_trial_state_values(w, TrialStateValues::running());
  EXPECT_EQ(kind_of(refused), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(message_of(refused), not_waiting(w));
  EXPECT_EQ(b.get_cached_trial(w).value()->state(), TrialState::RUNNING);
  // The one that started it finishes it.
  EXPECT_TRUE(a.set_trial_state_values(w, TrialStateValues::complete({1.0})));
}

// The file keeps a float with no fractional part as an integer, so -0.0 comes back as 0.0. The
// handle that wrote it holds what the file gives back at once, not only after a later read (a
// finished trial is never read again), with or without discarding (which reads outside the unit).
TEST_F(SQLite3StorageTest, AWrittenNegativeZeroIsHeldAsTheFileGivesItBack) {
  for (const bool apply_discard : {false, true}) {
    SCOPED_TRACE(apply_discard ? "discarding" : "not discarding");
    const auto s = study(apply_discard ? "discarding" : "not discarding");
    CachedStorage writer(open(false, apply_discard));
    const auto t = writer.create_new_trial(s).value()->trial_id;
    const auto held = [&] { return writer.get_cached_trial(t).value(); };
    ASSERT_TRUE(writer.set_trial_param(t, "x", Distribution::float_range(-1.0, 1.0), -0.0));
    EXPECT_FALSE(std::signbit(held()->params.at("x")));
    ASSERT_TRUE(writer.set_trial_intermediate_values(t, {{0, -0.0}, {1, 2.0}}));
    EXPECT_FALSE(std::signbit(held()->intermediate_values.at(0)));
    EXPECT_EQ(held()->intermediate_values.at(1), 2.0);
    ASSERT_TRUE(writer.set_trial_state_values(t, TrialStateValues::complete({-0.0})));
    EXPECT_FALSE(std::signbit(held()->state_values.values().at(0)));

    CachedStorage reader(open(false, apply_discard));
    const PersistedTrial& read = *reader.get_trial(t).value();
    EXPECT_FALSE(std::signbit(read.params.at("x")));
    EXPECT_FALSE(std::signbit(read.intermediate_values.at(0)));
    EXPECT_FALSE(std::signbit(read.state_values.values().at(0)));
  }
}

// A categorical value is stored only under the labels it was drawn from. Another connection
// replaces the labels (no value indexes them yet) right after they were stored, just as the value's
// write begins: the value is refused in the documented words and nothing of it is stored, with or
// without discarding (which writes outside the cache's unit).
TEST_F(SQLite3StorageTest, CategoricalValueIsRefusedWhenItsLabelsWereReplacedBeforeItsWrite) {
  const std::vector<CategoryLabel> mine = {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  const std::vector<CategoryLabel> theirs = {CategoryLabel::of_string("c"),
                                             CategoryLabel::of_string("d")};
  const auto labels_on_file = [&](std::uint32_t s) {
    return rows("SELECT key, value_json FROM study_system_attributes WHERE study_id = " +
                std::to_string(s) + " ORDER BY key");
  };
  for (const bool apply_discard : {false, true}) {
    SCOPED_TRACE(apply_discard ? "discarding" : "not discarding");
    const auto s = study(apply_discard ? "discarding" : "plain");
    std::unique_ptr<CachedStorage> a;
    std::unique_ptr<SQLite3Storage> b;
    {
      // Connections opened while a hook lives report their statements to the hooks made later.
      BeforeStatement tracing("no statement has this text", [] {});
      a = std::make_unique<CachedStorage>(open(false, apply_discard));
      b = open(false, false);
    }
    const auto t = a->create_new_trial(s).value()->trial_id;
    ASSERT_TRUE(a->set_category_labels(s, "z", mine));
    BeforeStatement replace("BEGIN IMMEDIATE", [&] {
      ASSERT_TRUE(b->set_study_attrs(s, kavelin_core::category_labels_to_attrs("z", theirs), false));
    });
    auto refused = a->set_categorical_param(t, "z", Distribution::categorical(2), 0, mine);
    EXPECT_TRUE(replace.ran());
    EXPECT_EQ(kind_of(refused), ErrorKind::IncompatibleDistribution);
    EXPECT_EQ(message_of(refused), kavelin_core::different_choices_error("z").message);
    EXPECT_EQ(one("SELECT count(*) FROM trial_params WHERE trial_id = " + std::to_string(t)), "0");
    EXPECT_TRUE(a->get_trial(t).value()->params.empty());
    EXPECT_EQ(labels_on_file(s),
              (std::vector<std::string>{"category_labels:z:0|" + theirs[0].serialize(),
                                        "category_labels:z:1|" + theirs[1].serialize()}));
    // The labels on file are taken, and the value's document lists them.
    ASSERT_TRUE(a->set_categorical_param(t, "z", Distribution::categorical(2), 1, theirs));
    EXPECT_EQ(one("SELECT param_value, distribution_json FROM trial_params WHERE trial_id = " +
                  std::to_string(t)),
              R"(1.0|{"attributes":{"choices":["c","d"]},"name":"CategoricalDistribution"})");
  }
}

// The backend's own check and write: the trial's refusals come before the labels' (as a plain
// parameter write gives them), labels kept only in stored documents count as the study's, and only
// the first labels.size() labels are looked at.
TEST_F(SQLite3StorageTest, CategoricalValueChecksItsLabelsInTheWrite) {
  const auto s = study("s");
  const auto t = trial(s);
  const auto done = trial(s);
  ASSERT_TRUE(storage_->set_trial_state_values(done, TrialStateValues::pruned()));
  const std::vector<CategoryLabel> ab = {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  const std::vector<CategoryLabel> abc = {CategoryLabel::of_string("a"), CategoryLabel::of_string("b"),
                                          CategoryLabel::of_string("c")};
  const std::vector<CategoryLabel> ba = {ab[1], ab[0]};
  // "y" has its labels only inside a document another program stored with an earlier trial.
  exec("INSERT INTO trials (number, study_id, state) VALUES (2, " + std::to_string(s) +
       ", 'COMPLETE');"
       "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES "
       "(last_insert_rowid(), 'y', 0, "
       "'{\"attributes\":{\"choices\":[\"a\",\"b\"]},\"name\":\"CategoricalDistribution\"}')");
  ASSERT_TRUE(storage_->set_study_attrs(s, kavelin_core::category_labels_to_attrs("z", abc), false));

  struct Case {
    std::string what;
    std::uint32_t trial_id;
    std::string name;
    std::vector<CategoryLabel> labels;
    std::optional<ErrorKind> refusal;  // nothing: stored
    std::string document;
  };
  const std::string ab_document =
      R"({"attributes":{"choices":["a","b"]},"name":"CategoricalDistribution"})";
  const Case cases[] = {
      {"unknown trial", 999, "z", ba, ErrorKind::TrialNotFound, ""},
      {"finished trial", done, "z", ba, ErrorKind::TrialAlreadyFinished, ""},
      {"other order", t, "z", ba, ErrorKind::IncompatibleDistribution, ""},
      {"no labels stored", t, "w", ab, ErrorKind::IncompatibleDistribution, ""},
      {"the first of longer labels", t, "z", ab, std::nullopt, ab_document},
      {"labels in a document only", t, "y", ab, std::nullopt,
       R"({"attributes":{"choices":[0,1]},"name":"CategoricalDistribution"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = storage_->set_categorical_param(c.trial_id, c.name,
                                             Distribution::categorical(c.labels.size()), 1, c.labels);
    const std::string stored = "SELECT distribution_json FROM trial_params WHERE trial_id = " +
                               std::to_string(c.trial_id) + " AND param_name = '" + c.name + "'";
    if (c.refusal) {
      EXPECT_EQ(kind_of(r), *c.refusal);
      if (*c.refusal == ErrorKind::IncompatibleDistribution) {
        EXPECT_EQ(message_of(r), kavelin_core::different_choices_error(c.name).message);
      }
      EXPECT_TRUE(rows(stored).empty());
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(one(stored), c.document);
    }
  }
}

// Processes racing to start the same waiting trials: each trial is started by exactly one.
TEST_F(SQLite3StorageTest, ProcessesRacingForWaitingTrialsStartEachOnce) {
  auto s = study("s");
  constexpr int kTrials = 30;
  constexpr int kProcesses = 6;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kTrials; ++i) {
    ids.push_back(storage_->create_new_trial_from_template(s, waiting_template()).value().trial_id);
  }
  in_processes(kProcesses, [&](SQLite3Storage& st, int p) {
    for (const auto id : ids) {
      auto started = st.set_trial_state_values(id, TrialStateValues::running());
      if (!started) {
        if (started.error().kind != ErrorKind::TrialAlreadyFinished) return 10;
        continue;
      }
      // Each start leaves its mark; a second start of the trial would leave a second one.
      if (!st.set_trial_attrs(id, {{AttrKey::user("started_by_" + std::to_string(p)), "1"}}, true)) {
        return 11;
      }
    }
    return 0;
  });
  EXPECT_EQ(one("SELECT count(*), count(DISTINCT trial_id) FROM trial_user_attributes"),
            std::to_string(kTrials) + "|" + std::to_string(kTrials));
  EXPECT_EQ(one("SELECT count(*) FROM trials WHERE state = 'RUNNING'"), std::to_string(kTrials));
}

}  // namespace
}  // namespace kavelin_storage

namespace kavelin_storage {
namespace {

// A file laid out as other tools make it: the same tables, with plain integer keys, which SQLite
// numbers one above the highest row present.
std::string make_plain_key_file(const std::filesystem::path& dir) {
  const std::string file = (dir / "plain.db").string();
  std::string script(kSchemaScript);
  for (std::size_t at; (at = script.find(" AUTOINCREMENT")) != std::string::npos;) {
    script.erase(at, std::string_view(" AUTOINCREMENT").size());
  }
  auto conn = sqlite::Connection::open(file);
  EXPECT_TRUE(conn && conn->execute_script(script));
  return file;
}

// On such a file a deleted study's ids are still never given again, whichever storage object on the
// file deletes and whichever creates, and the user's tables keep their layout.
TEST_F(SQLite3StorageTest, PlainKeyFilesNeverGiveADeletedStudysIdsAgain) {
  const std::string file = make_plain_key_file(dir_);
  const auto layout = rows_in(file, "SELECT name, sql FROM sqlite_master WHERE name IN "
                                    "('studies', 'trials') ORDER BY name");
  auto a = SQLite3Storage::open(file, true, false).value();
  auto b = SQLite3Storage::open(file, true, false).value();
  std::uint32_t highest_study = 0, highest_trial = 0;
  auto check_fresh = [&](std::uint32_t study_id, std::uint32_t trial_id, const std::string& what) {
    EXPECT_GT(study_id, highest_study) << what;
    EXPECT_GT(trial_id, highest_trial) << what;
    highest_study = std::max(highest_study, study_id);
    highest_trial = std::max(highest_trial, trial_id);
  };
  auto make = [&](SQLite3Storage& st, const std::string& name, bool from_template) {
    const auto s = st.create_new_study(name, kMin).value().study_id;
    const auto t = from_template ? st.create_new_trial_from_template(s, waiting_template()).value()
                                 : st.create_new_trial(s).value();
    EXPECT_EQ(t.number, 0u) << name;
    check_fresh(s, t.trial_id, name);
    return s;
  };

  const auto kept = make(*a, "kept", false);
  auto last = make(*a, "first", false);
  struct Case {
    std::string name;
    SQLite3Storage* deleter;
    SQLite3Storage* creator;
    bool from_template;
  };
  const std::vector<Case> cases{
      {"deleted and made again by one object", a.get(), a.get(), false},
      {"made by another object", a.get(), b.get(), false},
      {"deleted by another object", b.get(), a.get(), true},
      {"deleted twice in a row", b.get(), b.get(), false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.deleter->delete_study(last)) << c.name;
    last = make(*c.creator, c.name, c.from_template);
  }
  // A study below the highest is deleted: nothing is reused either.
  ASSERT_TRUE(a->delete_study(kept));
  make(*b, "after a lower one", false);
  // Rows another tool adds take their ids as SQLite gives them; the next study still goes above.
  ASSERT_TRUE(a->delete_study(last));
  ASSERT_TRUE(sqlite::Connection::open(file)->execute_script(
      "INSERT INTO studies (study_name) VALUES ('by hand');"));
  highest_study = std::max<std::uint32_t>(
      highest_study, std::stoul(rows_in(file, "SELECT max(study_id) FROM studies")[0]));
  make(*a, "after one by hand", false);

  EXPECT_EQ(rows_in(file, "SELECT name, sql FROM sqlite_master WHERE name IN ('studies', 'trials') "
                          "ORDER BY name"),
            layout);
}

// The ids are kept in the deletion's own transaction: a deletion that fails keeps the study whole
// and reserves nothing.
TEST_F(SQLite3StorageTest, FailedDeletionOnAPlainKeyFileChangesNothing) {
  const std::string file = make_plain_key_file(dir_);
  auto st = SQLite3Storage::open(file, true, false).value();
  const auto s = st->create_new_study("s", kMin).value().study_id;
  st->create_new_trial(s).value();
  ASSERT_TRUE(sqlite::Connection::open(file)->execute_script(
      "CREATE TRIGGER boom BEFORE DELETE ON studies BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  const std::string before = dump(file);
  const auto tables = rows_in(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1");
  EXPECT_EQ(message_of(st->delete_study(s)), "Database query failed: kept");
  EXPECT_EQ(dump(file), before);
  EXPECT_EQ(rows_in(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1"), tables);
}

}  // namespace
}  // namespace kavelin_storage
