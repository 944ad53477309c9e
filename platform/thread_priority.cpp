#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/debug_output.h"

namespace platform {

namespace {

// The niceness tried when real-time scheduling is refused: the one the sound
// server's own threads ask for.
constexpr int kAudioNiceness = -11;

std::atomic<bool> g_reported{false};
std::atomic<bool> g_sliceReported{false};
// The calling thread has its short time slice (RequestShortTimeSlice); a
// change of policy drops it, so BackgroundPriorityScope gives it back.
thread_local bool t_shortSlice = false;

// The kernel's struct sched_attr (include/uapi/linux/sched/types.h), which the
// C library does not declare.
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // for SCHED_OTHER: the slice asked for, in ns
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

}  // namespace

bool RequestShortTimeSlice(const char* who) {
#ifdef SYS_sched_setattr
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return false;
  SchedAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.sched_policy = SCHED_OTHER;
  attributes.sched_flags = kResetOnFork;
  attributes.sched_nice = nice;
  attributes.sched_runtime = static_cast<std::uint64_t>(kShortTimeSliceNs);
  if (syscall(SYS_sched_setattr, tid, &attributes, 0) == 0) {
    t_shortSlice = true;
    return true;
  }
  const int error = errno;
  if (!g_sliceReported.exchange(true))
    debugPrintf("%s: runs with the ordinary time slice (a short one refused: %s)\n", who, std::strerror(error));
#endif
  return false;
}

bool RaiseAudioThreadPriority(const char* who) {
  sched_param param{};
  param.sched_priority = kAudioRealtimePriority;
  // SCHED_RESET_ON_FORK: threads and processes this one makes start ordinary.
  const int realtime = pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param);
  if (realtime == 0) return true;
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kAudioNiceness) == 0) return true;
  const int niceError = errno;
  if (!g_reported.exchange(true))
    debugPrintf("%s: runs at ordinary priority (real-time refused: %s; niceness refused: %s); a loaded machine may "
                "leave gaps in the sound\n",
                who, std::strerror(realtime), std::strerror(niceError));
  return false;
}

bool LowerToBackgroundPriority() {
  sched_param param{};
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0) return false;
  t_shortSlice = false;  // the change of policy has dropped it
  return true;
}

BackgroundPriorityScope::BackgroundPriorityScope() {
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  // A real-time thread stays as it is: its children would lose more than the
  // batch policy is meant to take. The ordinary policy may carry the flag a
  // short time slice sets (its children start ordinary).
  if ((policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;
  const bool shortSlice = t_shortSlice;
  if (!LowerToBackgroundPriority()) return;
  m_shortSlice = shortSlice;
  m_policy = policy;
  m_priority = param.sched_priority;
}

BackgroundPriorityScope::~BackgroundPriorityScope() {
  if (m_policy < 0) return;
  sched_param param{};
  param.sched_priority = m_priority;
  pthread_setschedparam(pthread_self(), m_policy, &param);
  if (m_shortSlice) RequestShortTimeSlice("BackgroundPriorityScope");
}

}  // namespace platform
