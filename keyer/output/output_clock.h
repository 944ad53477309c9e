#pragma once

// OutputClock: the output clock of a card driver. It keeps the playback
// timeline that StartScheduledPlayback starts, the frames scheduled on it, and
// a thread that at each frame time of the mode hands the frame due to the
// driver's sink and reports each frame's completion to the keyer's
// IDeckLinkVideoOutputCallback. Any driver can put it behind its
// ScheduleVideoFrame / StartScheduledPlayback / StopScheduledPlayback /
// GetBufferedVideoFrameCount; it knows nothing of where the pictures go.
//
// Time. The timeline counts in units of 1/timeScale s of the mode
// (setFrameRate). Frame time n of a playback is playbackStartTime + n ×
// frameDuration on the timeline and falls exactly n × frameDuration /
// timeScale s after the instant the playback started, on CLOCK_MONOTONIC;
// every deadline is computed from that start in integer arithmetic, so the
// clock does not drift, whatever the rate (59.94 is 1001/60000, not 16.68 ms).
// Without a frame rate (a driver playing audio alone) the timeline runs in the
// start's time scale and has no frame times.
//
// Invariants:
//  1. A scheduled frame is held by one reference from the successful
//     scheduleFrame until its completion has been reported; then the clock
//     releases it. Frames are never copied.
//  2. Each scheduled frame completes exactly once: completed (shown at its own
//     frame time), displayed late (shown at a later frame time, because it was
//     scheduled after its time had passed or the clock could not show it at
//     its time), dropped (never shown: a newer frame was due at the same frame
//     time, or it is older than the frame already shown) or flushed (never
//     shown: playback stopped first).
//  3. A frame completes when it leaves the screen: when a newer frame replaces
//     it, or when playback stops. Dropped frames complete at the frame time
//     they lost; flushed frames at the stop.
//  4. Pictures never go backwards: the frame shown at frame time n is the
//     newest due (its display time falls within frame n or an earlier one),
//     and only when it is newer than the frame on screen; frames of equal
//     display time count in the order they were scheduled.
//  5. At every frame time exactly one thing happens: a new frame is shown or
//     the frame on screen repeats (also before the first frame: black). So
//     framesDisplayed + framesRepeated ==
//     framesElapsed. Frame times the thread could not keep (the machine
//     stalled past the next one) count as repeated, as the picture on air
//     stayed; they are never made up by bunching.
//  6. No callback (sink or completion) is called with the clock's lock held,
//     and only one thread calls them at a time.
//
// Threads. Every method may be called from any thread. The sink and the
// completion callback are called on the clock's thread while playback runs.
// Frames flushed by a stop while no playback runs (scheduled for a start that
// never came) complete on the thread that calls stop, before it returns.
// A completion callback may schedule frames and may call stop (which then
// does not wait: the clock's thread flushes right after the callback
// returns); start is refused on the clock's own thread. The clock must not
// be destroyed from inside its own callbacks.
//
// States:
//   stopped --start()--> running --stop(0) or the stop time--> stopped
//   Frames may be scheduled in either state; scheduled while stopped they
//   wait for the next start (preroll).
//
// Statistics count from each start; they stay readable after the stop.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "keyer/output/decklink_api.h"
#include "platform/priority_inheritance_mutex.h"

// Where the clock's pictures go: implemented by the driver.
class OutputClockSink {
 public:
  // Clock thread, at frame time frameIndex (playback time displayTime, in the
  // mode's units): frame is the scheduled frame that goes on air now, or null
  // when the last one repeats (also before the first one). A frame handed over
  // stays referenced by the clock until the sink is handed a newer one or
  // until playbackStopped, so the sink may keep the bare pointer until then.
  virtual void showFrame(IDeckLinkVideoFrame* frameOrNullForRepeat, std::uint64_t frameIndex,
                         BMDTimeValue displayTime) = 0;
  // Playback has stopped. lastFrame (null when none was shown) is still
  // referenced during this call and released right after it: a sink that
  // keeps showing the last picture takes its copy now.
  virtual void playbackStopped(IDeckLinkVideoFrame* lastFrame) = 0;

 protected:
  ~OutputClockSink() = default;
};

struct OutputClockStatistics {
  bool running = false;
  std::uint64_t playbackStarts = 0;  // successful starts since the clock was made
  // The mode's frame rate: frameDuration / timeScale s a frame (0 when none set).
  BMDTimeValue frameDuration = 0;
  BMDTimeScale timeScale = 0;
  // On the timeline, in units of 1/timeScale s (the start's time scale when
  // no frame rate is set): where the playback started,
  // and the playback time now (frozen at the stop time once stopped).
  BMDTimeValue playbackStartTime = 0;
  BMDTimeValue playbackTime = 0;
  // Counts of the current (or last) playback.
  std::uint64_t framesElapsed = 0;        // frame times passed
  std::uint64_t framesDisplayed = 0;      // new frames put on air, late ones included
  std::uint64_t framesDisplayedLate = 0;  // of those, shown after their own frame time
  std::uint64_t framesDropped = 0;
  std::uint64_t framesRepeated = 0;       // frame times with nothing new to show
  std::uint64_t framesFlushed = 0;
  std::uint64_t framesMissed = 0;         // of the repeats, frame times the thread overslept
  // The last new frame put on air: its frame time's index and its display
  // time; drift is lastDisplayTime − (playbackStartTime + lastFrameIndex ×
  // frameDuration), 0 for frames shown at their own time.
  bool haveLastFrame = false;
  std::uint64_t lastFrameIndex = 0;
  BMDTimeValue lastDisplayTime = 0;
  BMDTimeValue lastFrameDrift = 0;
  // How long after its deadline the thread handed over a frame time, in ns.
  std::int64_t maxWakeLatenessNs = 0;
  std::int64_t totalWakeLatenessNs = 0;  // summed over framesElapsed − framesMissed frame times
  std::uint32_t bufferedFrames = 0;      // scheduled and not yet completed
};

class OutputClock {
 public:
  // The most frames held at once; a card's buffer is finite, and this is
  // about two seconds at 60 frames a second.
  static constexpr std::uint32_t kMaxBufferedFrames = 128;

  // sink outlives the clock.
  explicit OutputClock(OutputClockSink& sink);
  // Stops playback (flushing every frame held) and releases the callback.
  ~OutputClock();
  OutputClock(const OutputClock&) = delete;
  OutputClock& operator=(const OutputClock&) = delete;

  // The mode's rate; 0, 0 clears it (a timeline without video frames, for a
  // driver that plays audio alone). E_INVALIDARG for a negative or half-given
  // rate, E_ACCESSDENIED while playback runs.
  HRESULT setFrameRate(BMDTimeValue frameDuration, BMDTimeScale timeScale);

  // One reference is held (null: none). A callback replaced while a call of
  // the old one runs stays valid until that call returns.
  void setCompletionCallback(IDeckLinkVideoOutputCallback* callback);

  // Holds frame (one AddRef) to be shown at displayTime, in units of
  // 1/timeScale s on the timeline. E_POINTER for null, E_INVALIDARG for a
  // time scale or duration ≤ 0, E_ACCESSDENIED without a frame rate,
  // E_OUTOFMEMORY when kMaxBufferedFrames are held. A frame whose time has
  // passed is taken and shown late at the next frame time (or dropped if a
  // newer frame is due then); frames may be scheduled in any order.
  HRESULT scheduleFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime, BMDTimeValue displayDuration,
                        BMDTimeScale timeScale);

  // Starts the timeline: playback time playbackStartTime (units of
  // 1/timeScale s) is now, and frame time 0. Only speed 1.0 is offered.
  // E_ACCESSDENIED while running (also while a stop is still being completed)
  // and on the clock's own thread, E_INVALIDARG for a time scale ≤ 0 or
  // another speed.
  HRESULT start(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed);

  // Stops the timeline at stopPlaybackAtTime (units of 1/timeScale s; 0 or a
  // time that has passed: now), flushing every frame not yet shown, and then
  // calls ScheduledPlaybackHasStopped. actualStopTime (may be null) gets the
  // time it stops at, in the caller's time scale. A stop now returns once the
  // stop is complete: no callback runs after it (unless called from inside a
  // callback, see above). A stop at a later time returns at once; the stop
  // happens at the first frame time at or after it. Not running: frames held
  // for a start are flushed. E_INVALIDARG for a time scale ≤ 0 with a time.
  HRESULT stop(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime, BMDTimeScale timeScale);

  std::uint32_t bufferedFrameCount();
  // The playback time now in units of 1/timeScale s (rounded down) and the
  // speed: GetScheduledStreamTime's answer. E_ACCESSDENIED while not running.
  HRESULT streamTime(BMDTimeScale timeScale, BMDTimeValue* streamTime, double* playbackSpeed);
  OutputClockStatistics statistics();

  // The timeline for another stream of the same card (audio): the playback
  // time passed since the current (or last) start, in units of 1/timeScale s
  // (rounded down), frozen at the stop; the start's sequence number (0 before
  // the first start); whether the timeline runs.
  struct Timeline {
    bool running = false;
    std::uint64_t playback = 0;
    BMDTimeValue elapsed = 0;
  };
  Timeline timeline(BMDTimeScale timeScale);

 private:
  struct Scheduled {
    IDeckLinkVideoFrame* frame;  // one reference held
    BMDTimeValue displayTime;    // in units of the mode's time scale
    std::uint64_t order;         // schedule order, to break ties of equal times
  };
  struct Completion {
    IDeckLinkVideoFrame* frame;  // the reference to release after reporting
    BMDOutputFrameCompletionResult result;
  };

  void run();
  // The frame time that falls at or before now, -1 before frame time 0.
  std::int64_t frameTimeAtLocked(std::int64_t nanosSinceStart) const;
  std::int64_t nanosOfFrameLocked(std::uint64_t index) const;
  BMDTimeValue playbackTimeLocked() const;
  // What one frame time did. It enters the statistics only after the sink
  // has shown the frame and the completions are reported, so a reader that
  // sees a frame counted as displayed finds it on the card.
  struct FrameTimeCount {
    std::uint64_t index = 0;
    std::uint64_t overslept = 0;  // frame times passed unseen before this one
    bool shown = false;           // a new frame went on air
    bool late = false;
    BMDTimeValue displayTime = 0;
    BMDTimeValue drift = 0;
    std::uint64_t dropped = 0;
  };
  void takeFrameTimeLocked(std::uint64_t index, IDeckLinkVideoFrame** show, std::vector<Completion>* done,
                           FrameTimeCount* count);
  void countFrameTimeLocked(const FrameTimeCount& count);
  void flushLocked(std::vector<Completion>* done);
  void report(const std::vector<Completion>& done);
  // Waits for a thread that has stopped to finish its last callbacks, and joins it.
  void joinEndedThread(std::unique_lock<platform::PriorityInheritanceMutex>& guard);
  bool onClockThread() const { return std::this_thread::get_id() == m_threadId; }

  OutputClockSink& m_sink;

  // Everything below. The card's real-time audio thread reads the timeline
  // under it too: a holder it waits for runs at its priority.
  platform::PriorityInheritanceMutex m_lock;
  std::condition_variable_any m_wake;   // the clock's thread waits on it for a stop
  std::condition_variable_any m_ended;  // m_threadDone became true
  std::thread m_thread;
  std::thread::id m_threadId;       // of m_thread, kept until it is joined
  bool m_threadDone = true;         // m_thread has made its last callback
  IDeckLinkVideoOutputCallback* m_callback = nullptr;  // one reference held
  BMDTimeValue m_frameDuration = 0;
  BMDTimeScale m_timeScale = 0;
  std::vector<Scheduled> m_scheduled;  // waiting, in no particular order
  std::uint64_t m_scheduleOrder = 0;
  // The frame on air, with its completion result decided when it went on air.
  IDeckLinkVideoFrame* m_onAir = nullptr;  // one reference held
  BMDTimeValue m_onAirTime = 0;
  std::uint64_t m_onAirOrder = 0;
  BMDOutputFrameCompletionResult m_onAirResult = bmdOutputFrameCompleted;
  // The running playback.
  bool m_running = false;
  bool m_stopNow = false;
  bool m_haveStopTime = false;
  BMDTimeValue m_stopTime = 0;                  // mode units; the timeline stops at the first frame time ≥ it
  std::int64_t m_startNanos = 0;                // CLOCK_MONOTONIC at frame time 0
  std::int64_t m_stopNanos = 0;                 // CLOCK_MONOTONIC at the stop, once stopped
  // The timeline's unit, 1/m_unitScale s: the mode's time scale, or the
  // start's when no frame rate is set.
  BMDTimeScale m_unitScale = 0;
  OutputClockStatistics m_stats;
};
