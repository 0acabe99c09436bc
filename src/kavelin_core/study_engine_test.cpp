/*
 * Tests Study's ask, tell, enqueue_trial and add_trial, create_study_with_arc, get_best_trial,
 * get_pareto_front and validate_trials. Most tests build an Env: a study over a ScriptedStorage, a
 * ScriptedSampler and a ScriptedQueue. Raw pointers let a test inject failures, hooks, lock probes
 * and a peeking or front-only queue, then read what the engine did. Many tests run once with each
 * kind of queue, because ask looks through a queue that can peek without taking anything out but
 * must dequeue and requeue on a front-only one. The concurrency test and the race tests rely on
 * the storage alone moving a trial out of WAITING.
 */
#include "kavelin_core/study_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "kavelin_core/engine_test_support.hpp"
#include "kavelin_core/random_sampler.hpp"

namespace kavelin_core {
namespace {

using testing::LockProbe;
using testing::ScriptedQueue;
using testing::ScriptedSampler;
using testing::ScriptedStorage;

// A quiet NaN, used to check that NaN objective values are skipped by get_best_trial and refused
// by add_trial, get_pareto_front and validate_trials.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The text a poisoned lock reports; expected messages are a fixed prefix plus this text, so the
// tests never depend on its contents.
const std::string kPoison(kPoisonedLockText);

// A study over a scripted storage, sampler and queue, all reachable by the test.
struct Env {
  // The ScriptedStorage that `storage` owns, kept raw so a test can reach its scripting (failures,
  // hook, count, probe) and its wrapped `inner` storage, which tests read and change without the
  // lock.
  ScriptedStorage* storage_raw = nullptr;
  StorageHandle storage;
  // The same object the study holds as its sampler, so the test can read the contexts and states
  // it recorded and script its errors and hooks.
  std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>();
  // The ScriptedQueue that `queue` owns; tests read and edit its `ids` deque directly and set its
  // errors and the `peeks` switch.
  ScriptedQueue* queue_raw = nullptr;
  TrialQueueHandle queue;
  Study study;

  // `apply_discard` goes straight to the ScriptedStorage; only tests that call discard_trials pass
  // true.
  explicit Env(std::vector<Direction> directions = {Direction::Minimize},
               bool apply_discard = false) {
    auto st = std::make_unique<ScriptedStorage>(apply_discard);
    storage_raw = st.get();
    storage = make_storage_handle(std::move(st));
    auto q = std::make_unique<ScriptedQueue>();
    queue_raw = q.get();
    queue = make_trial_queue_handle(std::move(q));
    // The storage is fresh, so this study always gets id 0, and its first trials get ids and
    // numbers 0, 1, 2 in order.
    auto created = create_study_with_arc("study", storage, sampler, std::move(directions));
    EXPECT_TRUE(created.has_value());
    study = std::move(*created);
    // Replaces the in-memory queue that create_study_with_arc made with the scripted one, so every
    // ask and enqueue in the test goes through the scripted queue.
    study.trial_queue = queue;
  }

  // The stored record, read without the lock (single-threaded tests only).
  const PersistedTrial& record(std::uint32_t trial_id) const {
    // Goes past the storage handle's lock to the wrapped storage's held record; a missing id is
    // reported with the id before the dereference.
    auto r = storage_raw->inner.get_cached_trial(trial_id);
    EXPECT_TRUE(r.has_value()) << trial_id;
    return **r;
  }
  TrialState state(std::uint32_t trial_id) const { return record(trial_id).state(); }

  // Asks and tells one trial with the given values; returns its number.
  std::uint32_t complete(std::vector<double> values) const {
    auto trial = study.ask();
    EXPECT_TRUE(trial.has_value());
    EXPECT_TRUE(study.tell(trial->number(), TrialStateValues::complete(std::move(values))));
    return trial->number();
  }
};

// Takes the queue handle's write lock and gives back the queue itself, so a test can put ids in
// the queue (dead ones, another study's) without going through enqueue_trial.
TrialQueue& queue_of(const Study& s) { return **s.trial_queue->write(); }

// ---------------------------------------------------------------------------------------------
// create_study_with_arc

TEST(CreateStudy, MakesTheStudyWithAFreshEmptyQueue) {
  // A real InMemoryStorage and RandomSampler: creation is checked against the storage the engine
  // ships with, not a script.
  auto storage = make_storage_handle(std::make_unique<InMemoryStorage>());
  auto sampler = std::make_shared<RandomSampler>();
  auto a = create_study_with_arc("a", storage, sampler, {Direction::Minimize, Direction::Maximize});
  // Empty directions are accepted at creation; the second study in the same storage gets id 1.
  auto b = create_study_with_arc("b", storage, sampler, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->study_id, 0u);
  EXPECT_EQ(b->study_id, 1u);
  EXPECT_EQ(a->directions, (std::vector{Direction::Minimize, Direction::Maximize}));
  EXPECT_EQ(a->storage, storage);
  // Two studies over one storage still get distinct queues, since each creation makes its own
  // empty one.
  EXPECT_NE(a->trial_queue, b->trial_queue);
  // A fresh queue is empty, and says so with TrialQueueEmpty rather than with an id.
  EXPECT_EQ(queue_of(*a).dequeue().error().kind, ErrorKind::TrialQueueEmpty);
  // The study record is really in the storage, read back by id under the storage lock.
  auto stored = (*storage->write())->get_study(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->name, "a");
}

TEST(CreateStudy, ReportsStorageErrorsAndPoisonedLock) {
  auto storage = make_storage_handle(std::make_unique<InMemoryStorage>());
  auto sampler = std::make_shared<RandomSampler>();
  ASSERT_TRUE(create_study_with_arc("a", storage, sampler, {Direction::Minimize}));
  // The storage's DuplicatedStudy passes through unchanged, and a refused creation leaves the lock
  // usable.
  auto dup = create_study_with_arc("a", storage, sampler, {Direction::Minimize});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::DuplicatedStudy);
  EXPECT_FALSE(storage->is_poisoned());

  // Once the lock is poisoned, creation fails before reaching the storage, with Unexpected and the
  // guard prefix.
  storage->poison();
  auto poisoned = create_study_with_arc("b", storage, sampler, {Direction::Minimize});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(poisoned.error().message, "Failed to acquire a storage guard: " + kPoison);
}

TEST(CreateStudy, StudyIdsExhaustedIsAStorageErrorWithoutPoisoning) {
  auto mem = std::make_unique<InMemoryStorage>();
  // A study stored at the largest id leaves no id for the next one, so creation must fail with the
  // storage's StorageError; the lock stays unpoisoned because this is an ordinary error, not a
  // failure inside the locked step.
  ASSERT_TRUE(mem->insert_study_with_id(std::numeric_limits<std::uint32_t>::max(), "last", {}));
  auto storage = make_storage_handle(std::move(mem));
  auto r = create_study_with_arc("next", storage, std::make_shared<RandomSampler>(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
  EXPECT_FALSE(storage->is_poisoned());
}

// ---------------------------------------------------------------------------------------------
// ask: new trials

TEST(Ask, EmptyQueueCreatesNewTrials) {
  Env env;
  auto t0 = env.study.ask();
  auto t1 = env.study.ask();
  ASSERT_TRUE(t0 && t1);
  // With an empty queue and no waiting trials, each ask creates a new trial numbered after the
  // last one.
  EXPECT_EQ(t0->number(), 0u);
  EXPECT_EQ(t1->number(), 1u);
  EXPECT_EQ(t0->study_id(), env.study.study_id);
  // A new trial is started at creation, so it carries a start stamp equal to the stored one; an
  // enqueued trial resumed later has none (see the resume test below).
  EXPECT_TRUE(t0->datetime_start().has_value());
  EXPECT_FALSE(t0->datetime_complete().has_value());
  EXPECT_EQ(t0->datetime_start(), env.record(t0->trial_id()).datetime_start);
  EXPECT_TRUE(t0->fixed_params().empty());
  EXPECT_TRUE(t0->relative_params().empty());
  EXPECT_EQ(env.state(t0->trial_id()), TrialState::RUNNING);
  // No joint sampling: the joint search space is never read.
  EXPECT_EQ(env.storage_raw->count("get_joint_search_space"), 0u);
  // before_trial runs once per ask; the context holds the study id, the trial number, the trial id
  // and the directions, here number 1 for the second ask.
  ASSERT_EQ(env.sampler->before_contexts.size(), 2u);
  EXPECT_EQ(env.sampler->before_contexts[1],
            (SamplerContext{env.study.study_id, 1, t1->trial_id(), {Direction::Minimize}}));
}

TEST(Ask, LockAndQueueFailures) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  // Each case fails before any trial is stored and before the sampler is called: the queue is
  // consulted first, then the storage.
  const std::vector<Case> cases = {
      {"queue poisoned", [](Env& e) { e.queue->poison(); }, ErrorKind::Unexpected,
       "Failed to acquire a queue guard: " + kPoison},
      {"dequeue fails", [](Env& e) { e.queue_raw->dequeue_error = Error(ErrorKind::StorageError, "io"); },
       ErrorKind::StorageError, "io"},
      {"storage poisoned", [](Env& e) { e.storage->poison(); }, ErrorKind::Unexpected,
       "Failed to acquire a storage guard: " + kPoison},
      {"create fails",
       [](Env& e) { e.storage_raw->failures.emplace("create_new_trial", Error(ErrorKind::StorageError, "full")); },
       ErrorKind::StorageError, "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env);
    auto r = env.study.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(env.sampler->before_contexts.empty());
    // No trial slot was written for the study in any case.
    EXPECT_TRUE(env.storage_raw->inner.get_trials(env.study.study_id).value()->empty());
  }
}

TEST(Ask, TrialIdsExhaustedIsAStorageErrorWithoutPoisoning) {
  Env env;
  // A trial stored at the largest id leaves no id for the next trial, so both ask and
  // enqueue_trial hit the storage's StorageError.
  ASSERT_TRUE(env.storage_raw->inner.insert_trial_with_id(
      env.study.study_id, std::numeric_limits<std::uint32_t>::max(), 0));
  auto r = env.study.ask();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
  EXPECT_FALSE(env.storage->is_poisoned());
  EXPECT_FALSE(env.queue->is_poisoned());
  // enqueue_trial stores before it queues, so a storage refusal leaves the queue untouched, as the
  // empty `ids` shows.
  auto e = env.study.enqueue_trial({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::StorageError);
  EXPECT_TRUE(env.queue_raw->ids.empty());
}

// ---------------------------------------------------------------------------------------------
// ask: queued trials

TEST(Ask, ResumesEnqueuedTrialsInOrderWithTheirFixedParams) {
  Env env;
  // A fixed parameter may have an empty name; the map comes back from the resumed trial exactly as
  // given.
  FixedParamMap p0{{"x", CategoryLabel::of_float(1.5)}, {"", CategoryLabel::of_int(3)}};
  FixedParamMap p1{{"y", CategoryLabel::of_string("a")}};
  ASSERT_TRUE(env.study.enqueue_trial(p0));
  ASSERT_TRUE(env.study.enqueue_trial(p1));
  // enqueue_trial stores the trial WAITING; it is set RUNNING only when an ask takes it.
  EXPECT_EQ(env.state(0), TrialState::WAITING);

  auto first = env.study.ask();
  ASSERT_TRUE(first);
  // Trial 0 is the first stored trial, so its id and number are both 0.
  EXPECT_EQ(first->trial_id(), 0u);
  EXPECT_EQ(first->number(), 0u);
  EXPECT_EQ(first->fixed_params(), p0);
  EXPECT_EQ(env.state(0), TrialState::RUNNING);
  // The stamps are those stored before the trial was set running: an enqueued trial has none.
  EXPECT_FALSE(first->datetime_start().has_value());
  EXPECT_FALSE(first->datetime_complete().has_value());

  auto second = env.study.ask();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->trial_id(), 1u);
  EXPECT_EQ(second->fixed_params(), p1);
  // Both queued trials have been taken and nothing else waits in the storage, so this ask creates
  // trial 2.
  auto third = env.study.ask();  // queue empty again: a new trial
  ASSERT_TRUE(third);
  EXPECT_EQ(third->number(), 2u);
}

TEST(Ask, FixedParamsComeOnlyFromReadableSystemAttributes) {
  Env env;
  // Only the system key "fixed_params:ok" both has the exact prefix and a value that reads as a
  // label (the stored label forms are shown in Enqueue.StoresAWaitingTemplateAndQueuesItsId); the
  // bad value, the user key and the key without the colon are all ignored.
  AttrMap attrs{
      {AttrKey::system("fixed_params:bad"), "not a label"},
      {AttrKey::user("fixed_params:user"), "i:1"},
      {AttrKey::system("fixed_paramsx"), "i:1"},
      {AttrKey::system("fixed_params:ok"), "true"},
  };
  ASSERT_TRUE(env.study.enqueue_trial({}, attrs));
  auto t = env.study.ask();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fixed_params(), (FixedParamMap{{"ok", CategoryLabel::of_bool(true)}}));
  // User attributes of an enqueued trial do not appear in the trial's local copy.
  EXPECT_TRUE(t->get_user_attrs().empty());
}

// Queued ids that can never run are dropped; ask goes on with the next queued id or a new trial.
TEST(Ask, DropsQueuedIdsThatCanNeverRun) {
  struct Case {
    const char* name;
    // Returns the unusable id to queue first.
    std::function<std::uint32_t(Env&)> arrange;
  };
  // Each case returns an id that cannot run in this study: one never stored, one already COMPLETE,
  // one discarded, and one whose study has been deleted.
  const std::vector<Case> cases = {
      {"unknown id", [](Env&) { return 4242u; }},
      {"finished trial",
       [](Env& e) {
         e.complete({1.0});
         return 0u;
       }},
      {"discarded trial",
       [](Env& e) {
         auto t = e.study.ask();
         const std::uint32_t id = t->trial_id();
         EXPECT_TRUE(e.storage_raw->inner.discard_trials(std::span(&id, 1)));
         return id;
       }},
      {"study deleted",
       [](Env& e) {
         auto other = create_study_with_arc("gone", e.storage, e.sampler, {Direction::Minimize});
         auto t = other->ask();
         EXPECT_TRUE(e.storage_raw->inner.delete_study(other->study_id));
         return t->trial_id();
       }},
  };
  for (const auto& c : cases) {
    // Four variants per case: whether a usable id of this study follows the bad one, and whether
    // the queue can peek.
    for (int variant = 0; variant < 4; ++variant) {
      const bool second_queued = variant % 2 == 1, peeks = variant >= 2;
      SCOPED_TRACE(std::string(c.name) + (second_queued ? ", another id queued" : ", alone") +
                   (peeks ? ", peeking queue" : ", front-only queue"));
      // apply_discard is needed by the "discarded trial" case; the others do not notice it.
      Env env({Direction::Minimize}, /*apply_discard=*/true);
      env.queue_raw->peeks = peeks;
      const std::uint32_t bad = c.arrange(env);
      // The bad id goes in directly, so it sits at the front, ahead of any id that enqueue_trial
      // adds next.
      ASSERT_TRUE(queue_of(env.study).enqueue(bad));
      std::optional<std::uint32_t> good;
      if (second_queued) {
        ASSERT_TRUE(env.study.enqueue_trial({{"x", CategoryLabel::of_int(1)}}));
        // The id enqueue_trial just stored and queued; the ask should pass over the bad id and
        // start this one.
        good = env.queue_raw->ids.back();
      }
      // Taken before the ask, so the else branch can tell that exactly one new trial was created.
      const auto trials_before = env.storage_raw->inner.get_trials(env.study.study_id).value()->size();
      auto t = env.study.ask();
      ASSERT_TRUE(t) << t.error().to_string();
      if (good) {
        EXPECT_EQ(t->trial_id(), *good);
        EXPECT_EQ(env.state(*good), TrialState::RUNNING);
      } else {
        // With no usable id queued, the ask falls through to creating a fresh trial.
        EXPECT_EQ(env.storage_raw->inner.get_trials(env.study.study_id).value()->size(),
                  trials_before + 1);
      }
      // In every variant the bad entry has been removed, not put back, and a used good entry is
      // gone too.
      EXPECT_TRUE(env.queue_raw->ids.empty());
    }
  }
}

TEST(Ask, LeavesAnotherStudysTrialQueuedForThatStudy) {
 for (bool peeks : {false, true}) {
  SCOPED_TRACE(peeks ? "peeking queue" : "front-only queue");
  Env env;
  env.queue_raw->peeks = peeks;
  auto other = create_study_with_arc("other", env.storage, env.sampler, {Direction::Minimize});
  ASSERT_TRUE(other);
  // Both study records now hold the same queue handle, so the other study's enqueue lands where
  // this study's ask looks.
  other->trial_queue = env.queue;  // one queue shared by both studies
  ASSERT_TRUE(other->enqueue_trial({{"x", CategoryLabel::of_int(1)}}));
  const std::uint32_t foreign = env.queue_raw->ids.back();

  // The only queued id belongs to the other study, so this ask passes over it and creates a new
  // trial of its own.
  auto t = env.study.ask();
  ASSERT_TRUE(t);
  EXPECT_NE(t->trial_id(), foreign);
  EXPECT_EQ(t->study_id(), env.study.study_id);
  EXPECT_EQ(env.state(foreign), TrialState::WAITING);  // untouched
  // The foreign id is still queued and still WAITING, for both kinds of queue.
  EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{foreign}));

  // The study it belongs to resumes it.
  auto resumed = other->ask();
  ASSERT_TRUE(resumed);
  // The owning study takes it from the shared queue, which then holds nothing.
  EXPECT_EQ(resumed->trial_id(), foreign);
  EXPECT_TRUE(env.queue_raw->ids.empty());
 }
}

// Ids of two studies interleaved in one queue: each study resumes its own in the order they were
// enqueued, and passing over the other's ids never reorders them.
TEST(Ask, SharedQueueKeepsEachStudysOrder) {
 for (bool peeks : {false, true}) {
  SCOPED_TRACE(peeks ? "peeking queue" : "front-only queue");
  Env env;
  env.queue_raw->peeks = peeks;
  auto other = create_study_with_arc("other", env.storage, env.sampler, {Direction::Minimize});
  ASSERT_TRUE(other);
  other->trial_queue = env.queue;
  std::vector<std::uint32_t> mine, theirs;
  // The queue ends up as their id, my id, three times over, then their fourth id and then the dead
  // id 4242.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other->enqueue_trial({}));
    theirs.push_back(env.queue_raw->ids.back());
    ASSERT_TRUE(env.study.enqueue_trial({}));
    mine.push_back(env.queue_raw->ids.back());
  }
  ASSERT_TRUE(other->enqueue_trial({}));
  theirs.push_back(env.queue_raw->ids.back());
  // A dead id among them is dropped.
  ASSERT_TRUE(queue_of(env.study).enqueue(4242));

  // Each ask skips the other study's ids ahead of it and starts this study's next id, in the order
  // they were enqueued.
  for (std::uint32_t want : mine) {
    auto t = env.study.ask();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->trial_id(), want);
  }
  // The queue runs dry for this study: a new trial, and the other study's ids stay queued in order.
  auto fresh = env.study.ask();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::count(mine.begin(), mine.end(), fresh->trial_id()), 0);
  // Even a front-only queue, which cycles foreign ids to the back, leaves them in their original
  // order.
  EXPECT_EQ(env.queue_raw->ids, std::deque<std::uint32_t>(theirs.begin(), theirs.end()));
  for (std::uint32_t want : theirs) {
    auto t = other->ask();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->trial_id(), want);
  }
  EXPECT_TRUE(env.queue_raw->ids.empty());
 }
}

// A study looking through a shared queue never takes another study's entry out, not even for a
// moment: a worker of that study (or a process killed meanwhile) always finds every entry, in order.
TEST(Ask, PassingOverAnotherStudysEntriesNeverTakesThemOut) {
  Env env;
  env.queue_raw->peeks = true;
  auto other = create_study_with_arc("other", env.storage, env.sampler, {Direction::Minimize});
  ASSERT_TRUE(other);
  other->trial_queue = env.queue;
  std::vector<std::uint32_t> theirs;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(other->enqueue_trial({}));
    theirs.push_back(env.queue_raw->ids.back());
  }
  ASSERT_TRUE(env.study.enqueue_trial({}));
  const std::uint32_t mine = env.queue_raw->ids.back();
  ASSERT_TRUE(other->enqueue_trial({}));
  theirs.push_back(env.queue_raw->ids.back());

  // Checked at every storage call of the asks (the queue lock is free then).
  int missing = 0;
  // Runs at every storage operation, so it sees the queue in every state the asks leave it in
  // between queue steps.
  env.storage_raw->hook = [&](std::string_view) {
    std::vector<std::uint32_t> queued;
    for (std::uint32_t id : env.queue_raw->ids) {
      if (std::count(theirs.begin(), theirs.end(), id) != 0) queued.push_back(id);
    }
    if (queued != theirs) ++missing;
  };
  // The first ask starts this study's queued trial; the next two find only foreign entries and
  // create new trials.
  for (int i = 0; i < 3; ++i) {  // its own trial, then new ones
    auto t = env.study.ask();
    ASSERT_TRUE(t);
    if (i == 0) {
      EXPECT_EQ(t->trial_id(), mine);
    }
    ASSERT_TRUE(env.study.tell(t->number(), TrialStateValues::complete({0.0})));
  }
  EXPECT_EQ(missing, 0);
  // A peeking queue is never dequeued from: entries come out only by removal.
  EXPECT_EQ(env.queue_raw->dequeues, 0u);
  // Only this study's entry is removed; the other study's six entries remain in order.
  EXPECT_EQ(env.queue_raw->removals, 1u);
  EXPECT_EQ(env.queue_raw->ids, std::deque<std::uint32_t>(theirs.begin(), theirs.end()));
}

// Other studies' ids met once are passed over later without reading the storage; ids no longer
// queued are forgotten when a look goes through the whole queue.
TEST(Ask, KnownIdsOfOtherStudiesAreNotReadAgain) {
  for (bool peeks : {false, true}) {
    SCOPED_TRACE(peeks ? "peeking queue" : "front-only queue");
    Env env;
    env.queue_raw->peeks = peeks;
    auto other = create_study_with_arc("other", env.storage, env.sampler, {Direction::Minimize});
    ASSERT_TRUE(other);
    other->trial_queue = env.queue;
    // Twenty queued trials of the other study, with nothing of this study queued.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(other->enqueue_trial({}));
    const std::deque<std::uint32_t> theirs = env.queue_raw->ids;
    // Reads of a trial, fresh or held: the other study's trials are held already, so a fresh
    // read (which may re-read that study's trials) is not needed to tell them apart.
    auto reads = [&] { return env.storage_raw->count("get_trial") + env.storage_raw->cached_reads; };
    // The first ask reads each of the twenty foreign trials once (from the held records) to learn
    // their study; the two later asks recognize them from foreign_trial_ids and read none.
    for (std::size_t reads_expected : {20u, 0u, 0u}) {
      const std::size_t reads_before = reads();
      const std::size_t fresh_before = env.storage_raw->count("get_trial");
      auto t = env.study.ask();
      ASSERT_TRUE(t);
      EXPECT_EQ(reads() - reads_before, reads_expected);
      // No fresh get_trial read happens at all: held records are enough to tell whose trial an id
      // is.
      EXPECT_EQ(env.storage_raw->count("get_trial"), fresh_before);
      EXPECT_EQ(env.queue_raw->ids, theirs);
    }
    // All twenty ids are known now.
    EXPECT_EQ(env.study.foreign_trial_ids->snapshot()->size(), 20u);
    // Copies of the study record share what was learned.
    Study copy = env.study;
    const std::size_t reads_before = reads();
    // The copy shares the same ForeignTrialIds, so it passes over the foreign ids without a single
    // read.
    ASSERT_TRUE(copy.ask());
    EXPECT_EQ(reads(), reads_before);

    // The other study takes all twenty out of the queue, leaving it empty.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(other->ask());
    ASSERT_TRUE(env.study.ask());
    // A peeking look through the now empty queue keeps only the ids it met, which are none; with a
    // front-only queue the twenty known ids stay here.
    EXPECT_EQ(env.study.foreign_trial_ids->snapshot()->size(), peeks ? 0u : 20u);
  }
}

// Looking past known ids of a front-only queue takes everything out and queues it again; a queue
// that refuses the ids back is reported with every id it no longer holds.
TEST(Ask, FrontOnlyQueueRefusingIdsBackNamesThem) {
  Env env;
  auto other = create_study_with_arc("other", env.storage, env.sampler, {Direction::Minimize});
  ASSERT_TRUE(other);
  other->trial_queue = env.queue;
  ASSERT_TRUE(other->enqueue_trial({}));
  ASSERT_TRUE(other->enqueue_trial({}));
  // The queue holds only the other study's ids 0 and 1: this ask records them as foreign and
  // creates trial 2.
  ASSERT_TRUE(env.study.ask());  // learns ids 0 and 1
  EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{0, 1}));
  ASSERT_TRUE(env.study.enqueue_trial({}));  // id 3 (2 was the new trial)
  ASSERT_TRUE(other->enqueue_trial({}));     // id 4
  const Error full(ErrorKind::StorageError, "full");
  // Every later enqueue fails, including the ones that would put ids back.
  env.queue_raw->enqueue_error = full;
  auto r = env.study.ask();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
  // Ids 0 and 1 were known from the first ask, while 3 and 4 were queued after it; the message
  // wraps the queue's error text in Unexpected and lists every id that was taken out and not
  // requeued.
  EXPECT_EQ(r.error().message, "Failed to put queued trials back (0, 1, 4, 3): " + full.to_string());
}

// The storage decides which of several workers starts a queued trial (the record a worker read
// may be older than the storage); a worker that loses moves on to the next queued id.
TEST(Ask, LosingTheStartOfAQueuedTrialMovesOn) {
  for (bool peeks : {false, true}) {
    SCOPED_TRACE(peeks ? "peeking queue" : "front-only queue");
    Env env;
    env.queue_raw->peeks = peeks;
    ASSERT_TRUE(env.study.enqueue_trial({}));
    ASSERT_TRUE(env.study.enqueue_trial({}));
    bool raced = false;
    // The hook runs before the storage applies this operation: it sets trial 0 RUNNING in the
    // wrapped storage just ahead of the ask's own WAITING-to-RUNNING write, so that write is
    // refused.
    env.storage_raw->hook = [&](std::string_view op) {
      if (op != "set_trial_state_values" || raced) return;
      raced = true;  // another worker starts trial 0 between this ask's read and its write
      ASSERT_TRUE(env.storage_raw->inner.set_trial_state_values(0, TrialStateValues::running()));
    };
    auto t = env.study.ask();
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_TRUE(raced);
    // The lost start does not fail the ask: its entry is dropped and queued trial 1 is started
    // instead.
    EXPECT_EQ(t->trial_id(), 1u);
    EXPECT_TRUE(env.queue_raw->ids.empty());
    // Trial 0 is RUNNING because the hook started it, not this ask.
    EXPECT_EQ(env.state(0), TrialState::RUNNING);
    EXPECT_EQ(env.state(1), TrialState::RUNNING);
  }
}

// The entry of a started trial is removed after the trial was set running. A worker that stops in
// between (killed; here its removal fails) leaves an entry that the next ask drops: the trial is
// not started twice. A dropped entry that cannot be removed fails the ask and stays queued.
TEST(Ask, EntryLeftAfterTheStartIsDroppedLater) {
  Env env;
  env.queue_raw->peeks = true;
  ASSERT_TRUE(env.study.enqueue_trial({}));
  ASSERT_TRUE(env.study.enqueue_trial({}));
  // Every removal of a queue entry fails from here on.
  env.queue_raw->remove_error = Error(ErrorKind::StorageError, "gone");
  auto first = env.study.ask();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->trial_id(), 0u);
  // Trial 0 was set running before its entry was to be removed, so the failed removal does not
  // fail this ask, and entry 0 stays queued.
  EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{0, 1}));

  // Trial 0 no longer waits: its entry must go, and the removal fails.
  auto failed = env.study.ask();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "gone");
  EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{0, 1}));

  env.queue_raw->remove_error.reset();
  // With removals working again, entry 0 is dropped without starting trial 0 a second time, and
  // trial 1 is started.
  auto second = env.study.ask();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->trial_id(), 1u);
  EXPECT_TRUE(env.queue_raw->ids.empty());
}

TEST(Ask, TransientResumeFailurePutsTheIdBackAtTheEnd) {
  // Fails either the read of the queued trial or the write that sets it running.
  for (const char* op : {"get_trial", "set_trial_state_values"}) {
    SCOPED_TRACE(op);
    Env env;
    ASSERT_TRUE(env.study.enqueue_trial({}));
    ASSERT_TRUE(env.study.enqueue_trial({}));
    env.storage_raw->failures.emplace(op, Error(ErrorKind::StorageError, "io"));
    auto r = env.study.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
    // The storage error is wrapped with the trial's number and id and keeps its StorageError kind.
    EXPECT_EQ(r.error().message, "Failed to start waiting trial 0 (trial id 0): io");
    // The front-only queue had handed id 0 out, so it goes back at the end, behind 1.
    EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{1, 0}));
    EXPECT_EQ(env.state(0), TrialState::WAITING);
    env.storage_raw->failures.clear();
    // Once the failure is cleared, the asks take the ids in the order the queue now holds them: 1,
    // then 0.
    for (std::uint32_t expected : {1u, 0u}) {
      auto next = env.study.ask();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->trial_id(), expected);
    }
  }
}

// With a queue that can peek nothing was taken out: the id stays where it is, ahead of the rest.
TEST(Ask, TransientResumeFailureLeavesAPeekedIdInPlace) {
  for (const char* op : {"get_trial", "set_trial_state_values"}) {
    SCOPED_TRACE(op);
    Env env;
    env.queue_raw->peeks = true;
    ASSERT_TRUE(env.study.enqueue_trial({}));
    ASSERT_TRUE(env.study.enqueue_trial({}));
    env.storage_raw->failures.emplace(op, Error(ErrorKind::StorageError, "io"));
    auto r = env.study.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to start waiting trial 0 (trial id 0): io");
    // Nothing was taken out of the peeking queue, so the order stays 0, 1 and trial 0 is still
    // started first.
    EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{0, 1}));
    EXPECT_EQ(env.state(0), TrialState::WAITING);
    env.storage_raw->failures.clear();
    for (std::uint32_t expected : {0u, 1u}) {
      auto next = env.study.ask();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->trial_id(), expected);
    }
  }
}

TEST(Ask, PeekFailuresFailTheAsk) {
  Env env;
  env.queue_raw->peeks = true;
  ASSERT_TRUE(env.study.enqueue_trial({}));
  // Every peek now fails.
  env.queue_raw->peek_error = Error(ErrorKind::StorageError, "io");
  auto r = env.study.ask();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
  EXPECT_EQ(r.error().message, "io");
  // The peek error is returned unchanged: trial 0 is not started, and the ask does not fall back
  // to creating a new trial.
  EXPECT_EQ(env.state(0), TrialState::WAITING);
  EXPECT_EQ(env.storage_raw->count("create_new_trial"), 0u);
}

// A queue whose dequeue poisons the storage lock, as a holder failing in another thread would.
class PoisoningQueue final : public TrialQueue {
 public:
  // The storage whose lock dequeue poisons.
  StorageHandle storage;
  std::deque<std::uint32_t> ids;
  Result<void> enqueue(std::uint32_t id) override {
    ids.push_back(id);
    return {};
  }
  // Hands out the front id and then poisons the storage lock, so the storage step that follows
  // fails to take its guard.
  Result<std::uint32_t> dequeue() override {
    // An empty queue must say TrialQueueEmpty, the signal for ask to stop looking in the queue.
    if (ids.empty()) return fail(ErrorKind::TrialQueueEmpty);
    const std::uint32_t id = ids.front();
    ids.pop_front();
    storage->poison();
    return id;
  }
};

TEST(Ask, PoisonedStorageDuringResumePutsTheIdBack) {
  Env env;
  ASSERT_TRUE(env.study.enqueue_trial({}));
  auto q = std::make_unique<PoisoningQueue>();
  PoisoningQueue* raw = q.get();
  raw->storage = env.storage;
  // Trial 0 is stored WAITING; its id is given to the new queue by hand, since the scripted queue
  // that enqueue_trial used is replaced next.
  raw->ids.push_back(0);
  env.study.trial_queue = make_trial_queue_handle(std::move(q));
  auto r = env.study.ask();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message, "Failed to acquire a storage guard: " + kPoison);
  // A poisoned guard is treated as transient: the id goes back into the queue instead of being
  // lost.
  EXPECT_EQ(raw->ids, (std::deque<std::uint32_t>{0}));
}

TEST(Ask, RecoveryFailures) {
  {
    SCOPED_TRACE("enqueue fails while putting the id back");
    Env env;
    ASSERT_TRUE(env.study.enqueue_trial({}));
    const Error resume_error(ErrorKind::StorageError, "io");
    // The read of queued trial 0 fails, and then putting id 0 back fails as well.
    env.storage_raw->failures.emplace("get_trial", resume_error);
    const Error enqueue_error(ErrorKind::StorageError, "queue full");
    env.queue_raw->enqueue_error = enqueue_error;
    auto r = env.study.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    Error named = resume_error;
    named.message = "Failed to start waiting trial 0 (trial id 0): io";
    // Both errors are reported: the enqueue error first, then the original error carrying its
    // "Failed to start waiting trial" wrapper.
    EXPECT_EQ(r.error().message, "Failed to restore queued trial 0 after ask error: " +
                                     enqueue_error.to_string() +
                                     "; original error: " + named.to_string());
  }
  {
    SCOPED_TRACE("queue poisoned while putting the id back");
    Env env;
    ASSERT_TRUE(env.study.enqueue_trial({}));
    env.storage_raw->failures.emplace("get_trial", Error(ErrorKind::StorageError, "io"));
    // Poisons the queue lock while the failing read is under way, so the lock taken again to put
    // the id back cannot be had.
    env.storage_raw->hook = [&env](std::string_view op) {
      if (op == "get_trial") env.queue->poison();
    };
    auto r = env.study.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, "Failed to acquire queue guard for recovery: " + kPoison);
  }
}

// ---------------------------------------------------------------------------------------------
// ask: sampler calls

TEST(Ask, JointSamplingKeepsOnlyNamesOfTheSearchSpace) {
  Env env;
  const Distribution x = Distribution::float_range(0.0, 1.0);
  const Distribution n = Distribution::int_range(1, 5);
  {
    // A COMPLETE trial holding x and n is written directly, so the joint search space built from
    // the storage has these two names.
    auto guard = env.storage->write();
    auto t = (*guard)->create_new_trial(env.study.study_id);
    const std::uint32_t id = (*t)->trial_id;
    ASSERT_TRUE((*guard)->set_trial_param(id, "x", x, 0.5));
    ASSERT_TRUE((*guard)->set_trial_param(id, "n", n, 2.0));
    ASSERT_TRUE((*guard)->set_trial_state_values(id, TrialStateValues::complete({1.0})));
  }
  // Makes the scripted sampler use joint sampling, so ask reads the joint search space and calls
  // sample_joint.
  env.sampler->joint = true;
  env.sampler->joint_values = ParamMap{{"x", 0.25}, {"n", 7.0}, {"z", 1.0}};
  auto t = env.study.ask();
  ASSERT_TRUE(t);
  ASSERT_EQ(env.sampler->joint_spaces.size(), 1u);
  // The space is the stored distributions by name, read for this ask.
  EXPECT_EQ(env.sampler->joint_spaces[0], (DistributionMap{{"n", n}, {"x", x}}));
  // Values are taken as given (7 lies outside n's range), names outside the space dropped.
  EXPECT_EQ(t->relative_params(),
            (RelativeParamMap{{"n", RelativeParam{n, 7.0}}, {"x", RelativeParam{x, 0.25}}}));
  // The joint context carries number 1: the directly written trial took number 0.
  EXPECT_EQ(env.sampler->joint_contexts[0],
            (SamplerContext{env.study.study_id, 1, t->trial_id(), {Direction::Minimize}}));
}

TEST(Ask, JointSamplingIsCalledWithAnEmptySpaceToo) {
  Env env;
  env.sampler->joint = true;
  // Offers a value for a name that no completed trial holds.
  env.sampler->joint_values = ParamMap{{"x", 1.0}};
  auto t = env.study.ask();
  ASSERT_TRUE(t);
  ASSERT_EQ(env.sampler->joint_spaces.size(), 1u);
  // With no completed trial the space is empty, and sample_joint is still called with it.
  EXPECT_TRUE(env.sampler->joint_spaces[0].empty());
  // The offered value names nothing in the space, so it is dropped and the trial has no relative
  // params.
  EXPECT_TRUE(t->relative_params().empty());
}

TEST(Ask, SamplerFailuresLeaveTheTrialRunningAndUnqueued) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  // Each failure happens after the queued trial 0 was set running, so none of them is transient
  // for the queue.
  const std::vector<Case> cases = {
      {"before_trial", [](Env& e) { e.sampler->before_error = Error(ErrorKind::SamplerError, "b"); },
       ErrorKind::SamplerError, "b"},
      {"sample_joint",
       [](Env& e) {
         e.sampler->joint = true;
         e.sampler->joint_error = Error(ErrorKind::SamplerError, "j");
       },
       ErrorKind::SamplerError, "j"},
      {"joint search space",
       [](Env& e) {
         e.sampler->joint = true;
         // A search-space read error is returned as the storage gave it, kind and empty message
         // unchanged.
         e.storage_raw->failures.emplace("get_joint_search_space", Error(ErrorKind::StudyNotFound));
       },
       ErrorKind::StudyNotFound, ""},
      {"poisoned before the search space",
       [](Env& e) {
         // Poisoned while before_trial runs, between the resume and the search-space read.
         e.sampler->joint = true;
         // The hook runs inside before_trial, when ask holds no lock; the next storage step, the
         // search-space read, then fails to take its guard.
         e.sampler->before_hook = [&e] { e.storage->poison(); };
       },
       ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoison},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.study.enqueue_trial({}));
    c.arrange(env);
    auto r = env.study.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // Trial 0 stays RUNNING and its entry is not queued again: a failed ask after the start does
    // not hand the trial out a second time.
    EXPECT_EQ(env.state(0), TrialState::RUNNING);
    EXPECT_TRUE(env.queue_raw->ids.empty());
  }
}

// The storage lock and the queue lock are never held together, and neither while the sampler runs.
TEST(Ask, LockDiscipline) {
 for (bool peeks : {false, true}) {
  SCOPED_TRACE(peeks ? "peeking queue" : "front-only queue");
  Env env;
  env.queue_raw->peeks = peeks;
  // One probe shared by the storage, the queue and the sampler, which report each time a lock is
  // held that should not be.
  LockProbe probe;
  env.storage_raw->probe = &probe;
  // Each storage operation checks that the queue lock is free, each queue operation that the
  // storage lock is free, and each sampler call that the storage lock is free.
  env.storage_raw->queue_to_check = env.queue;
  env.queue_raw->probe = &probe;
  env.queue_raw->storage_to_check = env.storage;
  env.sampler->probe = &probe;
  env.sampler->joint = true;

  ASSERT_TRUE(env.study.enqueue_trial({}));
  // Queues 777, an id never stored, then moves it from the back to the front, so the queue reads
  // 777, 0.
  ASSERT_TRUE(queue_of(env.study).enqueue(777));  // dropped: unknown id
  env.queue_raw->ids.push_front(env.queue_raw->ids.back());
  env.queue_raw->ids.pop_back();
  // The queue now reads 777, 0, 1.
  ASSERT_TRUE(env.study.enqueue_trial({}));
  // With this failure the first ask drops 777 and then fails on trial 0's read, so the put-back
  // path is probed too.
  env.storage_raw->failures.emplace("get_trial", Error(ErrorKind::StorageError, "io"));
  EXPECT_FALSE(env.study.ask());  // transient failure: put back
  env.storage_raw->failures.clear();
  // Four asks cover a resumed trial, the second queued trial and new trials, each with a suggest
  // and a tell, so every locking path is probed.
  for (int i = 0; i < 4; ++i) {
    auto t = env.study.ask();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->suggest("x", Distribution::float_range(0.0, 1.0)));
    ASSERT_TRUE(env.study.tell(t->number(), TrialStateValues::complete({0.0})));
  }
  // Both read-side functions run under the probes as well.
  EXPECT_TRUE(get_best_trial(env.study));
  EXPECT_TRUE(get_pareto_front(env.study));
  EXPECT_EQ(env.storage_raw->queue_held_violations, 0);
  EXPECT_EQ(env.queue_raw->storage_held_violations, 0);
  EXPECT_EQ(env.sampler->storage_held_violations, 0);
  // The checks made the storage and the queue hold each other: break the cycle.
  env.storage_raw->queue_to_check.reset();
  env.queue_raw->storage_to_check.reset();
 }
}

// Every queued id is resumed exactly once when many threads ask at once.
TEST(Ask, ConcurrentAsksShareOutQueuedIds) {
 // With peeks true the study keeps the in-memory queue that creation made; with peeks false a
 // ScriptedQueue replaces it.
 for (bool peeks : {true, false}) {
  SCOPED_TRACE(peeks ? "in-memory queue" : "front-only queue");
  auto storage = make_storage_handle(std::make_unique<InMemoryStorage>());
  auto study = create_study_with_arc("s", storage, std::make_shared<RandomSampler>(),
                                     {Direction::Minimize});
  ASSERT_TRUE(study);
  if (!peeks) study->trial_queue = make_trial_queue_handle(std::make_unique<ScriptedQueue>());
  // 8 threads each ask 10 times, 80 asks in all: 40 take the queued trials and 40 create new ones.
  constexpr int kQueued = 40;
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(study->enqueue_trial({}));
  std::mutex mutex;
  std::multiset<std::uint32_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto trial = study->ask();
        ASSERT_TRUE(trial);
        ASSERT_TRUE(trial->suggest("x", Distribution::float_range(0.0, 1.0)));
        ASSERT_TRUE(study->tell(trial->number(), TrialStateValues::complete({1.0})));
        // `seen` is shared by the threads, so each insert is made under this mutex.
        std::lock_guard hold(mutex);
        seen.insert(trial->trial_id());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 80u);
  // Ids 0 to 39 are the queued trials and 40 to 79 the new ones; each appears exactly once, so no
  // queued trial was started twice and none was skipped.
  for (std::uint32_t id = 0; id < 80; ++id) EXPECT_EQ(seen.count(id), 1u) << id;
 }
}

// ---------------------------------------------------------------------------------------------
// tell

TEST(Tell, StoresTheStateAfterTellingTheSampler) {
  // Two objectives, so a COMPLETE state must carry two values.
  Env env({Direction::Minimize, Direction::Maximize});
  auto t = env.study.ask();
  ASSERT_TRUE(t);
  ASSERT_TRUE(env.study.tell(t->number(), TrialStateValues::complete({1.0, 2.0})));
  // The stored state holds both values and a completion stamp is set.
  EXPECT_EQ(env.record(t->trial_id()).state_values, TrialStateValues::complete({1.0, 2.0}));
  EXPECT_TRUE(env.record(t->trial_id()).datetime_complete.has_value());
  ASSERT_EQ(env.sampler->after_contexts.size(), 1u);
  // after_trial gets the trial's number, id and the study's directions, together with the state
  // being told.
  EXPECT_EQ(env.sampler->after_contexts[0],
            (SamplerContext{env.study.study_id, t->number(), t->trial_id(),
                            {Direction::Minimize, Direction::Maximize}}));
  EXPECT_EQ(env.sampler->after_states[0], TrialStateValues::complete({1.0, 2.0}));

  // PRUNED and FAIL carry no values and pass in a multi-objective study.
  for (auto sv : {TrialStateValues::pruned(), TrialStateValues::fail()}) {
    auto u = env.study.ask();
    ASSERT_TRUE(env.study.tell(u->number(), sv));
    EXPECT_EQ(env.state(u->trial_id()), sv.state());
  }
}

TEST(Tell, Failures) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    std::function<TrialStateValues()> state;
    std::uint32_t number;
    ErrorKind kind;
    std::string message;
    bool sampler_called;
    TrialState stored;  // state of trial 0 afterwards
  };
  // Value count, unknown number and a poisoned lock are all found before the sampler is called;
  // the last three cases do reach the sampler.
  const std::vector<Case> cases = {
      {"too few values", [](Env&) {}, [] { return TrialStateValues::complete({}); }, 0,
       ErrorKind::InvalidObjectiveValues,
       "The number of the values 0 did not match the number of the objectives 1.", false,
       TrialState::RUNNING},
      {"too many values", [](Env&) {}, [] { return TrialStateValues::complete({1.0, 2.0}); }, 0,
       ErrorKind::InvalidObjectiveValues,
       "The number of the values 2 did not match the number of the objectives 1.", false,
       TrialState::RUNNING},
      {"unknown number", [](Env&) {}, [] { return TrialStateValues::fail(); }, 5,
       ErrorKind::TrialNotFound, "", false, TrialState::RUNNING},
      {"storage poisoned", [](Env& e) { e.storage->poison(); }, [] { return TrialStateValues::fail(); },
       0, ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoison, false,
       TrialState::RUNNING},
      {"poisoned while the sampler runs",
       [](Env& e) { e.sampler->after_hook = [&e] { e.storage->poison(); }; },
       [] { return TrialStateValues::fail(); }, 0, ErrorKind::Unexpected,
       "Failed to acquire a storage guard: " + kPoison, true, TrialState::RUNNING},
      {"after_trial fails: state stored all the same",
       [](Env& e) { e.sampler->after_error = Error(ErrorKind::SamplerError, "a"); },
       [] { return TrialStateValues::complete({3.0}); }, 0, ErrorKind::SamplerError, "a", true,
       TrialState::COMPLETE},
      {"storing fails: its error wins",
       [](Env& e) {
         e.sampler->after_error = Error(ErrorKind::SamplerError, "a");
         e.storage_raw->failures.emplace("set_trial_state_values", Error(ErrorKind::StorageError, "s"));
       },
       [] { return TrialStateValues::fail(); }, 0, ErrorKind::StorageError, "s", true,
       TrialState::RUNNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto t = env.study.ask();
    ASSERT_TRUE(t);
    c.arrange(env);
    auto r = env.study.tell(c.number, c.state());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(env.sampler->after_contexts.size(), c.sampler_called ? 1u : 0u);
    // Checks trial 0 in the wrapped storage, the trial the ask at the start of each case created.
    EXPECT_EQ(env.storage_raw->inner.get_cached_trial(0).value()->state(), c.stored);
  }
}

TEST(Tell, SecondTellCallsTheSamplerAgainAndFails) {
  Env env;
  const std::uint32_t n = env.complete({1.0});
  // The trial is already COMPLETE with value 1.0.
  auto r = env.study.tell(n, TrialStateValues::complete({2.0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TrialAlreadyFinished);
  // The sampler is told about the second attempt before the storage refuses it with
  // TrialAlreadyFinished.
  EXPECT_EQ(env.sampler->after_contexts.size(), 2u);
  // The stored values are still those of the first tell.
  EXPECT_EQ(env.record(0).state_values, TrialStateValues::complete({1.0}));
}

// A trial can wait in the storage without any queue holding its id: an enqueue cut short between
// storing the trial and queuing it (its process killed, or the queue failing), or a trial stored
// waiting by other means. Once the queue holds nothing of the study, ask starts such trials, by
// number, before it creates a new one; one lost to another worker is passed over, and a transient
// failure (of the look or of a start) fails the ask and leaves it waiting for a later one.
TEST(Ask, StartsWaitingTrialsThatNoQueueHolds) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;   // run after the unqueued trial 0 and queued trial 1
    // Ids 1, then 0, then new trials in the plain case; when a step is refused the list shows a
    // failed ask where the waiting trial would have started.
    std::vector<std::int64_t> expected;  // trial ids the asks start; -1 for a failed ask
    bool still_waits = false;            // trial 0 afterwards
  };
  const Case cases[] = {
      {"queued trials first, then the unqueued one, then new ones", [](Env&) {}, {1, 0, 2, 3}},
      {"a trial added waiting runs too",
       [](Env& env) {
         // Stored WAITING through add_trial, so it becomes trial 2, with no queue entry; the asks
         // start it third, from the storage listing.
         PersistedTrial added = PersistedTrial::make(0, 0, 0);
         added.state_values = TrialStateValues::waiting();
         ASSERT_TRUE(env.study.add_trial(std::move(added)));
       },
       {1, 0, 2, 3}},
      {"another study's waiting trial is not this study's",
       [](Env& env) {
         // The other study's waiting trial takes id 2 but belongs to another study, so this
         // study's new trials get ids 3 and 4.
         auto other = env.storage_raw->inner.create_new_study("other", {Direction::Minimize});
         ASSERT_TRUE(other);
         PersistedTrial waiting = PersistedTrial::make(0, 0, 0);
         waiting.state_values = TrialStateValues::waiting();
         ASSERT_TRUE(env.storage_raw->inner.create_new_trial_from_template((*other)->study_id,
                                                                           waiting));
       },
       {1, 0, 3, 4}},
      {"one started elsewhere meanwhile is passed over",
       [](Env& env) {
         // The first get_trial of the asks, for queued trial 1, starts trial 0 behind their back,
         // so the listing no longer names 0 and the asks go straight to new trials.
         env.storage_raw->hook = [&env](std::string_view op) {
           if (op != "get_trial") return;
           auto held = env.storage_raw->inner.get_cached_trial(0);
           if (held && (*held)->state() == TrialState::WAITING) {
             ASSERT_TRUE(
                 env.storage_raw->inner.set_trial_state_values(0, TrialStateValues::running()));
           }
         };
       },
       {1, 2, 3, 4}},
      {"a failed look fails the ask, creates nothing, and the waiting one runs later",
       [](Env& env) {
         // Passed over, the failure could be a caller's interrupt lost on the way.
         env.storage_raw->hook = [&env, failed = false](std::string_view op) mutable {
           // The hook clears the failure at every storage operation and sets it again only for the
           // first listing call, so exactly one look fails.
           env.storage_raw->failures.erase("get_waiting_trial_ids");
           if (op == "get_waiting_trial_ids" && !failed) {
             failed = true;
             env.storage_raw->failures.emplace("get_waiting_trial_ids",
                                               Error(ErrorKind::StorageError, "io"));
           }
         };
       },
       {1, -1, 0, 2}},
      {"a transient failure fails the ask and the trial waits on",
       [](Env& env) {
         // The first read of a trial found through the storage fails.
         env.storage_raw->hook = [&env, looked = false,
                                  failed = false](std::string_view op) mutable {
           // As above, but the failure hits the first trial read that follows a listing, the read
           // of trial 0.
           env.storage_raw->failures.erase("get_trial");
           looked = looked || op == "get_waiting_trial_ids";
           if (op == "get_trial" && looked && !failed) {
             failed = true;
             env.storage_raw->failures.emplace("get_trial", Error(ErrorKind::StorageError, "io"));
           }
         };
       },
       {1, -1, 0, 2}},
  };
  for (bool peeks : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (peeks ? ", peeking queue" : ", front-only queue"));
      Env env;
      env.queue_raw->peeks = peeks;
      // Trial 0: stored, then its queuing fails, as when its process is killed in between.
      env.queue_raw->enqueue_error = Error(ErrorKind::StorageError, "killed");
      ASSERT_FALSE(env.study.enqueue_trial({{"x", CategoryLabel::of_float(0.25)}}));
      env.queue_raw->enqueue_error.reset();
      ASSERT_TRUE(env.study.enqueue_trial({}));  // trial 1, queued
      ASSERT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{1}));
      c.arrange(env);
      std::vector<std::int64_t> started;
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        auto t = env.study.ask();
        // A failed ask is recorded as -1, so the list of started ids can be compared with the
        // expected one.
        started.push_back(t ? std::int64_t{t->trial_id()} : -1);
        if (t && t->trial_id() == 0) {
          // Trial 0, started from the storage listing, still carries the fixed parameter given to
          // its enqueue.
          EXPECT_EQ(t->fixed_params(), (FixedParamMap{{"x", CategoryLabel::of_float(0.25)}}));
        }
      }
      EXPECT_EQ(started, c.expected);
      // still_waits is false in every case: in each of them trial 0 is finally started, either by
      // an ask or by the hook.
      EXPECT_EQ(env.state(0) == TrialState::WAITING, c.still_waits);
      // Nothing was queued on the way: the storage, not the queue, said the trial waited.
      EXPECT_TRUE(env.queue_raw->ids.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// enqueue_trial

TEST(Enqueue, StoresAWaitingTemplateAndQueuesItsId) {
  Env env;
  const AttrKey fixed_x = AttrKey::system("fixed_params:x");
  // The user key is stored as given; the system key collides with the key that fixed parameter x
  // would get.
  AttrMap given{{AttrKey::user("note"), "hi"}, {fixed_x, "s:given"}};
  ASSERT_TRUE(env.study.enqueue_trial(
      {{"x", CategoryLabel::of_float(1.0)}, {"y", CategoryLabel::of_int(-5)}, {"z", CategoryLabel()}},
      given));
  ASSERT_TRUE(env.study.enqueue_trial({}));
  // Both enqueues queued their new trial ids in order, 0 then 1.
  EXPECT_EQ(env.queue_raw->ids, (std::deque<std::uint32_t>{0, 1}));
  const PersistedTrial& t = env.record(0);
  EXPECT_EQ(t.state_values, TrialStateValues::waiting());
  EXPECT_EQ(t.number, 0u);
  EXPECT_FALSE(t.datetime_start.has_value());
  EXPECT_FALSE(t.datetime_complete.has_value());
  // Fixed values live only in system attributes; the record holds no params until a suggest sets
  // them.
  EXPECT_TRUE(t.params.empty());
  // The given attribute replaces the fixed parameter of the same key.
  EXPECT_EQ(t.attrs, (AttrMap{{fixed_x, "s:given"},
                              {AttrKey::system("fixed_params:y"), "i:-5"},
                              {AttrKey::system("fixed_params:z"), "None"},
                              {AttrKey::user("note"), "hi"}}));
  // An enqueue with no fixed params and no attributes stores no attributes.
  EXPECT_TRUE(env.record(1).attrs.empty());
}

TEST(Enqueue, Failures) {
  {
    SCOPED_TRACE("storage poisoned");
    Env env;
    env.storage->poison();
    // The storage step comes first, so a poisoned storage lock leaves the queue empty.
    auto r = env.study.enqueue_trial({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, "Failed to acquire a storage guard: " + kPoison);
    EXPECT_TRUE(env.queue_raw->ids.empty());
  }
  {
    SCOPED_TRACE("queue poisoned: the waiting trial stays unqueued");
    Env env;
    env.queue->poison();
    auto r = env.study.enqueue_trial({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message, "Failed to acquire a queue guard: " + kPoison);
    // The trial was already stored when the queue lock failed; it is left WAITING, for ask to find
    // through the storage listing.
    EXPECT_EQ(env.state(0), TrialState::WAITING);
  }
  {
    SCOPED_TRACE("enqueue fails");
    Env env;
    env.queue_raw->enqueue_error = Error(ErrorKind::StorageError, "q");
    auto r = env.study.enqueue_trial({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "q");
  }
  {
    SCOPED_TRACE("study deleted");
    Env env;
    ASSERT_TRUE(env.storage_raw->inner.delete_study(env.study.study_id));
    auto r = env.study.enqueue_trial({});
    ASSERT_FALSE(r);
    // The storage refuses the trial of a deleted study, so nothing reaches the queue.
    EXPECT_EQ(r.error().kind, ErrorKind::StudyNotFound);
    EXPECT_TRUE(env.queue_raw->ids.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// add_trial

PersistedTrial finished_record(TrialStateValues sv) {
  // The record carries an id, a study id and a number unrelated to this study; add_trial replaces
  // all three.
  PersistedTrial t = PersistedTrial::make(99, 42, 17);
  t.state_values = std::move(sv);
  t.datetime_start = "2024-01-01 00:00:00.000000";
  t.datetime_complete = "2024-01-01 00:00:01.000000";
  return t;
}

TEST(AddTrial, StoresACopyUnderNewIds) {
  Env env;
  // One trial already exists, so the added one becomes id 1, number 1.
  env.complete({5.0});
  PersistedTrial t = finished_record(TrialStateValues::complete({1.0}));
  t.params = {{"x", 0.6}, {"n", 9.0}};
  // Both ranges have steps that do not reach their high end: alignment will lower each high to its
  // last grid point.
  t.distributions = {{"x", Distribution::float_range(0.0, 1.0, 0.3)},
                     {"n", Distribution::int_range(0, 10, 3)}};
  t.attrs = {{AttrKey::user("u"), "v"}};
  t.intermediate_values = {{3, 0.5}};
  ASSERT_TRUE(env.study.add_trial(t));
  const PersistedTrial& stored = env.record(1);
  EXPECT_EQ(stored.number, 1u);
  EXPECT_EQ(stored.study_id, env.study.study_id);
  EXPECT_EQ(stored.state_values, t.state_values);
  EXPECT_EQ(stored.params, t.params);
  // Stepped ranges are stored aligned to their grids.
  EXPECT_EQ(stored.distributions,
            (DistributionMap{{"n", Distribution::int_range(0, 9, 3)},
                             {"x", Distribution::float_range(0.0, 0.8999999999999999, 0.3)}}));
  EXPECT_EQ(stored.attrs, t.attrs);
  EXPECT_EQ(stored.intermediate_values, t.intermediate_values);
  EXPECT_EQ(stored.datetime_start, t.datetime_start);
  EXPECT_EQ(stored.datetime_complete, t.datetime_complete);

  // A PRUNED record carries no values, so the value count check does not refuse it.
  ASSERT_TRUE(env.study.add_trial(finished_record(TrialStateValues::pruned())));
  EXPECT_EQ(env.record(2).state(), TrialState::PRUNED);
}

TEST(AddTrial, Failures) {
  struct Case {
    const char* name;
    std::function<PersistedTrial()> record;
    bool poison;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two values, one objective",
       [] { return finished_record(TrialStateValues::complete({1.0, 2.0})); }, false,
       ErrorKind::InvalidObjectiveValues,
       "The added trial has 2 values, which is different from the number of objectives 1 in the "
       "study."},
      {"NaN value", [] { return finished_record(TrialStateValues::complete({kNaN})); }, false,
       ErrorKind::StorageError, "values should not contain NaN."},
      {"value above the aligned range",
       [] {
         PersistedTrial t = finished_record(TrialStateValues::complete({1.0}));
         // 0.95 lies inside the given range 0..1 but above its aligned high 0.8999999999999999:
         // alignment runs before validation, so the record is refused.
         t.params = {{"x", 0.95}};
         t.distributions = {{"x", Distribution::float_range(0.0, 1.0, 0.3)}};
         return t;
       },
       false, ErrorKind::StorageError,
       "The value 0.95 of parameter 'x' isn't contained in the distribution Float { low: 0.0, "
       "high: 0.8999999999999999, step: Some(0.3), log: false }."},
      {"storage poisoned", [] { return finished_record(TrialStateValues::fail()); }, true,
       ErrorKind::Unexpected, "Failed to acquire a storage guard: " + kPoison},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.poison) env.storage->poison();
    auto r = env.study.add_trial(c.record());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // In every case the refusal comes before any trial is created in the storage.
    EXPECT_EQ(env.storage_raw->count("create_new_trial_from_template"), 0u);
  }
}

// One distribution kind per parameter: an added trial that holds a name under another kind than
// the study does is refused whole, and what it would have held is not stored.
TEST(AddTrial, RefusesADistributionOfAnotherKind) {
  // A plain float range held by the study; the added trial brings x under another distribution.
  const Distribution flt = Distribution::float_range(0.0, 10.0);
  const struct {
    const char* name;
    Distribution held, added;
    double value;
    bool accepted;
  } cases[] = {
      {"int over float", flt, Distribution::int_range(0, 10), 3.0, false},
      {"log float over float", flt, Distribution::float_range(1.0, 10.0, std::nullopt, true), 3.0,
       false},
      {"categorical over float", flt, Distribution::categorical(3), 1.0, false},
      {"float over categorical", Distribution::categorical(3), flt, 1.0, false},
      {"categorical of another size", Distribution::categorical(3), Distribution::categorical(4),
       1.0, false},
      {"stepped float over float", flt, Distribution::float_range(0.0, 5.0, 0.5), 1.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    {
      auto t = env.study.ask();
      ASSERT_TRUE(t);
      // A completed trial holds x under `held`, which fixes the kind that later trials must match.
      ASSERT_TRUE(t->suggest("x", c.held));
      ASSERT_TRUE(env.study.tell(t->number(), TrialStateValues::complete({0.0})));
    }
    PersistedTrial added = finished_record(TrialStateValues::complete({1.0}));
    // y uses the study's float and clashes with nothing, yet a clash on x refuses the whole
    // record, y included.
    added.params = {{"x", c.value}, {"y", 0.5}};
    added.distributions = {{"x", c.added}, {"y", flt}};
    auto r = env.study.add_trial(added);
    const auto n_trials = env.storage_raw->inner.get_trials(env.study.study_id).value()->size();
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(n_trials, 2u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
    // The message names the held distribution first and the refused one second.
    EXPECT_EQ(r.error().message, "The parameter 'x' is held as " + c.held.debug_string() +
                                     " in this study, so it cannot take " +
                                     c.added.debug_string() + ".");
    EXPECT_EQ(env.storage_raw->count("create_new_trial_from_template"), 0u);
    EXPECT_EQ(n_trials, 1u);
  }
}

// The choices of an added record's categorical values are stored with it, in one hold, or nothing
// is stored at all.
TEST(AddTrial, StoresTheChoicesWithTheTrialOrNothing) {
  const std::vector<CategoryLabel> ab{CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  const std::vector<CategoryLabel> pq{CategoryLabel::of_string("p"), CategoryLabel::of_string("q")};
  // z is categorical with two choices and value 1.0, an index into them; y's distribution varies
  // per case.
  auto record = [](std::vector<double> values, Distribution y) {
    PersistedTrial t = finished_record(TrialStateValues::complete(std::move(values)));
    t.params = {{"z", 1.0}, {"y", 0.5}};
    t.distributions = {{"z", Distribution::categorical(2)}, {"y", std::move(y)}};
    return t;
  };
  const Distribution flt = Distribution::float_range(0.0, 1.0);
  struct Case {
    const char* name;
    PersistedTrial trial;
    std::function<void(Env&)> before;
    std::optional<ErrorKind> refused;
    std::vector<CategoryLabel> labels_after;  // empty: none stored
  };
  std::vector<Case> cases;
  // The plain case: the pq labels are stored with the new trial.
  cases.push_back({"stored with the trial", record({1.0}, flt), [](Env&) {}, std::nullopt, pq});
  cases.push_back({"wrong value count", record({1.0, 2.0}, flt), [](Env&) {},
                   ErrorKind::InvalidObjectiveValues, {}});
  // Another trial holds y as Int, so the float y is refused, and pq is not stored either.
  cases.push_back({"another kind held", record({1.0}, flt),
                   [](Env& env) {
                     PersistedTrial held = finished_record(TrialStateValues::complete({0.0}));
                     held.params = {{"y", 1.0}};
                     held.distributions = {{"y", Distribution::int_range(0, 9)}};
                     ASSERT_TRUE(env.study.add_trial(held));
                   },
                   ErrorKind::IncompatibleDistribution, {}});
  // A trial already holds z with the ab labels, so pq for z is refused and ab stay.
  cases.push_back({"other labels a trial holds", record({1.0}, flt),
                   [&](Env& env) {
                     PersistedTrial held = record({0.0}, flt);
                     const NamedChoices z{"z", ab};
                     ASSERT_TRUE(env.study.add_trial(held, std::span(&z, 1)));
                   },
                   ErrorKind::IncompatibleDistribution, ab});
  // Labels newly stored just before the storage failed cannot be removed; no trial holds them, so
  // they refuse nothing later (LabelsNoTrialHoldsAreReplaced).
  cases.push_back({"the storage refuses the trial", record({1.0}, flt),
                   [](Env& env) {
                     env.storage_raw->failures.emplace("create_new_trial_from_template",
                                                       Error(ErrorKind::StorageError, "full"));
                   },
                   ErrorKind::StorageError, pq});
  // ab are stored as z's labels with no trial holding them, so pq replaces them.
  cases.push_back({"labels no trial holds are replaced", record({1.0}, flt),
                   [&](Env& env) {
                     ASSERT_TRUE(env.storage_raw->inner.set_category_labels(env.study.study_id, "z", ab));
                   },
                   std::nullopt, pq});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.before(env);
    const std::size_t before = env.storage_raw->inner.get_trials(env.study.study_id).value()->size();
    const NamedChoices z{"z", pq};
    // Every case offers pq as the choices of z.
    auto r = env.study.add_trial(c.trial, std::span(&z, 1));
    const auto& slots = *env.storage_raw->inner.get_trials(env.study.study_id).value();
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.refused);
      EXPECT_EQ(slots.size(), before);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(slots.size(), before + 1);
    }
    const AttrMap& attrs = env.storage_raw->inner.get_study(env.study.study_id).value()->attrs;
    if (c.labels_after.empty()) {
      // Nothing was stored under z's labels.
      EXPECT_FALSE(get_category_labels(attrs, "z", 1).has_value());
    } else {
      EXPECT_EQ(get_category_labels(attrs, "z", 2), std::optional(c.labels_after));
    }
  }
}

// After an added trial holds x as Int, suggesting x as Float is refused like any other clash, and
// names both distributions.
TEST(AddTrial, AddedDistributionsBindLaterSuggestions) {
  Env env;
  PersistedTrial added = finished_record(TrialStateValues::complete({1.0}));
  // x is held as Int by the added trial, though no trial was ever asked for it.
  added.params = {{"x", 3.0}};
  added.distributions = {{"x", Distribution::int_range(0, 10)}};
  ASSERT_TRUE(env.study.add_trial(added));
  auto t = env.study.ask();
  ASSERT_TRUE(t);
  auto r = t->suggest("x", Distribution::float_range(0.0, 1.0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::IncompatibleDistribution);
  // The refusal is the same one a suggest clash between two asked trials would give.
  EXPECT_EQ(r.error().message,
            "The parameter 'x' is held as Int { low: 0, high: 10, step: 1, log: false } in this "
            "study, so it cannot take Float { low: 0.0, high: 1.0, step: None, log: false }.");
  // Another Int range is the same kind, so a suggest with different bounds is accepted.
  EXPECT_TRUE(t->suggest("x", Distribution::int_range(0, 5)));
}

// ---------------------------------------------------------------------------------------------
// get_best_trial

TEST(BestTrial, PicksTheFirstBestFiniteValue) {
  struct Case {
    const char* name;
    Direction direction;
    std::vector<std::optional<double>> values;  // nullopt: a PRUNED trial
    std::optional<std::uint32_t> best;          // nullopt: NoCompletedTrial
  };
  // In each case the directions hold one objective; nullopt values become PRUNED trials, which
  // never compete.
  const std::vector<Case> cases = {
      {"minimize, ties keep the first", Direction::Minimize, {3.0, 1.0, 1.0}, 1},
      {"maximize", Direction::Maximize, {3.0, 1.0, 1.0}, 0},
      {"NaN first is never the best", Direction::Minimize, {kNaN, 2.0, 1.0}, 2},
      {"NaN first is never the best (max)", Direction::Maximize, {kNaN, 2.0, 1.0}, 1},
      {"NaN later never replaces", Direction::Minimize, {2.0, kNaN, 3.0}, 0},
      {"only NaN", Direction::Minimize, {kNaN, kNaN}, std::nullopt},
      {"infinities are values", Direction::Maximize, {1.0, INFINITY}, 1},
      {"pruned trials are skipped", Direction::Minimize, {std::nullopt, 4.0}, 1},
      {"no complete trial", Direction::Minimize, {std::nullopt}, std::nullopt},
      {"no trial", Direction::Minimize, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env({c.direction});
    for (const auto& v : c.values) {
      auto t = env.study.ask();
      ASSERT_TRUE(env.study.tell(t->number(), v ? TrialStateValues::complete({*v})
                                                : TrialStateValues::pruned()));
    }
    // A trial left RUNNING after all the others must not count as a candidate.
    ASSERT_TRUE(env.study.ask());  // a RUNNING trial is never a candidate
    auto best = get_best_trial(env.study);
    if (c.best) {
      ASSERT_TRUE(best) << best.error().to_string();
      EXPECT_EQ(*best, *c.best);
    } else {
      ASSERT_FALSE(best);
      EXPECT_EQ(best.error().kind, ErrorKind::NoCompletedTrial);
      // NoCompletedTrial carries an empty message.
      EXPECT_EQ(best.error().message, "");
    }
  }
}

TEST(BestTrial, SkipsDiscardedSlotsAndCompleteTrialsWithoutValues) {
  Env env({Direction::Minimize}, /*apply_discard=*/true);
  env.complete({1.0});
  env.complete({2.0});
  const std::uint32_t first = 0;
  // Trial 0 held the best value, 1.0; once it is discarded, trial 1 with 2.0 is the best.
  ASSERT_TRUE(env.storage_raw->inner.discard_trials(std::span(&first, 1)));
  {
    // A COMPLETE trial without values, as a storage may hold one.
    auto guard = env.storage->write();
    auto t = (*guard)->create_new_trial(env.study.study_id);
    // This trial is COMPLETE yet has no first value, so it cannot be compared and is skipped.
    ASSERT_TRUE((*guard)->set_trial_state_values((*t)->trial_id, TrialStateValues::complete({})));
  }
  auto best = get_best_trial(env.study);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, 1u);
}

TEST(BestTrial, Failures) {
  {
    Env env({Direction::Minimize, Direction::Minimize});
    // Two objectives fail the direction check before the storage is touched, so the poisoned lock
    // is never reported.
    env.storage->poison();  // the direction test comes first
    auto r = get_best_trial(env.study);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::UnsupportedMultiObjective);
    EXPECT_EQ(r.error().message,
              "The best trial is not defined for a multi-objective study; use best_trials "
              "instead.");
  }
  {
    // No objective at all also counts as not single-objective.
    Env env(std::vector<Direction>{});
    EXPECT_EQ(get_best_trial(env.study).error().kind, ErrorKind::UnsupportedMultiObjective);
  }
  {
    Env env;
    env.storage->poison();
    auto r = get_best_trial(env.study);
    ASSERT_FALSE(r);
    // Here a poisoned lock is reported with kind StorageError, not Unexpected as in ask.
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(r.error().message, "Failed to acquire a storage guard: " + kPoison);
  }
  {
    Env env;
    ASSERT_TRUE(env.storage_raw->inner.delete_study(env.study.study_id));
    // The storage's StudyNotFound passes through unchanged.
    EXPECT_EQ(get_best_trial(env.study).error().kind, ErrorKind::StudyNotFound);
  }
}

// ---------------------------------------------------------------------------------------------
// get_pareto_front and validate_trials

TEST(ParetoFront, NonDominatedTrialsInNumberOrder) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<std::vector<double>> values;
    std::vector<std::uint32_t> front;
  };
  const auto Min = Direction::Minimize;
  const auto Max = Direction::Maximize;
  const std::vector<Case> cases = {
      {"equal vectors stay", {Min, Min}, {{1, 2}, {2, 1}, {2, 2}, {1, 2}}, {0, 1, 3}},
      {"maximize both", {Max, Max}, {{1, 2}, {2, 1}, {2, 2}, {0, 0}}, {2}},
      {"mixed", {Min, Max}, {{1, 1}, {2, 2}, {2, 1}, {0, 0}}, {0, 1, 3}},
      {"single objective", {Min}, {{3}, {1}, {1}}, {1, 2}},
      {"infinities", {Min, Min}, {{-INFINITY, 5}, {0, 0}}, {0, 1}},
      {"no trials", {Min, Min}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.directions);
    for (const auto& v : c.values) env.complete(v);
    // A PRUNED trial is added last and must never appear in the front.
    auto pruned = env.study.ask();
    ASSERT_TRUE(env.study.tell(pruned->number(), TrialStateValues::pruned()));
    auto front = get_pareto_front(env.study);
    ASSERT_TRUE(front) << front.error().to_string();
    EXPECT_EQ(*front, c.front);
  }
}

// The pairwise definition the front is found by, kept as the reference: w dominates v when it is
// nowhere worse over their common positions and not equal at all of them.
std::vector<std::uint32_t> pairwise_front(const TrialSlots& slots,
                                          const std::vector<Direction>& directions) {
  std::vector<const PersistedTrial*> complete;
  for (const auto& slot : slots) {
    // Empty slots are discarded trials, and anything not COMPLETE is left out.
    if (slot && slot->state() == TrialState::COMPLETE) complete.push_back(&*slot);
  }
  auto dominates = [&](const std::vector<double>& w, const std::vector<double>& v) {
    // Compares only the positions all three sizes share; with none shared, nothing dominates.
    const std::size_t n = std::min({directions.size(), w.size(), v.size()});
    if (n == 0) return false;
    bool all_equal = true;
    for (std::size_t i = 0; i < n; ++i) {
      // Direction decides what worse means; -0.0 and 0.0 compare equal, so neither is worse.
      const bool worse = directions[i] == Direction::Maximize ? w[i] < v[i] : w[i] > v[i];
      if (worse) return false;
      if (w[i] != v[i]) all_equal = false;
    }
    // All positions equal means no domination, so a trial never dominates itself or an equal
    // vector.
    return !all_equal;
  };
  std::vector<std::uint32_t> front;
  for (const PersistedTrial* v : complete) {
    bool dominated = false;
    for (const PersistedTrial* w : complete) {
      dominated = dominates(w->state_values.values(), v->state_values.values());
      if (dominated) break;
    }
    if (!dominated) front.push_back(v->number);
  }
  return front;
}

// Random studies of 1 to 4 objectives with mixed directions, drawn from few values (ties,
// duplicates, both zeros, infinities), with trials of other states and discarded slots among them.
TEST(ParetoFront, MatchesThePairwiseDefinition) {
  // A fixed seed keeps every round the same from run to run.
  std::mt19937_64 rng(11);
  // -0.0 and 0.0 both appear, to check that they count as equal.
  const double pool[] = {-INFINITY, -2.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0, INFINITY};
  for (int round = 0; round < 1500; ++round) {
    // Rounds cycle through 1, 2, 3 and 4 objectives.
    const std::size_t m = 1 + round % 4;
    std::vector<Direction> directions;
    for (std::size_t k = 0; k < m; ++k) {
      directions.push_back(rng() % 2 ? Direction::Maximize : Direction::Minimize);
    }
    Env env(directions, /*apply_discard=*/true);
    // The first 1400 rounds hold fewer than 50 trials each; the last 100 hold 300 to 599.
    const std::size_t n = round < 1400 ? rng() % 50 : 300 + rng() % 300;
    // Few distinct values in some rounds, all of them in others.
    const std::size_t spread = 2 + rng() % 8;
    std::vector<std::uint32_t> to_discard;
    for (std::size_t i = 0; i < n; ++i) {
      PersistedTrial t = PersistedTrial::make(0, env.study.study_id, 0);
      std::vector<double> values(m);
      for (double& v : values) v = pool[rng() % spread];
      // About one trial in ten is PRUNED, one in ten FAIL, and the rest COMPLETE.
      switch (rng() % 10) {
        case 0: t.state_values = TrialStateValues::pruned(); break;
        case 1: t.state_values = TrialStateValues::fail(); break;
        default: t.state_values = TrialStateValues::complete(values); break;
      }
      auto created = env.storage_raw->inner.create_new_trial_from_template(env.study.study_id, t);
      ASSERT_TRUE(created);
      // About one created trial in twenty is discarded, leaving empty slots.
      if (rng() % 20 == 0) to_discard.push_back((*created)->trial_id);
    }
    ASSERT_TRUE(env.storage_raw->inner.discard_trials(to_discard));
    auto slots = env.storage_raw->inner.get_trials(env.study.study_id);
    ASSERT_TRUE(slots);
    auto front = get_pareto_front(env.study);
    ASSERT_TRUE(front) << front.error().to_string();
    ASSERT_EQ(*front, pairwise_front(**slots, directions)) << "round " << round;
  }
}

TEST(ParetoFront, Failures) {
  {
    Env env({Direction::Minimize, Direction::Minimize});
    env.complete({1.0, kNaN});
    auto r = get_pareto_front(env.study);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
    // NaN is caught by validate_trials, whose error kind is Unexpected.
    EXPECT_EQ(r.error().message, "Some trial's values contain f64::NAN.");
  }
  {
    Env env;
    env.storage->poison();
    auto r = get_pareto_front(env.study);
    ASSERT_FALSE(r);
    // As in get_best_trial, the poisoned guard is a StorageError.
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError);
    EXPECT_EQ(r.error().message, "Failed to acquire a storage guard: " + kPoison);
  }
}

TEST(ValidateTrials, ChecksInOrder) {
  // A default record with only its state set: validate_trials reads nothing else.
  auto rec = [](TrialStateValues sv) {
    PersistedTrial t;
    t.state_values = std::move(sv);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<PersistedTrial> trials;
    std::size_t directions;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"no complete trial", {rec(TrialStateValues::fail()), rec(TrialStateValues::running())}, 3, ""},
      {"valid", {rec(TrialStateValues::complete({1, 2})), rec(TrialStateValues::pruned())}, 2, ""},
      {"sizes differ (before NaN)",
       {rec(TrialStateValues::complete({kNaN})), rec(TrialStateValues::complete({1, 2}))}, 2,
       "Some completed trials' values have different sizes."},
      {"size differs from directions", {rec(TrialStateValues::complete({1, 2}))}, 3,
       "Some completed trial's values has different size from directions."},
      {"NaN", {rec(TrialStateValues::complete({1, 2})), rec(TrialStateValues::complete({2, kNaN}))},
       2, "Some trial's values contain f64::NAN."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const PersistedTrial*> ptrs;
    for (const auto& t : c.trials) ptrs.push_back(&t);
    auto r = validate_trials(ptrs, c.directions);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Unexpected);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace kavelin_core
