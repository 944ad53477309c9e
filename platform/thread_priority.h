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

// Low, so that the sound server's threads (which commonly take 5 and above
// from RealtimeKit) and the kernel's stay ahead of it.
constexpr int kAudioRealtimePriority = 3;

}  // namespace platform
