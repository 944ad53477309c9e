#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/debug_output.h"

namespace platform {

namespace {

// The niceness tried when real-time scheduling is refused: the one the sound
// server's own threads ask for.
constexpr int kAudioNiceness = -11;

std::atomic<bool> g_reported{false};

}  // namespace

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
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

BackgroundPriorityScope::BackgroundPriorityScope() {
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  // A real-time thread stays as it is: its children would lose more than the
  // batch policy is meant to take.
  if (policy != SCHED_OTHER) return;
  if (!LowerToBackgroundPriority()) return;
  m_policy = policy;
  m_priority = param.sched_priority;
}

BackgroundPriorityScope::~BackgroundPriorityScope() {
  if (m_policy < 0) return;
  sched_param param{};
  param.sched_priority = m_priority;
  pthread_setschedparam(pthread_self(), m_policy, &param);
}

}  // namespace platform
