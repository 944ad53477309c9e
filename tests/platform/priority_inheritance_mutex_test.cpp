// A lock shared by a real-time thread and an ordinary one: the ordinary
// holder, starved by other work on its processor, runs while the real-time
// thread waits for it. The same set-up with a plain mutex shows the wait it
// saves: there the holder waits for the processor as long as the other work runs.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/priority_inheritance_mutex.h"
#include "platform/thread_priority.h"

namespace {

using namespace std::chrono_literals;

// How long the ordinary work keeps the processor busy at most.
constexpr auto kBusyFor = 2s;

int firstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

enum class Waiter { kWaited, kNoRealtime };

// On one processor: two ordinary threads spinning for kBusyFor, a holder that
// takes `lock`, drops to the idle policy and then needs 20 ms of processor
// time before it lets go, and a real-time thread that then waits for the
// lock. `waited`: how long that took.
template <typename Mutex>
Waiter waitForAStarvedHolder(Mutex& lock, std::chrono::steady_clock::duration* waited) {
  const int cpu = firstAllowedCpu();
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&] {
      pinTo(cpu);
      const auto until = std::chrono::steady_clock::now() + kBusyFor;
      while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      }
    });
  std::atomic<bool> held{false};
  std::thread holder([&] {
    pinTo(cpu);
    std::lock_guard<Mutex> guard(lock);
    held = true;
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    const auto until = threadCpuTime() + 20ms;
    while (threadCpuTime() < until) {
    }
  });
  while (!held) std::this_thread::sleep_for(1ms);
  Waiter result = Waiter::kWaited;
  std::thread waiter([&] {
    pinTo(cpu);
    sched_param param{};
    param.sched_priority = platform::kAudioRealtimePriority;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0) {
      result = Waiter::kNoRealtime;
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    lock.lock();
    *waited = std::chrono::steady_clock::now() - start;
    lock.unlock();
  });
  waiter.join();
  stop = true;
  holder.join();
  for (std::thread& t : busy) t.join();
  return result;
}

}  // namespace

TEST(PriorityInheritanceMutex, AStarvedHolderRunsWhileARealTimeThreadWaits) {
  std::chrono::steady_clock::duration plainWait{};
  std::mutex plain;
  if (waitForAStarvedHolder(plain, &plainWait) == Waiter::kNoRealtime)
    GTEST_SKIP() << "real-time scheduling is not allowed here";
  ASSERT_GT(plainWait, kBusyFor / 2) << "the set-up must starve the holder of a plain mutex";

  std::chrono::steady_clock::duration wait{};
  platform::PriorityInheritanceMutex inheriting;
  ASSERT_EQ(Waiter::kWaited, waitForAStarvedHolder(inheriting, &wait));
  EXPECT_LT(wait, kBusyFor / 2) << "the holder ran at the waiter's priority";
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("the real-time thread waited %.1f ms with a plain mutex, %.1f ms with priority inheritance\n",
              ms(plainWait), ms(wait));

  // And an ordinary lock besides: exclusive, and try_lock refuses while held.
  ASSERT_TRUE(inheriting.try_lock());
  std::thread([&] { EXPECT_FALSE(inheriting.try_lock()); }).join();
  inheriting.unlock();
}
