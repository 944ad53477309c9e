#pragma once

// The newest preview frame, handed from the controller's thread to the
// preview thread. One slot, no queue: a frame put replaces the one before it,
// and a paint always shows the newest frame put.
//
// What a value is: a RenderBuffer, the frame's pixels with their lifetime.
// A picture whose lifetime the renderer shares (RenderBuffer::keepAlive) is
// taken by reference and nothing is copied; pixels valid only during the
// call are copied into a buffer of the slot's own.
//
// Who touches what:
//   - put() runs on the controller's thread; it only swaps the slot's frame
//     (or, for an unshared frame, copies into the slot's own buffer) under
//     the lock, and never waits for it: a held lock drops the frame.
//   - Everything else (sizing, releasing, taking the frame to draw) runs on
//     the preview thread under the lock, taken with hold() / tryHold().
//
// Until when a value stays valid: a frame taken from the slot (a copy of
// Slot::frame, made under the lock) stays valid for as long as its copy is
// held, after the lock is released and whatever is put meanwhile, so the
// preview scales from it without holding the lock. A shared picture's last
// reference is dropped on the preview thread (Slot::retired), on the
// controller's thread only when the preview thread has stopped taking them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "keyer/media/render_buffer.h"

class PreviewFrameMailbox {
 public:
  // The slot, read and written only under the lock.
  struct Slot {
    bool ready = false;      // sized for the current frame size; puts are taken
    bool hasTarget = false;  // the window has a render target to draw frames on
    // The newest frame; its keepAlive holds its pixels. No buffer: nothing to draw.
    RenderBuffer frame;
    bool ownFrame = false;   // frame is the slot's own buffer (black, or copied into)
    // A second buffer of its own, of the slot's size: the one copied into
    // while the preview thread still draws from the other. Empty until needed.
    RenderBuffer spare;
    // Shared pictures a newer frame has replaced, let go of on the preview
    // thread (takeRetired), so that freeing the renderer's picture never
    // falls to the controller's thread; at most kMaxRetired wait.
    std::vector<RenderBuffer> retired;
    unsigned width = 0, height = 0;  // the frame size the slot is sized for
    double zoom = 1.0;       // client pixels per frame pixel, fixed at sizing
    // Sized: a frame of its own of width x height black pixels (the picture
    // until the first frame arrives); false when there is no memory for it.
    bool makeBlackFrame();
    // Drops the frame (the preview thread has no target for it any more).
    void clear();
  };

  // Taken: in the slot. Busy: the preview thread holds it (dropped).
  // NotReady: not sized yet. NoPixels: sized, but without a render target to
  // draw it on, or no memory to copy an unshared frame. ShortRows: a pitch
  // below width x 4.
  enum class PutResult { Taken, Busy, NotReady, NoPixels, ShortRows };

  // Controller's thread: one frame of picture.width x picture.height BGRA
  // pixels, rows rowSpan bytes apart. A shared picture (keepAlive set) is
  // kept by reference; an unshared one is copied (only the part the slot
  // holds). Never waits.
  PutResult put(const RenderBuffer& picture);

  // Pictures waiting to be let go of beyond which the controller's thread lets
  // go of the oldest itself (a preview thread that has stopped painting).
  static constexpr std::size_t kMaxRetired = 4;

  // Preview thread, under the lock: the replaced pictures, to be dropped
  // after the lock is released.
  std::vector<RenderBuffer> takeRetired() { return std::exchange(m_slot.retired, {}); }

  // Preview thread: exclusive use of the slot while the lock lives.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(m_lock); }
  std::unique_lock<std::mutex> tryHold() { return std::unique_lock<std::mutex>(m_lock, std::try_to_lock); }
  Slot& slot() { return m_slot; }  // only while holding the lock

 private:
  std::mutex m_lock;
  Slot m_slot;
};
