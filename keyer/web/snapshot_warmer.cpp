#include "keyer/web/snapshot_warmer.h"

#include <unistd.h>

SnapshotWarmer::SnapshotWarmer() : m_thread([this] { run(); }) {}

SnapshotWarmer::~SnapshotWarmer() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void SnapshotWarmer::warm(const unsigned char* data, std::size_t size, std::atomic<bool>* done) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_jobs.push_back({data, size, done});
  }
  m_wake.notify_one();
}

void SnapshotWarmer::run() {
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t step = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_wake.wait(guard, [this] { return m_stop || !m_jobs.empty(); });
      if (m_jobs.empty()) return;  // stopping, and nothing is left to read
      job = m_jobs.front();
      m_jobs.pop_front();
    }
    unsigned char sum = 0;
    const volatile unsigned char* bytes = job.data;
    for (std::size_t offset = 0; offset < job.size; offset += step) sum ^= bytes[offset];
    if (job.size) sum ^= bytes[job.size - 1];
    (void)sum;
    job.done->store(true, std::memory_order_release);
  }
}
