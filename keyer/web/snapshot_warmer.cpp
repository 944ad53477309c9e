#include "keyer/web/snapshot_warmer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "keyer/web/view_snapshot.h"
#include "platform/debug_output.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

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
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_jobs.push_back({std::move(snapshot), false});
  }
  m_wake.notify_one();
}

void SnapshotWarmer::run() {
  pthread_setname_np(pthread_self(), "picture-warmer");
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_wake.wait(guard, [this] { return m_stop || !m_jobs.empty(); });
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

void SnapshotWarmer::readIn(const ViewSnapshot& snapshot) {
  const unsigned char* data = snapshot.data();
  const std::size_t size = snapshot.size();
  if (!data || !size || m_method == Method::None) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::uintptr_t page = pageSize > 0 ? static_cast<std::uintptr_t>(pageSize) : 4096;
  if (m_method == Method::Populate && m_bPopulateWorks) {
    // Whole pages from the one that holds the first byte.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + size;
    int result;
    do {
      result = madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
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
