#pragma once

#include <glib.h>

#include "keyer/preview/preview_wnd.h"
#include "platform/window_message.h"

// The preview window's own thread. The object deletes itself when its thread
// ends, and its destruction sets the process-wide preview-ended event.
class CPreviewThread {
  // Declared first, so that they come before the window and go after it: the
  // event is set once everything else is gone, and the window's messages need
  // the context from its construction on.
  struct EndedSignal {
    ~EndedSignal();
  } m_endedSignal;
  struct ContextHolder {
    GMainContext* context = g_main_context_new();
    ~ContextHolder() { g_main_context_unref(context); }
  } m_context;

 public:
  explicit CPreviewThread(platform::WindowHandle hWndMain);
  // Only the thread itself deletes a started object; the caller deletes one
  // whose CreateThread failed.
  ~CPreviewThread();
  CPreviewThread(const CPreviewThread&) = delete;
  CPreviewThread& operator=(const CPreviewThread&) = delete;

  // Starts the thread; false when it cannot be started (the object is then
  // still the caller's to delete).
  bool CreateThread();

  platform::WindowHandle m_hWndMain;
  // The preview window's messages. Valid from construction: messages sent or
  // posted before the thread has made its window wait for it.
  platform::WindowHandle m_hWndPreview;
  CPreviewWnd m_wndPreview;

 private:
  bool InitInstance();
  void ExitInstance();
  void Run();
};
