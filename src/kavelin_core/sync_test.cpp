#include "kavelin_core/sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kavelin_core {
namespace {

struct Base {
  virtual ~Base() = default;
  virtual int value() const = 0;
};
struct Derived : Base {
  int value() const override { return 42; }
};

TEST(RwLockTest, GuardsGiveAccess) {
  RwLock<int> lock(std::in_place, 5);
  {
    auto w = lock.write();
    ASSERT_TRUE(w);
    **w = 6;
  }
  auto r1 = lock.read();
  auto r2 = lock.read();  // readers share
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(**r1, 6);
  EXPECT_EQ(**r2, 6);
}

TEST(RwLockTest, HoldsAnInterface) {
  RwLock<Base> lock(std::make_unique<Derived>());
  auto r = lock.read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->value(), 42);
  EXPECT_NE(dynamic_cast<const Derived*>(r->get()), nullptr);
  EXPECT_THROW(RwLock<Base>(std::unique_ptr<Base>()), ProgramError);
}

TEST(RwLockTest, UnwindingThroughAGuardPoisons) {
  for (bool through_reader : {false, true}) {
    RwLock<int> lock;
    EXPECT_THROW(
        {
          if (through_reader) {
            auto r = lock.read();
            throw ProgramError("boom");
          } else {
            auto w = lock.write();
            throw ProgramError("boom");
          }
        },
        ProgramError);
    EXPECT_TRUE(lock.is_poisoned());
    auto w = lock.write();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "poisoned lock: another task failed inside");
    EXPECT_EQ(w.error().to_string(), kPoisonedLockText);
    EXPECT_FALSE(lock.read());
  }
}

TEST(RwLockTest, ReleasingNormallyDoesNotPoison) {
  RwLock<int> lock;
  {
    auto w = lock.write();
    ASSERT_TRUE(w);
    w->unlock();  // early release, then a second acquisition on the same thread
    auto again = lock.write();
    EXPECT_TRUE(again);
  }
  EXPECT_FALSE(lock.is_poisoned());
}

// A guard taken inside a destructor that runs during unwinding is not a failed holder.
struct TakesLockInDestructor {
  RwLock<int>* lock;
  ~TakesLockInDestructor() {
    auto w = lock->write();
    if (w) **w = 1;
  }
};

TEST(RwLockTest, GuardMadeWhileUnwindingDoesNotPoison) {
  RwLock<int> lock;
  try {
    TakesLockInDestructor t{&lock};
    throw ProgramError("boom");
  } catch (const ProgramError&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.read(), 1);
}

TEST(RwLockTest, PoisonByHand) {
  RwLock<int> lock;
  lock.poison();
  EXPECT_FALSE(lock.write());
}

TEST(RwLockTest, WritersExclude) {
  RwLock<long> lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**lock.write();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(**lock.read(), 40000);
}

// Records what an RwLock asks of the lock it was given, and refuses while `refusal` is set.
struct RecordingLock : HandleLock {
  std::vector<std::string>* log;
  std::string refusal;
  RwLock<int>* poisoned_meanwhile = nullptr;  // a holder fails while this one waits
  explicit RecordingLock(std::vector<std::string>* l) : log(l) {}
  Result<void> lock(bool exclusive) override {
    if (!refusal.empty()) return fail(ErrorKind::StorageError, refusal);
    log->push_back(exclusive ? "lock" : "lock shared");
    if (poisoned_meanwhile != nullptr) poisoned_meanwhile->poison();
    return {};
  }
  void unlock(bool exclusive) noexcept override {
    log->push_back(exclusive ? "unlock" : "unlock shared");
  }
};

TEST(RwLockTest, GivenLockIsTakenInPlaceOfItsOwn) {
  std::vector<std::string> log;
  auto given = std::make_unique<RecordingLock>(&log);
  RecordingLock* recording = given.get();
  RwLock<int> lock(std::make_unique<int>(5), std::move(given));
  {
    auto w = lock.write();
    ASSERT_TRUE(w);
    // Its own mutex is not held: a guard of a given lock that lets two in shows them both.
    auto r = lock.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 5);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"lock", "lock shared", "unlock shared", "unlock"}));

  // A refusal carries its reason, holds nothing and poisons nothing.
  recording->refusal = "stopped by a signal";
  log.clear();
  for (bool shared : {false, true}) {
    auto error = shared ? lock.read().error() : lock.write().error();
    EXPECT_EQ(error.cause, "stopped by a signal");
    EXPECT_EQ(error.to_string(), "stopped by a signal");
  }
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(lock.is_poisoned());
  recording->refusal.clear();
  EXPECT_TRUE(lock.write());

  // Poisoned while waiting: the given lock is let go again.
  recording->poisoned_meanwhile = &lock;
  log.clear();
  auto w = lock.write();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), kPoisonedLockText);
  EXPECT_EQ(log, (std::vector<std::string>{"lock", "unlock"}));
}

TEST(MutexTest, LockAndPoison) {
  Mutex<std::vector<int>> mutex;
  {
    auto g = mutex.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  EXPECT_EQ((*mutex.lock())->size(), 1u);
  EXPECT_THROW(
      {
        auto g = mutex.lock();
        throw ProgramError("boom");
      },
      ProgramError);
  auto g = mutex.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), kPoisonedLockText);
}

}  // namespace
}  // namespace kavelin_core
