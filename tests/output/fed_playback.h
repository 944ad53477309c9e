#pragma once

// Scheduled playback on a software card fed the way the keyer feeds a card:
// a small pool of frames, all scheduled a frame apart before the start, and
// each frame that completes handed to a feeding thread that schedules it
// again at the next display time. Used by the clock's tests and its bench.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "keyer/output/soft_card.h"

namespace testsupport {

struct FedPlaybackResult {
  OutputClockStatistics running;  // just before the stop
  OutputClockStatistics final;    // after it
  double wallSeconds = 0;         // from the start call to the reading before the stop
  // Completions by result, and ScheduledPlaybackHasStopped calls.
  std::uint64_t completed = 0, late = 0, dropped = 0, flushed = 0, stops = 0;
  // The pace the keyer sees: frames that left the screen at frame times
  // (completed or late) between the first and the last such completion
  // before the stop, and the time between those two (steady clock).
  std::uint64_t paceFrames = 0;
  double paceSeconds = 0;
  std::uint32_t bufferedAfterStop = 0;
  bool framesReturned = false;  // the card holds no pool frame after the stop
  HRESULT firstError = S_OK;    // of the card calls, S_OK when all succeeded
};

class FedPlayback final : public IDeckLinkVideoOutputCallback {
 public:
  // Plays length of mode on card (video output enabled and disabled here)
  // with pool frames, one on air and the others ahead.
  static FedPlaybackResult play(SoftCard* card, const SoftCardModeConfig& mode, std::chrono::milliseconds length,
                                int pool = 6) {
    FedPlayback feed(card, mode);
    return feed.run(length, pool);
  }

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }  // lives on the stack of play()
  ULONG Release() override { return 1; }

  // The card's clock thread.
  HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    switch (result) {
      case bmdOutputFrameCompleted: ++m_result.completed; break;
      case bmdOutputFrameDisplayedLate: ++m_result.late; break;
      case bmdOutputFrameDropped: ++m_result.dropped; break;
      default: ++m_result.flushed; return S_OK;
    }
    if (m_stopFeeding) return S_OK;  // the frame on air leaves at the stop, not at a frame time
    if (result != bmdOutputFrameDropped) {
      if (m_shownLeft++ == 0) m_firstLeft = now;
      m_lastLeft = now;
    }
    m_returned.push_back(frame);
    m_wake.notify_all();
    return S_OK;
  }
  HRESULT ScheduledPlaybackHasStopped() override {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_result.stops;
    return S_OK;
  }

 private:
  FedPlayback(SoftCard* card, const SoftCardModeConfig& mode) : m_card(card), m_mode(mode) {}

  // Keeps the first failure; m_lock held once the feeder runs.
  void note(HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(m_result.firstError)) m_result.firstError = hr;
  }

  FedPlaybackResult run(std::chrono::milliseconds length, int poolSize) {
    note(m_card->SetScheduledFrameCompletionCallback(this));
    note(m_card->EnableVideoOutput(m_mode.code, bmdVideoOutputFlagDefault));
    const int width = static_cast<int>(m_mode.width), height = static_cast<int>(m_mode.height);
    std::vector<ComPtr<IDeckLinkMutableVideoFrame>> pool(poolSize);
    for (auto& frame : pool) {
      note(m_card->CreateVideoFrame(width, height, width * 4, bmdFormat8BitBGRA, bmdFrameFlagDefault, frame.put()));
      if (frame) note(schedule(frame.get()));
    }
    std::thread feeder([this] { feed(); });
    const auto started = std::chrono::steady_clock::now();
    const HRESULT startResult = m_card->StartScheduledPlayback(0, m_mode.timeScale, 1.0);
    {
      std::lock_guard<std::mutex> guard(m_lock);  // the feeder notes its errors too
      note(startResult);
    }
    std::this_thread::sleep_for(length);
    m_result.running = m_card->videoState().clock;
    m_result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stopFeeding = true;
      m_wake.notify_all();
    }
    feeder.join();
    note(m_card->StopScheduledPlayback(0, nullptr, m_mode.timeScale));
    note(m_card->GetBufferedVideoFrameCount(&m_result.bufferedAfterStop));
    m_result.final = m_card->videoState().clock;
    m_result.framesReturned = true;
    for (auto& frame : pool) {
      if (!frame) continue;
      frame->AddRef();
      if (frame->Release() != 1) m_result.framesReturned = false;
    }
    note(m_card->DisableVideoOutput());
    note(m_card->SetScheduledFrameCompletionCallback(nullptr));
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_shownLeft > 1) {
      m_result.paceFrames = m_shownLeft - 1;
      m_result.paceSeconds = std::chrono::duration<double>(m_lastLeft - m_firstLeft).count();
    }
    return m_result;
  }

  // Display times follow one another a frame apart, from 0.
  HRESULT schedule(IDeckLinkVideoFrame* frame) {
    const BMDTimeValue time = m_nextTime;
    m_nextTime += m_mode.frameDuration;
    return m_card->ScheduleVideoFrame(frame, time, m_mode.frameDuration, m_mode.timeScale);
  }

  void feed() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      m_wake.wait(guard, [this] { return m_stopFeeding || !m_returned.empty(); });
      if (m_stopFeeding) return;
      IDeckLinkVideoFrame* frame = m_returned.front();
      m_returned.pop_front();
      guard.unlock();
      const HRESULT hr = schedule(frame);
      guard.lock();
      note(hr);
    }
  }

  SoftCard* const m_card;
  const SoftCardModeConfig m_mode;
  BMDTimeValue m_nextTime = 0;  // the feeding thread's, and run()'s before it starts

  std::mutex m_lock;  // everything below
  std::condition_variable m_wake;
  std::deque<IDeckLinkVideoFrame*> m_returned;  // completed, to be scheduled again
  bool m_stopFeeding = false;
  std::uint64_t m_shownLeft = 0;
  std::chrono::steady_clock::time_point m_firstLeft, m_lastLeft;
  FedPlaybackResult m_result;
};

}  // namespace testsupport
