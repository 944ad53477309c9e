#pragma once

// The one channel between the user-interface thread and the playout worker:
// fields (or whole frames) to copy from a page picture into a pool frame,
// and the frames to schedule on the card once complete. The user-interface
// thread never waits on it.
//
// A value (FieldJob) is one copy: which lines of which picture go into which
// card frame, and whether that completes the frame (then it is scheduled at
// displayTime). Up to kMaxJobs wait; the worker takes them in order.
//
// Contract:
//   1. offer() and idle() are called on the user-interface thread only;
//      offer() never waits.
//   2. The picture's pixels (job.picture.buffer) must stay unchanged and
//      alive until idle() is true again: the user-interface thread does not
//      ask the view for a newer picture before then (the view frees the old
//      one when it shows a newer one). The RenderBuffer itself is copied by
//      value, so the view may change its own record at any time.
//   3. The pool frame of a job belongs to the worker from offer() until the
//      job is done; the worker schedules it on the card (then the card holds
//      it until its completion) or gives it back to the pool.
//   4. The worker reads a job only between take() returning it and done();
//      it keeps nothing of it afterwards.
//   5. requestStop() makes take() return false, now and until rearm(); jobs
//      still waiting are handed back by dropAll() after the worker has ended.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "keyer/media/render_buffer.h"
#include "keyer/output/decklink_api.h"

struct FieldJob {
  RenderBuffer picture;                        // the page picture, by value (pixels: contract 2)
  IDeckLinkMutableVideoFrame* frame = nullptr;  // the pool frame (not owned)
  // Lines to copy: 0 or 1 for every second line from there, -1 for all.
  int startLine = -1;
  bool completesFrame = false;                 // schedule the frame once copied
  BMDTimeValue displayTime = 0;                // in units of the mode's time scale
};

class FrameHandoff {
 public:
  static constexpr std::size_t kMaxJobs = 4;

  // User-interface thread: queues the job; false (and nothing queued) when
  // kMaxJobs are already waiting.
  bool offer(const FieldJob& job) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_jobs.size() >= kMaxJobs) return false;
      m_jobs.push_back(job);
    }
    // After the lock: the worker woken does not wait for it at once.
    m_wake.notify_one();
    return true;
  }
  // User-interface thread: no job waits and none is being copied.
  bool idle() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_jobs.empty() && !m_busy;
  }

  // Worker: waits for the next job; false once a stop has been requested.
  bool take(FieldJob* job) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait(guard, [this] { return m_stop || !m_jobs.empty(); });
    if (m_stop) return false;
    *job = m_jobs.front();
    m_jobs.pop_front();
    m_busy = true;
    return true;
  }
  // Worker: the job taken last is finished.
  void done() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_busy = false;
  }

  void requestStop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    m_wake.notify_all();
  }
  // Jobs never taken, once no worker runs: their frames go back to the pool.
  std::deque<FieldJob> dropAll() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::deque<FieldJob> left;
    left.swap(m_jobs);
    m_busy = false;
    return left;
  }
  void rearm() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = false;
  }

 private:
  std::mutex m_lock;  // everything below
  std::condition_variable m_wake;
  std::deque<FieldJob> m_jobs;
  bool m_busy = false;
  bool m_stop = false;
};
