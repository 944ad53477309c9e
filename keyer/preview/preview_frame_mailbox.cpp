#include "keyer/preview/preview_frame_mailbox.h"

#include <algorithm>
#include <cstring>
#include <new>

PreviewFrameMailbox::PutResult PreviewFrameMailbox::put(const unsigned char* pixels, unsigned pitch, unsigned width,
                                                        unsigned height) {
  std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
  if (!guard.owns_lock()) return PutResult::Busy;
  Slot& slot = m_slot;
  if (!slot.ready) return PutResult::NotReady;
  if (static_cast<std::uint64_t>(pitch) < static_cast<std::uint64_t>(width) * 4) return PutResult::ShortRows;
  const size_t slotRow = static_cast<size_t>(slot.width) * 4;
  if (!slot.pixels && slotRow && slot.hasTarget)
    slot.pixels.reset(new (std::nothrow) std::uint8_t[slotRow * slot.height]);
  if (!slot.pixels) return PutResult::NoPixels;
  // Only as much as both the frame and the slot hold.
  const size_t rowBytes = static_cast<size_t>(std::min(width, slot.width)) * 4;
  const unsigned rows = std::min(height, slot.height);
  for (unsigned y = 0; y < rows; ++y)
    std::memcpy(slot.pixels.get() + slotRow * y, pixels + static_cast<size_t>(pitch) * y, rowBytes);
  return PutResult::Taken;
}
