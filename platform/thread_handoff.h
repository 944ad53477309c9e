#pragma once

// GLib hands a source's data from the thread that attaches it to the thread
// that dispatches it under its own futex-based locks, which ThreadSanitizer
// cannot see. Around such a hand-over, these tell it what GLib guarantees:
// everything the sending thread wrote before handOverFrom(token) is seen by
// the receiving thread after handOverTo(token). In other builds they are empty.

#if defined(__SANITIZE_THREAD__)
#define KORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_TSAN 1
#endif
#endif

#if defined(KORVANE_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace platform {

// On the sending thread, just before the data is handed to GLib.
inline void handOverFrom(const void* token) {
#if defined(KORVANE_TSAN)
  __tsan_release(const_cast<void*>(token));
#else
  (void)token;
#endif
}

// On the receiving thread, before the data is first read.
inline void handOverTo(const void* token) {
#if defined(KORVANE_TSAN)
  __tsan_acquire(const_cast<void*>(token));
#else
  (void)token;
#endif
}

}  // namespace platform
