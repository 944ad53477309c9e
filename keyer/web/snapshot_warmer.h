#pragma once

// Reads one byte of every memory page of each newly received picture, on a
// thread of its own. The engine hands every picture over in freshly mapped
// memory, and the first read of it costs about 9 ms at 1920 x 1080 (measured);
// done here, that cost stays off the user-interface thread's output tick.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

class SnapshotWarmer {
 public:
  SnapshotWarmer();
  // Finishes every queued picture before the thread ends.
  ~SnapshotWarmer();
  SnapshotWarmer(const SnapshotWarmer&) = delete;
  SnapshotWarmer& operator=(const SnapshotWarmer&) = delete;

  // Queues size bytes at data; sets done once all of them have been read. The
  // memory must stay mapped, and done alive, until done is set.
  void warm(const unsigned char* data, std::size_t size, std::atomic<bool>* done);

 private:
  struct Job {
    const unsigned char* data;
    std::size_t size;
    std::atomic<bool>* done;
  };

  void run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_stop = false;
  std::thread m_thread;
};
