#pragma once

// The card interfaces the keyer drives. They follow the card SDK's shape:
// reference-counted interfaces reached by identifier, result codes, and
// four-character codes for flags and formats. Drivers (the software card, and
// hardware cards later) implement them behind the registry in card_registry.h;
// the keyer sees nothing else of a driver.

#include <atomic>
#include <cstdint>
#include <string>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct IID {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
  bool operator==(const IID&) const = default;
};
using REFIID = const IID&;

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

using BMDDisplayMode = std::uint32_t;
using BMDFieldDominance = std::uint32_t;
using BMDPixelFormat = std::uint32_t;
using BMDVideoOutputFlags = std::uint32_t;
using BMDFrameFlags = std::uint32_t;
using BMDTimeValue = std::int64_t;
using BMDTimeScale = std::int64_t;
using BMDAudioSampleRate = std::uint32_t;
using BMDAudioSampleType = std::uint32_t;
using BMDAudioOutputStreamType = std::uint32_t;
using BMDDeckLinkAttributeID = std::uint32_t;
using BMDDeckLinkConfigurationID = std::uint32_t;
using BMDOutputFrameCompletionResult = std::uint32_t;

// The result a scheduled frame completes with.
constexpr BMDOutputFrameCompletionResult bmdOutputFrameCompleted = 0;
constexpr BMDOutputFrameCompletionResult bmdOutputFrameDisplayedLate = 1;
constexpr BMDOutputFrameCompletionResult bmdOutputFrameDropped = 2;
constexpr BMDOutputFrameCompletionResult bmdOutputFrameFlushed = 3;

constexpr BMDDeckLinkAttributeID BMDDeckLinkSupportsInternalKeying = fourcc("keyi");
constexpr BMDDeckLinkAttributeID BMDDeckLinkSupportsExternalKeying = fourcc("keye");
constexpr BMDDeckLinkConfigurationID bmdDeckLinkConfigLowLatencyVideoOutput = fourcc("llvo");
constexpr BMDPixelFormat bmdFormat8BitBGRA = fourcc("BGRA");
constexpr BMDFieldDominance bmdLowerFieldFirst = fourcc("lowr");
constexpr BMDFieldDominance bmdUpperFieldFirst = fourcc("uppr");
constexpr BMDFieldDominance bmdProgressiveFrame = fourcc("prog");
constexpr BMDVideoOutputFlags bmdVideoOutputFlagDefault = 0;
constexpr BMDFrameFlags bmdFrameFlagDefault = 0;
constexpr BMDAudioSampleRate bmdAudioSampleRate48kHz = 48000;
constexpr BMDAudioSampleType bmdAudioSampleType16bitInteger = 16;
constexpr BMDAudioSampleType bmdAudioSampleType32bitInteger = 32;
constexpr BMDAudioOutputStreamType bmdAudioOutputStreamContinuous = 0;
constexpr BMDAudioOutputStreamType bmdAudioOutputStreamContinuousDontResample = 1;
constexpr BMDAudioOutputStreamType bmdAudioOutputStreamTimestamped = 2;

// Interface identifiers.
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID CLSID_CDeckLinkIterator = {0xD9EDA3B3, 0x2887, 0x41FA, {0xB7, 0x24, 0x01, 0x7C, 0xF1, 0xEB, 0x1D, 0x37}};
constexpr IID IID_IDeckLinkIterator = {0x74E936FC, 0xCC28, 0x4A67, {0x81, 0xA0, 0x1E, 0x94, 0xE5, 0x2D, 0x4E, 0x69}};
constexpr IID IID_IDeckLinkAttributes = {0xABC11843, 0xD966, 0x44CB, {0x96, 0xE2, 0xA1, 0xCB, 0x5D, 0x31, 0x35, 0xC4}};
constexpr IID IID_IDeckLinkKeyer = {0x89AFCAF5, 0x65F8, 0x421E, {0x98, 0xF7, 0x96, 0xFE, 0x5F, 0x5B, 0xFB, 0xA3}};
constexpr IID IID_IDeckLinkOutput = {0xA3EF0963, 0x0862, 0x44ED, {0x92, 0xA9, 0xEE, 0x89, 0xAB, 0xF4, 0x31, 0xC7}};
constexpr IID IID_IDeckLinkConfiguration = {0xC679A35B, 0x610C, 0x4D09, {0xB7, 0x48, 0x1D, 0x04, 0x78, 0x10, 0x0F, 0xC0}};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDeckLinkVideoFrame : public IUnknown {
 public:
  virtual long GetWidth() = 0;
  virtual long GetHeight() = 0;
  virtual long GetRowBytes() = 0;
  virtual BMDPixelFormat GetPixelFormat() = 0;
  virtual BMDFrameFlags GetFlags() = 0;
  virtual HRESULT GetBytes(void** buffer) = 0;
};

class IDeckLinkMutableVideoFrame : public IDeckLinkVideoFrame {};

class IDeckLinkDisplayMode : public IUnknown {
 public:
  virtual HRESULT GetName(std::string* name) = 0;
  virtual BMDDisplayMode GetDisplayMode() = 0;
  virtual long GetWidth() = 0;
  virtual long GetHeight() = 0;
  virtual HRESULT GetFrameRate(BMDTimeValue* frameDuration, BMDTimeScale* timeScale) = 0;
  virtual BMDFieldDominance GetFieldDominance() = 0;
};

class IDeckLinkDisplayModeIterator : public IUnknown {
 public:
  // S_OK with the next mode; any other result ends the walk.
  virtual HRESULT Next(IDeckLinkDisplayMode** mode) = 0;
};

class IDeckLinkVideoOutputCallback : public IUnknown {
 public:
  virtual HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* completedFrame, BMDOutputFrameCompletionResult result) = 0;
  virtual HRESULT ScheduledPlaybackHasStopped() = 0;
};

class IDeckLinkAudioOutputCallback : public IUnknown {
 public:
  // Called on a thread of the driver whenever the card wants more audio.
  virtual HRESULT RenderAudioSamples(bool preroll) = 0;
};

class IDeckLinkOutput : public IUnknown {
 public:
  virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) = 0;
  virtual HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) = 0;
  virtual HRESULT DisableVideoOutput() = 0;
  virtual HRESULT CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat pixelFormat, BMDFrameFlags flags,
                                   IDeckLinkMutableVideoFrame** frame) = 0;
  // Shows the frame as the card's picture at once; it replaces the one shown before.
  virtual HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) = 0;
  virtual HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) = 0;
  virtual HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback* callback) = 0;
  virtual HRESULT EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, std::uint32_t channelCount,
                                    BMDAudioOutputStreamType streamType) = 0;
  virtual HRESULT DisableAudioOutput() = 0;
  // sampleFrameCount is in sample frames; streamTime is in units of 1/timeScale s.
  virtual HRESULT ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                       BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) = 0;
  virtual HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed) = 0;

  // Scheduled video. A frame is queued to be shown at displayTime for
  // displayDuration, both in units of 1/timeScale s on the playback timeline
  // that StartScheduledPlayback starts; the card holds a reference until the
  // frame completes and the completion callback reports how it went (shown,
  // shown late, dropped, flushed). Only scheduled frames are shown once
  // scheduled playback runs.
  virtual HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime, BMDTimeValue displayDuration,
                                     BMDTimeScale timeScale) = 0;
  // Stops the playback timeline at stopPlaybackAtTime (0: at once); frames not
  // yet shown complete as flushed. actualStopTime may be null.
  virtual HRESULT StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                        BMDTimeScale timeScale) = 0;
  // Frames scheduled and not yet completed.
  virtual HRESULT GetBufferedVideoFrameCount(std::uint32_t* bufferedFrameCount) = 0;
  // Audio sample frames scheduled and not yet played. A card that cannot
  // tell answers E_NOTIMPL (the default), and the caller schedules blind.
  virtual HRESULT GetBufferedAudioSampleFrameCount(std::uint32_t* bufferedSampleFrameCount) {
    (void)bufferedSampleFrameCount;
    return E_NOTIMPL;
  }
};

class IDeckLinkAttributes : public IUnknown {
 public:
  virtual HRESULT GetFlag(BMDDeckLinkAttributeID id, bool* value) = 0;
};

class IDeckLinkKeyer : public IUnknown {
 public:
  virtual HRESULT Enable(bool isExternal) = 0;
  virtual HRESULT SetLevel(std::uint8_t level) = 0;
  virtual HRESULT Disable() = 0;
};

class IDeckLinkConfiguration : public IUnknown {
 public:
  virtual HRESULT SetFlag(BMDDeckLinkConfigurationID id, bool value) = 0;
};

class IDeckLink : public IUnknown {
 public:
  virtual HRESULT GetModelName(std::string* modelName) = 0;
};

class IDeckLinkIterator : public IUnknown {
 public:
  // S_OK with the next card; any other result ends the walk.
  virtual HRESULT Next(IDeckLink** deckLink) = 0;
};

// Releases an interface reference on scope exit or reassignment.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& other) : m_p(other.m_p) { if (m_p) m_p->AddRef(); }
  ComPtr(ComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ComPtr& operator=(ComPtr other) noexcept { std::swap(m_p, other.m_p); return *this; }
  ~ComPtr() { reset(); }
  // Takes over a reference the caller already holds.
  static ComPtr attach(T* p) { ComPtr c; c.m_p = p; return c; }
  void reset() { if (m_p) { m_p->Release(); m_p = nullptr; } }
  T** put() { reset(); return &m_p; }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};
