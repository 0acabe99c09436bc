#include "kavelin_storage/cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kavelin_core/datetime.hpp"
#include "kavelin_core/random_sampler.hpp"
#include "kavelin_core/study_engine.hpp"
#include "kavelin_storage/sqlite3.hpp"

namespace kavelin_storage {
namespace {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::IntermediateValueMap;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

const std::vector<Direction> kMin = {Direction::Minimize};
const Distribution kX01 = Distribution::float_range(0, 1);

bool same_trial(const PersistedTrial& a, const PersistedTrial& b) {
  return a.trial_id == b.trial_id && a.study_id == b.study_id && a.number == b.number &&
         a.state_values == b.state_values && a.params == b.params &&
         a.distributions == b.distributions && a.intermediate_values == b.intermediate_values &&
         a.attrs == b.attrs && a.datetime_start == b.datetime_start &&
         a.datetime_complete == b.datetime_complete;
}

template <class T>
ErrorKind kind_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? ErrorKind::Unexpected : r.error().kind;
}

// The shared store several fake backends (processes) work on. Ids are max + 1, so deleting the
// newest study or trial frees its id for reuse, as SQLite row ids do.
struct Store {
  std::map<std::uint32_t, PersistedStudy> studies;
  std::map<std::uint32_t, PersistedTrial> trials;         // by trial id
  std::map<std::uint32_t, std::uint64_t> discarded_at;    // trial id -> discard tick
  std::uint64_t clock = 0;

  std::uint32_t next_study_id() const { return studies.empty() ? 1 : studies.rbegin()->first + 1; }
  std::uint32_t next_trial_id() const { return trials.empty() ? 1 : trials.rbegin()->first + 1; }
  std::uint32_t count(std::uint32_t study_id) const {
    return static_cast<std::uint32_t>(std::count_if(
        trials.begin(), trials.end(), [&](const auto& t) { return t.second.study_id == study_id; }));
  }
  PersistedTrial& add_trial(std::uint32_t study_id, TrialStateValues state = {}) {
    PersistedTrial t = PersistedTrial::make(next_trial_id(), study_id, count(study_id));
    t.state_values = std::move(state);
    t.datetime_start = kavelin_core::now_naive_utc();
    return trials[t.trial_id] = std::move(t);
  }
  PersistedTrial& by_number(std::uint32_t study_id, std::uint32_t number) {
    for (auto& [id, t] : trials) {
      if (t.study_id == study_id && t.number == number) return t;
    }
    throw std::logic_error("no such trial");
  }
  std::uint32_t add_study(const std::string& name) {
    const auto id = next_study_id();
    studies[id] = PersistedStudy::make(id, name, kMin);
    return id;
  }
};

struct DiffCall {
  std::uint32_t study_id;
  std::vector<std::uint32_t> unfinished;
  std::int64_t cursor;
  bool operator==(const DiffCall&) const = default;
};

std::string tick_text(std::uint64_t tick) {
  std::string digits = std::to_string(tick);
  return std::string(20 - digits.size(), '0') + digits;
}

// An in-memory backend over a Store, recording its calls and failing chosen operations.
class FakeBackend final : public CachedStorageBackend {
 public:
  FakeBackend(std::shared_ptr<Store> store, bool discard) : store_(std::move(store)), discard_(discard) {}

  std::vector<std::string> calls;
  std::vector<DiffCall> diff_calls;
  std::vector<std::vector<std::uint32_t>> discard_calls;
  std::map<std::string, Error, std::less<>> failures;
  // Replaces the answer of get_trials_diff when set.
  std::function<std::vector<PersistedTrial>()> diff_override;
  // Run once, right after the next of the two diff reads has taken its answer: what another process
  // does between the two reads of one refresh.
  std::function<void()> after_next_diff_read;
  // What reads_in_write_units answers (the unit itself is the default: the write, then the read).
  bool units = false;
  // Whether get_discarded_trials_diff reports the discards (a backend may hide discarded trials
  // without reporting them).
  bool reports_discards = true;
  // Whether get_trials_diff leaves discarded trials out although apply_discard said false.
  bool hide_discarded = false;
  // Whether a written -0.0 is stored as 0.0, as SQLite stores it.
  bool unsigned_zero = false;

  Result<PersistedStudy> create_new_study(std::string name, std::vector<Direction> dirs) override {
    if (auto e = enter("create_new_study")) return std::unexpected(*e);
    for (const auto& [id, s] : store_->studies) {
      if (s.name == name) return kavelin_core::fail(ErrorKind::DuplicatedStudy);
    }
    const auto id = store_->next_study_id();
    return store_->studies[id] = PersistedStudy::make(id, std::move(name), std::move(dirs));
  }
  Result<void> delete_study(std::uint32_t study_id) override {
    if (auto e = enter("delete_study")) return std::unexpected(*e);
    if (!store_->studies.erase(study_id)) return kavelin_core::fail(ErrorKind::StudyNotFound);
    std::erase_if(store_->trials, [&](const auto& t) { return t.second.study_id == study_id; });
    return {};
  }
  Result<PersistedTrial> create_new_trial(std::uint32_t study_id) override {
    if (auto e = enter("create_new_trial")) return std::unexpected(*e);
    if (!store_->studies.contains(study_id)) return kavelin_core::fail(ErrorKind::StudyNotFound);
    return store_->add_trial(study_id);
  }
  Result<PersistedTrial> create_new_trial_from_template(std::uint32_t study_id,
                                                        const PersistedTrial& tmpl) override {
    if (auto e = enter("create_new_trial_from_template")) return std::unexpected(*e);
    if (!store_->studies.contains(study_id)) return kavelin_core::fail(ErrorKind::StudyNotFound);
    PersistedTrial t = tmpl;
    t.trial_id = store_->next_trial_id();
    t.study_id = study_id;
    t.number = store_->count(study_id);
    return store_->trials[t.trial_id] = std::move(t);
  }
  Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                               const Distribution& dist, double value) override {
    if (auto e = enter("set_trial_param")) return std::unexpected(*e);
    auto t = updatable(trial_id);
    if (!t) return std::unexpected(t.error());
    (*t)->params.insert_or_assign(std::string(name), stored(value));
    (*t)->distributions.insert_or_assign(std::string(name), dist);
    return {};
  }
  // The interface's own check-then-write, recorded.
  Result<void> set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                     const Distribution& dist, double value,
                                     std::span<const CategoryLabel> labels) override {
    if (auto e = enter("set_categorical_param")) return std::unexpected(*e);
    return CachedStorageBackend::set_categorical_param(trial_id, name, dist, value, labels);
  }
  Result<void> set_trial_state_values(std::uint32_t trial_id, TrialStateValues sv) override {
    if (auto e = enter("set_trial_state_values")) return std::unexpected(*e);
    auto t = updatable(trial_id);
    if (!t) return std::unexpected(t.error());
    if (kavelin_core::is_finished(sv.state())) (*t)->datetime_complete = kavelin_core::now_naive_utc();
    std::vector<double> values = sv.values();
    for (double& v : values) v = stored(v);
    (*t)->state_values = TrialStateValues(sv.state(), std::move(values));
    return {};
  }
  Result<void> set_trial_intermediate_values(std::uint32_t trial_id,
                                             IntermediateValueMap values) override {
    if (auto e = enter("set_trial_intermediate_values")) return std::unexpected(*e);
    EXPECT_FALSE(values.empty());
    auto t = updatable(trial_id);
    if (!t) return std::unexpected(t.error());
    for (auto [step, v] : values) (*t)->intermediate_values.insert_or_assign(step, stored(v));
    return {};
  }
  Result<std::vector<PersistedStudy>> get_studies() override {
    if (auto e = enter("get_studies")) return std::unexpected(*e);
    std::vector<PersistedStudy> out;
    for (const auto& [id, s] : store_->studies) out.push_back(s);
    return out;
  }
  Result<PersistedStudy> get_study(std::uint32_t study_id) override {
    if (auto e = enter("get_study")) return std::unexpected(*e);
    auto it = store_->studies.find(study_id);
    if (it == store_->studies.end()) return kavelin_core::fail(ErrorKind::StudyNotFound);
    return it->second;
  }
  Result<PersistedTrial> get_trial(std::uint32_t trial_id) override {
    if (auto e = enter("get_trial")) return std::unexpected(*e);
    auto it = store_->trials.find(trial_id);
    if (it == store_->trials.end()) return kavelin_core::fail(ErrorKind::TrialNotFound);
    return it->second;
  }
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override {
    if (auto e = enter("get_study_attr")) return std::unexpected(*e);
    auto it = store_->studies.find(study_id);
    if (it == store_->studies.end()) return kavelin_core::fail(ErrorKind::StudyNotFound);
    auto attr = it->second.attrs.find(key);
    if (attr == it->second.attrs.end()) return kavelin_core::fail(ErrorKind::AttrNotFound);
    return attr->second;
  }
  Result<void> set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool refuse) override {
    if (auto e = enter("set_study_attrs")) return std::unexpected(*e);
    auto it = store_->studies.find(study_id);
    if (it == store_->studies.end()) return kavelin_core::fail(ErrorKind::StudyNotFound);
    return write(it->second.attrs, std::move(attrs), refuse);
  }
  Result<void> set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool refuse) override {
    if (auto e = enter("set_trial_attrs")) return std::unexpected(*e);
    auto t = updatable(trial_id);
    if (!t) return std::unexpected(t.error());
    return write((*t)->attrs, std::move(attrs), refuse);
  }
  bool apply_discard() override {
    calls.emplace_back("apply_discard");
    return discard_;
  }
  bool reads_in_write_units() const override { return units; }
  // With `units`, a unit whose read or check fails leaves the store as it was.
  Result<std::vector<PersistedTrial>> write_then_trials_diff(
      std::uint32_t study_id, const std::function<Result<void>()>& write,
      std::span<const std::uint32_t> unfinished, std::int64_t cursor,
      const TrialsCheck& check) override {
    std::optional<Store> before;
    if (units) before = *store_;
    auto result =
        CachedStorageBackend::write_then_trials_diff(study_id, write, unfinished, cursor, check);
    if (!result && before) *store_ = std::move(*before);
    return result;
  }
  Result<void> discard_trials(std::span<const std::uint32_t> ids) override {
    if (auto e = enter("discard_trials")) return std::unexpected(*e);
    discard_calls.emplace_back(ids.begin(), ids.end());
    for (auto id : ids) {
      if (!store_->trials.contains(id)) return kavelin_core::fail(ErrorKind::TrialNotFound);
    }
    for (auto id : ids) store_->discarded_at[id] = ++store_->clock;
    return {};
  }
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(std::uint32_t study_id,
                                                        std::optional<std::string_view> cursor) override {
    if (auto e = enter("get_discarded_trials_diff")) return std::unexpected(*e);
    EXPECT_TRUE(discard_);
    const std::uint64_t since = cursor ? std::stoull(std::string(*cursor)) : 0;
    DiscardedTrialsDiff diff;
    if (!reports_discards) return diff;
    std::uint64_t latest = 0;
    for (const auto& [id, tick] : store_->discarded_at) {
      auto t = store_->trials.find(id);
      if (t == store_->trials.end() || t->second.study_id != study_id || tick < since) continue;
      diff.numbers.push_back(t->second.number);
      latest = std::max(latest, tick);
    }
    if (!diff.numbers.empty()) diff.cursor = tick_text(latest);
    fire_after_diff_read();
    return diff;
  }
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t study_id,
                                                      std::span<const std::uint32_t> unfinished,
                                                      std::int64_t cursor) override {
    if (auto e = enter("get_trials_diff")) return std::unexpected(*e);
    diff_calls.push_back({study_id, {unfinished.begin(), unfinished.end()}, cursor});
    if (diff_override) return diff_override();
    const std::set<std::uint32_t> wanted(unfinished.begin(), unfinished.end());
    std::vector<PersistedTrial> out;
    for (const auto& [id, t] : store_->trials) {
      if (t.study_id != study_id) continue;
      if ((discard_ || hide_discarded) && store_->discarded_at.contains(id)) continue;
      if (static_cast<std::int64_t>(t.number) > cursor || wanted.contains(t.number)) out.push_back(t);
    }
    fire_after_diff_read();
    return out;
  }
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     std::optional<std::span<const TrialState>> states) override {
    if (auto e = enter("get_n_trials")) return std::unexpected(*e);
    if (!store_->studies.contains(study_id)) return kavelin_core::fail(ErrorKind::StudyNotFound);
    std::uint32_t n = 0;
    for (const auto& [id, t] : store_->trials) {
      if (t.study_id != study_id) continue;
      if (!states || std::find(states->begin(), states->end(), t.state()) != states->end()) ++n;
    }
    return n;
  }

  std::size_t count(std::string_view op) const { return std::count(calls.begin(), calls.end(), op); }

 private:
  double stored(double value) const { return unsigned_zero && value == 0.0 ? 0.0 : value; }
  void fire_after_diff_read() {
    if (!after_next_diff_read) return;
    auto hook = std::move(after_next_diff_read);
    after_next_diff_read = nullptr;
    hook();
  }
  std::optional<Error> enter(std::string_view op) {
    calls.emplace_back(op);
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return std::nullopt;
  }
  Result<PersistedTrial*> updatable(std::uint32_t trial_id) {
    auto it = store_->trials.find(trial_id);
    if (it == store_->trials.end()) return kavelin_core::fail(ErrorKind::TrialNotFound);
    if (kavelin_core::is_finished(it->second.state())) {
      return kavelin_core::fail(ErrorKind::TrialAlreadyFinished);
    }
    return &it->second;
  }
  static Result<void> write(AttrMap& target, AttrMap attrs, bool refuse) {
    for (auto& [k, v] : attrs) {
      if (refuse && target.contains(k)) return kavelin_core::fail(ErrorKind::AttrOverwriteNotAllowed);
      target.insert_or_assign(k, std::move(v));
    }
    return {};
  }

  std::shared_ptr<Store> store_;
  bool discard_;
};

// A cache over a fake backend; `store` is what other processes see and change.
struct Fixture {
  explicit Fixture(bool discard = false, std::shared_ptr<Store> shared = std::make_shared<Store>())
      : store(std::move(shared)) {
    auto owned = std::make_unique<FakeBackend>(store, discard);
    backend = owned.get();
    cache = std::make_unique<CachedStorage>(std::move(owned));
    backend->calls.clear();
  }
  std::uint32_t study(const std::string& name = "s") {
    return cache->create_new_study(name, kMin).value()->study_id;
  }
  // The numbers held in each slot (-1 for an empty slot), after no refresh.
  std::vector<int> slots(std::uint32_t study_id) {
    auto held = cache->get_trials(study_id);
    EXPECT_TRUE(held) << held.error().to_string();
    std::vector<int> out;
    for (const auto& s : **held) out.push_back(s ? static_cast<int>(s->number) : -1);
    return out;
  }
  std::shared_ptr<Store> store;
  FakeBackend* backend;
  std::unique_ptr<CachedStorage> cache;
};

using Numbers = std::vector<std::uint32_t>;

TEST(CachedStorageRefresh, AsksOnlyForTrialsAboveTheCursorAndUnfinishedOnes) {
  Fixture f;
  const auto s = f.study();
  for (int i = 0; i < 5; ++i) f.store->add_trial(s, TrialStateValues::complete({1.0}));
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.cache->trial_cursor(s), 4);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{});

  f.store->add_trial(s, TrialStateValues::complete({2.0}));  // another process
  f.backend->diff_calls.clear();
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(f.backend->diff_calls.size(), 1u);
  EXPECT_EQ(f.backend->diff_calls[0], (DiffCall{s, {}, 4}));
}

TEST(CachedStorageRefresh, CursorPassesUnfinishedTrialsWhichAreFetchedAgain) {
  Fixture f;
  const auto s = f.study();
  f.store->add_trial(s);  // RUNNING
  f.store->add_trial(s, TrialStateValues::complete({1.0}));
  f.store->add_trial(s, TrialStateValues::complete({1.0}));
  ASSERT_TRUE(f.cache->refresh_trials(s));
  EXPECT_EQ(f.cache->trial_cursor(s), 2);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{0});

  // Another process finishes trial 0: the next refresh asks for it and picks the change up.
  f.store->by_number(s, 0).state_values = TrialStateValues::pruned();
  f.backend->diff_calls.clear();
  ASSERT_TRUE(f.cache->refresh_trials(s));
  ASSERT_EQ(f.backend->diff_calls.size(), 1u);
  EXPECT_EQ(f.backend->diff_calls[0], (DiffCall{s, {0}, 2}));
  EXPECT_EQ((*f.cache->get_trials(s))->at(0)->state(), TrialState::PRUNED);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{});
}

TEST(CachedStorageRefresh, TrialBeyondTheListLeavesEmptySlots) {
  Fixture f;
  const auto s = f.study();
  for (int i = 0; i < 8; ++i) f.store->add_trial(s, TrialStateValues::complete({1.0}));
  f.backend->diff_override = [&] {
    std::vector<PersistedTrial> out;
    for (std::uint32_t n : {0u, 1u, 2u, 3u}) out.push_back(f.store->by_number(s, n));
    return out;
  };
  ASSERT_TRUE(f.cache->refresh_trials(s));
  f.backend->diff_override = [&] { return std::vector<PersistedTrial>{f.store->by_number(s, 7)}; };
  ASSERT_TRUE(f.cache->refresh_trials(s));
  f.backend->diff_override = [] { return std::vector<PersistedTrial>{}; };
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3, -1, -1, -1, 7}));
  // Without discarding the gap is not final, but the finished trial 7 above it still sets the
  // cursor.
  EXPECT_EQ(f.cache->trial_cursor(s), 7);
}

TEST(CachedStorageRefresh, DiscardsFromOtherProcessesEmptySlotsAndCountAsFinal) {
  Fixture f(/*discard=*/true);
  Fixture other(true, f.store);
  const auto s = f.study();
  for (int i = 0; i < 6; ++i) f.store->add_trial(s);  // all RUNNING
  ASSERT_TRUE(f.cache->refresh_trials(s));
  EXPECT_EQ(f.cache->unfinished_numbers(s), (Numbers{0, 1, 2, 3, 4, 5}));

  ASSERT_TRUE(other.cache->discard_trials(std::vector<std::uint32_t>{f.store->by_number(s, 3).trial_id}));
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, -1, 4, 5}));
  EXPECT_EQ(f.cache->trial_cursor(s), 3);
  EXPECT_EQ(f.cache->unfinished_numbers(s), (Numbers{0, 1, 2, 4, 5}));
  ASSERT_TRUE(f.cache->discard_cursor(s));

  // The same discard reported again (at the cursor) is applied idempotently.
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, -1, 4, 5}));
  EXPECT_EQ(f.backend->count("get_discarded_trials_diff"), 3u);
}

TEST(CachedStorageRefresh, TrialsMadeBetweenTheTwoReadsOfARefreshAreNeverSkipped) {
  Fixture f(/*discard=*/true);
  const auto s = f.study();
  for (int i = 0; i < 4; ++i) f.store->add_trial(s, TrialStateValues::complete({1.0}));
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3}));

  // Between the two reads of the next refresh another process creates trials 4, 5 and 6 and
  // discards 6. Empty slots count as final here, so an empty slot for 4 or 5 would never be filled.
  f.backend->after_next_diff_read = [&] {
    for (int i = 0; i < 3; ++i) f.store->add_trial(s, TrialStateValues::complete({2.0}));
    f.store->discarded_at[f.store->by_number(s, 6).trial_id] = ++f.store->clock;
  };
  ASSERT_TRUE(f.cache->refresh_trials(s));
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3, 4, 5, -1}));
  EXPECT_EQ(f.cache->trial_cursor(s), 6);
  f.store->add_trial(s, TrialStateValues::complete({3.0}));
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3, 4, 5, -1, 7}));
}

TEST(CachedStorageRefresh, WithoutDiscardingTheDiscardDiffIsNeverAsked) {
  Fixture f(/*discard=*/false);
  const auto s = f.study();
  for (int i = 0; i < 3; ++i) f.store->add_trial(s);
  ASSERT_TRUE(f.cache->discard_trials(std::vector<std::uint32_t>{f.store->by_number(s, 1).trial_id}));
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2}));  // discarded trials are still shown
  EXPECT_FALSE(f.cache->may_omit_trials());
  EXPECT_EQ(f.backend->count("get_discarded_trials_diff"), 0u);
}

TEST(CachedStorageRefresh, EmptyDiffsChangeNothing) {
  Fixture f(true);
  const auto s = f.store->add_study("elsewhere");
  ASSERT_TRUE(f.cache->refresh_trials(s));
  EXPECT_FALSE(f.cache->holds_study(s));  // no list created on the way
  EXPECT_EQ(f.cache->trial_cursor(s), kNoTrialCursor);
  EXPECT_FALSE(f.cache->discard_cursor(s));
}

// The cursor and the unfinished numbers are kept up to date from the slots that changed; they must
// stay what a pass over every slot gives, while this cache and another process create, finish and
// discard trials in any order.
TEST(CachedStorageRefresh, BookkeepingMatchesAPassOverEverySlot) {
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard);
    Fixture f(discard);
    Fixture other(discard, f.store);
    const auto s = f.study();
    std::mt19937 random(7);
    const auto pick_running = [&]() -> std::optional<std::uint32_t> {
      std::vector<std::uint32_t> running;
      for (const auto& [id, t] : f.store->trials) {
        if (!kavelin_core::is_finished(t.state()) && !f.store->discarded_at.contains(id)) {
          running.push_back(id);
        }
      }
      if (running.empty()) return std::nullopt;
      return running[random() % running.size()];
    };
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(step);
      CachedStorage& by = random() % 2 ? *f.cache : *other.cache;
      switch (random() % 4) {
        case 0:
          ASSERT_TRUE(by.create_new_trial(s));
          break;
        case 1:
          if (auto id = pick_running()) {
            ASSERT_TRUE(by.set_trial_state_values(*id, TrialStateValues::complete({1.0})));
          }
          break;
        case 2:
          if (auto id = pick_running(); id && discard) {
            const std::uint32_t ids[] = {*id};
            ASSERT_TRUE(by.discard_trials(ids));
          }
          break;
        default:
          ASSERT_TRUE(by.get_trials(s));
      }
      const TrialSlots& slots = **f.cache->get_trials(s);
      std::int64_t cursor = kNoTrialCursor;
      Numbers unfinished;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] ? kavelin_core::is_finished(slots[i]->state()) : discard) {
          cursor = static_cast<std::int64_t>(i);
        } else if (slots[i]) {
          unfinished.push_back(static_cast<std::uint32_t>(i));
        }
      }
      ASSERT_EQ(f.cache->trial_cursor(s), cursor);
      ASSERT_EQ(f.cache->unfinished_numbers(s), unfinished);
    }
  }
}

TEST(CachedStorageRefresh, AFailingReadAppliesNothing) {
  for (const char* failing : {"get_discarded_trials_diff", "get_trials_diff"}) {
    SCOPED_TRACE(failing);
    Fixture f(true);
    const auto s = f.study();
    f.store->add_trial(s);
    f.store->add_trial(s);
    EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1}));
    // Another process adds trial 2 and discards trial 0.
    f.store->add_trial(s);
    ASSERT_TRUE(f.backend->discard_trials(std::vector<std::uint32_t>{f.store->by_number(s, 0).trial_id}));

    f.backend->failures.emplace(failing, Error(ErrorKind::StorageError, "boom"));
    auto refreshed = f.cache->refresh_trials(s);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(refreshed.error().message, "boom");
    f.backend->failures.clear();
    EXPECT_FALSE(f.cache->discard_cursor(s));
    EXPECT_EQ(f.cache->unfinished_numbers(s), (Numbers{0, 1}));
    EXPECT_TRUE(f.cache->get_cached_trial(f.store->by_number(s, 0).trial_id));
    EXPECT_EQ(kind_of(f.cache->get_cached_trial(f.store->by_number(s, 2).trial_id)),
              ErrorKind::TrialNotFound);

    EXPECT_EQ(f.slots(s), (std::vector<int>{-1, 1, 2}));
  }
}

// ----- studies and reads -----

TEST(CachedStorageReads, StudiesComeFromTheBackend) {
  Fixture f;
  const auto a = f.study("a");
  EXPECT_EQ(kind_of(f.cache->create_new_study("a", kMin)), ErrorKind::DuplicatedStudy);
  EXPECT_EQ(f.slots(a), std::vector<int>{});  // right after creation: empty
  const auto b = f.store->add_study("b");     // another process
  ASSERT_EQ((*f.cache->get_studies())->size(), 2u);
  EXPECT_EQ((*f.cache->get_study(b))->name, "b");
  EXPECT_EQ(kind_of(f.cache->get_study(99)), ErrorKind::StudyNotFound);

  // set_study_attrs on a study made elsewhere after the last full read.
  const auto c = f.store->add_study("c");
  ASSERT_TRUE(f.cache->set_study_attrs(c, {{AttrKey::user("k"), "v"}}, false));
  EXPECT_EQ(*f.cache->get_study_attr(c, AttrKey::user("k")), "v");
  EXPECT_EQ(kind_of(f.cache->get_study_attr(c, AttrKey::user("missing"))), ErrorKind::AttrNotFound);
  EXPECT_EQ(kind_of(f.cache->set_study_attrs(c, {{AttrKey::user("k"), "w"}}, true)),
            ErrorKind::AttrOverwriteNotAllowed);
  EXPECT_EQ(kind_of(f.cache->set_study_attrs(99, {}, false)), ErrorKind::StudyNotFound);
  EXPECT_EQ(*f.cache->get_n_trials(c, std::nullopt), 0u);
  EXPECT_EQ(kind_of(f.cache->get_n_trials(99, std::nullopt)), ErrorKind::StudyNotFound);
}

TEST(CachedStorageReads, StudyWithoutTrialsMadeElsewhereReadsAsEmpty) {
  Fixture f;
  const auto s = f.store->add_study("elsewhere");
  EXPECT_EQ(f.slots(s), std::vector<int>{});
  EXPECT_EQ(*f.cache->get_joint_search_space(s), DistributionMap{});
  EXPECT_EQ(kind_of(f.cache->get_trial_id_from_study_id_trial_number(s, 0)),
            ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(f.cache->get_trials(99)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(f.cache->get_joint_search_space(99)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of(f.cache->get_trial_id_from_study_id_trial_number(99, 0)),
            ErrorKind::StudyNotFound);
}

TEST(CachedStorageReads, GetTrialRefreshesOnlyUnfinishedTrials) {
  Fixture f;
  const auto s = f.study();
  const auto done = f.cache->create_new_trial(s).value()->trial_id;
  const auto running = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_state_values(done, TrialStateValues::complete({0.5})));

  f.backend->calls.clear();
  EXPECT_EQ((*f.cache->get_trial(done))->state(), TrialState::COMPLETE);
  EXPECT_TRUE(f.backend->calls.empty());
  EXPECT_EQ((*f.cache->get_trial(running))->state(), TrialState::RUNNING);
  EXPECT_EQ(f.backend->calls, std::vector<std::string>{"get_trials_diff"});
  EXPECT_EQ(kind_of(f.cache->get_trial(999)), ErrorKind::TrialNotFound);
}

TEST(CachedStorageReads, TrialCreatedElsewhereIsLocatedByGetTrialOnly) {
  Fixture f;
  const auto s = f.study();
  const auto id = f.store->add_trial(s).trial_id;
  EXPECT_EQ(kind_of(f.cache->get_cached_trial(id)), ErrorKind::TrialNotFound);
  EXPECT_EQ((*f.cache->get_trial(id))->number, 0u);
  EXPECT_EQ((*f.cache->get_cached_trial(id))->trial_id, id);

  const auto id2 = f.store->add_trial(s).trial_id;
  f.backend->calls.clear();
  EXPECT_EQ(*f.cache->get_trial_number_from_id(id2), 1u);
  EXPECT_EQ(f.backend->calls, std::vector<std::string>{"get_trial"});  // no refresh
  EXPECT_EQ(*f.cache->get_trial_id_from_study_id_trial_number(s, 1), id2);
  EXPECT_EQ(kind_of(f.cache->get_trial_id_from_study_id_trial_number(s, 5)),
            ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(f.cache->get_trial_number_from_id(999)), ErrorKind::TrialNotFound);
}

// A label list is held once a trial holds values indexing it; until then it may still be replaced
// by new choices in another process, so every read goes to the store.
TEST(CachedStorageReads, CategoryLabelsAreHeldOnceATrialHoldsThem) {
  Fixture f;
  const auto s = f.study();
  const std::vector<CategoryLabel> ab = {CategoryLabel::of_string("a"), CategoryLabel::of_int(2)};
  ASSERT_TRUE(f.cache->set_category_labels(s, "x", ab));
  EXPECT_EQ(kind_of(f.cache->set_category_labels(s, "x", ab)), ErrorKind::AttrOverwriteNotAllowed);
  f.backend->calls.clear();
  for (int read = 0; read < 2; ++read) ASSERT_TRUE(f.cache->get_category_labels(s, "x", 2));
  EXPECT_EQ(f.backend->count("get_study"), 2u);
  const auto t = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_param(t, "x", Distribution::categorical(2), 1.0));
  ASSERT_TRUE(f.cache->set_trial_param(t, "y", Distribution::categorical(1), 0.0));
  ASSERT_TRUE(f.cache->get_category_labels(s, "x", 2));
  f.backend->calls.clear();
  auto held = f.cache->get_category_labels(s, "x", 2);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, ab);
  auto more = f.cache->get_category_labels(s, "x", 3);  // more than are stored: no list
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_TRUE(f.backend->calls.empty());

  // Labels written elsewhere are read from the study once, then held.
  ASSERT_TRUE(f.store->studies[s].attrs.emplace(AttrKey::system("category_labels:y:0"), "true").second);
  auto y = f.cache->get_category_labels(s, "y", 1);
  ASSERT_TRUE(y && *y);
  EXPECT_EQ(**y, std::vector<CategoryLabel>{CategoryLabel::of_bool(true)});
  EXPECT_EQ(f.backend->count("get_study"), 1u);
  ASSERT_TRUE(f.cache->get_category_labels(s, "y", 1));
  EXPECT_EQ(f.backend->count("get_study"), 1u);
  // Missing labels are not held.
  auto z = f.cache->get_category_labels(s, "z", 1);
  ASSERT_TRUE(z);
  EXPECT_FALSE(*z);
  EXPECT_EQ(kind_of(f.cache->get_category_labels(99, "z", 1)), ErrorKind::StudyNotFound);
}

TEST(CachedStorageReads, DeletedStudyLeavesNothingForANewStudyWithItsId) {
  Fixture f(true);
  const auto s = f.study("old");
  const auto t0 = f.cache->create_new_trial(s).value()->trial_id;
  const auto t1 = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->discard_trials(std::vector<std::uint32_t>{t1}));
  ASSERT_TRUE(f.cache->refresh_trials(s));
  ASSERT_TRUE(f.cache->discard_cursor(s));
  ASSERT_TRUE(f.cache->set_category_labels(s, "x", {CategoryLabel::of_int(1)}));

  ASSERT_TRUE(f.cache->delete_study(s));
  EXPECT_EQ(kind_of(f.cache->delete_study(s)), ErrorKind::StudyNotFound);
  const auto again = f.study("new");
  ASSERT_EQ(again, s);  // the store reuses the id
  EXPECT_EQ(f.slots(again), std::vector<int>{});
  EXPECT_EQ(f.cache->trial_cursor(again), kNoTrialCursor);
  EXPECT_FALSE(f.cache->discard_cursor(again));
  auto labels = f.cache->get_category_labels(again, "x", 1);
  ASSERT_TRUE(labels);
  EXPECT_FALSE(*labels);
  // The ids of the old study's trials, discarded one included, are unknown again.
  EXPECT_EQ(kind_of(f.cache->get_trial(t0)), ErrorKind::TrialNotFound);
  EXPECT_EQ(kind_of(f.cache->get_trial(t1)), ErrorKind::TrialNotFound);
}

TEST(CachedStorageReads, NewStudyUnderAnIdReusedAfterDeletionElsewhereStartsClean) {
  Fixture f;
  Fixture other(false, f.store);
  const auto s = f.study("old");
  ASSERT_TRUE(f.cache->set_category_labels(s, "x", {CategoryLabel::of_int(1)}));
  ASSERT_TRUE(other.cache->delete_study(s));
  ASSERT_EQ(f.study("new"), s);
  auto labels = f.cache->get_category_labels(s, "x", 1);
  ASSERT_TRUE(labels);
  EXPECT_FALSE(*labels);  // not the deleted study's labels
}

// A study deleted by another process and another created under its id: what the cache held for the
// old one must go, whichever signal shows the replacement first.
TEST(CachedStorageReads, StudyReplacedUnderItsIdElsewhereIsDroppedAndReadAfresh) {
  struct Case {
    const char* what;
    const char* new_name;
    int new_trials;
    // The read through which the cache meets the new study first.
    std::function<void(CachedStorage&, std::uint32_t)> meet;
  };
  const std::vector<Case> cases = {
      {"the study list names the id otherwise", "new", 1,
       [](CachedStorage& c, std::uint32_t) { ASSERT_TRUE(c.get_studies()); }},
      {"the study read names the id otherwise", "new", 1,
       [](CachedStorage& c, std::uint32_t s) { ASSERT_TRUE(c.get_study(s)); }},
      {"a held unfinished slot comes back under another trial id", "old", 3,
       [](CachedStorage& c, std::uint32_t s) { ASSERT_TRUE(c.get_trials(s)); }},
      {"a trial created here is numbered below the held slots", "old", 1,
       [](CachedStorage& c, std::uint32_t s) { ASSERT_TRUE(c.create_new_trial(s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Fixture other(false, f.store);
    const auto s = f.study("old");
    for (int i = 0; i < 3; ++i) {
      const auto id = f.cache->create_new_trial(s).value()->trial_id;
      if (i < 2) {
        ASSERT_TRUE(f.cache->set_trial_state_values(id, TrialStateValues::complete({1.0})));
      }
    }
    ASSERT_TRUE(f.cache->set_category_labels(s, "c", {CategoryLabel::of_string("a")}));
    ASSERT_EQ(f.slots(s), (std::vector<int>{0, 1, 2}));

    ASSERT_TRUE(other.cache->delete_study(s));
    ASSERT_EQ(other.study(c.new_name), s);
    const auto keep = other.study("keep");
    other.cache->create_new_trial(keep).value();  // takes trial id 1: the new study's ids differ
    std::vector<std::uint32_t> fresh;
    for (int i = 0; i < c.new_trials; ++i) {
      fresh.push_back(other.cache->create_new_trial(s).value()->trial_id);
    }
    ASSERT_TRUE(other.cache->set_category_labels(s, "c", {CategoryLabel::of_int(7)}));

    c.meet(*f.cache, s);
    for (std::uint32_t number = fresh.size(); number < f.store->count(s); ++number) {
      fresh.push_back(f.store->by_number(s, number).trial_id);  // made by the meeting itself
    }
    auto held = f.cache->get_trials(s);
    ASSERT_TRUE(held) << held.error().to_string();
    std::vector<std::uint32_t> ids;
    for (const auto& slot : **held) {
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->state(), TrialState::RUNNING);
      ids.push_back(slot->trial_id);
    }
    EXPECT_EQ(ids, fresh);
    EXPECT_EQ(f.cache->trial_cursor(s), kNoTrialCursor);
    auto labels = f.cache->get_category_labels(s, "c", 1);
    ASSERT_TRUE(labels && *labels);
    EXPECT_EQ(**labels, std::vector<CategoryLabel>{CategoryLabel::of_int(7)});
  }
}

TEST(CachedStorageReads, TrialIdMetInAnotherStudyDropsTheStudyItWasHeldIn) {
  Fixture f;
  Fixture other(false, f.store);
  const auto first = f.study("first");
  const auto second = f.study("second");
  const auto t = f.cache->create_new_trial(first).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_state_values(t, TrialStateValues::complete({1.0})));
  ASSERT_EQ(f.slots(first), std::vector<int>{0});

  ASSERT_TRUE(other.cache->delete_study(first));
  const auto reused = other.cache->create_new_trial(second).value()->trial_id;
  ASSERT_EQ(reused, t);  // the store hands the id out again

  ASSERT_EQ(f.slots(second), std::vector<int>{0});
  EXPECT_EQ((*f.cache->get_trial(t))->study_id, second);
  EXPECT_EQ((*f.cache->get_trial(t))->state(), TrialState::RUNNING);
  EXPECT_EQ(kind_of(f.cache->get_trials(first)), ErrorKind::StudyNotFound);
}

TEST(CachedStorageReads, LocationLearntWithoutItsStudyIsAskedAgain) {
  Fixture f;
  Fixture other(false, f.store);
  const auto gone = other.study("gone");
  const auto keep = other.study("keep");
  const auto t = other.cache->create_new_trial(gone).value()->trial_id;
  ASSERT_EQ(*f.cache->get_trial_number_from_id(t), 0u);  // a location, no trials held

  ASSERT_TRUE(other.cache->delete_study(gone));
  ASSERT_EQ(other.cache->create_new_trial(keep).value()->trial_id, t);  // the id, handed out again

  auto trial = f.cache->get_trial(t);
  ASSERT_TRUE(trial) << trial.error().to_string();
  EXPECT_EQ((*trial)->study_id, keep);
  EXPECT_EQ(*f.cache->get_trial_id_from_study_id_trial_number(keep, 0), t);
}

TEST(CachedStorageWrites, WriteToATrialOfAReplacedStudyNeverReachesAnotherTrial) {
  // Each write refreshes the trial's study first, finds it replaced, and refuses: the old trial id
  // now names a trial of another study.
  const std::vector<std::pair<const char*, std::function<Result<void>(CachedStorage&, std::uint32_t)>>>
      writes = {
          {"param", [](CachedStorage& c, std::uint32_t t) { return c.set_trial_param(t, "x", kX01, 0.5); }},
          {"attrs",
           [](CachedStorage& c, std::uint32_t t) {
             return c.set_trial_attrs(t, {{AttrKey::user("u"), "v"}}, false);
           }},
          {"intermediate values",
           [](CachedStorage& c, std::uint32_t t) { return c.set_trial_intermediate_values(t, {{1, 0.5}}); }},
          {"state",
           [](CachedStorage& c, std::uint32_t t) {
             return c.set_trial_state_values(t, TrialStateValues::complete({1.0}));
           }},
      };
  // In a unit, the state write learns of the replacement from the read after it, which undoes it.
  for (const auto& [what, write] : writes) for (bool units : {false, true}) {
    SCOPED_TRACE(std::string(what) + (units ? ", units" : ""));
    Fixture f;
    f.backend->units = units;
    Fixture other(false, f.store);
    const auto s = f.study("s");
    const auto t = f.cache->create_new_trial(s).value()->trial_id;
    ASSERT_EQ(f.slots(s), std::vector<int>{0});

    ASSERT_TRUE(other.cache->delete_study(s));
    ASSERT_EQ(other.study("s"), s);
    const auto keep = other.study("keep");
    ASSERT_EQ(other.cache->create_new_trial(keep).value()->trial_id, t);  // the old id, elsewhere
    ASSERT_NE(other.cache->create_new_trial(s).value()->trial_id, t);

    EXPECT_EQ(kind_of(write(*f.cache, t)), ErrorKind::TrialNotFound);
    for (const auto& [id, trial] : f.store->trials) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(trial.params.empty());
      EXPECT_TRUE(trial.attrs.empty());
      EXPECT_TRUE(trial.intermediate_values.empty());
      EXPECT_EQ(trial.state(), TrialState::RUNNING);
    }
  }
}

// The labels held for a parameter are the whole stored list, whatever count was asked first: a
// count above it is no list, a count below it the first labels.
TEST(CachedStorageReads, HeldLabelsAnswerEveryCountAsTheStoredListDoes) {
  const std::vector<CategoryLabel> ab = {CategoryLabel::of_string("a"), CategoryLabel::of_int(2)};
  struct Case {
    const char* what;
    std::function<void(Fixture&, std::uint32_t)> hold;
  };
  const std::vector<Case> cases = {
      {"written through the cache",
       [&](Fixture& f, std::uint32_t s) { ASSERT_TRUE(f.cache->set_category_labels(s, "x", ab)); }},
      {"written elsewhere, first read with one choice",
       [&](Fixture& f, std::uint32_t s) {
         for (auto& [key, value] : kavelin_core::category_labels_to_attrs("x", ab)) {
           f.store->studies[s].attrs.insert_or_assign(key, value);
         }
         ASSERT_TRUE(f.cache->get_category_labels(s, "x", 1));
       }},
      {"written elsewhere, first read with three choices",
       [&](Fixture& f, std::uint32_t s) {
         for (auto& [key, value] : kavelin_core::category_labels_to_attrs("x", ab)) {
           f.store->studies[s].attrs.insert_or_assign(key, value);
         }
         ASSERT_TRUE(f.cache->get_category_labels(s, "x", 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const auto s = f.study();
    const auto t = f.cache->create_new_trial(s).value()->trial_id;
    ASSERT_TRUE(f.cache->set_trial_param(t, "x", Distribution::categorical(2), 1.0));
    c.hold(f, s);
    for (int round = 0; round < 2; ++round) {
      for (std::uint64_t n : {0, 1, 2, 3}) {
        SCOPED_TRACE(n);
        auto labels = f.cache->get_category_labels(s, "x", n);
        ASSERT_TRUE(labels);
        if (n <= ab.size()) {
          ASSERT_TRUE(*labels);
          EXPECT_EQ(**labels, std::vector<CategoryLabel>(ab.begin(), ab.begin() + n));
        } else {
          EXPECT_FALSE(*labels);
        }
      }
    }
    EXPECT_LE(f.backend->count("get_study"), 1u);
  }
}

// ----- trial writes -----

// Labels a value of the study indexes never change, judged from what the backend holds now: values
// recorded elsewhere count, and so does a discarded trial the backend hides (it may have held any).
TEST(CachedStorageWrites, LabelsAValueIndexesAreNeverChanged) {
  const AttrKey c0 = AttrKey::system("category_labels:c:0");
  const struct {
    const char* name;
    bool discard;
    std::function<void(Fixture&, std::uint32_t study_id)> values;
    bool refused;
  } cases[] = {
      {"value set through the cache", false,
       [](Fixture& f, std::uint32_t s) {
         const auto t = f.cache->create_new_trial(s).value()->trial_id;
         ASSERT_TRUE(f.cache->set_trial_param(t, "c", Distribution::categorical(2), 1.0));
       },
       true},
      {"value recorded elsewhere", false,
       [](Fixture& f, std::uint32_t s) {
         ASSERT_TRUE(f.cache->get_trials(s));  // held before the value comes
         PersistedTrial& t = f.store->add_trial(s);
         t.params["c"] = 0.0;
         t.distributions["c"] = Distribution::categorical(2);
       },
       true},
      {"hidden discarded trial", true,
       [](Fixture& f, std::uint32_t s) {
         f.store->add_trial(s);
         ASSERT_TRUE(f.cache->discard_trials(std::vector<std::uint32_t>{f.store->by_number(s, 0).trial_id}));
       },
       true},
      {"value of another parameter", false,
       [](Fixture& f, std::uint32_t s) {
         const auto t = f.cache->create_new_trial(s).value()->trial_id;
         ASSERT_TRUE(f.cache->set_trial_param(t, "x", Distribution::categorical(2), 1.0));
       },
       false},
      {"no trial", false, [](Fixture&, std::uint32_t) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.discard);
    const auto s = f.study();
    ASSERT_TRUE(f.cache->set_category_labels(s, "c", {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")}));
    c.values(f, s);
    ASSERT_TRUE(f.cache->set_study_attrs(s, {{c0, "s:a"}}, false));  // the same text
    auto written = f.cache->set_study_attrs(s, {{c0, "s:z"}, {AttrKey::system("note"), "x"}}, false);
    EXPECT_EQ(f.store->studies[s].attrs.at(c0), c.refused ? "s:a" : "s:z");
    EXPECT_EQ(f.store->studies[s].attrs.contains(AttrKey::system("note")), !c.refused);
    if (!c.refused) {
      EXPECT_TRUE(written) << written.error().to_string();
      continue;
    }
    if (written) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(written.error().kind, ErrorKind::AttrOverwriteNotAllowed);
    EXPECT_EQ(f.cache->get_study(s).value()->attrs.at(c0), "s:a");
  }
}

TEST(CachedStorageWrites, FinishedTrialIsRefusedWithoutAnyBackendCall) {
  Fixture f;
  const auto s = f.study();
  const auto t = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_state_values(t, TrialStateValues::complete({1.0})));
  f.backend->calls.clear();
  EXPECT_EQ(kind_of(f.cache->set_trial_param(t, "x", kX01, 0.5)), ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(kind_of(f.cache->set_trial_attrs(t, {{AttrKey::user("a"), "1"}}, false)),
            ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(kind_of(f.cache->set_trial_intermediate_values(t, {{0, 1.0}})),
            ErrorKind::TrialAlreadyFinished);
  EXPECT_TRUE(f.backend->calls.empty());
  // The state write is the backend's to refuse, after the refresh in its unit that would show a
  // study replaced under its id.
  EXPECT_EQ(kind_of(f.cache->set_trial_state_values(t, TrialStateValues::fail())),
            ErrorKind::TrialAlreadyFinished);
  EXPECT_EQ(f.backend->calls,
            (std::vector<std::string>{"get_trials_diff", "set_trial_state_values"}));
}

TEST(CachedStorageWrites, IncompatibleDistributionSetThroughThisCacheIsCaughtBeforeTheBackend) {
  Fixture f;
  Fixture other(false, f.store);
  const auto s = f.study();
  const auto t0 = f.cache->create_new_trial(s).value()->trial_id;
  const auto t1 = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_param(t0, "n", Distribution::int_range(0, 9), 3));
  f.backend->calls.clear();
  EXPECT_EQ(kind_of(f.cache->set_trial_param(t1, "n", kX01, 0.5)),
            ErrorKind::IncompatibleDistribution);
  EXPECT_EQ(f.backend->count("set_trial_param"), 0u);

  // Set by another process: seen in the refreshed trials, so refused all the same.
  ASSERT_TRUE(other.cache->set_trial_param(t0, "m", Distribution::int_range(0, 9), 3));
  EXPECT_EQ(kind_of(f.cache->set_trial_param(t1, "m", kX01, 0.5)),
            ErrorKind::IncompatibleDistribution);
  EXPECT_EQ(f.backend->count("set_trial_param"), 0u);
}

// A categorical value is decided by the backend in the write's unit where it has units: labels
// replaced elsewhere just before the write (after the unit's refresh) refuse it, and nothing is
// stored. Without units the storage's default check is made, from what the cache holds.
TEST(CachedStorageWrites, CategoricalValueIsDecidedInTheBackendsUnit) {
  const std::vector<CategoryLabel> mine = {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  const std::vector<CategoryLabel> theirs = {CategoryLabel::of_string("c"),
                                             CategoryLabel::of_string("d")};
  const Distribution two = Distribution::categorical(2);
  struct Case {
    std::string what;
    bool units;
    bool replaced_before_write;
    bool finished_elsewhere;
    std::optional<ErrorKind> refusal;  // nothing: stored
    std::size_t backend_checks;        // calls of the backend's set_categorical_param
  };
  const Case cases[] = {
      {"unit, labels kept", true, false, false, std::nullopt, 1},
      {"unit, labels replaced", true, true, false, ErrorKind::IncompatibleDistribution, 1},
      {"unit, finished elsewhere and replaced", true, true, true, ErrorKind::TrialAlreadyFinished, 1},
      {"no unit, labels kept", false, false, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.backend->units = c.units;
    const auto s = f.study();
    const auto t = f.cache->create_new_trial(s).value()->trial_id;
    ASSERT_TRUE(f.cache->set_category_labels(s, "z", mine));
    if (c.replaced_before_write) {
      f.backend->after_next_diff_read = [&] {
        for (auto& [key, text] : kavelin_core::category_labels_to_attrs("z", theirs)) {
          f.store->studies.at(s).attrs.insert_or_assign(key, text);
        }
        if (c.finished_elsewhere) f.store->trials.at(t).state_values = TrialStateValues::fail();
      };
    }
    f.backend->calls.clear();
    auto r = f.cache->set_categorical_param(t, "z", two, 1, mine);
    EXPECT_EQ(f.backend->count("set_categorical_param"), c.backend_checks);
    if (c.refusal) {
      EXPECT_EQ(kind_of(r), *c.refusal);
      if (*c.refusal == ErrorKind::IncompatibleDistribution) {
        EXPECT_EQ(r.error().message, kavelin_core::different_choices_error("z").message);
      }
      EXPECT_TRUE(f.store->trials.at(t).params.empty());
      EXPECT_FALSE(f.cache->get_cached_trial(t).value()->params.contains("z"));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(f.store->trials.at(t).params.at("z"), 1.0);
      EXPECT_EQ(f.cache->get_cached_trial(t).value()->params.at("z"), 1.0);
      EXPECT_EQ(f.cache->get_cached_trial(t).value()->distributions.at("z"), two);
    }
  }
}

TEST(CachedStorageWrites, WritesReadTheTrialWrittenAndTrialsNeverSeenNotTheOthersRunning) {
  // Other workers' running trials are what a refresh reads again and again under many workers: a
  // write reads them only when its checks look at them, and a read before it answers.
  Fixture f;
  f.backend->units = true;
  const auto s = f.study();
  const auto mine = f.cache->create_new_trial(s).value()->trial_id;  // number 0
  f.store->add_trial(s);                                              // 1, running elsewhere
  f.store->add_trial(s);                                              // 2
  ASSERT_TRUE(f.cache->get_trials(s));
  ASSERT_TRUE(f.cache->set_trial_param(mine, "x", kX01, 0.5));  // first "x" here: reads them all
  f.store->by_number(s, 1).params["y"] = 1.0;                     // changed elsewhere
  f.store->add_trial(s);                                          // 3, never seen
  f.store->add_trial(s);                                          // 4, never seen

  struct Case {
    const char* what;
    std::function<bool()> call;
    std::vector<DiffCall> asked;
  };
  const Case cases[] = {
      {"a name set here before",
       [&] { return f.cache->set_trial_param(mine, "x", kX01, 0.25).has_value(); },
       {{s, {0}, 2}, {s, {}, kListedTrialsOnly}}},  // nothing read back after the write
      {"a trial id by number",
       [&] { return f.cache->get_trial_id_from_study_id_trial_number(s, 0).has_value(); },
       {{s, {0}, 4}}},
      {"a new trial", [&] { return f.cache->create_new_trial(s).has_value(); },
       {{s, {}, 4}, {s, {}, kListedTrialsOnly}}},  // read before the creation, nothing after it
      {"a state",
       [&] {
         return f.cache->set_trial_state_values(mine, TrialStateValues::complete({1.0})).has_value();
       },
       {{s, {}, 5}, {s, {0}, kListedTrialsOnly}}},  // the trial is read once, after the write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.backend->diff_calls.clear();
    ASSERT_TRUE(c.call());
    EXPECT_EQ(f.backend->diff_calls, c.asked);
  }
  // Trials 3 and 4 were read in passing; the change to trial 1 waits for a read.
  EXPECT_EQ((*f.cache->get_cached_trial(f.store->by_number(s, 4).trial_id))->number, 4u);
  const auto other = f.store->by_number(s, 1).trial_id;
  EXPECT_FALSE((*f.cache->get_cached_trial(other))->params.contains("y"));
  f.backend->diff_calls.clear();
  auto held = f.cache->get_trials(s);
  ASSERT_TRUE(held);
  EXPECT_EQ(f.backend->diff_calls, (std::vector<DiffCall>{{s, {1, 2, 3, 4, 5}, 0}}));
  EXPECT_TRUE((*held)->at(1)->params.contains("y"));
  EXPECT_EQ((*held)->at(0)->state(), TrialState::COMPLETE);
  EXPECT_TRUE((*held)->at(0)->datetime_complete.has_value());  // read back after the state write
}

TEST(CachedStorageWrites, ParamStateAndValuesReachTheHeldTrial) {
  Fixture f;
  const auto s = f.study();
  const auto t = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_param(t, "x", kX01, 0.25));
  ASSERT_TRUE(f.cache->set_trial_intermediate_values(t, {{0, 1.0}, {3, 2.0}}));
  ASSERT_TRUE(f.cache->set_trial_intermediate_values(t, {{3, 4.0}}));
  ASSERT_TRUE(f.cache->set_trial_intermediate_values(999, {}));  // empty map: nothing at all
  ASSERT_TRUE(f.cache->set_trial_attrs(t, {{AttrKey::user("a"), "1"}}, false));
  EXPECT_EQ(kind_of(f.cache->set_trial_attrs(t, {{AttrKey::user("a"), "2"}}, true)),
            ErrorKind::AttrOverwriteNotAllowed);
  ASSERT_TRUE(f.cache->set_trial_state_values(t, TrialStateValues::complete({0.5})));

  const PersistedTrial& held = **f.cache->get_cached_trial(t);
  EXPECT_EQ(held.params.at("x"), 0.25);
  EXPECT_EQ(held.distributions.at("x"), kX01);
  EXPECT_EQ(held.intermediate_values, (IntermediateValueMap{{0, 1.0}, {3, 4.0}}));
  EXPECT_EQ(held.attrs.at(AttrKey::user("a")), "1");
  EXPECT_EQ(held.state_values, TrialStateValues::complete({0.5}));
  EXPECT_TRUE(held.datetime_complete);  // the stored record was fetched
  EXPECT_TRUE(same_trial(held, f.store->trials.at(t)));
  EXPECT_EQ(*f.cache->get_joint_search_space(s), (DistributionMap{{"x", kX01}}));

  EXPECT_EQ(kind_of(f.cache->set_trial_param(999, "x", kX01, 0.5)), ErrorKind::TrialNotFound);
  EXPECT_EQ(kind_of(f.cache->set_trial_state_values(999, TrialStateValues::fail())),
            ErrorKind::TrialNotFound);
}

// A written -0.0 is held as the backend gives it back: without its sign from a backend that drops
// it, even on a finished trial (never fetched again), and with it from one that keeps it; with and
// without write units and discarding, whose reads after a write differ.
TEST(CachedStorageWrites, ANegativeZeroIsHeldAsTheBackendGivesItBack) {
  for (const bool unsigned_zero : {false, true}) {
    for (const bool units : {false, true}) {
      for (const bool discard : {false, true}) {
        SCOPED_TRACE(testing::Message() << "unsigned zero " << unsigned_zero << ", units " << units
                                        << ", discard " << discard);
        Fixture f(discard);
        f.backend->unsigned_zero = unsigned_zero;
        f.backend->units = units;
        const auto s = f.study();
        const auto t = f.cache->create_new_trial(s).value()->trial_id;
        const auto held = [&] { return *f.cache->get_cached_trial(t).value(); };
        ASSERT_TRUE(f.cache->set_trial_param(t, "x", kX01, -0.0));
        EXPECT_EQ(std::signbit(held().params.at("x")), !unsigned_zero);
        EXPECT_EQ(held().distributions.at("x"), kX01);
        ASSERT_TRUE(f.cache->set_trial_intermediate_values(t, {{0, -0.0}, {1, 2.0}}));
        EXPECT_EQ(std::signbit(held().intermediate_values.at(0)), !unsigned_zero);
        EXPECT_EQ(held().intermediate_values.at(1), 2.0);
        ASSERT_TRUE(f.cache->set_trial_state_values(t, TrialStateValues::complete({-0.0, 1.0})));
        EXPECT_EQ(std::signbit(held().state_values.values().at(0)), !unsigned_zero);
        EXPECT_EQ(held().state(), TrialState::COMPLETE);
        EXPECT_TRUE(same_trial(held(), f.store->trials.at(t)));
      }
    }
  }
}

TEST(CachedStorageWrites, FinishingATrialBelowTheCursorRaisesIt) {
  Fixture f;
  const auto s = f.study();
  const auto t0 = f.cache->create_new_trial(s).value()->trial_id;
  const auto t1 = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->set_trial_state_values(t1, TrialStateValues::complete({1.0})));
  EXPECT_EQ(f.cache->trial_cursor(s), 1);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{0});
  ASSERT_TRUE(f.cache->set_trial_state_values(t0, TrialStateValues::complete({2.0})));
  EXPECT_EQ((*f.cache->get_cached_trial(t0))->state(), TrialState::COMPLETE);
  EXPECT_EQ(f.cache->trial_cursor(s), 1);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{});
}

TEST(CachedStorageWrites, CreatingATrialAfterOthersWereCreatedElsewhereRefreshesOnce) {
  Fixture f;
  const auto s = f.study();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.cache->create_new_trial(s));
  f.store->add_trial(s);
  f.store->add_trial(s);
  f.backend->calls.clear();
  const PersistedTrial* t = *f.cache->create_new_trial(s);
  EXPECT_EQ(t->number, 5u);
  EXPECT_EQ(f.backend->calls, (std::vector<std::string>{"create_new_trial", "get_trials_diff"}));
  EXPECT_EQ(f.cache->unfinished_numbers(s), (Numbers{0, 1, 2, 3, 4, 5}));
  f.backend->calls.clear();
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(kind_of(f.cache->create_new_trial(99)), ErrorKind::StudyNotFound);
  // Without a gap, a backend without units is not read after the creation.
  f.backend->calls.clear();
  ASSERT_TRUE(f.cache->create_new_trial(s));
  EXPECT_EQ(f.backend->calls, std::vector<std::string>{"create_new_trial"});
}

// The waiting trials are answered from the trials held as unfinished and those stored since the
// last read: the first list reads the study, later ones read only the trials never seen, so a
// waiting trial stored elsewhere is listed by the next ask. A trial held as waiting is not read
// again (starting it reads it).
TEST(CachedStorageReads, WaitingTrialsAreListedFromWhatIsHeldAndWhatIsNew) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discarding" : "not discarding");
    auto store = std::make_shared<Store>();
    const auto s = store->add_study("s");
    const auto w0 = store->add_trial(s, TrialStateValues::waiting()).trial_id;
    store->add_trial(s, TrialStateValues::complete({1.0}));
    const auto w2 = store->add_trial(s, TrialStateValues::waiting()).trial_id;
    Fixture f(discard, store);
    EXPECT_EQ(f.cache->get_waiting_trial_ids(s).value(), (Numbers{w0, w2}));
    EXPECT_FALSE(f.backend->calls.empty());  // the study was read once
    f.backend->diff_calls.clear();
    EXPECT_EQ(f.cache->get_waiting_trial_ids(s).value(), (Numbers{w0, w2}));
    EXPECT_EQ(f.backend->diff_calls, (std::vector<DiffCall>{{s, {}, 2}}));

    // Another process starts trial 0 and stores a waiting trial: the new one is listed at once.
    store->by_number(s, 0).state_values = TrialStateValues::running();
    const auto w3 = store->add_trial(s, TrialStateValues::waiting()).trial_id;
    const Numbers listed = f.cache->get_waiting_trial_ids(s).value();
    // Trial 0 is not read again until a read of the study or its start (an ask that tries it reads
    // it first), whether discarded trials are hidden or not.
    EXPECT_EQ(listed, (Numbers{w0, w2, w3}));
    ASSERT_TRUE(f.cache->create_new_trial(s));
    ASSERT_TRUE(f.cache->get_trials(s));
    EXPECT_EQ(f.cache->get_waiting_trial_ids(s).value(), (Numbers{w2, w3}));
    // Another process finishes trial 2: seen at the next read of the study.
    store->by_number(s, 2).state_values = TrialStateValues::fail();
    ASSERT_TRUE(f.cache->get_trials(s));
    EXPECT_EQ(f.cache->get_waiting_trial_ids(s).value(), (Numbers{w3}));
    EXPECT_EQ(kind_of(f.cache->get_waiting_trial_ids(99)), ErrorKind::StudyNotFound);
  }
}

// Under writes only (no read of the study's trials), each write reads the trials created
// elsewhere since the last one, which are mostly running then. Those are read again once they
// pile up, so the list of unfinished numbers, which every read of the study fetches again, stays
// near what really runs however many trials other workers write.
TEST(CachedStorageWrites, OtherWorkersTrialsSeenRunningDoNotPileUp) {
  for (bool units : {false, true}) {
    for (bool discard : {false, true}) {
      SCOPED_TRACE(std::string(units ? "units" : "no units") + (discard ? ", discarding" : ""));
      Fixture f(discard);
      f.backend->units = units;
      const auto s = f.study();
      std::size_t largest = 0;
      for (int round = 0; round < 500; ++round) {
        // Two other workers: each starts a trial, and finishes the one it started last round.
        for (int w = 0; w < 2; ++w) {
          if (round > 0) {
            // Behind it: its own trial, then the other worker's and this cache's of last round.
            const std::uint32_t number = static_cast<std::uint32_t>(f.store->count(s)) - 3;
            auto& earlier = f.store->by_number(s, number);
            if (earlier.state() == TrialState::RUNNING) {
              earlier.state_values = TrialStateValues::complete({1.0});
            }
          }
          f.store->add_trial(s);
        }
        const auto mine = f.cache->create_new_trial(s);
        ASSERT_TRUE(mine);
        const auto id = (*mine)->trial_id;
        ASSERT_TRUE(f.cache->set_trial_param(id, "x", kX01, 0.5));
        ASSERT_TRUE(f.cache->set_trial_state_values(id, TrialStateValues::complete({0.5})));
        largest = std::max(largest, f.cache->unfinished_numbers(s).size());
      }
      EXPECT_LE(largest, 64u);
      // Nothing was lost on the way: a read of the study holds every trial as stored.
      auto held = f.cache->get_trials(s);
      ASSERT_TRUE(held);
      ASSERT_EQ((*held)->size(), f.store->count(s));
      for (const auto& slot : **held) {
        ASSERT_TRUE(slot);
        EXPECT_TRUE(same_trial(*slot, f.store->trials.at(slot->trial_id))) << slot->number;
      }
    }
  }
}

// A batch as a grid search lays it down: n trials enqueued in `study`, the first of them then
// started by a study over `other`, another handle on the same store, which runs it there.
void enqueue_batch_started_elsewhere(const kavelin_core::Study& study,
                                     const kavelin_core::StorageHandle& other, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(study.enqueue_trial({{"x", CategoryLabel::of_float(double(i) / n)}}));
  }
  kavelin_core::Study elsewhere{"s", kMin, other, study.sampler,
                                kavelin_core::make_in_memory_trial_queue(), study.study_id};
  auto taken = elsewhere.ask();
  ASSERT_TRUE(taken) << taken.error().to_string();
  ASSERT_EQ(taken->number(), 0u);
}

// Runs the rest of that batch through `study`: each ask starts the next trial, its x as enqueued.
void run_rest_of_batch(const kavelin_core::Study& study, std::uint32_t n) {
  for (std::uint32_t i = 1; i < n; ++i) {
    auto trial = study.ask();
    ASSERT_TRUE(trial) << trial.error().to_string();
    ASSERT_EQ(trial->number(), i);
    auto x = trial->suggest("x", kX01);
    ASSERT_TRUE(x) << x.error().to_string();
    EXPECT_EQ(*x, double(i) / n);
    ASSERT_TRUE(study.tell(i, TrialStateValues::complete({*x})));
  }
}

// A long batch of enqueued trials run one after another, with one of them started by another
// handle meanwhile: keeping the cursor, the unfinished numbers and the search-space cache up to
// date looks at what each ask changes, not at every trial still waiting behind it (which would
// cost about n * n / 2 a pass over the batch, and an ask makes several passes).
TEST(CachedStorageWrites, RunningAnEnqueuedBatchLooksAtEachTrialAFewTimes) {
  // Large enough that n * n / 2 is twice the bound below; the fake backend's own answers cost
  // what the study holds, so a longer batch only makes the test slow.
  constexpr std::uint32_t n = 256;
  for (bool units : {false, true}) {
    for (bool discard : {false, true}) {
      SCOPED_TRACE(std::string(units ? "units" : "no units") + (discard ? ", discarding" : ""));
      auto store = std::make_shared<Store>();
      const auto open = [&] {
        auto backend = std::make_unique<FakeBackend>(store, discard);
        backend->units = units;
        return std::make_unique<CachedStorage>(std::move(backend));
      };
      auto owned = open();
      CachedStorage* cache = owned.get();
      auto h = kavelin_core::make_storage_handle(std::move(owned));
      const auto sampler = std::make_shared<kavelin_core::RandomSampler>(
          kavelin_core::ChaCha12Rng::from_seed(1));
      auto study = kavelin_core::create_study_with_arc("s", h, sampler, kMin);
      ASSERT_TRUE(study) << study.error().to_string();
      ASSERT_NO_FATAL_FAILURE(
          enqueue_batch_started_elsewhere(*study, kavelin_core::make_storage_handle(open()), n));

      const std::uint64_t before = cache->looked_at(study->study_id);
      ASSERT_NO_FATAL_FAILURE(run_rest_of_batch(*study, n));
      EXPECT_LE(cache->looked_at(study->study_id) - before, 64 * n);

      auto held = cache->get_trials(study->study_id);
      ASSERT_TRUE(held);
      ASSERT_EQ((*held)->size(), n);
      EXPECT_EQ((**held)[0]->state(), TrialState::RUNNING);  // the other handle's, never run here
      for (std::uint32_t i = 1; i < n; ++i) {
        EXPECT_EQ((**held)[i]->state(), TrialState::COMPLETE) << i;
      }
      EXPECT_EQ(cache->unfinished_numbers(study->study_id), Numbers{0});
    }
  }
}

// A backend without a mark of others' writes (a storage written in Python): with a batch waiting,
// the reads the samplers make ask for the trials held unfinished only when the backend counts other
// COMPLETE trials than held, and then see what finished elsewhere.
TEST(CachedStorageReads, CompleteTrialsOverABackendWithoutAMarkReadUnfinishedOnlyWhenOneCompleted) {
  Fixture f;
  const auto s = f.study();
  f.store->add_trial(s, TrialStateValues::complete({1.0}));
  f.store->add_trial(s);  // running
  for (int i = 0; i < 10; ++i) f.store->add_trial(s, TrialStateValues::waiting());  // a batch
  ASSERT_EQ(f.cache->get_complete_trials(s)->size(), 1u);

  const std::vector<std::pair<std::string, std::function<bool()>>> reads = {
      {"get_complete_trials", [&] { return f.cache->get_complete_trials(s).has_value(); }},
      {"get_joint_search_space", [&] { return f.cache->get_joint_search_space(s).has_value(); }},
  };
  const auto held_state = [&](std::uint32_t number) {
    return f.cache->get_cached_trial(f.store->by_number(s, number).trial_id).value()->state();
  };
  std::uint32_t finished = 0;
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    f.backend->diff_calls.clear();
    ASSERT_TRUE(read());
    for (const DiffCall& call : f.backend->diff_calls) EXPECT_EQ(call.unfinished, Numbers{});

    f.store->add_trial(s, TrialStateValues::waiting());  // new: read whatever the count
    ++finished;
    f.store->by_number(s, finished).state_values = TrialStateValues::complete({2.0});
    f.backend->diff_calls.clear();
    ASSERT_TRUE(read());
    ASSERT_FALSE(f.backend->diff_calls.empty());
    EXPECT_FALSE(f.backend->diff_calls.back().unfinished.empty());
    EXPECT_EQ(held_state(finished), TrialState::COMPLETE);
  }
  EXPECT_EQ(f.cache->get_complete_trials(s)->size(), 3u);
}

// A backend that hides discarded trials but reports no discards of its own (a storage written in
// Python): a trial held as unfinished and discarded elsewhere is missing from the next read, which
// is what tells it discarded, instead of its being held as waiting or running for good.
// The same for a backend that said at construction it would hide nothing and hides discards later
// (a journal storage with no discard yet, behind a storage written in Python).
TEST(CachedStorageReads, UnfinishedTrialDiscardedElsewhereIsSeenWithoutADiscardReport) {
  for (bool said_it_hides : {true, false}) {
    SCOPED_TRACE(said_it_hides ? "hides discards" : "said it would not");
    auto store = std::make_shared<Store>();
    Fixture f(said_it_hides, store);
    f.backend->reports_discards = false;
    const auto s = f.study();
    const auto w0 = store->add_trial(s, TrialStateValues::waiting()).trial_id;
    const auto w1 = store->add_trial(s, TrialStateValues::waiting()).trial_id;
    EXPECT_EQ(f.cache->get_waiting_trial_ids(s).value(), (Numbers{w0, w1}));
    // Another process discards trial 0, and the backend hides it from then on.
    store->discarded_at[w0] = ++store->clock;
    if (!said_it_hides) f.backend->hide_discarded = true;
    EXPECT_EQ(kind_of(f.cache->get_trial(w0)), ErrorKind::TrialDiscarded);
    EXPECT_EQ(f.cache->get_waiting_trial_ids(s).value(), Numbers{w1});
    EXPECT_EQ(f.slots(s), (std::vector<int>{-1, 1}));
    EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{1});
  }
}

TEST(CachedStorageWrites, FinishedTemplateRaisesTheCursor) {
  Fixture f;
  const auto s = f.study();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.cache->set_trial_state_values(f.cache->create_new_trial(s).value()->trial_id,
                                                TrialStateValues::fail()));
  }
  PersistedTrial tmpl = PersistedTrial::make(0, 0, 0);
  tmpl.state_values = TrialStateValues::complete({3.0});
  tmpl.params = {{"x", 0.5}};
  tmpl.distributions = {{"x", kX01}};
  const PersistedTrial* t = *f.cache->create_new_trial_from_template(s, tmpl);
  EXPECT_EQ(t->number, 6u);
  EXPECT_EQ(t->params, tmpl.params);
  EXPECT_EQ(f.cache->trial_cursor(s), 6);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{});

  tmpl.state_values = TrialStateValues::waiting();
  t = *f.cache->create_new_trial_from_template(s, tmpl);
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{7});
}

TEST(CachedStorageWrites, DiscardPassesTheListUnchangedAndEmptiesEachSlotOnce) {
  Fixture f(true);
  const auto s = f.study();
  const auto t0 = f.cache->create_new_trial(s).value()->trial_id;
  const auto t1 = f.cache->create_new_trial(s).value()->trial_id;
  ASSERT_TRUE(f.cache->discard_trials(std::vector<std::uint32_t>{t1, t1}));
  EXPECT_EQ(f.backend->discard_calls.back(), (std::vector<std::uint32_t>{t1, t1}));
  EXPECT_EQ(f.cache->unfinished_numbers(s), Numbers{0});
  EXPECT_EQ(f.cache->trial_cursor(s), 1);
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, -1}));
  EXPECT_EQ(kind_of(f.cache->get_trial(t1)), ErrorKind::TrialDiscarded);
  EXPECT_EQ(*f.cache->get_trial_number_from_id(t1), 1u);
  EXPECT_EQ(kind_of(f.cache->set_trial_param(t1, "x", kX01, 0.5)), ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(f.cache->set_trial_state_values(t1, TrialStateValues::fail())),
            ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(f.cache->set_trial_intermediate_values(t1, {{0, 1.0}})),
            ErrorKind::TrialDiscarded);
  EXPECT_EQ(kind_of(f.cache->set_trial_attrs(t1, {}, false)), ErrorKind::TrialDiscarded);

  // An unknown id fails the whole call before the backend is asked.
  const auto before = f.backend->discard_calls.size();
  EXPECT_EQ(kind_of(f.cache->discard_trials(std::vector<std::uint32_t>{t0, 999})),
            ErrorKind::TrialNotFound);
  EXPECT_EQ(f.backend->discard_calls.size(), before);
  EXPECT_EQ(f.slots(s), (std::vector<int>{0, -1}));
}

TEST(CachedStorageWrites, BackendErrorsPassUnchangedAndLeaveTheHeldCopy) {
  using Write = std::function<Result<void>(CachedStorage&, std::uint32_t)>;
  const Write state = [](CachedStorage& c, std::uint32_t t) {
    return c.set_trial_state_values(t, TrialStateValues::complete({1.0}));
  };
  const Write param = [](CachedStorage& c, std::uint32_t t) {
    return c.set_trial_param(t, "x", kX01, 0.5);
  };
  const Write attrs = [](CachedStorage& c, std::uint32_t t) {
    return c.set_trial_attrs(t, {{AttrKey::user("a"), "1"}}, false);
  };
  const Write values = [](CachedStorage& c, std::uint32_t t) {
    return c.set_trial_intermediate_values(t, {{1, 1.0}});
  };
  const std::vector<std::pair<std::string, Write>> cases = {
      {"set_trial_state_values", state}, {"set_trial_param", param},
      {"set_trial_attrs", attrs},        {"set_trial_intermediate_values", values},
      {"get_trials_diff", state},        {"get_trials_diff", param},
      {"get_trials_diff", attrs},        {"get_trials_diff", values},
  };
  for (const auto& [op, write] : cases) {
    SCOPED_TRACE(op);
    Fixture f;
    const auto s = f.study();
    const auto t = f.cache->create_new_trial(s).value()->trial_id;
    const PersistedTrial before = **f.cache->get_cached_trial(t);
    f.backend->failures.emplace(op, Error(ErrorKind::StorageError, "disk full"));
    auto written = write(*f.cache, t);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(written.error().message, "disk full");
    EXPECT_TRUE(same_trial(**f.cache->get_cached_trial(t), before));
  }
}

TEST(CachedStorageWrites, NullBackendIsAProgramError) {
  EXPECT_THROW(CachedStorage(nullptr), kavelin_core::ProgramError);
}


// ----- end to end over an SQLite file -----

class CachedSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-cache-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  kavelin_core::StorageHandle open(bool apply_discard = false) {
    auto backend = SQLite3Storage::open((dir_ / "study.db").string(), true, apply_discard);
    EXPECT_TRUE(backend) << backend.error().to_string();
    return kavelin_core::make_storage_handle(std::make_unique<CachedStorage>(std::move(*backend)));
  }
  static kavelin_core::SamplerHandle sampler(std::uint64_t seed) {
    return std::make_shared<kavelin_core::RandomSampler>(kavelin_core::ChaCha12Rng::from_seed(seed));
  }
  // One ask/tell round: a float, an int and a categorical parameter; the value is x + n.
  static void run_trial(const kavelin_core::Study& study) {
    auto trial = study.ask();
    ASSERT_TRUE(trial) << trial.error().to_string();
    auto x = trial->suggest("x", kX01);
    ASSERT_TRUE(x) << x.error().to_string();
    auto n = trial->suggest("n", Distribution::int_range(0, 5));
    ASSERT_TRUE(n) << n.error().to_string();
    const std::vector<CategoryLabel> choices = {CategoryLabel::of_string("a"),
                                                CategoryLabel::of_string("b")};
    auto c = trial->suggest_categorical_enum("c", choices);
    ASSERT_TRUE(c) << c.error().to_string();
    auto told = study.tell(trial->number(), TrialStateValues::complete({*x + *n}));
    ASSERT_TRUE(told) << told.error().to_string();
  }
  static std::vector<PersistedTrial> trials_of(const kavelin_core::StorageHandle& h,
                                               std::uint32_t study_id) {
    auto guard = h->write();
    auto slots = (*guard)->get_trials(study_id);
    EXPECT_TRUE(slots) << slots.error().to_string();
    std::vector<PersistedTrial> out;
    if (slots) {
      for (const auto& s : **slots) {
        if (s) out.push_back(*s);
      }
    }
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(CachedSQLiteTest, SecondStorageOnTheFileSeesTheTrials) {
  auto first = open();
  auto study = kavelin_core::create_study_with_arc("s", first, sampler(1), kMin);
  ASSERT_TRUE(study) << study.error().to_string();
  for (int i = 0; i < 6; ++i) run_trial(*study);

  auto second = open();
  std::uint32_t study_id = 0;
  {
    auto guard = second->write();
    auto studies = (*guard)->get_studies();
    ASSERT_TRUE(studies);
    ASSERT_EQ((*studies)->size(), 1u);
    EXPECT_EQ((*studies)->front().name, "s");
    study_id = (*studies)->front().study_id;
    EXPECT_EQ(*(*guard)->get_n_trials(study_id, std::nullopt), 6u);
    auto labels = (*guard)->get_category_labels(study_id, "c", 2);
    ASSERT_TRUE(labels && *labels);
    EXPECT_EQ((**labels)[1], CategoryLabel::of_string("b"));
    EXPECT_EQ((*guard)->get_joint_search_space(study_id)->size(), 3u);
  }
  const auto a = trials_of(first, study_id);
  const auto b = trials_of(second, study_id);
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i].number, i);
    EXPECT_EQ(b[i].state(), TrialState::COMPLETE);
    EXPECT_EQ(b[i].params, a[i].params);
    EXPECT_EQ(b[i].distributions, a[i].distributions);
    EXPECT_EQ(b[i].state_values, a[i].state_values);
    EXPECT_EQ(b[i].state_values.values()[0], a[i].params.at("x") + a[i].params.at("n"));
  }

  // Both storages go on working on the study: numbers stay in step, each sees the other's trials.
  kavelin_core::Study other{"s", kMin, second, sampler(2), kavelin_core::make_in_memory_trial_queue(),
                            study_id};
  run_trial(other);
  run_trial(*study);
  run_trial(other);
  const auto final_a = trials_of(first, study_id);
  const auto final_b = trials_of(second, study_id);
  ASSERT_EQ(final_a.size(), 9u);
  ASSERT_EQ(final_b.size(), 9u);
  for (std::size_t i = 0; i < final_a.size(); ++i) {
    EXPECT_EQ(final_a[i].number, i);
    EXPECT_EQ(final_a[i].trial_id, final_b[i].trial_id);
    EXPECT_EQ(final_a[i].params, final_b[i].params);
    EXPECT_EQ(final_a[i].state_values, final_b[i].state_values);
  }
}

TEST_F(CachedSQLiteTest, EmptyStudyAndDiscardsSeenFromAnotherStorage) {
  auto first = open(/*apply_discard=*/true);
  auto second = open(/*apply_discard=*/true);
  std::uint32_t study_id = 0;
  {
    auto guard = first->write();
    study_id = (*(*guard)->create_new_study("s", kMin))->study_id;
  }
  EXPECT_TRUE(trials_of(second, study_id).empty());  // exists with no trials: an empty list

  std::vector<std::uint32_t> ids;
  {
    auto guard = first->write();
    for (int i = 0; i < 3; ++i) ids.push_back((*(*guard)->create_new_trial(study_id))->trial_id);
  }
  ASSERT_EQ(trials_of(second, study_id).size(), 3u);
  {
    auto guard = first->write();
    ASSERT_TRUE((*guard)->discard_trials(std::vector<std::uint32_t>{ids[1]}));
  }
  const auto seen = trials_of(second, study_id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].trial_id, ids[0]);
  EXPECT_EQ(seen[1].trial_id, ids[2]);
  {
    auto guard = second->write();
    EXPECT_EQ(kind_of((*guard)->get_trial(ids[1])), ErrorKind::TrialDiscarded);
    ASSERT_TRUE((*guard)->set_trial_state_values(ids[2], TrialStateValues::complete({1.0})));
  }
  auto guard = first->write();
  EXPECT_EQ((*(*guard)->get_trial(ids[2]))->state(), TrialState::COMPLETE);
  EXPECT_EQ(kind_of((*guard)->set_trial_param(ids[2], "x", kX01, 0.5)),
            ErrorKind::TrialAlreadyFinished);
}

// A study deleted through another storage on the file is gone for this one too: its reads of the
// study's trials fail as the study's reads do, instead of serving what it held.
TEST_F(CachedSQLiteTest, StudyDeletedThroughAnotherStorageIsGoneForItsTrialReads) {
  auto first = open();
  auto second = open();
  auto study = kavelin_core::create_study_with_arc("s", first, sampler(1), kMin);
  ASSERT_TRUE(study) << study.error().to_string();
  for (int i = 0; i < 3; ++i) run_trial(*study);
  const std::uint32_t study_id = study->study_id;
  ASSERT_EQ(trials_of(first, study_id).size(), 3u);
  {
    auto guard = second->write();
    ASSERT_TRUE((*guard)->delete_study(study_id));
  }
  auto guard = first->write();
  EXPECT_EQ(kind_of((*guard)->get_trials(study_id)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of((*guard)->get_trials(study_id)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of((*guard)->get_joint_search_space(study_id)), ErrorKind::StudyNotFound);
  EXPECT_EQ(kind_of((*guard)->get_waiting_trial_ids(study_id)), ErrorKind::StudyNotFound);
}

// Forwards every call to an SQLite storage and counts the trial records its reads hand back.
class CountingBackend final : public CachedStorageBackend {
 public:
  explicit CountingBackend(std::unique_ptr<SQLite3Storage> inner) : inner_(std::move(inner)) {}

  std::size_t trials_read = 0;

  Result<PersistedStudy> create_new_study(std::string name, std::vector<Direction> dirs) override {
    return inner_->create_new_study(std::move(name), std::move(dirs));
  }
  Result<void> delete_study(std::uint32_t study_id) override { return inner_->delete_study(study_id); }
  Result<PersistedTrial> create_new_trial(std::uint32_t study_id) override {
    return inner_->create_new_trial(study_id);
  }
  Result<PersistedTrial> create_new_trial_from_template(std::uint32_t study_id,
                                                        const PersistedTrial& tmpl) override {
    return inner_->create_new_trial_from_template(study_id, tmpl);
  }
  Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                               const Distribution& dist, double value) override {
    return inner_->set_trial_param(trial_id, name, dist, value);
  }
  Result<void> set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                     const Distribution& dist, double value,
                                     std::span<const CategoryLabel> labels) override {
    return inner_->set_categorical_param(trial_id, name, dist, value, labels);
  }
  Result<void> set_trial_state_values(std::uint32_t trial_id, TrialStateValues sv) override {
    return inner_->set_trial_state_values(trial_id, std::move(sv));
  }
  Result<void> set_trial_intermediate_values(std::uint32_t trial_id,
                                             IntermediateValueMap values) override {
    return inner_->set_trial_intermediate_values(trial_id, std::move(values));
  }
  Result<std::vector<PersistedStudy>> get_studies() override { return inner_->get_studies(); }
  Result<PersistedStudy> get_study(std::uint32_t study_id) override {
    return inner_->get_study(study_id);
  }
  Result<PersistedStudy> get_study_by_name(std::string_view name) override {
    return inner_->get_study_by_name(name);
  }
  Result<PersistedTrial> get_trial(std::uint32_t trial_id) override {
    auto trial = inner_->get_trial(trial_id);
    if (trial) ++trials_read;
    return trial;
  }
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override {
    return inner_->get_study_attr(study_id, key);
  }
  Result<void> set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool refuse) override {
    return inner_->set_study_attrs(study_id, std::move(attrs), refuse);
  }
  Result<void> set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool refuse) override {
    return inner_->set_trial_attrs(trial_id, std::move(attrs), refuse);
  }
  bool apply_discard() override { return inner_->apply_discard(); }
  Result<void> discard_trials(std::span<const std::uint32_t> ids) override {
    return inner_->discard_trials(ids);
  }
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(
      std::uint32_t study_id, std::optional<std::string_view> cursor) override {
    return inner_->get_discarded_trials_diff(study_id, cursor);
  }
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t study_id,
                                                      std::span<const std::uint32_t> unfinished,
                                                      std::int64_t cursor) override {
    return counted(inner_->get_trials_diff(study_id, unfinished, cursor));
  }
  Result<std::vector<PersistedTrial>> write_then_trials_diff(
      std::uint32_t study_id, const std::function<Result<void>()>& write,
      std::span<const std::uint32_t> unfinished, std::int64_t cursor,
      const TrialsCheck& check) override {
    return counted(inner_->write_then_trials_diff(study_id, write, unfinished, cursor, check));
  }
  bool reads_in_write_units() const override { return inner_->reads_in_write_units(); }
  Result<std::optional<std::uint64_t>> others_write_mark() override {
    return inner_->others_write_mark();
  }
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     std::optional<std::span<const TrialState>> states) override {
    return inner_->get_n_trials(study_id, states);
  }

 private:
  Result<std::vector<PersistedTrial>> counted(Result<std::vector<PersistedTrial>> trials) {
    if (trials) trials_read += trials->size();
    return trials;
  }
  std::unique_ptr<SQLite3Storage> inner_;
};

// A cached storage over a new SQLite file (any file there before is removed) whose backend counts
// the trial records its reads hand back; a null handle when the file cannot be opened.
struct CountedStorage {
  kavelin_core::StorageHandle handle;
  CountingBackend* counter = nullptr;
  CachedStorage* cache = nullptr;
};
CountedStorage open_counted(const std::filesystem::path& file, bool apply_discard) {
  std::filesystem::remove(file);
  auto backend = SQLite3Storage::open(file.string(), true, apply_discard);
  EXPECT_TRUE(backend) << backend.error().to_string();
  if (!backend) return {};
  auto owned = std::make_unique<CountingBackend>(std::move(*backend));
  CountedStorage out;
  out.counter = owned.get();
  auto cached = std::make_unique<CachedStorage>(std::move(owned));
  out.cache = cached.get();
  out.handle = kavelin_core::make_storage_handle(std::move(cached));
  return out;
}

// A grid search or a warm start enqueues many trials and then runs them. Each ask reads the waiting
// trial it starts; the others, which nothing changed, must not be read again at every ask, nor
// looked at again by the bookkeeping of what is held (the cost of a trial would then grow with the
// batch). A trial another handle on the file started meanwhile is still seen, and not run here.
TEST_F(CachedSQLiteTest, RunningAnEnqueuedBatchReadsEachTrialAFewTimesOnly) {
  struct Case {
    bool apply_discard;
    std::uint32_t n;
  };
  for (const Case c : {Case{false, 16}, Case{false, 64}, Case{false, 256}, Case{true, 16},
                       Case{true, 64}, Case{true, 256}}) {
    const std::uint32_t n = c.n;
    SCOPED_TRACE("enqueued: " + std::to_string(n) + (c.apply_discard ? ", discarded hidden" : ""));
    const auto [h, counter, cache] = open_counted(dir_ / "study.db", c.apply_discard);
    ASSERT_TRUE(h);
    auto study = kavelin_core::create_study_with_arc("s", h, sampler(1), kMin);
    ASSERT_TRUE(study) << study.error().to_string();
    ASSERT_NO_FATAL_FAILURE(enqueue_batch_started_elsewhere(*study, open(c.apply_discard), n));

    counter->trials_read = 0;
    const std::uint64_t looked_at = cache->looked_at(study->study_id);
    ASSERT_NO_FATAL_FAILURE(run_rest_of_batch(*study, n));
    // A few records a trial, however many wait behind it (read again at every ask, the waiting
    // trials would make it about n / 2).
    EXPECT_LE(counter->trials_read, 12 * n);
    // Looked at again by every ask, the waiting trials would make it about n * n / 2 a pass.
    EXPECT_LE(cache->looked_at(study->study_id) - looked_at, 64 * n);

    const auto held = trials_of(h, study->study_id);
    ASSERT_EQ(held.size(), n);
    EXPECT_EQ(held[0].state(), TrialState::RUNNING);  // the other handle's, never run here
    for (std::uint32_t i = 1; i < n; ++i) EXPECT_EQ(held[i].state(), TrialState::COMPLETE) << i;
  }
}

// A sampler that learns reads the study at every ask: its COMPLETE trials, the joint search space,
// the slots. A long batch still waiting, and trials that workers on the file started and never
// finished (asked through another handle, as by processes since killed), must not be read again
// at each of those reads while nobody else writes to the file: the cost of a trial would grow with
// them. What another handle then does to them is seen at the next read all the same.
TEST_F(CachedSQLiteTest, SamplerReadsPassOverUnfinishedTrialsNobodyElseChanged) {
  constexpr std::uint32_t kLeftRunning = 8;
  for (const bool apply_discard : {false, true}) {
    for (const std::uint32_t n : {24u, 96u}) {
      SCOPED_TRACE("enqueued: " + std::to_string(n) + (apply_discard ? ", discarded hidden" : ""));
      const auto [h, counter, cache] = open_counted(dir_ / "study.db", apply_discard);
      ASSERT_TRUE(h);
      auto study = kavelin_core::create_study_with_arc("s", h, sampler(1), kMin);
      ASSERT_TRUE(study) << study.error().to_string();
      for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(study->enqueue_trial({{"x", CategoryLabel::of_float(double(i) / n)}}));
      }
      auto other = open(apply_discard);
      kavelin_core::Study elsewhere{"s", kMin, other, study->sampler,
                                    kavelin_core::make_in_memory_trial_queue(), study->study_id};
      for (std::uint32_t i = 0; i < kLeftRunning; ++i) ASSERT_TRUE(elsewhere.ask());

      counter->trials_read = 0;
      const std::uint64_t looked_at = cache->looked_at(study->study_id);
      for (std::uint32_t i = kLeftRunning; i < n; ++i) {
        auto trial = study->ask();
        ASSERT_TRUE(trial) << trial.error().to_string();
        ASSERT_EQ(trial->number(), i);
        {
          auto guard = h->write();
          ASSERT_TRUE((*guard)->get_complete_trials(study->study_id));
          ASSERT_TRUE((*guard)->get_joint_search_space(study->study_id));
          ASSERT_TRUE((*guard)->get_trials(study->study_id));
        }
        auto x = trial->suggest("x", kX01);
        ASSERT_TRUE(x) << x.error().to_string();
        ASSERT_TRUE(study->tell(i, TrialStateValues::complete({*x})));
      }
      // A few records a trial (read again at each of those reads, the trials waiting and left
      // running would make it about 3 * n * n / 2).
      EXPECT_LE(counter->trials_read, 12 * n);
      EXPECT_LE(cache->looked_at(study->study_id) - looked_at, 64 * n);

      // Another handle finishes one of the trials it left running and writes to another.
      {
        auto guard = other->write();
        const std::uint32_t first = (*(*guard)->get_trials(study->study_id))->at(0)->trial_id;
        const std::uint32_t second = (*(*guard)->get_trials(study->study_id))->at(1)->trial_id;
        ASSERT_TRUE((*guard)->set_trial_state_values(first, TrialStateValues::complete({5.0})));
        ASSERT_TRUE((*guard)->set_trial_attrs(second, {{AttrKey::user("note"), "\"seen\""}}, false));
      }
      auto guard = h->write();
      auto complete = (*guard)->get_complete_trials(study->study_id);
      ASSERT_TRUE(complete) << complete.error().to_string();
      ASSERT_EQ(complete->size(), n - kLeftRunning + 1);
      EXPECT_EQ(complete->front()->number, 0u);
      EXPECT_EQ(complete->front()->state_values.values(), std::vector<double>{5.0});
      const TrialSlots& slots = **(*guard)->get_trials(study->study_id);
      EXPECT_EQ(slots.at(1)->attrs.at(AttrKey::user("note")), "\"seen\"");
      for (std::uint32_t i = 1; i < kLeftRunning; ++i) {
        EXPECT_EQ(slots.at(i)->state(), TrialState::RUNNING) << i;
      }
    }
  }
}

TEST_F(CachedSQLiteTest, ProcessesSharingTheFileAgreeOnEveryFinishedAndDiscardedTrial) {
  // Each process asks, tells and discards trials of one study while the others do the same; what
  // each one ends up holding as finished or discarded must be what a fresh storage reads.
  constexpr int kProcesses = 3;
  constexpr int kRounds = 24;
  std::uint32_t study_id = 0;
  {
    auto h = open(/*apply_discard=*/true);
    auto guard = h->write();
    study_id = (*(*guard)->create_new_study("s", kMin))->study_id;
  }
  // One text per slot: "-" for an empty (discarded) slot, "id:STATE:value" for a held trial.
  const auto view = [&](const kavelin_core::StorageHandle& h) {
    std::vector<std::string> out;
    auto guard = h->write();
    auto slots = (*guard)->get_trials(study_id);
    if (!slots) return std::vector<std::string>{"error: " + slots.error().to_string()};
    for (const auto& t : **slots) {
      if (!t) {
        out.emplace_back("-");
        continue;
      }
      std::string text = std::to_string(t->trial_id) + ":" + std::string(trial_state_name(t->state()));
      if (t->state() == TrialState::COMPLETE) text += ":" + std::to_string(t->state_values.values()[0]);
      out.push_back(std::move(text));
    }
    return out;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      {
        auto h = open(true);
        kavelin_core::Study study{"s", kMin, h, sampler(p), kavelin_core::make_in_memory_trial_queue(),
                                  study_id};
        for (int i = 0; i < kRounds; ++i) {
          auto trial = study.ask();
          if (!trial || !trial->suggest("x", kX01)) {
            ++failures;
            continue;
          }
          if (i % 3 == 0) {
            auto guard = h->write();
            const std::uint32_t ids[] = {trial->trial_id()};
            if (!(*guard)->discard_trials(ids)) ++failures;
          } else if (!study.tell(trial->number(), TrialStateValues::complete({double(i)}))) {
            ++failures;
          }
        }
        std::ofstream file(dir_ / ("view" + std::to_string(p)));
        for (const auto& line : view(h)) file << line << "\n";
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto fresh = view(open(true));
  ASSERT_EQ(fresh.size(), static_cast<std::size_t>(kProcesses * kRounds));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), "-"), kProcesses * kRounds / 3);
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream file(dir_ / ("view" + std::to_string(p)));
    std::string line;
    for (std::size_t i = 0; std::getline(file, line); ++i) {
      if (line.find(":RUNNING") != std::string::npos) continue;  // finished later by its owner
      ASSERT_LT(i, fresh.size());
      EXPECT_EQ(line, fresh[i]) << "process " << p << ", slot " << i;
    }
  }
}

}  // namespace
}  // namespace kavelin_storage
