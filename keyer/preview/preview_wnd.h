#pragma once

// The local preview window. It lives on the preview thread (CPreviewThread),
// keeps the newest preview frame and draws it scaled by the zoom; it forwards
// the operator's keyboard and mouse input to the main window and encodes
// snapshots for remote clients.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/window_message.h"

class CWebSocketService;

class CPreviewWnd : public platform::MessageWindow {
 public:
  // context: the preview thread's main context, which dispatches the window's messages.
  explicit CPreviewWnd(GMainContext* context);
  ~CPreviewWnd() override;

  // Written by the controller before each PREVIEW_RESIZE.
  unsigned m_nWidth = 0;
  unsigned m_nHeight = 0;
  double m_dZoom = 1.0;
  platform::WindowHandle m_hWndMain;       // target of forwarded input
  int m_bCopyPreview = 0;                  // snapshot requested (controller's thread only)
  CWebSocketService* m_pService = nullptr; // where snapshot replies go; not owned

  // Controller's thread: takes one frame (m_nWidth x m_nHeight BGRA pixels,
  // rows pitch bytes apart); a busy drawing lock drops the frame.
  void UpdateBitmap(const unsigned char* pixels, unsigned pitch);

  struct Private;
  std::unique_ptr<Private> m_p;

 protected:
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) override;
};
