/*
 * Keeps a fixed set of card frames for reuse: create fills the pool, acquire takes a frame off the
 * free list and release puts it back. m_frames holds the owning references, while m_free holds
 * plain pointers to the same frames, and both change under m_lock.
 */
#include "keyer/app/card_frame_pool.h"

#include <algorithm>

namespace {
constexpr int kBytesPerPixel = 4;  // BGRA
}  // namespace

bool CardFramePool::create(IDeckLinkOutput& output, int width, int height, std::size_t count) {
  clear();
  // Frames gather in a local list first, so a refusal part-way releases those already made and
  // leaves the pool empty.
  std::vector<ComPtr<IDeckLinkMutableVideoFrame>> frames;
  for (std::size_t i = 0; i < count; ++i) {
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    if (FAILED(output.CreateVideoFrame(width, height, width * kBytesPerPixel, bmdFormat8BitBGRA, bmdFrameFlagDefault,
                                       frame.put())) ||
        !frame)
      return false;
    frames.push_back(std::move(frame));
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_frames = std::move(frames);
  for (auto& frame : m_frames) m_free.push_back(frame.get());
  return true;
}

void CardFramePool::clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_free.clear();
  m_frames.clear();
}

IDeckLinkMutableVideoFrame* CardFramePool::acquire() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_free.empty()) return nullptr;
  // The frame given back last is handed out first.
  IDeckLinkMutableVideoFrame* frame = m_free.back();
  m_free.pop_back();
  return frame;
}

bool CardFramePool::release(IDeckLinkVideoFrame* frame) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& owned : m_frames) {
    // The card returns frames by their base interface, so the owned pointer is converted before
    // comparing.
    if (static_cast<IDeckLinkVideoFrame*>(owned.get()) != frame) continue;
    // A frame given back twice stays free once.
    if (std::find(m_free.begin(), m_free.end(), owned.get()) == m_free.end()) m_free.push_back(owned.get());
    return true;
  }
  return false;
}

std::size_t CardFramePool::freeCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_free.size();
}
