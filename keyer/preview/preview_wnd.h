#pragma once

// The local preview window. It lives on the preview thread (CPreviewThread),
// keeps the newest preview frame and draws it scaled by the zoom; it forwards
// the operator's keyboard and mouse input to the main window and encodes
// snapshots for remote clients.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "keyer/media/render_buffer.h"
#include "platform/window_message.h"

class CPreviewWnd : public platform::MessageWindow {
 public:
  // context: the preview thread's main context, which dispatches the window's messages.
  explicit CPreviewWnd(GMainContext* context);
  ~CPreviewWnd() override;

  // Written by the controller before each PREVIEW_RESIZE; read on the preview
  // thread while it resizes and when it maps mouse positions.
  std::atomic<unsigned> m_nWidth{0};   // frame size in pixels
  std::atomic<unsigned> m_nHeight{0};
  std::atomic<double> m_dZoom{1.0};    // client pixels per frame pixel
  platform::WindowHandle m_hWndMain;       // target of forwarded input
  std::uint64_t m_nSnapshotConnection = 0;  // the client the pending snapshot answers (controller's thread only)
  int m_bCopyPreview = 0;                  // snapshot requested (controller's thread only)
  // Where snapshot replies go, with the connection that asked (the
  // remote-control service drops a reply whose connection has gone). Set by the owner before the preview thread runs, never changed after;
  // called on the preview thread. Empty: replies are dropped.
  std::function<void(const std::string& reply, std::uint64_t connection)> m_replySink;

  // Controller's thread: puts one frame (m_nWidth x m_nHeight BGRA pixels,
  // rows pitch bytes apart) into the window's newest-frame mailbox
  // (PreviewFrameMailbox); the frame is dropped while the preview thread
  // holds the mailbox. Never waits for the preview thread.
  void UpdateBitmap(const unsigned char* pixels, unsigned pitch);
  // The same for a picture of the renderer: one whose lifetime is shared
  // (RenderBuffer::keepAlive) is kept by reference, not copied, and scaled on
  // the preview thread; any other is copied as above.
  void UpdateBitmap(const RenderBuffer& picture);
  // Frames handed to UpdateBitmap, and those of them that reached the bitmap
  // (the others met a busy mailbox or came before the first resize).
  std::atomic<std::uint64_t> m_nFramesOffered{0};
  std::atomic<std::uint64_t> m_nFramesTaken{0};
  std::atomic<std::uint64_t> m_nFramesPainted{0};  // pictures put on the window

  // ---- Preview thread ----
  // The thread's start: the calling thread becomes the window's, and the
  // window is made hidden from its template. Messages sent or posted before
  // wait for this. Without a display the window draws nothing but still
  // handles its messages (snapshots are still encoded).
  void Create();
  // WM_PREVIEW_CLOSE has destroyed the window: the thread's loop ends.
  bool IsDestroyed() const;

  // The X window (0 without a display), for tests that look at it.
  std::uint32_t XWindow() const;

  struct Private;
  std::unique_ptr<Private> m_p;

 protected:
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) override;

 private:
  friend struct Private;
  bool PreTranslateMessage(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam);
  void OnPaint();
  void OnMouseMove(platform::LPARAM lParam);
  void OnLButtonDown();
  void OnLButtonUp();
  void OnRButtonDown();
  void OnRButtonUp();
  void OnClosePreview();
  platform::LRESULT OnPreviewCommand(platform::WPARAM code, platform::LPARAM argument);
  platform::LRESULT OnCopyPreview(platform::LPARAM snapshot);
  void OnSetText(const char* caption);
  void CreateDrawingResources();
  void ReleaseDrawingResources();
  void TakeSnapshot(const unsigned char* pixels, unsigned pitch);
  void Invalidate();
  void SchedulePaint(unsigned delayMs);
  void PumpXEvents();
  void OnXEvent(const void* event);
  void OnXKey(std::uint8_t key, std::uint16_t state, bool press);
};
