#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "keyer/output/decklink_api.h"

// A video frame of the software card: its pixels live in memory of the frame.
class SoftVideoFrame : public IDeckLinkMutableVideoFrame {
 public:
  // rowBytes is at least width × 4 (checked by the card).
  SoftVideoFrame(long width, long height, long rowBytes, BMDPixelFormat pixelFormat, BMDFrameFlags flags);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  long GetWidth() override { return m_width; }
  long GetHeight() override { return m_height; }
  long GetRowBytes() override { return m_rowBytes; }
  BMDPixelFormat GetPixelFormat() override { return m_pixelFormat; }
  BMDFrameFlags GetFlags() override { return m_flags; }
  HRESULT GetBytes(void** buffer) override;

 private:
  ~SoftVideoFrame() override = default;

  std::atomic<ULONG> m_refs{1};
  const long m_width;
  const long m_height;
  const long m_rowBytes;
  const BMDPixelFormat m_pixelFormat;
  const BMDFrameFlags m_flags;
  std::vector<std::uint8_t> m_pixels;
};
