#pragma once

// The picture thread: the memory work of the page's pictures, off the
// user-interface thread. The engine hands every picture over in freshly
// mapped shared memory: the first read of it faults in each of its pages
// (about 9 ms at 1920 x 1080, measured), and freeing it unmaps it (about 2 ms).
// Here each new picture's never-written pages (its transparent parts) are
// mapped to zeros and its rows that lie wholly in them marked clear
// (ViewSnapshot::clearRows), its other pages are populated in one call per
// run (madvise(MADV_POPULATE_READ), Linux 5.14 and later; one read of every
// page before that) before the view may show it, and pictures the view is
// done with are freed.
//
// One queue, drained in order by one thread; a picture queued to be warmed is
// held until it has been, so the view may let go of it at any time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct ViewSnapshot;

class SnapshotWarmer {
 public:
  // How a picture's pages are read in: Populate (one call; falls back to
  // Touch where the kernel has no such call), Touch (one byte of every page),
  // None (not at all: the first reader faults them in).
  enum class Method { Populate, Touch, None };

  explicit SnapshotWarmer(Method method = Method::Populate);
  // Finishes every queued job before the thread ends.
  ~SnapshotWarmer();
  SnapshotWarmer(const SnapshotWarmer&) = delete;
  SnapshotWarmer& operator=(const SnapshotWarmer&) = delete;

  // Reads the picture's memory in, then sets its warm flag.
  void warm(std::shared_ptr<ViewSnapshot> snapshot);
  // Lets go of the picture on the thread: the last holder's release frees it
  // there, with the next picture warmed or within kReleasePause.
  void release(std::shared_ptr<ViewSnapshot> snapshot);

  // Longest a released picture waits for the thread when no picture comes.
  static constexpr std::chrono::milliseconds kReleasePause{50};

  // The method named by KORVANE_PICTURE_WARMING ("populate", "touch", "none"),
  // for measuring the alternatives; Populate otherwise.
  static Method methodFromEnvironment();

 private:
  struct Job {
    std::shared_ptr<ViewSnapshot> snapshot;
    bool warm;  // false: release only
  };

  void run();
  void readIn(ViewSnapshot& snapshot);
  // Maps the picture's never-written pages (start..end, whole pages) to zeros
  // and lists them in m_holes.
  void mapHolesToZero(std::uintptr_t start, std::uintptr_t end, std::uintptr_t page);
  // The picture's rows that lie wholly in one of m_holes.
  void markClearRows(ViewSnapshot& snapshot);

  const Method m_method;
  // The picture thread's own.
  bool m_bPopulateWorks = true;     // false once the kernel has refused the call
  bool m_bReportedFailure = false;  // a failed call is reported once
  std::vector<unsigned char> m_residency;  // mincore's answer for the picture being warmed
  // The address ranges [first, second) of the picture being warmed mapped to zeros, ascending.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> m_holes;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_stop = false;
  std::thread m_thread;
};
