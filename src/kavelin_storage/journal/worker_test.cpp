/*
 * Checks the shape of worker ids and that u128_to_decimal handles zero, a 64-bit value and the
 * 128-bit maximum.
 */
#include "kavelin_storage/journal/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kavelin_storage::journal {
namespace {

TEST(JournalWorkerTest, WorkerIdsNameTheTimeTheProcessAndTheThread) {
  const std::string prefix = make_worker_id_prefix();
  const std::string pid = "-" + std::to_string(::getpid()) + "-";
  // The prefix must end in "-<pid>-", and the part before it must be digits with no leading zero.
  ASSERT_GT(prefix.size(), pid.size());
  EXPECT_EQ(prefix.substr(prefix.size() - pid.size()), pid);
  const std::string nanos = prefix.substr(0, prefix.size() - pid.size());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(nanos.front(), '0');
  EXPECT_GE(nanos.size(), 19u);  // after 2001 the count has at least 19 digits

  const std::string mine = worker_id(prefix);
  EXPECT_EQ(mine, prefix + "ThreadId(" + std::to_string(current_thread_number()) + ")");
  EXPECT_EQ(worker_id(prefix), mine);  // stable within a thread
  std::string theirs;
  // A new thread gets its own number, so its id differs from this thread's while keeping the same
  // prefix.
  std::thread([&] { theirs = worker_id(prefix); }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirs.rfind(prefix, 0), 0u);
}

TEST(JournalWorkerTest, WideDecimals) {
  EXPECT_EQ(u128_to_decimal(0), "0");
  EXPECT_EQ(u128_to_decimal(1234567890123456789ull), "1234567890123456789");
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(u128_to_decimal(max), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace kavelin_storage::journal
