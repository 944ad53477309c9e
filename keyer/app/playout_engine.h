#pragma once

// The playout: one run of the output from start to stop. It owns the run's
// format, a pool of card frames, the worker thread that copies page pictures
// into them (field by field for interlaced modes) and schedules them on the
// card, and the field timer whose ticks drive the user-interface thread's
// RenderTick.
//
// Timing. Ticks come on absolute deadlines at the exact field rate
// (frameDuration / (timeScale × fieldFactor) s) with at most one outstanding:
// a slow tick stretches the next one, it never queues more. Tick k stands for
// field k of the run; field k belongs to frame k / fieldFactor, which is
// scheduled on the card at display time (base + k / fieldFactor + kLeadFrames)
// × frameDuration in the mode's time scale, where base is the card's next
// frame time when the run starts (the card's timeline may already run for its
// audio; tick 0 then comes at that frame time, so the ticks keep the card's
// phase). The card's clock decides when each frame is shown, and its
// completion gives the pool frame back.
//
// Pool and latency. At a frame time the card shows frame n − kLeadFrames,
// holds n − kLeadFrames + 1 .. n − 1 scheduled and the frame n is being
// built: kLeadFrames + 1 frames, and one spare for a completion that comes
// late, so kPoolFrames = kLeadFrames + 2. A frame's last field is copied about
// kLeadFrames − (fieldFactor − 1) / fieldFactor frames before its display
// time (1.5 frames interlaced, 2 progressive), the margin for a loaded machine.
//
// Page time. With the page clock, tick k asks the page for its picture at
// field k + kPageLeadFields's time (in a turn of the main loop right after
// the tick's) and puts on field k the picture of field k's time; the picture had kPageLeadFields fields to arrive. A picture that
// has not come in time is replaced by the newest one there is (never an older
// one than the field before) and counted as late. The page's time of field k
// is k × its field duration: one field per field, never back, never skipped.
// latencyFields() = kPageLeadFields + kLeadFrames × fieldFactor: the fields
// from a tick's request to that picture on air.
//
// Invariants:
//   1. The worker runs only between startWorker() and stop(); while it runs,
//      the card (if any) and the pool do not change.
//   2. The format's fieldParity (the parity of the next field) is written on
//      the user-interface thread at each tick.
//   3. Every operation but the worker and frameCompleted runs on the
//      user-interface thread; the tick never waits for the worker or the card.
//   4. The page picture handed to the worker stays the view's current one
//      until the worker is idle: the view is asked for a newer one only then;
//      a field whose tick finds the worker busy repeats the picture it has.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keyer/app/card_frame_pool.h"
#include "keyer/app/frame_handoff.h"
#include "keyer/output/field_copy.h"
#include "keyer/output/decklink_api.h"
#include "keyer/output/device_record.h"
#include "keyer/output/output_format.h"
#include "platform/timer_queue.h"
#include "platform/window_message.h"

class WebView;

// What failed, in the system's own words, and whether the output is stopped
// before the operator is told (otherwise it is stopped once the box is answered).
struct PlayoutError {
  std::string text;
  std::string caption;
  bool stopBeforeReport = false;

  bool operator==(const PlayoutError&) const = default;
};

// The counts of one run, from its start (all 0 while no run is going on).
// Card frames from the card's completions: displayed (late ones included),
// displayed late, dropped, flushed at the stop.
struct PlayoutStatistics {
  bool running = false;
  std::int64_t frameDuration = 0;  // the run's rate: frameDuration / timeScale s a frame
  std::int64_t timeScale = 0;
  double secondsRunning = 0;
  std::uint64_t framesDisplayed = 0;
  std::uint64_t framesLate = 0;
  std::uint64_t framesDropped = 0;
  std::uint64_t framesFlushed = 0;
  std::uint64_t framesScheduled = 0;
  std::uint64_t picturesLate = 0;     // fields that showed an older page picture than their time's
  std::uint64_t fieldsRepeated = 0;   // of those, fields whose tick found the worker still copying
  std::uint64_t fieldsSkipped = 0;    // field times no tick came for (the machine stalled)
  std::uint64_t framesNotBuilt = 0;   // frames with no free pool frame, or refused by the card
  std::uint64_t copies = 0;           // copies of a picture into a card frame (one a field or frame)
  std::uint64_t ticks = 0;
  int latencyFields = 0;
  bool pageClock = false;
};

class PlayoutEngine {
 public:
  // Frames scheduled ahead of the frame being built, and the pool (see above).
  static constexpr int kLeadFrames = 2;
  static constexpr int kPoolFrames = kLeadFrames + 2;
  // Fields between asking the page for a picture and putting it on air.
  static constexpr int kPageLeadFields = 2;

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
  // Whether the next runs drive the page's time (on unless turned off).
  void setPageClock(bool on) { m_pageClock = on; }
  bool pageClock() const { return m_pageClock; }

  // The card's video at its current mode (low latency), its audio stream
  // (48 kHz, 16 bit, two channels, continuous) and the pool of card frames
  // (BGRA at the format's size). The card stays the run's until stop().
  std::optional<PlayoutError> enableCard(DeviceRecord& card);
  // The worker; an error when the thread cannot be made.
  std::optional<PlayoutError> startWorker();
  // The card's scheduled playback (with a card), and the counts from zero.
  // startTimer does it; tests that give the ticks themselves call it alone.
  std::optional<PlayoutError> startPlayback();
  // Starts playback and the field timer, which posts WM_TIMER
  // OUTPUT_TIMER_ID with tickParameter(k) to the window: with a card the first
  // tick at once, without one after one frame; then one per field
  // (interlaced) or frame.
  std::optional<PlayoutError> startTimer(platform::WindowHandle window);
  // Ends the worker, removes the timer (waiting for a running callback),
  // stops scheduled playback (the card flushes what it holds), disables the
  // audio and video of the card (the run's, or the current one when no run
  // has enabled a card) and frees the pool.
  void stop(DeviceRecord* currentCard);

  // ---- The tick (user-interface thread) ----
  // The tick a WM_TIMER OUTPUT_TIMER_ID parameter stands for; nullopt for a
  // tick of an earlier run or one posted after the stop.
  std::optional<std::uint64_t> acceptTick(platform::LPARAM parameter) const;
  // The tick has been handled: the timer may post the next one.
  void tickHandled();
  // Field k from the view: the picture of field k's time handed to the
  // worker; with the page clock, field k + kPageLeadFields's picture is then
  // owed (hasPictureRequest). The picture now current (for the preview), null
  // when the view has none.
  const RenderBuffer* renderField(std::uint64_t tickIndex, WebView& view);
  // The page clock's request owed by the last tick: made in a turn of the
  // main loop of its own, after the tick's. The request wakes the engine's
  // threads and the page's process, which take this thread's core at once
  // (the engine may run its message thread at a real-time priority); made inside
  // the tick, it held the tick for milliseconds on a busy machine. A later
  // tick's request replaces one not yet made; a stop drops it.
  bool hasPictureRequest() const { return m_pictureRequest.has_value(); }
  void requestPicture(WebView& view);
  // Field k from a picture that stays valid until the worker is idle (tests).
  void transferField(std::uint64_t tickIndex, const RenderBuffer& picture);
  // Forgets the current page picture before its view is destroyed; waits
  // (one copy at most) until the worker no longer reads it.
  void releasePicture();
  bool workerRunning() const { return static_cast<bool>(m_worker); }
  bool workerIdle() { return m_handoff.idle(); }

  // ---- The card's completions (the card's thread) ----
  void frameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result);

  // The run's counts; all 0 when none runs.
  PlayoutStatistics statistics() const;
  // Fields from a tick to its picture on air (see above), for the run's format.
  int latencyFields() const { return kPageLeadFields + kLeadFrames * static_cast<int>(m_format.fieldFactor); }
  // The page time of field k in microseconds: k field durations.
  std::int64_t pageTimeUs(std::uint64_t field) const;

  // The keyer of the card for a keying mode (KeyingMode) and level 0..255:
  // internal keying sets the level, external keying keeps it, none disables.
  static void ApplyKeying(IDeckLinkKeyer* keyer, int keyingMode, int keyLevel);
  // The level at once, whatever the mode (values outside 0..255 are clamped).
  static void SetKeyLevel(IDeckLinkKeyer* keyer, int keyLevel);

  // ---- Read by tests ----
  bool hasCardFrame() const { return m_pool.size() > 0; }
  platform::TimerQueue* timerQueue() const { return m_timerQueue.get(); }
  platform::TimerQueue::TimerId frameTimer() const { return m_frameTimer; }
  // The WM_TIMER parameter of tick k of this run.
  platform::LPARAM tickParameter(std::uint64_t tickIndex) const;

 private:
  // Worker thread: each job's copy, then the frame scheduled or given back.
  void WorkerThread();
  void RunJob(const FieldJob& job);
  // User-interface thread: the picture for field k (the last one again while
  // the worker still copies it), handed to the worker.
  const RenderBuffer* PickField(std::uint64_t tickIndex, WebView& view);
  // User-interface thread: field k of the frame being built from the picture.
  void BuildField(std::uint64_t tickIndex, const RenderBuffer& picture);
  void ResetCounts();
  void PrintSummaryIfDue();

  OutputFormat m_format;
  bool m_pageClock = true;
  DeviceRecord* m_card = nullptr;  // the run's card; null without one (not owned)
  CardFramePool m_pool;
  FrameHandoff m_handoff;
  // The worker's own, cleared before it starts: the rows of each pool frame
  // known to hold zeros, so that a transparent row is not written again.
  std::map<IDeckLinkMutableVideoFrame*, FrameZeroRows> m_frameZeroRows;
  std::unique_ptr<std::thread> m_worker;
  std::unique_ptr<platform::TimerQueue> m_timerQueue;
  platform::TimerQueue::TimerId m_frameTimer = 0;
  std::uint32_t m_runSerial = 0;  // tells this run's ticks from an earlier one's
  bool m_playing = false;         // between startPlayback and stop
  // The card's frame time that tick 0's frame counts from, and how long after
  // startPlayback that frame time comes (the ticks keep the card's phase).
  std::uint64_t m_baseFrame = 0;
  std::chrono::nanoseconds m_firstTickDelay{0};

  // User-interface thread: the frame being built and the picture last handed over.
  IDeckLinkMutableVideoFrame* m_building = nullptr;
  std::uint64_t m_buildingFrame = 0;
  bool m_buildingFirstFieldDone = false;
  bool m_haveLastTick = false;
  std::uint64_t m_lastTick = 0;
  bool m_havePicture = false;
  std::optional<std::int64_t> m_pictureRequest;  // the page time owed a request (us)
  RenderBuffer m_picture;  // valid while the view keeps it current (invariant 4)
  std::chrono::steady_clock::time_point m_startTime;
  std::chrono::steady_clock::time_point m_nextSummary;

  // Counts of the run: written by the threads named, read by statistics().
  struct Counts {
    std::atomic<std::uint64_t> displayed{0}, late{0}, dropped{0}, flushed{0};  // completions
    std::atomic<std::uint64_t> scheduled{0}, copies{0}, refused{0};            // worker
    std::atomic<std::uint64_t> picturesLate{0}, repeated{0}, skipped{0}, notBuilt{0}, ticks{0};  // UI
  };
  mutable Counts m_counts;
};
