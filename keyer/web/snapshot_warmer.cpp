#include "keyer/web/snapshot_warmer.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <vector>

#include "keyer/web/view_snapshot.h"
#include "platform/debug_output.h"
#include "platform/thread_priority.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace {

// Holes shorter than this (in pages) are read in like the rest: mapping over
// them would split the mapping into more pieces than it saves.
constexpr std::size_t kMinHolePages = 4;
// Holes mapped over in one picture at most, so that a page of scattered
// specks does not split its picture's mapping into thousands of pieces.
constexpr int kMaxHolesPerPicture = 128;

// True when [start, end) lies in one shared mapping of shared memory (a
// memfd or a file in /dev/shm): the only memory whose never-written pages are
// known to read as zeros. Read from /proc/self/maps.
bool inSharedMemory(std::uintptr_t start, std::uintptr_t end) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool shared = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char flags[8] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &from, &to, flags, &pathAt) < 3) continue;
    if (start < from || start >= to) continue;
    const char* path = line + pathAt;
    shared = end <= to && flags[3] == 's' &&
             (!std::strncmp(path, "/memfd:", 7) || !std::strncmp(path, "/dev/shm/", 9));
    break;
  }
  std::fclose(maps);
  return shared;
}

bool systemHasSwap() {
  struct sysinfo info {};
  return sysinfo(&info) != 0 || info.totalswap != 0;  // unknown counts as yes
}

}  // namespace

SnapshotWarmer::SnapshotWarmer(Method method) : m_method(method), m_thread([this] { run(); }) {}

SnapshotWarmer::~SnapshotWarmer() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

SnapshotWarmer::Method SnapshotWarmer::methodFromEnvironment() {
  const char* name = std::getenv("KORVANE_PICTURE_WARMING");
  if (name && !std::strcmp(name, "touch")) return Method::Touch;
  if (name && !std::strcmp(name, "none")) return Method::None;
  return Method::Populate;
}

void SnapshotWarmer::warm(std::shared_ptr<ViewSnapshot> snapshot) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_jobs.push_back({std::move(snapshot), true});
  }
  m_wake.notify_one();
}

void SnapshotWarmer::release(std::shared_ptr<ViewSnapshot> snapshot) {
  if (!snapshot) return;
  // Not woken for this: a wake-up from inside a render would hand the
  // thread's core over in the middle of the output tick. The next picture
  // to warm, or the pause, brings the thread round.
  std::lock_guard<std::mutex> guard(m_lock);
  m_jobs.push_back({std::move(snapshot), false});
}

void SnapshotWarmer::run() {
  pthread_setname_np(pthread_self(), "picture-warmer");
  // A picture has fields to spare before it is due; the tick that hands one
  // over is not interrupted for it.
  platform::LowerToBackgroundPriority();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_wake.wait_for(guard, kReleasePause, [this] { return m_stop || !m_jobs.empty(); });
      if (m_jobs.empty() && !m_stop) continue;
      if (m_jobs.empty()) return;  // stopping, and nothing is left to do
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    if (job.warm) {
      readIn(*job.snapshot);
      job.snapshot->warm.store(true, std::memory_order_release);
    }
    job.snapshot.reset();  // frees the picture here when the view is done with it
  }
}

void SnapshotWarmer::readIn(ViewSnapshot& snapshot) {
  const unsigned char* data = snapshot.data();
  const std::size_t size = snapshot.size();
  if (!data || !size || m_method == Method::None) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::uintptr_t page = pageSize > 0 ? static_cast<std::uintptr_t>(pageSize) : 4096;
  if (m_method == Method::Populate && m_bPopulateWorks) {
    // Whole pages from the one that holds the first byte.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + size;
    m_holes.clear();
    mapHolesToZero(start, end, page);
    markClearRows(snapshot);
    // The pages between the holes; the holes are left to whoever reads them
    // (the copy to the card does not: it writes their rows as zeros).
    int result = 0;
    std::uintptr_t at = start;
    for (std::size_t i = 0; i <= m_holes.size() && result == 0; ++i) {
      const std::uintptr_t to = i < m_holes.size() ? m_holes[i].first : end;
      if (to > at) {
        do {
          result = madvise(reinterpret_cast<void*>(at), to - at, MADV_POPULATE_READ);
        } while (result != 0 && (errno == EINTR || errno == EAGAIN));
      }
      if (i < m_holes.size()) at = m_holes[i].second;
    }
    if (result == 0) return;
    // EINVAL: a kernel before 5.14. Anything else: read the pages one by one all the same.
    const int error = errno;
    if (error == EINVAL) m_bPopulateWorks = false;
    if (!m_bReportedFailure)
      platform::debugPrintf("Picture warming: madvise failed (%s); pages are read one by one\n", std::strerror(error));
    m_bReportedFailure = true;
  }
  unsigned char sum = 0;
  const volatile unsigned char* bytes = data;
  for (std::size_t offset = 0; offset < size; offset += page) sum ^= bytes[offset];
  sum ^= bytes[size - 1];
  (void)sum;
}

void SnapshotWarmer::mapHolesToZero(std::uintptr_t start, std::uintptr_t end, std::uintptr_t page) {
  // The engine writes only the pages of a picture that the page paints; the
  // rest (the transparent parts: about 1700 of the 2025 pages of a lower
  // third at 1920 x 1080, measured) stay holes in its shared memory, and the
  // first read of each hole allocates and clears a page of its own, one fault
  // at a time (about 1.4 us a page, measured). A hole reads as zeros, so it is
  // mapped over with private anonymous memory, which reads as zeros from the
  // system's one zero page without allocating anything.
  // A page that is out on swap is not resident either, and not zero: with
  // swap on, nothing is mapped over; nor in memory other than shared memory,
  // where a page that is not resident may hold a file's contents.
  if (systemHasSwap() || !inSharedMemory(start, end)) return;
  const std::size_t pages = (end - start + page - 1) / page;
  m_residency.resize(pages);
  if (mincore(reinterpret_cast<void*>(start), end - start, m_residency.data()) != 0) return;
  int holes = 0;
  for (std::size_t first = 0; first < pages && holes < kMaxHolesPerPicture;) {
    if (m_residency[first] & 1) {
      ++first;
      continue;
    }
    std::size_t last = first;
    while (last < pages && !(m_residency[last] & 1)) ++last;
    if (last - first >= kMinHolePages) {
      void* at = reinterpret_cast<void*>(start + first * page);
      if (mmap(at, (last - first) * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return;  // the rest is read in as it is
      m_holes.emplace_back(start + first * page, start + last * page);
      ++holes;
    }
    first = last;
  }
}

void SnapshotWarmer::markClearRows(ViewSnapshot& snapshot) {
  snapshot.clearRows.clear();
  if (m_holes.empty()) return;
  const auto data = reinterpret_cast<std::uintptr_t>(snapshot.data());
  const std::uintptr_t stride = static_cast<std::uintptr_t>(snapshot.stride());
  const int height = snapshot.height();
  snapshot.clearRows.assign(static_cast<std::size_t>(height), 0);
  // Holes and rows both in ascending order: a row is clear when one hole holds all of it.
  std::size_t hole = 0;
  for (int row = 0; row < height; ++row) {
    const std::uintptr_t from = data + static_cast<std::uintptr_t>(row) * stride, to = from + stride;
    while (hole < m_holes.size() && m_holes[hole].second < to) ++hole;
    if (hole == m_holes.size()) break;
    if (m_holes[hole].first <= from) snapshot.clearRows[static_cast<std::size_t>(row)] = 1;
  }
}
