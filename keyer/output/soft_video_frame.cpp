/*
 * Keeps a frame's pixels in a zeroed buffer of rowBytes × height bytes that lives exactly as long
 * as the reference-counted frame. At 7680 bytes per row and 1080 rows that is 8294400 bytes.
 */
#include "keyer/output/soft_video_frame.h"

SoftVideoFrame::SoftVideoFrame(long width, long height, long rowBytes, BMDPixelFormat pixelFormat,
                               BMDFrameFlags flags)
    : m_width(width),
      m_height(height),
      m_rowBytes(rowBytes),
      m_pixelFormat(pixelFormat),
      m_flags(flags),
      m_pixels(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height), 0) {}

HRESULT SoftVideoFrame::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
  AddRef();
  *object = static_cast<IUnknown*>(this);
  return S_OK;
}

ULONG SoftVideoFrame::AddRef() { return ++m_refs; }

ULONG SoftVideoFrame::Release() {
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

// The buffer is never resized, so the pointer stays valid while the caller holds a reference to
// the frame.
HRESULT SoftVideoFrame::GetBytes(void** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = m_pixels.data();
  return S_OK;
}
