// The background policy of the threads that have frames of slack: the batch
// policy on the thread, inherited by what it starts, and given back by the
// scope. The short time slice of the threads a client waits on: the caller's
// alone, and given back by the scope too.

#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread_priority.h"

namespace {

int policyOfThisThread() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// The policy of a thread started now from the calling thread.
int policyOfANewThread() {
  int policy = -1;
  std::thread([&] { policy = policyOfThisThread(); }).join();
  return policy;
}

// The calling thread's time slice as the kernel reports it, in ns; none
// where the kernel does not say.
std::optional<long long> sliceOfThisThread() {
  std::ifstream sched("/proc/thread-self/sched");
  std::string line;
  while (std::getline(sched, line)) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<long long> sliceOfANewThread() {
  std::optional<long long> slice;
  std::thread([&] { slice = sliceOfThisThread(); }).join();
  return slice;
}

}  // namespace

TEST(BackgroundPriority, TheThreadAndWhatItStartsRunAtTheBatchPolicy) {
  std::thread([] {
    ASSERT_EQ(SCHED_OTHER, policyOfThisThread());
    ASSERT_TRUE(platform::LowerToBackgroundPriority());
    EXPECT_EQ(SCHED_BATCH, policyOfThisThread());
    EXPECT_EQ(SCHED_BATCH, policyOfANewThread());
  }).join();
  EXPECT_EQ(SCHED_OTHER, policyOfThisThread()) << "the caller's own thread only";
}

TEST(BackgroundPriority, TheScopeLowersWhatStartsInsideAndGivesThePolicyBack) {
  std::thread([] {
    ASSERT_EQ(SCHED_OTHER, policyOfThisThread());
    {
      platform::BackgroundPriorityScope background;
      EXPECT_EQ(SCHED_BATCH, policyOfThisThread());
      EXPECT_EQ(SCHED_BATCH, policyOfANewThread());
    }
    EXPECT_EQ(SCHED_OTHER, policyOfThisThread());
    EXPECT_EQ(SCHED_OTHER, policyOfANewThread());
  }).join();
}

TEST(ShortTimeSlice, IsTheCallersAloneAndComesBackAfterABackgroundScope) {
  // On a thread of its own, so that the test's process keeps its own slices.
  std::thread([] {
    const std::optional<long long> ordinary = sliceOfThisThread();
    ASSERT_TRUE(platform::RequestShortTimeSlice("test"));
    if (!sliceOfThisThread() || sliceOfThisThread() == ordinary)
      GTEST_SKIP() << "the kernel keeps the ordinary slice (no custom slices)";
    EXPECT_EQ(platform::kShortTimeSliceNs, *sliceOfThisThread());
    EXPECT_EQ(ordinary, sliceOfANewThread()) << "a thread made afterwards starts with the ordinary slice";
    EXPECT_EQ(SCHED_OTHER, policyOfANewThread());
    {
      platform::BackgroundPriorityScope background;
      EXPECT_EQ(SCHED_BATCH, policyOfThisThread() & ~SCHED_RESET_ON_FORK);
      EXPECT_EQ(SCHED_BATCH, policyOfANewThread()) << "what starts inside still inherits the batch policy";
    }
    EXPECT_EQ(SCHED_OTHER, policyOfThisThread() & ~SCHED_RESET_ON_FORK);
    EXPECT_EQ(platform::kShortTimeSliceNs, *sliceOfThisThread()) << "the slice comes back with the policy";
    EXPECT_EQ(SCHED_OTHER, policyOfANewThread());
    EXPECT_EQ(ordinary, sliceOfANewThread());
  }).join();
}
