#pragma once

#include "keyer/preview/preview_wnd.h"
#include "platform/window_message.h"

// The preview window's own thread. The object deletes itself when its thread
// ends, and its destruction sets the process-wide preview-ended event.
class CPreviewThread {
 public:
  explicit CPreviewThread(platform::WindowHandle hWndMain);

  // Starts the thread; false when it cannot be started (the object is then
  // still the caller's to delete).
  bool CreateThread();

  platform::WindowHandle m_hWndMain;
  platform::WindowHandle m_hWndPreview;  // the preview window's messages
  CPreviewWnd m_wndPreview;

 private:
  ~CPreviewThread();
  void Run();
  GMainContext* m_pContext;
};
