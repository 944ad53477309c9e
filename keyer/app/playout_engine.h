#pragma once

// The playout: one run of the output from start to stop. It owns the run's
// format, the card frame, the worker thread that copies renders into the card
// frame (field by field for interlaced modes) and displays it, and the frame
// timer whose ticks drive the user-interface thread's RenderTick.
//
// Invariants:
//   1. The worker runs only between startWorker() and stop(); while it runs,
//      the card (if any) and the card frame do not change.
//   2. The format's fieldParity is written by the worker only while it runs,
//      and read by the user-interface thread only when it does not (or in a
//      test, after stop()).
//   3. Every operation but the worker itself runs on the user-interface thread.
//
// States (CHalvornDlg::StartOutput / StopOutput drive them):
//
//     stopped --enableCard()--> card enabled --startWorker()--> worker running
//        ^                                                          |
//        |                                               startTimer()
//        +----------------------- stop() ------------ ticking <-----+
//
// A failure at any step leaves the controller to call stop(), which undoes
// every step taken (it may be called in any state).
//
// Errors come back as a PlayoutError; nothing here shows a message box.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keyer/app/frame_handoff.h"
#include "keyer/output/decklink_api.h"
#include "keyer/output/device_record.h"
#include "keyer/output/output_format.h"
#include "platform/timer_queue.h"
#include "platform/window_message.h"

// What failed, in the system's own words, and whether the output is stopped
// before the operator is told (otherwise it is stopped once the box is answered).
struct PlayoutError {
  std::string text;
  std::string caption;
  bool stopBeforeReport = false;

  bool operator==(const PlayoutError&) const = default;
};

class PlayoutEngine {
 public:
  PlayoutEngine() = default;
  ~PlayoutEngine();
  PlayoutEngine(const PlayoutEngine&) = delete;
  PlayoutEngine& operator=(const PlayoutEngine&) = delete;

  // The frame timer's thread; none until then, and none after shutdown().
  void initialise();
  void shutdown();

  // The format of the next run: the mode's, or 720 x 480 at 29.97 lower field
  // first without one. An error when the mode has no valid frame rate.
  static std::optional<OutputFormat> FormatForMode(IDeckLinkDisplayMode* mode, std::string* error);
  void setFormat(const OutputFormat& format) { m_format = format; }
  const OutputFormat& format() const { return m_format; }

  // The card's video at its current mode (low latency), its audio stream
  // (48 kHz, 16 bit, two channels, continuous) and the card frame (BGRA at
  // the format's size). The card stays the run's until stop().
  std::optional<PlayoutError> enableCard(DeviceRecord& card);
  // The worker; an error when the thread cannot be made.
  std::optional<PlayoutError> startWorker();
  // The frame timer, which posts WM_TIMER OUTPUT_TIMER_ID to the window: the
  // first tick after one frame, then one per field (interlaced) or frame.
  std::optional<PlayoutError> startTimer(platform::WindowHandle window);
  // Ends the worker, removes the timer (waiting for a running callback),
  // disables the audio and video of the card (the run's, or the current one
  // when no run has enabled a card) and frees the card frame.
  void stop(DeviceRecord* currentCard);

  // One tick's render for the card frame: returns once the worker has copied
  // it (and, on every complete frame, displayed it). Nothing without a worker.
  void transfer(const RenderBuffer* render);
  bool workerRunning() const { return static_cast<bool>(m_worker); }

  // The keyer of the card for a keying mode (KeyingMode) and level 0..255:
  // internal keying sets the level, external keying keeps it, none disables.
  static void ApplyKeying(IDeckLinkKeyer* keyer, int keyingMode, int keyLevel);
  // The level at once, whatever the mode (values outside 0..255 are clamped).
  static void SetKeyLevel(IDeckLinkKeyer* keyer, int keyLevel);

  // ---- Read by tests ----
  bool hasCardFrame() const { return static_cast<bool>(m_cardFrame); }
  platform::TimerQueue* timerQueue() const { return m_timerQueue.get(); }
  platform::TimerQueue::TimerId frameTimer() const { return m_frameTimer; }

 private:
  // Worker thread: waits for a render or the stop; per render, TransferFrame
  // with a card, or only the field parity's flip without one.
  void WorkerThread();
  // Worker thread: the render into the card frame, whole (progressive) or one
  // field (interlaced, flipping the parity); a complete frame is displayed.
  void TransferFrame(const RenderBuffer& render);
  // Worker thread: every second line from startLine, render to card frame.
  void CopyField(const RenderBuffer& render, std::uint8_t* frame, int startLine);

  OutputFormat m_format;
  DeviceRecord* m_card = nullptr;  // the run's card; null without one (not owned)
  ComPtr<IDeckLinkMutableVideoFrame> m_cardFrame;
  FrameHandoff m_handoff;
  std::unique_ptr<std::thread> m_worker;
  std::unique_ptr<platform::TimerQueue> m_timerQueue;
  platform::TimerQueue::TimerId m_frameTimer = 0;
};
