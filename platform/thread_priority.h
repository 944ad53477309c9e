#pragma once

// Scheduling for the threads that keep a sound stream fed on time (the
// card's audio, the program sound's capture): a late wake-up of theirs is a
// gap in the sound, so they run before the ordinary threads of a loaded
// machine, as the sound server's own threads do.

namespace platform {

// Raises the calling thread to round-robin real-time scheduling at a low
// priority (kAudioRealtimePriority), or where that is not allowed to the
// highest niceness it may take; threads it makes later start ordinary again.
// Returns false when neither was allowed (the thread runs as it was); a debug
// line names the thread (`who`) once per process.
bool RaiseAudioThreadPriority(const char* who);

// Asks the scheduler for a short time slice (kShortTimeSlice) for the calling
// thread, at its own niceness and ordinary policy: a thread that waits most
// of the time and works for microseconds when woken (the remote-control
// service, the user-interface thread answering a client) then preempts the
// thread running on its core at once instead of waiting for the end of that
// thread's slice, which on a loaded machine is milliseconds. Its share of the
// processor is unchanged. Threads it makes later start with the ordinary
// slice. A kernel without custom slices (before Linux 6.12) keeps the
// ordinary one; false (and one debug line naming `who`) when the request was
// refused.
bool RequestShortTimeSlice(const char* who);

constexpr long long kShortTimeSliceNs = 100 * 1000;  // the kernel's shortest

// Background work that has frames of slack (the playout worker's copy, the
// picture thread, the web engine's processes): the calling thread moves to
// the batch policy at its present niceness. It keeps its fair share of the
// processor, but its wake-ups no longer take the core from a running thread
// at once; the user-interface thread, which wakes them in the middle of a
// tick, then finishes the tick first. Threads and processes it makes later
// inherit the policy. Returns false (the thread runs as it was) where the
// system refuses; no privilege is needed on Linux.
bool LowerToBackgroundPriority();

// The calling thread at the background policy for the scope's life, so that
// what it starts meanwhile (the web engine's processes and their threads)
// inherits it; its own policy comes back at the end, with the short time
// slice if the thread had asked for one.
class BackgroundPriorityScope {
 public:
  BackgroundPriorityScope();
  ~BackgroundPriorityScope();
  BackgroundPriorityScope(const BackgroundPriorityScope&) = delete;
  BackgroundPriorityScope& operator=(const BackgroundPriorityScope&) = delete;

 private:
  int m_policy = -1;  // the thread's policy before; -1: unchanged
  int m_priority = 0;
  bool m_shortSlice = false;  // the thread had its short time slice before
};

// Low, so that the sound server's threads (which commonly take 5 and above
// from RealtimeKit) and the kernel's stay ahead of it.
constexpr int kAudioRealtimePriority = 3;

}  // namespace platform
