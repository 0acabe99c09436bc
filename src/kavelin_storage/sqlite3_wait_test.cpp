/*
 * Tests Wait against a counting stop check and a recording busy warning, installed in SetUp and
 * removed in TearDown so each test starts with zero checks and no warnings. The cases cover when
 * the stop check is asked, how a stop persists, how the deadline bounds sleeps, what
 * retry_while_busy returns, how Scopes nest, when the busy warning appears, and the exact text of
 * busy_warning_text. Timing expectations use loose bounds because real sleeps depend on the
 * machine's load.
 */
#include "kavelin_storage/sqlite3_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace kavelin_storage::sqlite {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_checks{0};
std::atomic<int> g_stop_after{-1};  // the check that answers with an error; -1: none

kavelin_core::Result<void> counting_check() {
  const int n = ++g_checks;
  // With g_stop_after = k, checks 1 to k pass and every later one fails; 0 fails the very first
  // check and -1 never fails.
  if (g_stop_after.load() >= 0 && n > g_stop_after.load()) {
    return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, "stopped by the test");
  }
  return {};
}

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_checks = 0;
    g_stop_after = -1;
    set_stop_check(&counting_check);
  }
  void TearDown() override { set_stop_check(nullptr); }
};

TEST_F(WaitTest, AShortWaitNeverAsksAndALongOneAsksEveryInterval) {
  Wait wait(std::chrono::minutes(1));
  // 5 ms is far below kStopCheckInterval, so no check is due yet.
  EXPECT_TRUE(wait.sleep(milliseconds(5)));
  EXPECT_EQ(g_checks.load(), 0);
  EXPECT_TRUE(wait.sleep(kStopCheckInterval * 3));
  // The 600 ms sleep runs from about 5 ms to 605 ms and crosses the check times at 200, 400 and
  // 600 ms; 2 to 4 allows for scheduling slack.
  EXPECT_GE(g_checks.load(), 2);
  EXPECT_LE(g_checks.load(), 4);
  EXPECT_FALSE(wait.stopped());
}

TEST_F(WaitTest, AStopEndsTheSleepAtOnceAndStaysStopped) {
  g_stop_after = 0;
  Wait wait(std::chrono::minutes(1));
  const auto started = Clock::now();
  // The first check, about 200 ms in, fails, so the minute-long sleep ends well under five
  // intervals.
  EXPECT_FALSE(wait.sleep(std::chrono::minutes(1)));
  EXPECT_LT(Clock::now() - started, kStopCheckInterval * 5);
  ASSERT_TRUE(wait.stopped());
  EXPECT_EQ(wait.stopped()->message, "stopped by the test");
  const int asked = g_checks.load();
  EXPECT_FALSE(wait.sleep(milliseconds(1)));
  EXPECT_FALSE(wait.go_on());
  // The count is unchanged: a stopped wait never asks the check again.
  EXPECT_EQ(g_checks.load(), asked);
}

TEST_F(WaitTest, TheDeadlineBoundsEverySleep) {
  Wait wait(milliseconds(50));
  const auto started = Clock::now();
  // The sleep is cut to the 50 ms deadline and still returns true, because expiry is not a stop.
  EXPECT_TRUE(wait.sleep(std::chrono::minutes(1)));
  EXPECT_TRUE(wait.expired());
  EXPECT_EQ(wait.left(), Clock::duration::zero());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  // A deadline beyond what the clock holds waits as long as it can.
  Wait forever(Clock::duration::max());
  EXPECT_FALSE(forever.expired());
  // The deadline is capped at time_point::max(), so left() stays far beyond a year.
  EXPECT_GT(forever.left(), std::chrono::hours(24 * 365));
}

TEST_F(WaitTest, RetryEndsWithTheStopErrorOrTheLastResultAtTheDeadline) {
  using R = kavelin_core::Result<int>;
  const auto busy = [] { return R(kavelin_core::fail(kavelin_core::ErrorKind::StorageError, "busy")); };
  struct Case {
    const char* name;
    int stop_after;
    Clock::duration deadline;
    std::string message;
  };
  // With stop_after 1 the first check passes and the second fails, so attempts repeat for about
  // 400 ms before the stop error returns; with no stop the 100 ms deadline ends the loop with the
  // last "busy".
  const Case cases[] = {
      {"stopped", 1, std::chrono::minutes(1), "stopped by the test"},
      {"deadline", -1, milliseconds(100), "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_checks = 0;
    g_stop_after = c.stop_after;
    Wait wait(c.deadline);
    int tries = 0;
    auto result = retry_while_busy(
        wait, [&] { ++tries; EXPECT_EQ(Wait::current(), &wait); return busy(); },
        [](const R&) { return true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_GT(tries, 1);
    // The Scope inside retry_while_busy restores the null current wait on return.
    EXPECT_EQ(Wait::current(), nullptr);
  }
  // A failure that is not the file being busy is not tried again; a success comes back at once.
  Wait wait(std::chrono::minutes(1));
  int tries = 0;
  auto result = retry_while_busy(wait, [&] { ++tries; return busy(); }, [](const R&) { return false; });
  EXPECT_FALSE(result);
  EXPECT_EQ(tries, 1);
  // A first-try success returns at once, with no pause or check.
  EXPECT_EQ(*retry_while_busy(wait, [] { return R(7); }, [](const R&) { return true; }), 7);
}

TEST_F(WaitTest, ScopesNestAndRestore) {
  Wait outer(std::chrono::minutes(1));
  Wait inner(std::chrono::minutes(1));
  EXPECT_EQ(Wait::current(), nullptr);
  {
    // Each Scope restores exactly the wait that was current when it began, so leaving the inner
    // one brings back the outer.
    Wait::Scope a(outer);
    {
      Wait::Scope b(inner);
      EXPECT_EQ(Wait::current(), &inner);
    }
    EXPECT_EQ(Wait::current(), &outer);
  }
  EXPECT_EQ(Wait::current(), nullptr);
}

// Shared by the warning tests; WaitWarningTest::SetUp clears both.
std::vector<std::string> g_warnings;
bool g_refuse_warning = false;

kavelin_core::Result<void> recording_warning(const std::string& text) {
  g_warnings.push_back(text);
  if (g_refuse_warning) return kavelin_core::fail(kavelin_core::ErrorKind::StorageError, "warning refused");
  return {};
}

class WaitWarningTest : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    g_warnings.clear();
    g_refuse_warning = false;
    set_busy_warning(&recording_warning);
  }
  void TearDown() override {
    // The warning is removed before the stop check, the reverse of SetUp's order.
    set_busy_warning(nullptr);
    WaitTest::TearDown();
  }
};

TEST_F(WaitWarningTest, ANoticeHasTheWaitSayAtItsFirstCheckOnceWhatItIsFor) {
  // The notice lives for the whole test, so WaitNotice::current() finds it inside the sleeps.
  WaitNotice notice("recording trial 3 as failed", "a second Ctrl-C ends it.");
  Wait wait(std::chrono::minutes(10));
  wait.note_file("/data/study.db");
  wait.note_file("/elsewhere.db");  // the first file noted is the one named
  EXPECT_TRUE(wait.sleep(milliseconds(5)));
  EXPECT_TRUE(g_warnings.empty());  // a wait of a commit's length says nothing
  // The check at about 200 ms warns because of the notice; the later checks in this sleep do not,
  // since warned_ is already set.
  EXPECT_TRUE(wait.sleep(kStopCheckInterval * 3));
  ASSERT_EQ(g_warnings.size(), 1u);
  // The seconds so far depend on the machine's load.
  const std::string& said = g_warnings[0];
  EXPECT_TRUE(said.starts_with("kavelin: recording trial 3 as failed waits for the SQLite database "
                               "'/data/study.db': another connection holds it locked (")) << said;
  // The 10-minute deadline reads as "10 minutes", and the notice's again() words replace the
  // default Ctrl-C words.
  EXPECT_TRUE(said.ends_with(" s so far). The wait ends by itself once that connection lets it go, or "
                             "fails after 10 minutes of waiting; a second Ctrl-C ends it.")) << said;
}

TEST_F(WaitWarningTest, WithoutANoticeAWaitWarnsOnlyAfterItsDelay) {
  Wait wait(std::chrono::minutes(1));
  // 600 ms is under kBusyWarnAfter and no notice is set, so none of the checks warns.
  EXPECT_TRUE(wait.sleep(kStopCheckInterval * 3));
  EXPECT_TRUE(g_warnings.empty());
}

TEST_F(WaitWarningTest, AWarningThatCannotBeShownEndsTheWait) {
  g_refuse_warning = true;
  WaitNotice notice("recording", "again.");
  Wait wait(std::chrono::minutes(1));
  // The notice makes the first check warn, and the refused warning stops the wait, so the sleep
  // returns false after about 200 ms.
  EXPECT_FALSE(wait.sleep(std::chrono::minutes(1)));
  ASSERT_TRUE(wait.stopped());
  EXPECT_EQ(wait.stopped()->message, "warning refused");
  EXPECT_EQ(g_warnings.size(), 1u);
}

TEST(BusyWarningText, SaysTheFileTheTimeAndTheLimitAsAUserReadsThem) {
  using std::chrono::seconds;
  struct Case {
    std::string file;
    std::chrono::nanoseconds waited, deadline;
    std::string text;
  };
  const std::string tail = ". The wait ends by itself once that connection lets it go";
  // 6900 ms shows as 6 s because the cast truncates; 60 s reads "1 minute" and 90 s stays "90 s";
  // an empty file drops the quoted name; 366 days is past the 365-day bound, so no limit is said.
  const Case cases[] = {
      {"/a.db", seconds(5), std::chrono::minutes(10),
       "kavelin: still waiting for the SQLite database '/a.db': another connection holds it locked (5 s "
       "so far)" + tail + ", or fails after 10 minutes of waiting; Ctrl-C ends it at once."},
      {"/a.db", milliseconds(6900), seconds(60),
       "kavelin: still waiting for the SQLite database '/a.db': another connection holds it locked (6 s "
       "so far)" + tail + ", or fails after 1 minute of waiting; Ctrl-C ends it at once."},
      {"", seconds(5), seconds(90),
       "kavelin: still waiting for the SQLite database: another connection holds it locked (5 s so far)" +
           tail + ", or fails after 90 s of waiting; Ctrl-C ends it at once."},
      // No limit worth telling.
      {"/a.db", seconds(5), std::chrono::hours(24 * 366),
       "kavelin: still waiting for the SQLite database '/a.db': another connection holds it locked (5 s "
       "so far)" + tail + "; Ctrl-C ends it at once."},
  };
  for (const Case& c : cases) EXPECT_EQ(busy_warning_text(c.file, c.waited, c.deadline, nullptr), c.text);
}

TEST(BusyWarningText, AWaitToStoreAnOutcomeSaysThatAFirstCtrlCLetsItBeStored) {
  const std::string said = [] {
    // The OutcomeWrite lives only inside the lambda, so it names trial 7 in this text and is gone
    // before the second call.
    OutcomeWrite outcome(7);
    return busy_warning_text("/a.db", std::chrono::seconds(5), std::chrono::minutes(10), nullptr);
  }();
  EXPECT_TRUE(said.ends_with(
      "; Ctrl-C lets trial 7's outcome be stored first, and a second Ctrl-C ends it."))
      << said;
  // Only while it lives.
  EXPECT_TRUE(busy_warning_text("/a.db", std::chrono::seconds(5), std::chrono::minutes(10), nullptr)
                  .ends_with("; Ctrl-C ends it at once."));
}

}  // namespace
}  // namespace kavelin_storage::sqlite
