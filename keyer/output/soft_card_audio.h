#pragma once

// The software card's embedded audio output. While the output is enabled and
// a callback is set, a thread of the card asks the callback for audio the way
// a card does: RenderAudioSamples(true) until scheduled playback starts, then
// RenderAudioSamples(false) every 10 ms. The card drains its buffer on the
// card's playback timeline (the OutputClock that also paces its video): the
// sample frames played are always the timeline's time since the start at
// 48 kHz, so audio and video cannot drift apart.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "keyer/output/decklink_api.h"
#include "keyer/output/output_clock.h"
#include "keyer/output/soft_card_audio_recorder.h"
#include "platform/priority_inheritance_mutex.h"

// What a test can read of the card's audio.
struct SoftCardAudioState {
  bool enabled = false;
  // The format last enabled (kept after disabling).
  BMDAudioSampleRate sampleRate = 0;
  BMDAudioSampleType sampleType = 0;
  std::uint32_t channelCount = 0;
  BMDAudioOutputStreamType streamType = 0;
  bool callbackSet = false;
  bool threadRunning = false;
  // Blocks and sample frames accepted by ScheduleAudioSamples since the card
  // was made; refused blocks are counted apart.
  std::uint64_t scheduledBlocks = 0;
  std::uint64_t scheduledSampleFrames = 0;
  std::uint64_t refusedBlocks = 0;
  BMDTimeValue lastStreamTime = 0;  // of the last accepted block, in units of 1/lastTimeScale s
  BMDTimeScale lastTimeScale = 0;
  // Callback calls since the card was made.
  std::uint64_t prerollCalls = 0;
  std::uint64_t playbackCalls = 0;
  // Scheduled playback of the current enabling.
  bool playbackRunning = false;
  std::uint64_t playbackStarts = 0;  // successful StartScheduledPlayback calls since the card was made
  BMDTimeValue playbackStartTime = 0;
  BMDTimeScale playbackTimeScale = 0;
  double playbackSpeed = 0;
  // Sample frames waiting in the card's buffer, drained at 48 kHz while
  // playback runs, and the 10 ms periods in which it ran dry.
  std::uint64_t bufferedSampleFrames = 0;
  std::uint64_t underrunPeriods = 0;
  // Sample frames played since the playback start (since the output joined
  // it, when audio was enabled while the timeline ran), buffered or not: the
  // timeline's time at the sample rate, as of the last drain (every 10 ms,
  // and at a stop).
  std::uint64_t playedSampleFrames = 0;
};

class SoftCardAudio {
 public:
  // The most sample frames one ScheduleAudioSamples call takes: two seconds.
  static constexpr std::uint32_t kMaxBlockSampleFrames = 96000;
  // How often the card asks for more audio once playback runs.
  static constexpr std::chrono::milliseconds kPeriod{10};

  // timeline: the card's playback timeline; it outlives this object.
  explicit SoftCardAudio(OutputClock& timeline) : m_timeline(timeline) {}
  ~SoftCardAudio();
  SoftCardAudio(const SoftCardAudio&) = delete;
  SoftCardAudio& operator=(const SoftCardAudio&) = delete;

  // A null callback stops the calls. Returns once no call of the previous
  // callback is running.
  HRESULT setCallback(IDeckLinkAudioOutputCallback* callback);
  // failStep: the card was told to refuse this step.
  HRESULT enable(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, std::uint32_t channelCount,
                 BMDAudioOutputStreamType streamType, bool failStep);
  // Returns once the card's thread has ended: no callback runs after it
  // (except when called from inside the callback itself, which then is the last).
  HRESULT disable();
  HRESULT schedule(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime, BMDTimeScale timeScale,
                   std::uint32_t* sampleFramesWritten);
  // The card's timeline has started (the card checks the call): the buffer
  // drains on it from its start, or with joining (output enabled while the
  // timeline ran) from now. E_ACCESSDENIED when the output is not enabled.
  HRESULT startPlayback(BMDTimeValue startTime, BMDTimeScale timeScale, double speed, bool joining = false);
  // The card's timeline has stopped: drains to its stop time, then waits for
  // the next start (preroll calls again).
  void stopPlayback();
  // Stops the card's timeline (and this output's playback on it) and gives it
  // a new frame rate (0, 0: none). The audio thread may start the timeline
  // again between the stop and the new rate; a few rounds settle it. The
  // caller holds no lock the clock's thread needs to stop.
  HRESULT resetTimeline(BMDTimeValue frameDuration, BMDTimeScale timeScale);

  SoftCardAudioState state();
  // Sample frames in the buffer not yet played, the timeline followed up to
  // now; 0 while the output is disabled.
  std::uint32_t bufferedSampleFrames();
  // Records what the card plays from the next enabling on (null: nothing).
  void setRecorder(std::unique_ptr<SoftCardAudioRecorder> recorder);

 private:
  void run();
  void startThread(std::unique_lock<platform::PriorityInheritanceMutex>& guard);
  void stopThread(std::unique_lock<platform::PriorityInheritanceMutex>& guard);
  // Follows the timeline up to now.
  void drainLocked();
  // The one place where sample frames leave the card's buffer: played out.
  void consumeLocked(std::uint64_t sampleFrames);

  // Shared by the card's real-time thread and the callers' ordinary ones.
  platform::PriorityInheritanceMutex m_lock;
  std::condition_variable_any m_wake;
  std::condition_variable_any m_joined;
  std::thread m_thread;
  std::thread::id m_threadId;  // the card's thread, also while it is being joined
  bool m_keepRunning = false;  // the thread carries on while set
  bool m_joining = false;
  IDeckLinkAudioOutputCallback* m_callback = nullptr;  // one reference held
  SoftCardAudioState m_state;
  OutputClock& m_timeline;
  // The playback followed (the timeline's start number) and the timeline's
  // time at 48 kHz when this output joined it.
  std::uint64_t m_playback = 0;
  BMDTimeValue m_playedOrigin = 0;
  std::unique_ptr<SoftCardAudioRecorder> m_recorder;  // used under m_lock
};
