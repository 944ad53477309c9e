// The background policy of the threads that have frames of slack: the batch
// policy on the thread, inherited by what it starts, and given back by the
// scope.

#include <pthread.h>
#include <sched.h>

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
