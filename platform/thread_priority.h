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

// Low, so that the sound server's threads (which commonly take 5 and above
// from RealtimeKit) and the kernel's stay ahead of it.
constexpr int kAudioRealtimePriority = 3;

}  // namespace platform
