// Linked into every test program of a ThreadSanitizer build. GLib's GMutex
// and GCond are futex-based on Linux, so the tool does not see them: whatever
// GStreamer hands from thread to thread under its object and queue locks
// would look like a race. These definitions take the place of GLib's for
// every library that calls them through its symbol table (GLib's own calls
// inside GLib stay as they are) and tell the tool what each lock orders: an
// unlock releases, a lock acquires, and a condition wait does both.

#include <dlfcn.h>

#include <glib.h>

extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}

namespace {

template <class Function>
Function real(const char* name) {
  static_assert(sizeof(Function) == sizeof(void*));
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) g_error("the sanitizer's GLib lock annotations find no %s", name);
  Function function;
  __builtin_memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex) {
  static const auto lock = real<void (*)(GMutex*)>("g_mutex_lock");
  lock(mutex);
  __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex* mutex) {
  static const auto trylock = real<gboolean (*)(GMutex*)>("g_mutex_trylock");
  const gboolean taken = trylock(mutex);
  if (taken) __tsan_acquire(mutex);
  return taken;
}

void g_mutex_unlock(GMutex* mutex) {
  static const auto unlock = real<void (*)(GMutex*)>("g_mutex_unlock");
  __tsan_release(mutex);
  unlock(mutex);
}

void g_cond_wait(GCond* cond, GMutex* mutex) {
  static const auto wait = real<void (*)(GCond*, GMutex*)>("g_cond_wait");
  __tsan_release(mutex);
  wait(cond, mutex);
  __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 endTime) {
  static const auto wait = real<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
  __tsan_release(mutex);
  const gboolean signalled = wait(cond, mutex, endTime);
  __tsan_acquire(mutex);
  return signalled;
}

}  // extern "C"
