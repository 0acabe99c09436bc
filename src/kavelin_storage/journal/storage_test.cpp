#include "kavelin_storage/journal/storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_core/unfinished_batch_test_support.hpp"
#include "kavelin_storage/journal/datetime.hpp"
#include "kavelin_storage/journal/encoding.hpp"
#include "kavelin_storage/journal/test_support.hpp"

namespace kavelin_storage::journal {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::PersistedTrial;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;
using testing::error_kind;
using testing::error_message;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every record of a journal file, in file order.
std::vector<JournalLog> journal_records(const std::string& path) {
  std::vector<JournalLog> out;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    auto log = decode_log_line(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(log) << error_message(log);
    if (log) out.push_back(std::move(*log));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A file backend that can be made to fail or to drop appends, and counts them.
class ControlledBackend final : public JournalBackend {
 public:
  explicit ControlledBackend(const std::string& path)
      : inner_(path, default_journal_file_lock(path)) {}
  kavelin_core::Result<void> read_logs(std::uint64_t from, const LogCallback& callback) override {
    return inner_.read_logs(from, callback);
  }
  kavelin_core::Result<void> append_logs(std::span<const JournalLog> logs) override {
    // Runs once, just before the next append: another writer's turn between a check and its append.
    if (auto run = std::exchange(before_next_append, nullptr)) run();
    append_sizes.push_back(logs.size());
    if (fail_appends) return kavelin_core::fail(ErrorKind::StorageError, "Failed to write logs: test");
    if (drop_appends) return {};
    auto appended = inner_.append_logs(logs);
    // Runs once, just after the next append: another writer's turn before the writer's replay.
    if (auto run = std::exchange(after_next_append, nullptr); run && appended) run();
    return appended;
  }
  kavelin_core::Result<void> append_logs_prepared(const PrepareLogs& prepare) override {
    if (auto run = std::exchange(before_next_append, nullptr)) run();
    if (fail_appends) return kavelin_core::fail(ErrorKind::StorageError, "Failed to write logs: test");
    auto appended = inner_.append_logs_prepared([&]() -> kavelin_core::Result<std::vector<JournalLog>> {
      auto logs = prepare();
      if (logs) append_sizes.push_back(logs->size());
      if (logs && drop_appends) logs->clear();
      return logs;
    });
    if (auto run = std::exchange(after_next_append, nullptr); run && appended) run();
    return appended;
  }
  bool fail_appends = false;
  bool drop_appends = false;
  std::function<void()> before_next_append;
  std::function<void()> after_next_append;
  std::vector<std::size_t> append_sizes;

 private:
  JournalFileBackend inner_;
};

// Lets this process's files grow to `bytes` only, while it lives: a write beyond fails with EFBIG
// (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_signal_;
};

class JournalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(JournalStorage::ensure_file(path_)); }

  std::unique_ptr<JournalStorage> open(bool apply_discard = false) {
    auto storage = JournalStorage::open_file(path_, apply_discard);
    EXPECT_TRUE(storage) << error_message(storage);
    return storage ? std::move(*storage) : nullptr;
  }

  std::size_t record_count() const { return journal_records(path_).size(); }

  // A storage over a ControlledBackend, and the backend to steer it.
  std::pair<std::unique_ptr<JournalStorage>, ControlledBackend*> open_controlled() {
    auto backend = std::make_unique<ControlledBackend>(path_);
    ControlledBackend* control = backend.get();
    auto made = JournalStorage::new_with_options(std::move(backend), false);
    EXPECT_TRUE(made) << error_message(made);
    return {made ? std::move(*made) : nullptr, control};
  }

  std::uint32_t new_study(JournalStorage& s, const std::string& name,
                          std::vector<Direction> directions = {Direction::Minimize}) {
    auto study = s.create_new_study(name, std::move(directions));
    EXPECT_TRUE(study) << error_message(study);
    return study ? (*study)->study_id : 0;
  }
  std::uint32_t new_trial(JournalStorage& s, std::uint32_t study_id) {
    auto trial = s.create_new_trial(study_id);
    EXPECT_TRUE(trial) << error_message(trial);
    return trial ? (*trial)->trial_id : 0;
  }

  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
};

// ---------------------------------------------------------------------------------------------
// Construction, worker ids, the file

TEST_F(JournalStorageTest, EmptyJournalHasNoStudies) {
  auto s = open();
  auto studies = s->get_studies();
  ASSERT_TRUE(studies);
  EXPECT_TRUE((*studies)->empty());
  EXPECT_FALSE(s->may_omit_trials());
  EXPECT_EQ(read_file(path_), "");
}

TEST_F(JournalStorageTest, WorkerIdsArePrefixAndThreadAndDifferPerObjectAndThread) {
  auto a = open();
  auto b = open();
  const std::regex shape(R"((\d+)-(\d+)-ThreadId\((\d+)\))");
  std::smatch ma, mb;
  const std::string wa = a->current_worker_id();
  const std::string wb = b->current_worker_id();
  ASSERT_TRUE(std::regex_match(wa, ma, shape)) << wa;
  ASSERT_TRUE(std::regex_match(wb, mb, shape)) << wb;
  EXPECT_EQ(ma[2], std::to_string(getpid()));
  EXPECT_NE(ma[1], mb[1]);  // two objects never share a prefix
  EXPECT_EQ(ma[3], mb[3]);

  std::string other_thread;
  std::thread([&] { other_thread = a->current_worker_id(); }).join();
  EXPECT_NE(other_thread, wa);
  EXPECT_EQ(other_thread.substr(0, other_thread.find("ThreadId")), wa.substr(0, wa.find("ThreadId")));
}

TEST_F(JournalStorageTest, EnsureFileCreatesOnlyWhatIsMissing) {
  const std::string fresh = dir_.file("fresh.log");
  ASSERT_TRUE(JournalStorage::ensure_file(fresh));
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
  write_file(fresh, "kept");
  ASSERT_TRUE(JournalStorage::ensure_file(fresh));
  EXPECT_EQ(read_file(fresh), "kept");

  auto missing_dir = JournalStorage::ensure_file(dir_.file("no/such/dir.log"));
  EXPECT_EQ(error_kind(missing_dir), ErrorKind::StorageError);
  EXPECT_EQ(error_message(missing_dir), dir_.file("no/such/dir.log") + ": No such file or directory (os error 2)");
  auto nul = JournalStorage::ensure_file(std::string_view("a\0b", 3));
  EXPECT_EQ(error_message(nul), "file name contained an unexpected NUL byte");
  // Opening such a path would read whatever file its part before the NUL names.
  EXPECT_EQ(error_message(JournalStorage::open_file(path_ + std::string("\0x", 2), false)),
            "file name contained an unexpected NUL byte");

  // A dangling link is not followed to create a file wherever it points.
  const std::string dangling = dir_.file("dangling.log");
  ASSERT_EQ(::symlink(dir_.file("elsewhere.log").c_str(), dangling.c_str()), 0);
  ASSERT_TRUE(JournalStorage::ensure_file(dangling));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere.log")));
  EXPECT_EQ(error_kind(JournalStorage::open_file(dangling, false)), ErrorKind::StorageError);
}

TEST_F(JournalStorageTest, JournalThatNoProcessCanApplyCannotBeOpened) {
  {
    auto s = open();
    new_study(*s, "a");
  }
  const std::string good = read_file(path_);
  struct Case {
    const char* name;
    std::string tail;
    std::string message;
  };
  const Case cases[] = {
      // The file, the line and what is wrong with the record.
      {"unknown op code", "{\"op_code\":11,\"worker_id\":\"w\"}\n",
       "line 2 of the journal file " + path_ +
           " holds a record that cannot be applied: its operation code 11 is unknown to this version, "
           "which knows 0 to 10 (a later version may have written it)"},
      {"negative op code", "{\"op_code\":-1,\"worker_id\":\"w\"}\n",
       "line 2 of the journal file " + path_ +
           " holds a record that cannot be applied: its operation code -1 is unknown to this version"},
      {"malformed record in the middle", "not json\n" + good, " at line 2 column "},
      {"bad direction", "{\"op_code\":0,\"worker_id\":\"w\",\"study_name\":\"b\",\"directions\":[3]}\n",
       "Invalid direction value: 3 (expected 1 for Minimize or 2 for Maximize per the version 12 schema) "
       "(line 2 of the journal file " + path_ + ")"},
  };
  for (const auto& c : cases) {
    write_file(path_, good + c.tail);
    auto s = JournalStorage::open_file(path_, false);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind, ErrorKind::StorageError) << c.name;
    EXPECT_NE(s.error().message.find(c.message), std::string::npos) << c.name << ": " << s.error().message;
  }
  // A torn last line (a writer that died mid-append) does not stop the others.
  write_file(path_, good + "{\"op_code\":0,\"worker_id\":\"w\",\"stu");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s->get_studies())->size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Studies

TEST_F(JournalStorageTest, StudyCreationDuplicatesAndDeletion) {
  auto s = open();
  auto first = s->create_new_study("a", {Direction::Minimize, Direction::Maximize});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->study_id, 0u);
  EXPECT_EQ((*first)->directions, (std::vector{Direction::Minimize, Direction::Maximize}));
  const auto records = journal_records(path_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].op_code, 0);
  EXPECT_EQ(records[0].worker_id, s->current_worker_id());
  EXPECT_EQ(records[0].fields.at("study_name"), "\"a\"");
  EXPECT_EQ(records[0].fields.at("directions"), "[1,2]");

  // A duplicate is found by the replay of its own record, which stays in the journal.
  auto dup = s->create_new_study("a", {});
  EXPECT_EQ(error_kind(dup), ErrorKind::DuplicatedStudy);
  EXPECT_EQ(error_message(dup), "Study already exists: a");
  EXPECT_EQ(record_count(), 2u);
  EXPECT_EQ((*s->get_studies())->size(), 1u);

  EXPECT_EQ(new_study(*s, "b", {}), 1u);
  EXPECT_EQ(new_study(*s, "c"), 2u);
  ASSERT_TRUE(s->delete_study(1));
  auto gone = s->delete_study(1);
  EXPECT_EQ(error_kind(gone), ErrorKind::StudyNotFound);
  EXPECT_EQ(error_message(gone), "Study not found during replay: study_id=1");
  EXPECT_EQ(new_study(*s, "b"), 3u);  // never a deleted study's id

  auto studies = s->get_studies();
  ASSERT_TRUE(studies);
  std::vector<std::uint32_t> ids;
  for (const auto& st : **studies) ids.push_back(st.study_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 2, 3}));

  auto missing = s->get_study(1);
  EXPECT_EQ(error_kind(missing), ErrorKind::StudyNotFound);
  EXPECT_EQ(error_message(missing), "Study not found in storage: study_id=1");
  EXPECT_EQ(error_message(s->get_study_attr(1, AttrKey::user("k"))),
            "Study not found in storage: study_id=1");
  auto no_attr = s->get_study_attr(0, AttrKey::user("k"));
  EXPECT_EQ(error_kind(no_attr), ErrorKind::AttrNotFound);
  EXPECT_EQ(error_message(no_attr), "");
  EXPECT_EQ(error_kind(s->get_category_labels(1, "x", 1)), ErrorKind::StudyNotFound);
}

TEST_F(JournalStorageTest, StudyAttributesAndCategoryLabels) {
  auto [made, control] = open_controlled();
  ASSERT_TRUE(made);
  auto& s = *made;
  const auto study = new_study(s, "s");

  AttrMap both{{AttrKey::user("u"), "1"}, {AttrKey::system("sys"), "two"}};
  control->append_sizes.clear();
  ASSERT_TRUE(s.set_study_attrs(study, both, false));
  // Both records, user first, in one append.
  EXPECT_EQ(control->append_sizes, (std::vector<std::size_t>{2}));
  const auto records = journal_records(path_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].op_code, 2);
  EXPECT_EQ(records[1].fields.at("user_attr"), "{\"kavelin\":null}");
  EXPECT_EQ(records[1].fields.at("user_attr_str"), "{\"u\":\"1\"}");
  EXPECT_EQ(records[2].op_code, 3);
  EXPECT_EQ(records[2].fields.at("system_attr_str"), "{\"sys\":\"two\"}");
  EXPECT_EQ(s.get_study_attr(study, AttrKey::user("u")), "1");
  EXPECT_EQ(s.get_study_attr(study, AttrKey::system("sys")), "two");

  // Refusing an overwrite appends nothing, not even the new keys.
  AttrMap mixed{{AttrKey::user("new"), "x"}, {AttrKey::user("u"), "y"}};
  auto refused = s.set_study_attrs(study, mixed, true);
  EXPECT_EQ(error_kind(refused), ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_EQ(error_message(refused), "Attribute already exists and overwrite not allowed: key=" +
                                        AttrKey::user("u").debug_string());
  EXPECT_EQ(record_count(), 3u);
  EXPECT_EQ(error_message(s.set_study_attrs(9, {}, false)), "Study not found in storage: study_id=9");

  // An empty map appends nothing; a failed append leaves neither record behind.
  ASSERT_TRUE(s.set_study_attrs(study, {}, false));
  control->fail_appends = true;
  EXPECT_EQ(error_message(s.set_study_attrs(study, both, false)), "Failed to write logs: test");
  control->fail_appends = false;
  EXPECT_EQ(record_count(), 3u);

  // Labels are stored once per parameter.
  const std::vector labels{CategoryLabel::of_string("a"), CategoryLabel::of_int(3)};
  ASSERT_TRUE(s.set_category_labels(study, "c", labels));
  EXPECT_EQ(error_kind(s.set_category_labels(study, "c", labels)), ErrorKind::AttrOverwriteNotAllowed);
  const auto before = record_count();
  ASSERT_TRUE(s.set_category_labels(study, "d", {}));
  EXPECT_EQ(record_count(), before);
  auto read = s.get_category_labels(study, "c", 2);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(kavelin_core::equal_same_length(**read, labels));
  auto too_many = s.get_category_labels(study, "c", 3);
  ASSERT_TRUE(too_many);
  EXPECT_FALSE(*too_many);
}

// A value's record carries the labels it indexes, as many as its cardinality: a longer list left
// by earlier choices would make it read back (here and in every other reader) as another
// cardinality.
TEST_F(JournalStorageTest, AValueRecordCarriesOnlyTheLabelsItIndexes) {
  auto s = open();
  const auto study = new_study(*s, "s");
  ASSERT_TRUE(s->set_study_attrs(
      study, kavelin_core::category_labels_to_attrs(
                 "c", std::vector{CategoryLabel::of_string("a"), CategoryLabel::of_string("b"),
                                  CategoryLabel::of_string("c")}),
      false));
  const auto two = Distribution::categorical(2);
  const auto suggested = new_trial(*s, study);
  ASSERT_TRUE(s->set_trial_param(suggested, "c", two, 1.0));
  PersistedTrial added = PersistedTrial::make(0, study, 0);
  added.state_values = TrialStateValues::complete({1.0});
  added.params = {{"c", 0.0}};
  added.distributions = {{"c", two}};
  ASSERT_TRUE(s->create_new_trial_from_template(study, added));
  auto other = open();
  for (JournalStorage* reader : {s.get(), other.get()}) {
    auto slots = reader->get_trials(study);
    ASSERT_TRUE(slots);
    ASSERT_EQ((*slots)->size(), 2u);
    for (const auto& slot : **slots) EXPECT_EQ(slot->distributions.at("c"), two);
  }
}

// ---------------------------------------------------------------------------------------------
// Trial creation

TEST_F(JournalStorageTest, NewTrialsGetIdsAndNumbersFromTheReplay) {
  auto s = open();
  const auto a = new_study(*s, "a");
  const auto b = new_study(*s, "b");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> made;  // (id, number)
  for (std::uint32_t study : {a, b, a, a}) {
    auto t = s->create_new_trial(study);
    ASSERT_TRUE(t) << error_message(t);
    EXPECT_EQ((*t)->state(), TrialState::RUNNING);
    ASSERT_TRUE((*t)->datetime_start);
    EXPECT_EQ((*t)->datetime_start->size(), 26u);
    made.emplace_back((*t)->trial_id, (*t)->number);
  }
  EXPECT_EQ(made, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 0}, {2, 1}, {3, 2}}));
  const auto last = journal_records(path_).back();
  EXPECT_EQ(last.op_code, 4);
  EXPECT_EQ(last.fields.size(), 2u);  // study_id and datetime_start only
  EXPECT_TRUE(last.fields.at("datetime_start").ends_with("+00:00\""));

  auto unknown = s->create_new_trial(7);
  EXPECT_EQ(error_kind(unknown), ErrorKind::StudyNotFound);
  EXPECT_EQ(error_message(unknown), "Study not found during replay: study_id=7");
  EXPECT_EQ(record_count(), 7u);  // the refused record was appended
  EXPECT_EQ(new_trial(*s, a), 4u);  // and used no id
}

TEST_F(JournalStorageTest, TrialFromTemplate) {
  auto s = open();
  const auto study = new_study(*s, "s");
  ASSERT_TRUE(s->set_category_labels(study, "c", {CategoryLabel::of_string("p"), CategoryLabel::of_bool(true)}));

  // An enqueued trial: WAITING, no times.
  PersistedTrial waiting;
  waiting.state_values = TrialStateValues::waiting();
  waiting.params = {{"x", 3.0}, {"c", 1.0}, {"orphan", 5.0}};
  waiting.distributions = {{"x", Distribution::float_range(0, 10)}, {"c", Distribution::categorical(2)}};
  waiting.attrs = {{AttrKey::system("fixed_params:x"), "f:0x4008000000000000"}};
  auto w = s->create_new_trial_from_template(study, waiting);
  ASSERT_TRUE(w) << error_message(w);
  EXPECT_EQ((*w)->state(), TrialState::WAITING);
  EXPECT_FALSE((*w)->datetime_start);
  EXPECT_EQ((*w)->params, (kavelin_core::ParamMap{{"c", 1.0}, {"x", 3.0}}));  // no orphan
  EXPECT_EQ((*w)->attrs, waiting.attrs);
  auto rec = journal_records(path_).back();
  EXPECT_EQ(rec.fields.at("state"), "4");
  EXPECT_EQ(rec.fields.at("values"), "null");
  EXPECT_EQ(rec.fields.at("datetime_start"), "null");
  EXPECT_FALSE(rec.fields.contains("datetime_complete"));
  EXPECT_EQ(rec.fields.at("params"), "{\"c\":\"1\",\"x\":\"3\"}");
  // The categorical document lists the study's labels.
  EXPECT_NE(rec.fields.at("distributions").find("choices\\\":[\\\"p\\\",true]"), std::string::npos)
      << rec.fields.at("distributions");

  PersistedTrial done;
  done.state_values = TrialStateValues::complete({0.5, std::nan("")});
  done.intermediate_values = {{2, 0.25}};
  done.datetime_start = "2024-05-06 07:08:09.123456";
  done.datetime_complete = "2024-05-06 07:08:10.000000";
  auto d = s->create_new_trial_from_template(study, done);
  ASSERT_TRUE(d) << error_message(d);
  EXPECT_EQ((*d)->number, 1u);
  EXPECT_EQ((*d)->state(), TrialState::COMPLETE);
  ASSERT_EQ((*d)->state_values.values().size(), 2u);
  EXPECT_TRUE(std::isnan((*d)->state_values.values()[1]));
  EXPECT_EQ((*d)->datetime_start, done.datetime_start);
  EXPECT_EQ((*d)->datetime_complete, done.datetime_complete);
  EXPECT_EQ((*d)->intermediate_values, done.intermediate_values);
  rec = journal_records(path_).back();
  EXPECT_EQ(rec.fields.at("values"), "[0.5,\"NaN\"]");
  EXPECT_EQ(rec.fields.at("datetime_complete"), "\"2024-05-06T07:08:10.000000+00:00\"");

  // A distribution without its value is refused before anything is appended.
  PersistedTrial broken;
  broken.distributions = {{"y", Distribution::float_range(0, 1)}};
  const auto before = record_count();
  auto refused = s->create_new_trial_from_template(study, broken);
  EXPECT_EQ(error_kind(refused), ErrorKind::StorageError);
  EXPECT_EQ(error_message(refused), "Template trial has no internal param for 'y'");
  EXPECT_EQ(record_count(), before);
}

TEST_F(JournalStorageTest, CreationNeverPassesAnEarlierTrialOffAsTheNewOne) {
  auto backend = std::make_unique<ControlledBackend>(path_);
  ControlledBackend* control = backend.get();
  auto s = JournalStorage::new_with_options(std::move(backend), false);
  ASSERT_TRUE(s);
  const auto study = new_study(**s, "s");
  new_trial(**s, study);
  // The append "succeeds" but the record never reaches the journal.
  control->drop_appends = true;
  auto lost = (*s)->create_new_trial(study);
  EXPECT_EQ(error_kind(lost), ErrorKind::StorageError);
  EXPECT_EQ(error_message(lost), "Failed to get last created trial id by this process");
  control->drop_appends = false;
  control->fail_appends = true;
  const auto state_before = (*s)->replay_state().log_count;
  EXPECT_EQ(error_message((*s)->create_new_trial(study)), "Failed to write logs: test");
  EXPECT_EQ((*s)->replay_state().log_count, state_before);
}

// ---------------------------------------------------------------------------------------------
// Categorical values and their labels

// Labels no value indexes yet may be replaced by another writer up to the moment a value is in the
// journal: the check and the append are one unit under the journal's lock.
TEST_F(JournalStorageTest, ACategoricalValueIsWrittenOnlyUnderTheLabelsItWasDrawnFrom) {
  const std::vector<CategoryLabel> mine{CategoryLabel::of_string("p"), CategoryLabel::of_string("q")};
  const std::vector<CategoryLabel> theirs{CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  const Distribution dist = Distribution::categorical(2);
  struct Case {
    const char* name;
    std::optional<std::vector<CategoryLabel>> meanwhile;  // what another writer stores just before
    bool written;
  };
  const Case cases[] = {
      {"nobody else", std::nullopt, true},
      {"another writer stores the same labels", mine, true},
      {"another writer replaces them", theirs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, "");
    auto [made, control] = open_controlled();
    ASSERT_TRUE(made);
    JournalStorage& s = *made;
    const auto study = new_study(s, "s");
    const auto trial = new_trial(s, study);
    ASSERT_TRUE(s.set_study_attrs(study, kavelin_core::category_labels_to_attrs("z", mine), false));
    auto other = open();
    control->before_next_append = [&] {
      if (!c.meanwhile) return;
      ASSERT_TRUE(other->set_study_attrs(study, kavelin_core::category_labels_to_attrs("z", *c.meanwhile),
                                         false));
    };
    const auto r = s.set_categorical_param(trial, "z", dist, 1.0, mine);
    const auto read_back = open();
    const PersistedTrial* stored = read_back->get_trial(trial).value();
    if (c.written) {
      ASSERT_TRUE(r) << error_message(r);
      EXPECT_EQ(stored->params.at("z"), 1.0);
    } else {
      EXPECT_EQ(error_kind(r), ErrorKind::IncompatibleDistribution);
      EXPECT_EQ(error_message(r),
                "The choices of the categorical parameter 'z' differ from those the study already "
                "holds for it.");
      EXPECT_TRUE(stored->params.empty());
      for (const JournalLog& log : journal_records(path_)) {
        EXPECT_NE(log.op_code, static_cast<std::int32_t>(OpCode::SetTrialParam));
      }
    }
  }
}

TEST_F(JournalStorageTest, ACategoricalValueIsCheckedAsSetTrialParamChecks) {
  auto s = open();
  const auto study = new_study(*s, "s");
  const auto trial = new_trial(*s, study);
  const std::vector<CategoryLabel> labels{CategoryLabel::of_string("p"), CategoryLabel::of_string("q")};
  const Distribution dist = Distribution::categorical(2);
  // No labels stored, fewer stored, other labels stored: refused, nothing appended.
  const auto count = record_count();
  EXPECT_EQ(error_kind(s->set_categorical_param(trial, "z", dist, 0.0, labels)),
            ErrorKind::IncompatibleDistribution);
  ASSERT_TRUE(s->set_category_labels(study, "z", {labels[0]}));
  EXPECT_EQ(error_kind(s->set_categorical_param(trial, "z", dist, 0.0, labels)),
            ErrorKind::IncompatibleDistribution);
  EXPECT_EQ(record_count(), count + 1);
  // Labels beyond the choices are not looked at.
  ASSERT_TRUE(s->set_category_labels(study, "w", {labels[0], labels[1], CategoryLabel::of_string("r")}));
  ASSERT_TRUE(s->set_categorical_param(trial, "w", dist, 1.0, labels));
  // The record is set_trial_param's, with the labels it indexes.
  const JournalLog last = journal_records(path_).back();
  EXPECT_EQ(last.op_code, static_cast<std::int32_t>(OpCode::SetTrialParam));
  EXPECT_NE(last.fields.at("distribution").find("\\\"p\\\""), std::string::npos) << last.fields.at("distribution");
  EXPECT_EQ(last.fields.at("distribution").find("\\\"r\\\""), std::string::npos) << last.fields.at("distribution");
  // The trial's own refusals come first.
  ASSERT_TRUE(s->set_trial_state_values(trial, TrialStateValues::complete({1.0})));
  EXPECT_EQ(error_kind(s->set_categorical_param(trial, "z", dist, 0.0, labels)),
            ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_kind(s->set_categorical_param(9999, "z", dist, 0.0, labels)), ErrorKind::TrialNotFound);
}

// ---------------------------------------------------------------------------------------------
// Trial updates

TEST_F(JournalStorageTest, StateChangesWriteTheirTimes) {
  auto s = open();
  const auto study = new_study(*s, "s");
  PersistedTrial waiting;
  waiting.state_values = TrialStateValues::waiting();
  const auto w = (*s->create_new_trial_from_template(study, waiting))->trial_id;

  struct Step {
    TrialStateValues next;
    const char* state;
    const char* values;
    bool start;
    bool complete;
  };
  // WAITING -> RUNNING starts it; WAITING writes no time; starting again from WAITING takes a new
  // start time.
  const Step steps[] = {
      {TrialStateValues::running(), "0", "null", true, false},
      {TrialStateValues::waiting(), "4", "null", false, false},
      {TrialStateValues::running(), "0", "null", true, false},
      {TrialStateValues::complete({1.5, -2.0}), "1", "[1.5,-2.0]", false, true},
  };
  for (const auto& step : steps) {
    if (step.next.state() == TrialState::COMPLETE) {
      // A running trial is not started again: refused before anything is appended.
      const auto count = record_count();
      const auto again = s->set_trial_state_values(w, TrialStateValues::running());
      EXPECT_EQ(error_kind(again), ErrorKind::TrialAlreadyFinished);
      EXPECT_EQ(error_message(again),
                "Trial " + std::to_string(w) + " is not waiting, so it cannot be set running");
      EXPECT_EQ(record_count(), count);
    }
    ASSERT_TRUE(s->set_trial_state_values(w, step.next));
    const auto rec = journal_records(path_).back();
    EXPECT_EQ(rec.op_code, 6);
    EXPECT_EQ(rec.fields.at("state"), step.state);
    EXPECT_EQ(rec.fields.at("values"), step.values);
    EXPECT_EQ(rec.fields.contains("datetime_start"), step.start) << step.state;
    EXPECT_EQ(rec.fields.contains("datetime_complete"), step.complete) << step.state;
  }
  auto done = s->get_trial(w);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)->state_values, TrialStateValues::complete({1.5, -2.0}));
  EXPECT_TRUE((*done)->datetime_start && (*done)->datetime_complete);

  const auto pruned = new_trial(*s, study);
  ASSERT_TRUE(s->set_trial_state_values(pruned, TrialStateValues::pruned()));
  auto rec = journal_records(path_).back();
  EXPECT_EQ(rec.fields.at("state"), "2");
  EXPECT_EQ(rec.fields.at("values"), "null");
  EXPECT_TRUE(rec.fields.contains("datetime_complete"));

  // A finished trial refuses the three checked updates before anything is appended.
  const auto before = record_count();
  const std::string finished = "Trial already finished and cannot be updated: trial_id=" + std::to_string(w);
  EXPECT_EQ(error_message(s->set_trial_state_values(w, TrialStateValues::fail())), finished);
  EXPECT_EQ(error_message(s->set_trial_param(w, "x", Distribution::float_range(0, 1), 0.5)), finished);
  const auto restart = s->set_trial_state_values(w, TrialStateValues::running());
  EXPECT_EQ(error_kind(restart), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_message(restart), "Trial " + std::to_string(w) + " is not waiting, so it cannot be set running");
  auto iv = s->set_trial_intermediate_values(w, {{1, 0.5}});
  EXPECT_EQ(error_kind(iv), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_message(iv), finished);
  EXPECT_EQ(record_count(), before);
  EXPECT_EQ(error_message(s->set_trial_state_values(99, TrialStateValues::fail())),
            "Trial not found during updatable check: trial_id=99");
}

TEST_F(JournalStorageTest, ParametersAndIntermediateValues) {
  auto s = open();
  const auto study = new_study(*s, "s");
  const auto t0 = new_trial(*s, study);
  const auto t1 = new_trial(*s, study);

  ASSERT_TRUE(s->set_trial_param(t0, "x", Distribution::float_range(0, 1), 0.25));
  // A stepped float is the same kind; replacing in the same trial is allowed.
  ASSERT_TRUE(s->set_trial_param(t1, "x", Distribution::float_range(0, 1, 0.5), 0.5));
  ASSERT_TRUE(s->set_trial_param(t0, "x", Distribution::float_range(0, 2), 1.5));
  const auto before = record_count();
  for (const auto& d : {Distribution::float_range(0, 1, std::nullopt, true), Distribution::categorical(2),
                        Distribution::int_range(0, 3)}) {
    auto r = s->set_trial_param(t1, "x", d, 0);
    EXPECT_EQ(error_kind(r), ErrorKind::IncompatibleDistribution);
    EXPECT_EQ(error_message(r), "");
  }
  EXPECT_EQ(record_count(), before);
  auto trial = s->get_trial(t0);
  ASSERT_TRUE(trial);
  EXPECT_EQ((*trial)->params.at("x"), 1.5);
  EXPECT_EQ((*trial)->distributions.at("x"), Distribution::float_range(0, 2));

  // Categorical documents carry the study's labels.
  ASSERT_TRUE(s->set_category_labels(study, "c", {CategoryLabel::of_float(0.5), CategoryLabel::none()}));
  ASSERT_TRUE(s->set_trial_param(t0, "c", Distribution::categorical(2), 1));
  auto rec = journal_records(path_).back();
  EXPECT_EQ(rec.fields.at("param_value_internal"), "1.0");
  EXPECT_NE(rec.fields.at("distribution").find("\\\"choices\\\":[0.5,null]"), std::string::npos)
      << rec.fields.at("distribution");

  // Intermediate values: nothing for an empty map (even an unknown trial), one write for many.
  EXPECT_TRUE(s->set_trial_intermediate_values(12345, {}));
  const auto count = record_count();
  ASSERT_TRUE(s->set_trial_intermediate_values(t0, {{0, 1.0}, {5, INFINITY}, {2, 0.5}}));
  const auto records = journal_records(path_);
  ASSERT_EQ(records.size(), count + 3);
  std::set<std::string> workers;
  for (std::size_t i = count; i < records.size(); ++i) {
    EXPECT_EQ(records[i].op_code, 7);
    workers.insert(records[i].worker_id);
  }
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_EQ(records.back().fields.at("intermediate_value"), "\"Infinity\"");
  ASSERT_TRUE(s->set_trial_intermediate_values(t0, {{2, 0.75}}));
  EXPECT_EQ((*s->get_trial(t0))->intermediate_values,
            (kavelin_core::IntermediateValueMap{{0, 1.0}, {2, 0.75}, {5, INFINITY}}));
}

TEST_F(JournalStorageTest, TrialAttributes) {
  auto s = open();
  const auto study = new_study(*s, "s");
  const auto t = new_trial(*s, study);
  ASSERT_TRUE(s->set_trial_attrs(t, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
  auto trial = s->get_trial(t);
  EXPECT_EQ((*trial)->attrs.at(AttrKey::user("u")), "1");
  EXPECT_EQ((*trial)->attrs.at(AttrKey::system("s")), "2");
  const auto before = record_count();
  auto refused = s->set_trial_attrs(t, {{AttrKey::system("s"), "3"}}, true);
  EXPECT_EQ(error_kind(refused), ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_EQ(record_count(), before);
  EXPECT_EQ(error_message(s->set_trial_attrs(77, {}, false)),
            "Trial not found during set_trial_attrs: trial_id=77");

  // A finished trial's records are appended and refused by their replay.
  ASSERT_TRUE(s->set_trial_state_values(t, TrialStateValues::fail()));
  const auto count = record_count();
  auto user = s->set_trial_attrs(t, {{AttrKey::user("late"), "x"}}, false);
  EXPECT_EQ(error_kind(user), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_message(user), "Trial already finished: trial_id=" + std::to_string(t));
  auto system = s->set_trial_attrs(t, {{AttrKey::system("late"), "x"}}, false);
  EXPECT_EQ(error_message(system), "Trial already finished, cannot set system attr: key=late");
  EXPECT_EQ(record_count(), count + 2);
  EXPECT_FALSE((*s->get_trial(t))->attrs.contains(AttrKey::user("late")));
}

// ---------------------------------------------------------------------------------------------
// Reads, counts and discarding

TEST_F(JournalStorageTest, ReadsAndCounts) {
  auto s = open(/*apply_discard=*/true);
  const auto study = new_study(*s, "s");
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(new_trial(*s, study));
    ASSERT_TRUE(s->set_trial_param(ids.back(), "x", Distribution::float_range(0, 1), 0.1 * i));
    ASSERT_TRUE(s->set_trial_state_values(ids.back(), TrialStateValues::complete({1.0 * i})));
  }
  const auto running = new_trial(*s, study);
  EXPECT_EQ(s->get_joint_search_space(study)->size(), 1u);
  EXPECT_EQ(error_message(s->get_joint_search_space(5)), "Failed to get trials for study: study_id=5");
  EXPECT_EQ(error_message(s->get_trials(5)), "Failed to get trials for study: study_id=5");
  EXPECT_EQ(s->get_trial_id_from_study_id_trial_number(study, 3), running);
  EXPECT_EQ(error_message(s->get_trial_id_from_study_id_trial_number(study, 4)),
            "Trial not found at position in trial id lookup: trial_number=4");
  EXPECT_EQ(error_message(s->get_trial_id_from_study_id_trial_number(5, 0)),
            "Study not found in trial id lookup: study_id=5");
  EXPECT_EQ(error_message(s->get_trial(999)), "Trial not found in storage: trial_id=999");
  EXPECT_EQ(error_message(s->get_trial_number_from_id(999)), "Trial not found in storage: trial_id=999");

  // Discarding: duplicates once, then the slot is empty but id and number remain.
  const std::vector<std::uint32_t> twice{ids[1], ids[1]};
  ASSERT_TRUE(s->discard_trials(twice));
  EXPECT_EQ(journal_records(path_).back().fields.at("trial_ids"), "[" + std::to_string(ids[1]) + "]");
  EXPECT_TRUE(s->may_omit_trials());
  auto discarded = s->get_trial(ids[1]);
  EXPECT_EQ(error_kind(discarded), ErrorKind::TrialDiscarded);
  EXPECT_EQ(error_message(discarded), "Trial number out of bounds or discarded: trial_number=1, num_trials=4");
  EXPECT_EQ(s->get_trial_id_from_study_id_trial_number(study, 1), ids[1]);
  EXPECT_EQ(s->get_trial_number_from_id(ids[1]), 1u);
  EXPECT_EQ(error_message(s->set_trial_intermediate_values(ids[1], {{0, 1}})),
            "Trial not found at position during updatable check: trial_number=1");

  const std::vector complete{TrialState::COMPLETE};
  const std::vector complete_twice{TrialState::COMPLETE, TrialState::COMPLETE, TrialState::RUNNING};
  EXPECT_EQ(s->get_n_trials(study, std::nullopt), 4u);
  EXPECT_EQ(s->get_n_trials(study, std::span<const TrialState>(complete)), 3u);
  EXPECT_EQ(s->get_n_trials(study, std::span<const TrialState>(complete_twice)), 4u);
  EXPECT_EQ(s->get_n_trials(study, std::span<const TrialState>()), 0u);
  auto no_study = s->get_n_trials(9, std::nullopt);
  EXPECT_EQ(error_kind(no_study), ErrorKind::StudyNotFound);
  EXPECT_EQ(error_message(no_study), "");

  // An already discarded id appends an empty list; an unknown id among valid ones appends nothing.
  const std::vector<std::uint32_t> again{ids[1]};
  ASSERT_TRUE(s->discard_trials(again));
  EXPECT_EQ(journal_records(path_).back().fields.at("trial_ids"), "[]");
  const auto before = record_count();
  const std::vector<std::uint32_t> with_unknown{ids[0], 4242};
  EXPECT_EQ(error_kind(s->discard_trials(with_unknown)), ErrorKind::TrialNotFound);
  EXPECT_EQ(record_count(), before);
  EXPECT_TRUE(s->get_trial(ids[0]));

  // Deleting the study takes its discarded slots along.
  const auto other = new_study(*s, "other");
  new_trial(*s, other);
  EXPECT_TRUE(s->may_omit_trials());
  ASSERT_TRUE(s->delete_study(study));
  EXPECT_FALSE(s->may_omit_trials());
}

TEST_F(JournalStorageTest, DiscardWithoutApplyDiscardOnlyWritesTheRecord) {
  auto s = open(/*apply_discard=*/false);
  const auto study = new_study(*s, "s");
  const auto t = new_trial(*s, study);
  const std::vector<std::uint32_t> one{t};
  ASSERT_TRUE(s->discard_trials(one));
  EXPECT_EQ(journal_records(path_).back().op_code, 10);
  EXPECT_TRUE(s->get_trial(t));
  EXPECT_FALSE(s->may_omit_trials());
  // A storage that applies discards sees the record.
  auto applying = open(/*apply_discard=*/true);
  EXPECT_EQ(error_kind(applying->get_trial(t)), ErrorKind::TrialDiscarded);
  EXPECT_TRUE(applying->may_omit_trials());
}

// A long batch of waiting trials run while a learning sampler reads the study at every ask: the
// COMPLETE trials are listed as get_trials shows them, and the search space is kept from the changes
// the replay notes, not by looking at every trial still waiting at every read (about n * n / 2).
TEST_F(JournalStorageTest, SamplerReadsOfABatchFollowWhatChanged) {
  constexpr std::uint32_t n = 256;
  for (const bool apply_discard : {false, true}) {
    SCOPED_TRACE(apply_discard ? "discarding" : "not discarding");
    std::filesystem::remove(path_);
    ASSERT_TRUE(JournalStorage::ensure_file(path_));
    auto s = open(apply_discard);
    const auto study = new_study(*s, "s");
    ASSERT_NO_FATAL_FAILURE(kavelin_core::testing::run_waiting_batch(*s, study, n));
    EXPECT_LE(s->replay_state().study_caches.at(study).looked_at(), 16 * n);
  }
}

// ---------------------------------------------------------------------------------------------
// Several writers

// Two storage objects (as two processes) that both see one waiting trial and start it, the second
// one's record landing between the first one's check and its append: the first record in the file
// starts the trial, the other writer is told, and every reader agrees on who started it and when.
TEST_F(JournalStorageTest, OfTwoWritersStartingOneWaitingTrialOnlyTheFirstRecordStartsIt) {
  auto backend = std::make_unique<ControlledBackend>(path_);
  ControlledBackend* control = backend.get();
  auto late = std::move(*JournalStorage::new_with_options(std::move(backend), false));
  auto early = open();
  const auto study = new_study(*early, "s");
  PersistedTrial waiting;
  waiting.state_values = TrialStateValues::waiting();
  const auto t = (*early->create_new_trial_from_template(study, waiting))->trial_id;
  ASSERT_EQ((*late->get_trial(t))->state(), TrialState::WAITING);

  control->before_next_append = [&] { ASSERT_TRUE(early->set_trial_state_values(t, TrialStateValues::running())); };
  const auto lost = late->set_trial_state_values(t, TrialStateValues::running());
  EXPECT_EQ(error_kind(lost), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(error_message(lost), "Trial " + std::to_string(t) + " is not waiting, so it cannot be set running");
  const auto records = journal_records(path_);
  ASSERT_EQ(records.size(), 4u);  // both RUNNING records are in the file
  const std::string started = *(*early->get_trial(t))->datetime_start;
  EXPECT_EQ(started, journal_datetime_to_naive_utc(raw_value_to_plain_string(records[2].fields.at("datetime_start")).value()));
  auto later = open(true);
  for (JournalStorage* reader : {early.get(), late.get(), later.get()}) {
    auto seen = reader->get_trial(t);
    ASSERT_TRUE(seen) << error_message(seen);
    EXPECT_EQ((*seen)->state(), TrialState::RUNNING);
    EXPECT_EQ((*seen)->datetime_start, started);
  }
  // The loser's engine moves on; the winner finishes the trial.
  ASSERT_TRUE(early->set_trial_state_values(t, TrialStateValues::complete({1.0})));
  EXPECT_EQ((*late->get_trial(t))->state(), TrialState::COMPLETE);
}

// Another writer's changes reach the list of waiting trials at once: the list replays first, so a
// trial enqueued elsewhere is started by the next ask. A discarded trial waits for nothing, whether
// the reader applies discards or not.
TEST_F(JournalStorageTest, WaitingTrialsAreListedAfterAReplay) {
  for (const bool apply_discard : {false, true}) {
    SCOPED_TRACE(apply_discard ? "reader applies discards" : "reader keeps discarded trials");
    auto writer = open();
    auto reader = open(apply_discard);
    const auto study = new_study(*writer, apply_discard ? "applied" : "kept");
    PersistedTrial waiting;
    waiting.state_values = TrialStateValues::waiting();
    std::vector<std::uint32_t> ids;  // by number
    auto store_waiting = [&] {
      ids.push_back((*writer->create_new_trial_from_template(study, waiting))->trial_id);
    };
    auto set = [&](std::size_t number, TrialStateValues sv) {
      ASSERT_TRUE(writer->set_trial_state_values(ids[number], std::move(sv)));
    };
    struct Step {
      const char* name;
      std::function<void()> act;
      std::vector<std::size_t> waiting;  // numbers
    };
    const std::vector<Step> steps = {
        {"stored waiting", store_waiting, {0}},
        {"created running", [&] { ids.push_back(new_trial(*writer, study)); }, {0}},
        {"more waiting", [&] { store_waiting(); store_waiting(); store_waiting(); }, {0, 2, 3, 4}},
        {"started", [&] { set(0, TrialStateValues::running()); }, {2, 3, 4}},
        {"finished while waiting", [&] { set(2, TrialStateValues::fail()); }, {3, 4}},
        {"running waits again", [&] { set(1, TrialStateValues::waiting()); }, {1, 3, 4}},
        {"discarded",
         [&] { ASSERT_TRUE(writer->discard_trials(std::vector<std::uint32_t>{ids[3]})); },
         {1, 4}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      std::vector<std::uint32_t> expected;
      for (std::size_t number : step.waiting) expected.push_back(ids[number]);
      EXPECT_EQ(reader->get_waiting_trial_ids(study).value(), expected);
      EXPECT_EQ(writer->get_waiting_trial_ids(study).value(), expected);
    }
    ASSERT_TRUE(writer->delete_study(study));
    EXPECT_EQ(error_kind(writer->get_waiting_trial_ids(study)), ErrorKind::StudyNotFound);
  }
}

// A discard checked before another writer deleted the study and appended after the deletion:
// the discarding writer is told, and the journal still opens for every kind of reader.
TEST_F(JournalStorageTest, ADiscardThatRacesAStudyDeletionLeavesTheJournalOpenable) {
  for (const bool delete_first : {true, false}) {
    SCOPED_TRACE(delete_first ? "deleted between the discard's check and its append" : "deleted after the discard");
    write_file(path_, "");
    auto backend = std::make_unique<ControlledBackend>(path_);
    ControlledBackend* control = backend.get();
    auto discarding = std::move(*JournalStorage::new_with_options(std::move(backend), true));
    auto deleting = open();
    const auto study = new_study(*deleting, "s");
    const auto t = new_trial(*deleting, study);
    ASSERT_TRUE(deleting->set_trial_state_values(t, TrialStateValues::complete({1.0})));
    ASSERT_TRUE(discarding->get_trial(t));
    const std::vector<std::uint32_t> ids{t};
    if (delete_first) {
      control->before_next_append = [&] { ASSERT_TRUE(deleting->delete_study(study)); };
      const auto discarded = discarding->discard_trials(ids);
      EXPECT_EQ(error_kind(discarded), ErrorKind::TrialNotFound);
      EXPECT_EQ(error_message(discarded), "Trial not found during discard: trial_id=" + std::to_string(t));
    } else {
      ASSERT_TRUE(discarding->discard_trials(ids));
      ASSERT_TRUE(deleting->delete_study(study));
    }
    EXPECT_EQ(journal_records(path_).back().op_code, delete_first ? 10 : 1);
    for (const bool apply_discard : {true, false}) {
      auto reader = JournalStorage::open_file(path_, apply_discard);
      ASSERT_TRUE(reader) << error_message(reader);
      EXPECT_TRUE((*(*reader)->get_studies())->empty());
      // The storages that were open all along go on working.
      EXPECT_TRUE(discarding->get_studies());
      EXPECT_TRUE(deleting->get_studies());
    }
    ASSERT_TRUE(discarding->create_new_study("next", {}));
  }
}

// Another writer deletes the study between a creating operation's append and its replay, perhaps
// making a new study of the same name at once: the creator is told that its study is gone, and is
// never handed the other writer's study.
TEST_F(JournalStorageTest, ACreationWhoseStudyIsDeletedBeforeItsReplayReportsTheStudyGone) {
  enum class Creation { Study, Trial, TrialFromTemplate };
  for (const auto& [creation, label] : {std::pair{Creation::Study, "study"}, std::pair{Creation::Trial, "trial"},
                                        std::pair{Creation::TrialFromTemplate, "trial from a template"}}) {
    for (const bool remade : {false, true}) {
      SCOPED_TRACE(std::string(label) + (remade ? ", the name taken again" : ""));
      write_file(path_, "");
      auto backend = std::make_unique<ControlledBackend>(path_);
      ControlledBackend* control = backend.get();
      auto creator = std::move(*JournalStorage::new_with_options(std::move(backend), false));
      auto deleter = open();
      std::uint32_t study = 0;
      if (creation != Creation::Study) study = new_study(*creator, "s");
      std::optional<std::uint32_t> deleted;
      std::optional<std::uint32_t> successor;
      control->after_next_append = [&] {
        auto studies = deleter->get_studies();
        ASSERT_TRUE(studies) << error_message(studies);
        ASSERT_EQ((*studies)->size(), 1u);
        deleted = (*studies)->front().study_id;
        ASSERT_TRUE(deleter->delete_study(*deleted));
        if (remade) successor = new_study(*deleter, "s");
      };
      std::optional<kavelin_core::Error> error;
      const auto keep_error = [&](const auto& result) {
        if (!result) error = result.error();
      };
      PersistedTrial waiting;
      waiting.state_values = TrialStateValues::waiting();
      switch (creation) {
        case Creation::Study: keep_error(creator->create_new_study("s", {Direction::Minimize})); break;
        case Creation::Trial: keep_error(creator->create_new_trial(study)); break;
        case Creation::TrialFromTemplate: keep_error(creator->create_new_trial_from_template(study, waiting)); break;
      }
      if (!error) {
        ADD_FAILURE() << "the creation succeeded";
        continue;
      }
      EXPECT_EQ(error->kind, ErrorKind::StudyNotFound) << error->message;
      ASSERT_TRUE(deleted);
      if (creation != Creation::Study) {
        EXPECT_EQ(*deleted, study);
      }
      if (remade) {
        EXPECT_GT(*successor, *deleted);  // never a deleted study's id
      }
      // The creator sees what everyone sees, and the journal opens.
      auto studies = creator->get_studies();
      ASSERT_TRUE(studies) << error_message(studies);
      EXPECT_EQ((*studies)->size(), remade ? 1u : 0u);
      EXPECT_TRUE(JournalStorage::open_file(path_, true));
    }
  }
}

TEST_F(JournalStorageTest, AReplayReportsTheFirstFailureOnceAndAppliesEverythingElse) {
  auto s = open();
  // Another writer appends two records no process can apply, then a good one.
  write_file(path_,
             "{\"op_code\":11,\"worker_id\":\"x\"}\n"
             "{\"op_code\":1,\"worker_id\":\"x\"}\n"
             "{\"op_code\":0,\"worker_id\":\"x\",\"study_name\":\"after\",\"directions\":[2]}\n",
             /*append=*/true);
  const auto first = s->get_studies();
  EXPECT_EQ(error_kind(first), ErrorKind::StorageError);
  // The unknown operation code, not the missing field.
  EXPECT_EQ(error_message(first), "line 1 of the journal file " + path_ +
                                     " holds a record that cannot be applied: its operation code 11 is "
                                     "unknown to this version, which knows 0 to 10 (a later version may "
                                     "have written it)");
  const auto again = s->get_studies();  // reported once: the replay has moved past both
  ASSERT_TRUE(again) << error_message(again);
  ASSERT_EQ((*again)->size(), 1u);
  EXPECT_EQ((*again)->front().name, "after");
  EXPECT_EQ(s->replay_state().log_count, 3u);
  // A new storage cannot open such a journal.
  EXPECT_EQ(error_kind(JournalStorage::open_file(path_, false)), ErrorKind::StorageError);
}

TEST_F(JournalStorageTest, TwoObjectsOnOneFileSeeEachOthersRecords) {
  auto a = open();
  auto b = open();
  const auto study = new_study(*a, "shared");
  auto dup = b->create_new_study("shared", {});
  EXPECT_EQ(error_kind(dup), ErrorKind::DuplicatedStudy);
  const auto t = new_trial(*a, study);
  // The cached read does not replay; the full read does.
  EXPECT_EQ(error_message(b->get_cached_trial(t)), "Trial not found in storage: trial_id=" + std::to_string(t));
  auto seen = b->get_trial(t);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)->study_id, study);
  // b's next trial continues the shared numbering.
  auto next = b->create_new_trial(study);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->number, 1u);
  EXPECT_EQ((*next)->trial_id, t + 1);
  // get_trial_number_from_id replays only for an unknown id.
  EXPECT_EQ(a->get_trial_number_from_id((*next)->trial_id), 1u);
  // b's append is another worker's record for a, and a's refused record passes b by.
  ASSERT_TRUE(a->set_trial_state_values((*next)->trial_id, TrialStateValues::complete({1})));
  EXPECT_TRUE(b->get_studies());
}

TEST_F(JournalStorageTest, AnotherThreadIsAnotherWorker) {
  auto s = open();
  new_study(*s, "a");
  // Written by a second thread through the same object: for this thread's replay it is another
  // worker's record, so its duplicate is passed over here and reported there.
  kavelin_core::Result<const kavelin_core::PersistedStudy*> in_thread = nullptr;
  std::string thread_worker;
  std::thread([&] {
    in_thread = s->create_new_study("a", {});
    thread_worker = s->current_worker_id();
  }).join();
  EXPECT_EQ(error_kind(in_thread), ErrorKind::DuplicatedStudy);
  const auto records = journal_records(path_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].worker_id, thread_worker);
  EXPECT_NE(records[0].worker_id, records[1].worker_id);
  EXPECT_TRUE(s->get_studies());
}

// A child process writes while the parent reads, and both create trials of one study at once: both
// end with the same ids and numbers.
TEST_F(JournalStorageTest, ARetryAfterAWriteThatFailedJustBeforeItsLineEndTakesEffectOnce) {
  auto s = open();
  new_study(*s, "first");
  const std::string before = read_file(path_);
  {
    // The file may grow by all of the record but its line end: the write fails part way (and
    // says so), as on a full disk.
    const std::string line = encode_logs(std::vector{JournalLog{
        s->current_worker_id(), create_study_fields("retried", std::vector{Direction::Minimize}).value(),
        static_cast<std::int32_t>(OpCode::CreateStudy)}});
    FileSizeLimit limit(before.size() + line.size() - 1);
    const auto failed = s->create_new_study("retried", {Direction::Minimize});
    EXPECT_EQ(error_message(failed), "Failed to write logs: File too large (os error 27)");
  }
  // The failed write left nothing that a later append could complete and apply.
  EXPECT_EQ(read_file(path_), before);
  // The caller tries again: that creates the study, instead of meeting its failed first attempt.
  auto study = s->create_new_study("retried", {Direction::Minimize});
  ASSERT_TRUE(study) << error_message(study);
  EXPECT_EQ(record_count(), 2u);
  EXPECT_EQ((*s->get_studies())->size(), 2u);
}

TEST_F(JournalStorageTest, AStorageInheritedByAForkedChildIsAnotherWorker) {
  // A storage object built before fork() lives on in the child with the same construction time and
  // thread number. Were the child to write under the parent's worker id, each would take the
  // other's records for its own: a refusal meant for one would fail the other's operations, and
  // both could be handed the same new trial.
  auto s = open();
  const std::uint32_t study = new_study(*s, "forked");
  const std::string parent_worker = s->current_worker_id();
  int go[2];
  int ids[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    ::close(ids[0]);
    if (s->current_worker_id() == parent_worker) _exit(2);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(3);
    // The parent's refused CreateStudy record is another worker's record here.
    if (!s->get_trials(study)) _exit(4);
    for (int i = 0; i < 20; ++i) {
      auto t = s->create_new_trial(study);
      if (!t) _exit(5);
      const std::uint32_t id = (*t)->trial_id;
      if (::write(ids[1], &id, sizeof id) != sizeof id) _exit(6);
    }
    _exit(0);
  }
  ::close(go[0]);
  ::close(ids[1]);
  EXPECT_EQ(error_kind(s->create_new_study("forked", {Direction::Minimize})), ErrorKind::DuplicatedStudy);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  std::set<std::uint32_t> handed_out;
  for (int i = 0; i < 20; ++i) handed_out.insert(new_trial(*s, study));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::uint32_t id = 0;
  while (::read(ids[0], &id, sizeof id) == sizeof id) {
    EXPECT_TRUE(handed_out.insert(id).second) << "trial " << id << " handed to both processes";
  }
  ::close(ids[0]);
  EXPECT_EQ(handed_out.size(), 40u);
  EXPECT_EQ(s->current_worker_id(), parent_worker);  // the parent keeps its id
  auto slots = s->get_trials(study);
  ASSERT_TRUE(slots) << error_message(slots);
  EXPECT_EQ((*slots)->size(), 40u);
}

TEST_F(JournalStorageTest, ForkedWriterAndReaderAgree) {
  std::uint32_t study = 0;
  {
    auto s = open();
    study = new_study(*s, "shared");
  }
  constexpr int kPerProcess = 25;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = JournalStorage::open_file(path_, false);
    if (!s) _exit(2);
    for (int i = 0; i < kPerProcess; ++i) {
      auto t = (*s)->create_new_trial(study);
      if (!t) _exit(3);
      const auto id = (*t)->trial_id;
      if (!(*s)->set_trial_param(id, "x", Distribution::float_range(0, 1), 0.5)) _exit(4);
      if (!(*s)->set_trial_state_values(id, TrialStateValues::complete({1.0}))) _exit(5);
    }
    _exit(0);
  }
  auto s = open();
  std::set<std::uint32_t> mine;
  for (int i = 0; i < kPerProcess; ++i) {
    mine.insert(new_trial(*s, study));
    ASSERT_TRUE(s->get_trials(study));  // reads interleave with the child's appends
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto slots = s->get_trials(study);
  ASSERT_TRUE(slots);
  ASSERT_EQ((*slots)->size(), 2u * kPerProcess);
  std::set<std::uint32_t> ids;
  int complete = 0;
  for (std::uint32_t n = 0; n < (*slots)->size(); ++n) {
    const auto& trial = (*slots)->at(n);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->number, n);
    ids.insert(trial->trial_id);
    if (trial->state() == TrialState::COMPLETE) {
      ++complete;
      EXPECT_FALSE(mine.contains(trial->trial_id));
      EXPECT_EQ(trial->params.at("x"), 0.5);
    }
  }
  EXPECT_EQ(ids.size(), 2u * kPerProcess);
  EXPECT_EQ(complete, kPerProcess);
  // A fresh replay of the whole file agrees slot for slot.
  auto fresh = open();
  auto again = fresh->get_trials(study);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->size(), (*slots)->size());
  for (std::size_t n = 0; n < (*slots)->size(); ++n) {
    EXPECT_EQ((*again)->at(n)->trial_id, (*slots)->at(n)->trial_id);
    EXPECT_EQ((*again)->at(n)->state_values, (*slots)->at(n)->state_values);
  }
}

// ---------------------------------------------------------------------------------------------
// The study engine over a journal

TEST_F(JournalStorageTest, StudyEngineAsksAndTellsOverTheJournal) {
  auto made = JournalStorage::open_file(path_, false);
  ASSERT_TRUE(made);
  auto handle = kavelin_core::make_storage_handle(std::move(*made));
  auto sampler = std::make_shared<kavelin_core::RandomSampler>(kavelin_core::ChaCha12Rng::from_seed(7));
  auto study = kavelin_core::create_study_with_arc("engine", handle, sampler, {Direction::Minimize});
  ASSERT_TRUE(study) << error_message(study);

  ASSERT_TRUE(study->enqueue_trial({{"x", CategoryLabel::of_float(0.125)}}));
  double best = INFINITY;
  for (int i = 0; i < 12; ++i) {
    auto trial = study->ask();
    ASSERT_TRUE(trial) << error_message(trial);
    auto x = trial->suggest("x", Distribution::float_range(-1, 1));
    ASSERT_TRUE(x) << error_message(x);
    if (i == 0) {
      EXPECT_EQ(*x, 0.125);  // the enqueued trial comes first
    }
    auto k = trial->suggest("k", Distribution::int_range(0, 4));
    ASSERT_TRUE(k);
    const double value = *x * *x + *k;
    best = std::min(best, value);
    ASSERT_TRUE(trial->set_user_attr("i", std::to_string(i)));
    if (i % 4 == 3) {
      ASSERT_TRUE(study->tell(trial->number(), TrialStateValues::pruned()));
    } else {
      ASSERT_TRUE(study->tell(trial->number(), TrialStateValues::complete({value})));
    }
  }
  auto best_number = kavelin_core::get_best_trial(*study);
  ASSERT_TRUE(best_number) << error_message(best_number);

  // Another storage over the same file rebuilds the same study.
  auto reopened = open();
  auto slots = reopened->get_trials(study->study_id);
  ASSERT_TRUE(slots);
  ASSERT_EQ((*slots)->size(), 12u);
  const auto& winner = (*slots)->at(*best_number);
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->state_values.values().at(0), best);
  EXPECT_EQ(winner->attrs.at(AttrKey::user("i")), std::to_string(*best_number));
  EXPECT_EQ((*slots)->at(3)->state(), TrialState::PRUNED);
  EXPECT_EQ(reopened->get_joint_search_space(study->study_id)->size(), 2u);
}

}  // namespace
}  // namespace kavelin_storage::journal
