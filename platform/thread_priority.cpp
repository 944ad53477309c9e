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

}  // namespace platform
