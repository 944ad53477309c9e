#pragma once

// A stream output: a card of the stream output driver whose picture and
// sound go into a GStreamer pipeline (an SRT feed, a file, a window) instead
// of a video card. It offers what a keying card offers: its display modes,
// internal keying over its background (a colour, a still, a live source) at
// the key level, external keying (fill with its key in the alpha channel, or
// the key as a separate grey picture when the pipeline takes `key.`), and the
// 48 kHz 16-bit stereo embedded audio stream.
//
// Invariants:
//  1. The pipeline exists exactly while video output is enabled; a failed
//     EnableVideoOutput leaves none, and its reason stays readable through
//     ICardErrorInfo until the next enable.
//  2. Displaying a frame never waits for the pipeline (frames that cannot go
//     are dropped and counted).
//  3. Frame n of one enabling carries time n × frameDuration; its sound is the
//     audio scheduled for that time, silence where none was. Frame numbers
//     only grow within an enabling: each scheduled playback carries on where
//     the pictures before it ended, and its stream time playbackStartTime
//     falls on the first frame it sends.
//  4. While scheduled playback runs, the card's OutputClock paces the output:
//     a frame goes to the pipeline at each frame time of the mode and at no
//     other time (the scheduled frame due, else the picture on screen again).
//     DisplayVideoFrameSync then replaces the picture on screen with a copy
//     (the keyer rewrites its frame), refused while scheduled frames are held;
//     without scheduled playback it sends the frame at once as the next one.
//
// States: disabled --EnableVideoOutput--> enabled --DisableVideoOutput--> disabled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keyer/output/card_error_info.h"
#include "keyer/output/decklink_api.h"
#include "keyer/output/output_clock.h"
#include "keyer/output/soft_card_audio.h"
#include "keyer/output/stream_output_audio_queue.h"
#include "keyer/output/stream_output_background.h"
#include "keyer/output/stream_output_config.h"
#include "keyer/output/stream_output_pipeline.h"

// What the card counts, since it was made except where said.
struct StreamOutputStatistics {
  bool enabled = false;
  BMDDisplayMode displayMode = 0;  // the mode last enabled
  std::uint64_t framesDisplayed = 0;  // frames the pipeline took, in time
  std::uint64_t framesLate = 0;       // frames the pipeline took after their time
  std::uint64_t framesDropped = 0;    // frames the pipeline could not take
  std::uint64_t framesTimeTaken = 0;  // of those, frames for a frame time already sent
  std::uint64_t framesRepeated = 0;   // repeats of the last frame
  std::uint64_t audioSampleFramesLate = 0;  // scheduled for a time already sent, or beyond the queue
  std::uint64_t audioBuffersDropped = 0;       // sound buffers the pipeline's full input could not take
  std::uint64_t audioSampleFramesDropped = 0;  // sample frames that did not go out: theirs, and any skipped
  std::uint64_t refusedDisplays = 0;  // DisplayVideoFrameSync calls refused
  unsigned queuedFrames = 0;          // waiting in the pipeline's input now
  // The card's clock: counts of the current (or last) scheduled playback
  // (displayed, late, dropped, repeated, missed frame times, flushed).
  OutputClockStatistics clock;
  bool takesKey = false;              // the pipeline links key.
  bool takesAudio = false;            // the pipeline links audio.
};

struct StreamOutputKeyer {
  bool enabled = false;
  bool external = false;
  std::uint8_t level = 255;
};

class StreamOutputCard final : public IDeckLink,
                               public IDeckLinkAttributes,
                               public IDeckLinkOutput,
                               public IDeckLinkKeyer,
                               public IDeckLinkConfiguration,
                               public ICardErrorInfo,
                               private OutputClockSink {
 public:
  explicit StreamOutputCard(StreamOutputConfig config);

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDeckLink
  HRESULT GetModelName(std::string* modelName) override;

  // IDeckLinkAttributes
  HRESULT GetFlag(BMDDeckLinkAttributeID id, bool* value) override;

  // IDeckLinkOutput
  HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) override;
  // E_FAIL when the pipeline or the background cannot be built or started;
  // the reason is GetLastErrorText's.
  HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) override;
  HRESULT DisableVideoOutput() override;
  HRESULT CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat pixelFormat, BMDFrameFlags flags,
                           IDeckLinkMutableVideoFrame** frame) override;
  HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) override;
  HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) override;
  HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback* callback) override;
  // Only 48 kHz, 16-bit, two channels: the stream carries exactly that.
  HRESULT EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, std::uint32_t channelCount,
                            BMDAudioOutputStreamType streamType) override;
  HRESULT DisableAudioOutput() override;
  HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                               BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) override;
  HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed) override;
  // Scheduled video on the card's OutputClock (output_clock.h).
  HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime, BMDTimeValue displayDuration,
                             BMDTimeScale timeScale) override;
  HRESULT StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                BMDTimeScale timeScale) override;
  HRESULT GetBufferedVideoFrameCount(std::uint32_t* bufferedFrameCount) override;
  HRESULT GetBufferedAudioSampleFrameCount(std::uint32_t* bufferedSampleFrameCount) override;
  HRESULT GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime,
                                 double* playbackSpeed) override;

  // The keyer interface
  HRESULT Enable(bool isExternal) override;
  HRESULT SetLevel(std::uint8_t level) override;
  HRESULT Disable() override;

  // IDeckLinkConfiguration (the low-latency flag is taken and has no effect:
  // the output holds no more than its input queue anyway)
  HRESULT SetFlag(BMDDeckLinkConfigurationID id, bool value) override;

  // ICardErrorInfo
  HRESULT GetLastErrorText(std::string* text) override;

  // The one way a picture reaches the pipeline: frame `frameIndex` of this
  // enabling, keyed as the keyer says; null repeats the last frame given.
  // Called by DisplayVideoFrameSync with a running count, and by the output
  // clock with the frame number of the frame time it serves. A number not
  // above the last one sent is dropped.
  void pushFrame(IDeckLinkVideoFrame* frameOrNullForRepeat, std::uint64_t frameIndex);

  // ---- Read-only view for tests and tools ----
  const std::string& modelName() const { return m_config.name; }
  StreamOutputStatistics statistics();
  StreamOutputKeyer keyer();
  std::string lastError();

 private:
  ~StreamOutputCard() override;
  // OutputClockSink: the clock's thread.
  void showFrame(IDeckLinkVideoFrame* frameOrNullForRepeat, std::uint64_t frameIndex, BMDTimeValue displayTime) override;
  void playbackStopped(IDeckLinkVideoFrame* lastFrame) override;
  // Stops the timeline and sets its rate (0, 0: none); the audio may restart it meanwhile.
  HRESULT setClockFrameRate(BMDTimeValue frameDuration, BMDTimeScale timeScale);
  const SoftCardModeConfig* findMode(BMDDisplayMode code) const;
  void compose(IDeckLinkVideoFrame* frame, const StreamOutputKeyer& keyer, const StreamFrameTarget& target);
  // m_outputLock held: a copy of the frame's pixels in a frame of the card's own.
  ComPtr<IDeckLinkVideoFrame> copyLocked(IDeckLinkVideoFrame* frame);
  // 48 kHz position on the pipeline's timeline where frame `frameIndex` starts.
  std::int64_t audioPositionOf(std::uint64_t frameIndex) const;
  // Adds the sound the pipeline lost to the statistics, and says so in the
  // debug output at most once a second (and at the end of an enabling, with
  // atEnd, what was not said yet).
  void countAudioLoss(const StreamAudioAmount& loss, bool atEnd);

  std::atomic<ULONG> m_refs{1};
  const StreamOutputConfig m_config;
  std::vector<ComPtr<IDeckLinkDisplayMode>> m_modes;

  // The output: the pipeline and what feeds it. m_outputLock is held while a
  // frame is pushed and while the output is enabled or disabled.
  std::mutex m_outputLock;
  std::unique_ptr<StreamOutputPipeline> m_pipeline;
  StreamOutputBackground m_background;
  ComPtr<IDeckLinkVideoFrame> m_lastFrame;  // for repeats
  ComPtr<IDeckLinkVideoFrame> m_copies[2];  // the card's own copies of pictures (copyLocked)
  std::uint64_t m_nextFrameIndex = 0;       // one past the last frame number sent
  // Scheduled playback: whether it runs, and the frame number of its frame time 0.
  bool m_clockRunning = false;
  std::uint64_t m_clockBase = 0;
  bool m_freshPicture = false;  // a synchronous display not yet sent by the clock
  // Where scheduled audio lands: stream time t (48 kHz) is pipeline position
  // m_audioOrigin + t. Written under m_outputLock, read by ScheduleAudioSamples.
  std::atomic<std::int64_t> m_audioOrigin{0};

  std::mutex m_stateLock;  // the keyer, the statistics and the last error
  StreamOutputKeyer m_keyer;
  StreamOutputStatistics m_statistics;
  std::string m_lastError;
  const SoftCardModeConfig* m_mode = nullptr;
  std::uint64_t m_audioLossSaid = 0;  // sample frames dropped as of the last debug line
  std::chrono::steady_clock::time_point m_nextAudioLossLine{};

  // The output's clock: scheduled frames are taken at their frame times on its
  // thread and pushed as frame n of the timeline; the audio follows the same timeline.
  OutputClock m_clock{*this};
  SoftCardAudio m_audio{m_clock};  // the audio callback's thread and the stream's bookkeeping
  StreamOutputAudioQueue m_samples;
};
