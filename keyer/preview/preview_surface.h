#pragma once

// The preview's X window and its drawing: a top-level window on a connection
// of its own, and a render target of the client's size in shared memory (in
// client memory when the server cannot share it) that frames are scaled into
// and put on the window from.

#include <cstdint>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

typedef union pixman_image pixman_image_t;

namespace preview {

class CPreviewSurface {
 public:
  CPreviewSurface() = default;
  ~CPreviewSurface();
  CPreviewSurface(const CPreviewSurface&) = delete;
  CPreviewSurface& operator=(const CPreviewSurface&) = delete;

  // Connects to the display ($DISPLAY) and creates the window unmapped, at
  // (0, 0) with the given client size in pixels. False when there is no display.
  bool Create(std::string_view caption, int clientWidth, int clientHeight);
  // Destroys the window and closes the connection.
  void Destroy();

  bool IsOpen() const { return m_pConnection != nullptr; }
  xcb_connection_t* Connection() const { return m_pConnection; }
  xcb_window_t Window() const { return m_window; }
  int FileDescriptor() const;

  // Events: PeekQueued reports an event that an earlier reply brought in and
  // that the descriptor therefore no longer announces; NextEvent hands it out
  // first, then whatever the connection has. The caller frees each event.
  bool PeekQueued();
  xcb_generic_event_t* NextEvent();
  // Writes out what is buffered; false once the connection has failed.
  bool Flush();
  bool IsDeleteWindow(const xcb_client_message_event_t* message) const;

  void SetCaption(std::string_view utf8);
  // The window manager's icon for the window, from a PNG file; false when the
  // file cannot be read.
  bool SetIcon(const std::string& pngPath);
  void Show(bool show);
  // Kept up to date from the window's map and unmap notifications.
  void SetMapped(bool mapped) { m_bMapped = mapped; }
  bool IsMapped() const { return m_bMapped; }
  // Resizes the client area without moving the window (and keeps the window
  // manager from letting the user resize it). Sizes are clamped to 1..32767.
  void ResizeClient(int width, int height);
  void ClearWindow();

  // The render target, width x height pixels.
  bool CreateTarget(int width, int height);
  void ReleaseTarget();
  bool HasTarget() const { return m_pTarget != nullptr; }
  // Draws the frame (BGRA, rows stride bytes apart) into the target scaled by
  // zoom with bilinear filtering, alpha ignored; what the frame does not cover
  // is opaque white. clearRows: null, or one flag per frame row, 1 where the
  // row is all zeros (RenderBuffer::clearRows), which is then not read.
  void DrawFrame(const std::uint8_t* pixels, int width, int height, int stride, double zoom,
                 const std::uint8_t* clearRows = nullptr);
  // Puts the target on the window.
  void Present();

 private:
  bool FindVisual();
  void WaitForPresent();
  void SetSizeHints(int width, int height);

  xcb_connection_t* m_pConnection = nullptr;
  xcb_screen_t* m_pScreen = nullptr;
  xcb_window_t m_window = 0;
  xcb_gcontext_t m_gc = 0;
  xcb_visualid_t m_visual = 0;
  xcb_colormap_t m_colormap = 0;
  std::uint32_t m_nPixmanFormat = 0;
  xcb_atom_t m_atomProtocols = 0, m_atomDeleteWindow = 0, m_atomNetWmName = 0, m_atomUtf8String = 0;
  xcb_generic_event_t* m_pQueuedEvent = nullptr;
  bool m_bMapped = false;
  bool m_bHasShm = false;

  // The render target.
  pixman_image_t* m_pTarget = nullptr;
  int m_nTargetWidth = 0, m_nTargetHeight = 0;
  std::uint8_t* m_pTargetPixels = nullptr;
  int m_nShmId = -1;            // the segment, when shared
  std::uint32_t m_shmSeg = 0;   // the server's name for it
  bool m_bPresentPending = false;
  xcb_get_input_focus_cookie_t m_presentDone{};  // answered once the server has read the target
};

}  // namespace preview
