#include "keyer/preview/preview_frame_mailbox.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// A buffer of its own for frames that are copied, shared like a renderer's picture.
RenderBuffer OwnFrame(unsigned width, unsigned height, bool black) {
  RenderBuffer frame;
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  if (!bytes) return frame;
  std::shared_ptr<std::uint8_t[]> pixels(black ? new (std::nothrow) std::uint8_t[bytes]()
                                               : new (std::nothrow) std::uint8_t[bytes]);
  if (!pixels) return frame;
  frame.buffer = pixels.get();
  frame.width = static_cast<int>(width);
  frame.height = static_cast<int>(height);
  frame.rowSpan = static_cast<int>(width * 4);
  frame.keepAlive = std::move(pixels);
  return frame;
}

}  // namespace

bool PreviewFrameMailbox::Slot::makeBlackFrame() {
  frame = OwnFrame(width, height, true);
  ownFrame = frame.buffer != nullptr;
  return ownFrame;
}

void PreviewFrameMailbox::Slot::clear() {
  if (frame.keepAlive && !ownFrame) retired.push_back(std::move(frame));
  frame = RenderBuffer();
  spare = RenderBuffer();
  ownFrame = false;
}

PreviewFrameMailbox::PutResult PreviewFrameMailbox::put(const RenderBuffer& picture) {
  // The frame this one replaces is let go of after the lock: if it was the
  // last reference, freeing a picture is not done under the lock.
  RenderBuffer replaced;
  std::unique_lock<std::mutex> guard(m_lock, std::try_to_lock);
  if (!guard.owns_lock()) return PutResult::Busy;
  Slot& slot = m_slot;
  if (!slot.ready) return PutResult::NotReady;
  if (picture.width < 0 || picture.height < 0 ||
      static_cast<std::int64_t>(picture.rowSpan) < static_cast<std::int64_t>(picture.width) * 4)
    return PutResult::ShortRows;
  if (!slot.hasTarget) return PutResult::NoPixels;
  if (picture.keepAlive) {
    RenderBuffer previous = std::exchange(slot.frame, picture);
    if (!slot.ownFrame && previous.keepAlive) {
      // The renderer's picture is let go of on the preview thread.
      if (slot.retired.size() >= kMaxRetired) {
        replaced = std::move(slot.retired.front());
        slot.retired.erase(slot.retired.begin());
      }
      slot.retired.push_back(std::move(previous));
    } else {
      replaced = std::move(previous);
    }
    slot.ownFrame = false;
    return PutResult::Taken;
  }
  // Unshared pixels are copied into a buffer of the slot's own that the
  // preview thread is not drawing from (it holds a reference while it draws):
  // the present one, else the spare, else a new one. Two buffers take turns,
  // so a steady feed allocates nothing. (use_count is read under the lock,
  // where no new reference can be taken.)
  auto freeOwn = [&slot](const RenderBuffer& own) {
    return own.buffer && own.keepAlive.use_count() == 1 && own.width == static_cast<int>(slot.width) &&
           own.height == static_cast<int>(slot.height) && own.rowSpan == static_cast<int>(slot.width * 4);
  };
  if (!(slot.ownFrame && freeOwn(slot.frame))) {
    RenderBuffer own = freeOwn(slot.spare) ? std::exchange(slot.spare, RenderBuffer())
                                           : OwnFrame(slot.width, slot.height, false);
    if (!own.buffer) return PutResult::NoPixels;
    RenderBuffer previous = std::exchange(slot.frame, std::move(own));
    if (slot.ownFrame) slot.spare = std::move(previous);  // the turn after next copies into it
    else if (previous.keepAlive) slot.retired.push_back(std::move(previous));
    slot.ownFrame = true;
  }
  // Only as much as both the frame and the slot hold.
  const size_t slotRow = static_cast<size_t>(slot.width) * 4;
  const size_t rowBytes = static_cast<size_t>(std::min<unsigned>(static_cast<unsigned>(picture.width), slot.width)) * 4;
  const unsigned rows = std::min<unsigned>(static_cast<unsigned>(picture.height), slot.height);
  if (picture.buffer)
    for (unsigned y = 0; y < rows; ++y)
      std::memcpy(slot.frame.buffer + slotRow * y, picture.buffer + static_cast<size_t>(picture.rowSpan) * y, rowBytes);
  return PutResult::Taken;
}
