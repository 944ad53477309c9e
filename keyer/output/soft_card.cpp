#include "keyer/output/soft_card.h"

#include "platform/debug_output.h"

#include <algorithm>
#include <cstring>

#include "keyer/output/soft_display_mode.h"
#include "keyer/output/soft_list_iterator.h"
#include "keyer/output/soft_video_frame.h"

namespace {

// The largest frame side the card takes: well above any broadcast format.
constexpr int kMaxFrameSide = 8192;

struct LiveCards {
  std::mutex lock;
  std::vector<SoftCard*> cards;  // in the order they were made
};

LiveCards& liveCards() {
  static LiveCards* live = new LiveCards;  // never destroyed: cards may outlive static destruction
  return *live;
}

}  // namespace

SoftCard::SoftCard(SoftCardConfig config) : m_config(std::move(config)) {
  for (const SoftCardModeConfig& mode : m_config.modes)
    m_modes.push_back(ComPtr<IDeckLinkDisplayMode>::attach(new SoftDisplayMode(mode)));
  LiveCards& live = liveCards();
  std::lock_guard<std::mutex> guard(live.lock);
  live.cards.push_back(this);
  if (!m_config.monitorAudioFile.empty())
    m_audio.setRecorder(std::make_unique<SoftCardAudioRecorder>(m_config.monitorAudioFile));
  if (!m_config.monitorFile.empty())
    m_monitor = std::make_unique<SoftCardMonitor>(
        m_config.monitorFile, [this] { return videoState().enabled; }, [this] { return programOutput(); });
}

SoftCard::~SoftCard() {
  m_monitor.reset();  // its thread reads the card
  {
    LiveCards& live = liveCards();
    std::lock_guard<std::mutex> guard(live.lock);
    live.cards.erase(std::remove(live.cards.begin(), live.cards.end(), this), live.cards.end());
  }
  m_audio.setCallback(nullptr);
  if (m_frameCallback) m_frameCallback->Release();
}

HRESULT SoftCard::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown) {
    *object = static_cast<IDeckLink*>(this);
  } else if (iid == IID_IDeckLinkAttributes) {
    if (m_config.fails(SoftCardStep::kAttributes)) return E_NOINTERFACE;
    *object = static_cast<IDeckLinkAttributes*>(this);
  } else if (iid == IID_IDeckLinkOutput) {
    if (m_config.fails(SoftCardStep::kOutput)) return E_NOINTERFACE;
    *object = static_cast<IDeckLinkOutput*>(this);
  } else if (iid == IID_IDeckLinkKeyer) {
    if (!hasKeyer()) return E_NOINTERFACE;
    *object = static_cast<IDeckLinkKeyer*>(this);
  } else if (iid == IID_IDeckLinkConfiguration) {
    if (m_config.fails(SoftCardStep::kConfiguration)) return E_NOINTERFACE;
    *object = static_cast<IDeckLinkConfiguration*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG SoftCard::AddRef() { return ++m_refs; }

ULONG SoftCard::Release() {
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

bool SoftCard::tryAddRef() {
  // A card whose count has reached 0 is being destroyed and must not be revived.
  ULONG refs = m_refs.load();
  while (refs != 0)
    if (m_refs.compare_exchange_weak(refs, refs + 1)) return true;
  return false;
}

bool SoftCard::hasKeyer() const {
  // A card that can key neither way has no keyer to offer.
  return (m_config.internalKeying || m_config.externalKeying) && !m_config.fails(SoftCardStep::kKeyer);
}

const SoftCardModeConfig* SoftCard::findMode(BMDDisplayMode code) const {
  for (const SoftCardModeConfig& mode : m_config.modes)
    if (mode.code == code) return &mode;
  return nullptr;
}

HRESULT SoftCard::GetModelName(std::string* modelName) {
  if (!modelName) return E_POINTER;
  if (m_config.fails(SoftCardStep::kModelName)) return E_FAIL;
  *modelName = m_config.modelName;
  return S_OK;
}

HRESULT SoftCard::GetFlag(BMDDeckLinkAttributeID id, bool* value) {
  if (!value) return E_POINTER;
  if (id == BMDDeckLinkSupportsInternalKeying) {
    if (m_config.fails(SoftCardStep::kInternalKeyingQuery)) return E_FAIL;
    *value = m_config.internalKeying;
    return S_OK;
  }
  if (id == BMDDeckLinkSupportsExternalKeying) {
    if (m_config.fails(SoftCardStep::kExternalKeyingQuery)) return E_FAIL;
    *value = m_config.externalKeying;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT SoftCard::GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) {
  if (!iterator) return E_POINTER;
  *iterator = nullptr;
  if (m_config.fails(SoftCardStep::kDisplayModeIterator)) return E_FAIL;
  *iterator = new SoftListIterator<IDeckLinkDisplayModeIterator, IDeckLinkDisplayMode>(m_modes);
  return S_OK;
}

HRESULT SoftCard::EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  if (m_config.fails(SoftCardStep::kEnableVideoOutput)) return E_FAIL;
  if (m_video.enabled) return E_ACCESSDENIED;
  const SoftCardModeConfig* mode = findMode(displayMode);
  if (!mode) return E_INVALIDARG;
  m_video.enabled = true;
  m_video.displayMode = displayMode;
  m_video.flags = flags;
  m_video.width = mode->width;
  m_video.height = mode->height;
  m_video.intervals = 0;
  m_video.lastInterval = m_video.minInterval = m_video.maxInterval = m_video.totalInterval = {};
  m_haveLastDisplay = false;
  m_shown.width = static_cast<int>(mode->width);
  m_shown.height = static_cast<int>(mode->height);
  m_shown.pixels.assign(static_cast<std::size_t>(mode->width) * mode->height * 4, 0);
  return S_OK;
}

HRESULT SoftCard::DisableVideoOutput() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_video.enabled = false;
  return S_OK;
}

HRESULT SoftCard::CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat pixelFormat,
                                   BMDFrameFlags flags, IDeckLinkMutableVideoFrame** frame) {
  if (!frame) return E_POINTER;
  *frame = nullptr;
  if (m_config.fails(SoftCardStep::kCreateVideoFrame)) return E_OUTOFMEMORY;
  if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return E_INVALIDARG;
  if (rowBytes < width * 4 || rowBytes > kMaxFrameSide * 16) return E_INVALIDARG;
  if (pixelFormat != bmdFormat8BitBGRA) return E_INVALIDARG;
  *frame = new SoftVideoFrame(width, height, rowBytes, pixelFormat, flags);
  std::lock_guard<std::mutex> guard(m_videoLock);
  ++m_video.framesCreated;
  return S_OK;
}

HRESULT SoftCard::DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  HRESULT result = S_OK;
  void* bytes = nullptr;
  if (!frame) result = E_POINTER;
  else if (!m_video.enabled) result = E_ACCESSDENIED;
  else if (frame->GetWidth() != m_video.width || frame->GetHeight() != m_video.height ||
           frame->GetPixelFormat() != bmdFormat8BitBGRA || frame->GetRowBytes() < m_video.width * 4)
    result = E_INVALIDARG;
  else if (FAILED(frame->GetBytes(&bytes)) || !bytes) result = E_FAIL;
  if (FAILED(result)) {
    ++m_video.refusedDisplays;
    return result;
  }
  // The card takes a copy: the keyer rewrites the same frame for the next display.
  const std::size_t rowLength = static_cast<std::size_t>(m_video.width) * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(frame->GetRowBytes());
  const auto* source = static_cast<const std::uint8_t*>(bytes);
  if (rowBytes == rowLength) {
    std::memcpy(m_shown.pixels.data(), source, rowLength * m_video.height);
  } else {
    for (long y = 0; y < m_video.height; ++y)
      std::memcpy(&m_shown.pixels[y * rowLength], source + y * rowBytes, rowLength);
  }
  ++m_video.framesDisplayed;
  if (m_video.framesDisplayed == 1)
    platform::debugPrintf("SoftCard: first frame displayed on %s\n", m_config.modelName.c_str());
  const auto now = std::chrono::steady_clock::now();
  if (m_haveLastDisplay) {
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_lastDisplay);
    m_video.lastInterval = interval;
    if (m_video.intervals == 0 || interval < m_video.minInterval) m_video.minInterval = interval;
    if (interval > m_video.maxInterval) m_video.maxInterval = interval;
    m_video.totalInterval += interval;
    ++m_video.intervals;
  }
  m_lastDisplay = now;
  m_haveLastDisplay = true;
  return S_OK;
}

HRESULT SoftCard::SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  if (callback) callback->AddRef();
  if (m_frameCallback) m_frameCallback->Release();
  m_frameCallback = callback;
  m_video.frameCallbackSet = callback != nullptr;
  return S_OK;
}

HRESULT SoftCard::SetAudioCallback(IDeckLinkAudioOutputCallback* callback) { return m_audio.setCallback(callback); }

HRESULT SoftCard::EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                    std::uint32_t channelCount, BMDAudioOutputStreamType streamType) {
  return m_audio.enable(sampleRate, sampleType, channelCount, streamType,
                        m_config.fails(SoftCardStep::kEnableAudioOutput));
}

HRESULT SoftCard::DisableAudioOutput() { return m_audio.disable(); }

HRESULT SoftCard::ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                       BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) {
  return m_audio.schedule(buffer, sampleFrameCount, streamTime, timeScale, sampleFramesWritten);
}

HRESULT SoftCard::StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale,
                                         double playbackSpeed) {
  return m_audio.startPlayback(playbackStartTime, timeScale, playbackSpeed);
}

HRESULT SoftCard::Enable(bool isExternal) {
  if (isExternal ? !m_config.externalKeying : !m_config.internalKeying) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_keyer.enabled = true;
  m_keyer.external = isExternal;
  return S_OK;
}

HRESULT SoftCard::SetLevel(std::uint8_t level) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_keyer.level = level;
  ++m_keyer.levelChanges;
  return S_OK;
}

HRESULT SoftCard::Disable() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_keyer.enabled = false;
  m_keyer.external = false;
  return S_OK;
}

HRESULT SoftCard::SetFlag(BMDDeckLinkConfigurationID id, bool value) {
  if (id != bmdDeckLinkConfigLowLatencyVideoOutput) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_video.lowLatency = value;
  return S_OK;
}

SoftCardVideoState SoftCard::videoState() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  return m_video;
}

SoftCardKeyerState SoftCard::keyerState() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  return m_keyer;
}

SoftCardPicture SoftCard::displayedFrame() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  return m_shown;
}

SoftCardPicture SoftCard::incomingPicture() {
  std::uint64_t frame;
  int width, height;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    frame = m_video.framesDisplayed;
    width = m_shown.width;
    height = m_shown.height;
  }
  return SoftCardTestPattern(width, height, frame);
}

SoftCardPicture SoftCard::programOutput() {
  SoftCardPicture frame;
  SoftCardKeyerState keyer;
  std::uint64_t frameNumber;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    frame = m_shown;
    keyer = m_keyer;
    frameNumber = m_video.framesDisplayed;
  }
  if (keyer.enabled && !keyer.external)
    return SoftCardMixInternal(frame, SoftCardTestPattern(frame.width, frame.height, frameNumber), keyer.level);
  return SoftCardFillOutput(frame);
}

SoftCardPicture SoftCard::fillOutput() { return SoftCardFillOutput(displayedFrame()); }

SoftCardPicture SoftCard::keyOutput() {
  SoftCardPicture frame;
  std::uint8_t level;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    frame = m_shown;
    level = m_keyer.level;
  }
  return SoftCardKeyOutput(frame, level);
}

ComPtr<SoftCard> FindSoftCard(const std::string& modelName) {
  LiveCards& live = liveCards();
  std::lock_guard<std::mutex> guard(live.lock);
  for (SoftCard* card : live.cards)
    if (card->modelName() == modelName && card->tryAddRef()) return ComPtr<SoftCard>::attach(card);
  return nullptr;
}

std::vector<ComPtr<SoftCard>> LiveSoftCards() {
  LiveCards& live = liveCards();
  std::lock_guard<std::mutex> guard(live.lock);
  std::vector<ComPtr<SoftCard>> cards;
  for (SoftCard* card : live.cards)
    if (card->tryAddRef()) cards.push_back(ComPtr<SoftCard>::attach(card));
  return cards;
}

// Scheduled video is not offered yet: frames are shown with DisplayVideoFrameSync.
HRESULT SoftCard::ScheduleVideoFrame(IDeckLinkVideoFrame*, BMDTimeValue, BMDTimeValue, BMDTimeScale) { return E_NOTIMPL; }

HRESULT SoftCard::StopScheduledPlayback(BMDTimeValue, BMDTimeValue* actualStopTime, BMDTimeScale) {
  if (actualStopTime) *actualStopTime = 0;
  return E_NOTIMPL;
}

HRESULT SoftCard::GetBufferedVideoFrameCount(std::uint32_t* bufferedFrameCount) {
  if (!bufferedFrameCount) return E_POINTER;
  *bufferedFrameCount = 0;
  return S_OK;
}
