#pragma once

// Reads the painted page time of every field the software card puts on air,
// on the card's clock thread as each frame goes on air, into a PaintedTimeLog.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "keyer/output/soft_card.h"
#include "tests/output/painted_time.h"

class PaintedTimeWatcher {
 public:
  // fields: 1 for progressive modes, 2 for interlaced ones; firstFieldLine:
  // the line parity of the field shown first; fieldUs: one field's length.
  PaintedTimeWatcher(ComPtr<SoftCard> card, int fields, int firstFieldLine, double fieldUs)
      : m_card(std::move(card)), m_fields(fields), m_firstFieldLine(firstFieldLine), m_log(fieldUs) {
    m_card->watchFrames([this](IDeckLinkVideoFrame* frame, std::uint64_t) { onFrame(frame); });
  }
  ~PaintedTimeWatcher() { m_card->watchFrames({}); }
  PaintedTimeWatcher(const PaintedTimeWatcher&) = delete;
  PaintedTimeWatcher& operator=(const PaintedTimeWatcher&) = delete;

  painted_time::Figures figures() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_log.figures();
  }
  std::uint64_t newFrames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_newFrames;
  }

 private:
  void onFrame(IDeckLinkVideoFrame* frame) {
    std::vector<std::optional<std::int64_t>> times;
    void* bytes = nullptr;
    const bool repeat = !frame;
    if (frame && SUCCEEDED(frame->GetBytes(&bytes)))
      times = painted_time::DecodeFrame(static_cast<const std::uint8_t*>(bytes), int(frame->GetWidth()),
                                        int(frame->GetHeight()), int(frame->GetRowBytes()), m_fields,
                                        m_firstFieldLine);
    std::lock_guard<std::mutex> guard(m_lock);
    if (repeat) {
      times = m_onAir;
    } else {
      ++m_newFrames;
      if (times.empty()) times.assign(std::size_t(m_fields), std::nullopt);
      m_onAir = times;
    }
    for (const auto& t : times) m_log.field(t, repeat);
  }

  ComPtr<SoftCard> m_card;
  const int m_fields;
  const int m_firstFieldLine;
  std::mutex m_lock;
  painted_time::PaintedTimeLog m_log;
  std::vector<std::optional<std::int64_t>> m_onAir;  // the fields of the frame on air
  std::uint64_t m_newFrames = 0;
};
