#pragma once

// The software card: a card driver built into the keyer that behaves as a
// keying card does. Its program output is the last displayed frame keyed over
// its own incoming picture (a moving test pattern) at the keyer's level for
// internal keying, fill and key as two pictures for external keying, and the
// fill alone without keying. Frames are taken as premultiplied BGRA.
//
// Scheduled playback runs on the card's OutputClock: at each frame time of
// the enabled mode its thread hands the card the frame due, which the card
// shows by reference (no copy) until the next one replaces it; the card's
// audio drains on the same timeline. DisplayVideoFrameSync shows a copy at
// once, for callers that do not schedule; it is refused while scheduled
// frames are held. When scheduled playback stops, the card keeps showing a
// copy of the last frame.
//
// Beyond the card interfaces it offers a small read-only view for tests and
// tools: FindSoftCard, and the state and picture accessors below. Mixing is
// done only when a picture is read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keyer/output/decklink_api.h"
#include "keyer/output/output_clock.h"
#include "keyer/output/soft_card_audio.h"
#include "keyer/output/soft_card_config.h"
#include "keyer/output/soft_card_mixer.h"
#include "keyer/output/soft_card_monitor.h"

struct SoftCardVideoState {
  bool enabled = false;
  BMDDisplayMode displayMode = 0;  // the mode last enabled (kept after disabling)
  BMDVideoOutputFlags flags = 0;
  long width = 0;
  long height = 0;
  bool lowLatency = false;         // the 'llvo' configuration flag
  bool frameCallbackSet = false;
  std::uint64_t framesCreated = 0;
  // Frames put on air since the card was made: synchronous displays and
  // scheduled frames shown by the clock.
  std::uint64_t framesDisplayed = 0;
  std::uint64_t refusedDisplays = 0;
  std::uint64_t refusedSchedules = 0;  // ScheduleVideoFrame calls refused
  // Time between consecutive displays within one enabling of the output.
  std::uint64_t intervals = 0;
  std::chrono::nanoseconds lastInterval{0};
  std::chrono::nanoseconds minInterval{0};
  std::chrono::nanoseconds maxInterval{0};
  std::chrono::nanoseconds totalInterval{0};
  // The card's clock: counts of the current (or last) scheduled playback
  // (displayed, late, dropped, repeated, flushed), frames elapsed and the
  // playback time now.
  OutputClockStatistics clock;
};

struct SoftCardKeyerState {
  bool enabled = false;
  bool external = false;
  std::uint8_t level = 255;
  std::uint64_t levelChanges = 0;  // SetLevel calls accepted
};

class SoftCard final : public IDeckLink,
                       public IDeckLinkAttributes,
                       public IDeckLinkOutput,
                       public IDeckLinkKeyer,
                       public IDeckLinkConfiguration,
                       private OutputClockSink {
 public:
  explicit SoftCard(SoftCardConfig config);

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
  HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) override;
  HRESULT DisableVideoOutput() override;
  HRESULT CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat pixelFormat, BMDFrameFlags flags,
                           IDeckLinkMutableVideoFrame** frame) override;
  HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) override;
  HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) override;
  HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback* callback) override;
  HRESULT EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, std::uint32_t channelCount,
                            BMDAudioOutputStreamType streamType) override;
  HRESULT DisableAudioOutput() override;
  HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                               BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) override;
  HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed) override;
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

  // IDeckLinkConfiguration
  HRESULT SetFlag(BMDDeckLinkConfigurationID id, bool value) override;

  // ---- Read-only view for tests and tools ----
  const std::string& modelName() const { return m_config.modelName; }
  SoftCardVideoState videoState();
  SoftCardKeyerState keyerState();
  SoftCardAudioState audioState() { return m_audio.state(); }
  // The last frame as the card took it (black and transparent before the
  // first display); empty before video output was first enabled.
  SoftCardPicture displayedFrame();
  // The scheduled frame on air now (the very object the keyer scheduled),
  // null when none is.
  ComPtr<IDeckLinkVideoFrame> scheduledFrameOnAir();
  // The card's incoming picture behind the last displayed frame.
  SoftCardPicture incomingPicture();
  // What the card sends now: keyed (internal), the fill (external, or no keying).
  SoftCardPicture programOutput();
  // The two pictures of external keying: the fill, and the key as grey.
  SoftCardPicture fillOutput();
  SoftCardPicture keyOutput();

  // Called on the clock's thread at each frame time of scheduled playback,
  // once the card has put the frame on air: the scheduled frame now shown
  // (referenced for the call's length), or null when the frame on air stays
  // (also black before the first one). The clock waits for it, so it must
  // return quickly. For tests and tools that look at every frame the card
  // shows; an empty watcher removes it, and once watchFrames returns the
  // previous one is not running and is not called again.
  using FrameWatcher = std::function<void(IDeckLinkVideoFrame* frameOrNullForRepeat, std::uint64_t frameIndex)>;
  void watchFrames(FrameWatcher watcher);

 private:
  ~SoftCard() override;
  const SoftCardModeConfig* findMode(BMDDisplayMode code) const;
  bool hasKeyer() const;
  // E_INVALIDARG unless the frame fits the enabled mode; its pixels in *bytes.
  HRESULT checkFrameLocked(IDeckLinkVideoFrame* frame, void** bytes);
  void noteDisplayLocked();
  // Stops the timeline (flushing the frames held) and sets the clock's rate; 0, 0 clears it.
  HRESULT setClockFrameRate(BMDTimeValue frameDuration, BMDTimeScale timeScale);
  // The picture on air: the scheduled frame's pixels, or the last copy taken.
  SoftCardPicture shownLocked();

  // OutputClockSink: the clock's thread
  void showFrame(IDeckLinkVideoFrame* frameOrNullForRepeat, std::uint64_t frameIndex,
                 BMDTimeValue displayTime) override;
  void playbackStopped(IDeckLinkVideoFrame* lastFrame) override;

  std::atomic<ULONG> m_refs{1};
  const SoftCardConfig m_config;
  std::vector<ComPtr<IDeckLinkDisplayMode>> m_modes;

  std::mutex m_videoLock;  // the video and keyer state below
  SoftCardVideoState m_video;
  SoftCardKeyerState m_keyer;
  SoftCardPicture m_shown;  // the last frame copied, rows width × 4 bytes
  // The scheduled frame on air, referenced by the clock until it hands over
  // the next one or calls playbackStopped; it takes precedence over m_shown.
  IDeckLinkVideoFrame* m_onAir = nullptr;
  std::chrono::steady_clock::time_point m_lastDisplay;
  bool m_haveLastDisplay = false;

  // The watcher, called from the clock's thread (so made before the clock).
  std::mutex m_watchLock;  // held while the watcher runs
  FrameWatcher m_watcher;

  // Frame times, scheduled frames and the completion callback (which it holds).
  OutputClock m_clock{*this};
  SoftCardAudio m_audio{m_clock};
  std::unique_ptr<SoftCardMonitor> m_monitor;  // when the configuration names a monitor file

  friend ComPtr<SoftCard> FindSoftCard(const std::string& modelName);
  friend std::vector<ComPtr<SoftCard>> LiveSoftCards();
  bool tryAddRef();
};

// The first live software card (in the order they were made) whose model name
// is exactly modelName; null when there is none.
ComPtr<SoftCard> FindSoftCard(const std::string& modelName);

// Every live software card, in the order they were made.
std::vector<ComPtr<SoftCard>> LiveSoftCards();
