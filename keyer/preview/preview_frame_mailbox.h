#pragma once

// The newest preview frame, handed from the controller's thread to the
// preview thread. One slot, no queue: a frame put while the preview thread
// holds the slot is dropped, and a paint always shows the newest frame put.
//
// Who touches what:
//   - put() runs on the controller's thread and writes only the slot's pixels.
//   - Everything else (sizing, releasing, drawing) runs on the preview thread,
//     under the slot's lock taken with hold() / tryHold().
//   - The pixels stay valid while the lock is held; sizing replaces them.

#include <cstdint>
#include <memory>
#include <mutex>

class PreviewFrameMailbox {
 public:
  // The slot, read and written only under the lock.
  struct Slot {
    bool ready = false;      // sized for the current frame size; puts are taken
    bool hasTarget = false;  // the window has a render target (pixels may be made on demand)
    std::unique_ptr<std::uint8_t[]> pixels;  // width x height BGRA, width x 4 bytes a row
    unsigned width = 0, height = 0;
    double zoom = 1.0;       // client pixels per frame pixel, fixed at sizing
  };

  // Taken: in the slot. Busy: the preview thread holds it (dropped).
  // NotReady: not sized yet. NoPixels: sized, but without pixels to take it
  // (no render target, or no memory). ShortRows: pitch below width x 4.
  enum class PutResult { Taken, Busy, NotReady, NoPixels, ShortRows };

  // Controller's thread: copies a frame of width x height BGRA pixels, rows
  // pitch bytes apart, into the slot (only the part both hold). Never waits.
  PutResult put(const unsigned char* pixels, unsigned pitch, unsigned width, unsigned height);

  // Preview thread: exclusive use of the slot while the lock lives.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(m_lock); }
  std::unique_lock<std::mutex> tryHold() { return std::unique_lock<std::mutex>(m_lock, std::try_to_lock); }
  Slot& slot() { return m_slot; }  // only while holding the lock

 private:
  std::mutex m_lock;
  Slot m_slot;
};
