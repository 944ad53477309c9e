#pragma once

// The card frames of one run of the output: a few BGRA frames at the
// format's size that the worker fills and schedules on the card, each used
// again once the card has completed it.
//
// A frame is free, or taken: by the user-interface thread for the frame being
// built (acquire), then by the worker (via FrameHandoff), then by the card
// from ScheduleVideoFrame until its completion (any result: completed, late,
// dropped, flushed), which gives it back (release). Frames are never copied
// and never written while the card holds them.
//
// Threads: acquire on the user-interface thread; release on the card's
// completion thread, the worker, or the user-interface thread after a stop.
// The frames themselves live until clear() (no scheduled playback left).

#include <cstdint>
#include <mutex>
#include <vector>

#include "keyer/output/decklink_api.h"

class CardFramePool {
 public:
  // count frames of width × height; false (and none kept) when the card refuses one.
  bool create(IDeckLinkOutput& output, int width, int height, std::size_t count);
  void clear();

  // A free frame, or null when every frame is taken.
  IDeckLinkMutableVideoFrame* acquire();
  // The frame is free again; frames not of this pool are ignored (false).
  bool release(IDeckLinkVideoFrame* frame);

  std::size_t size() const { return m_frames.size(); }
  std::size_t freeCount();

 private:
  std::vector<ComPtr<IDeckLinkMutableVideoFrame>> m_frames;  // set up and cleared with no frame taken
  std::mutex m_lock;                                         // m_free
  std::vector<IDeckLinkMutableVideoFrame*> m_free;
};
