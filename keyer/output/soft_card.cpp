/*
 * Implements a keying output card in memory, with one reference-counted object answering for all
 * the card interfaces. Enabling video sets the mode, a blank picture and the clock's rate; frames
 * then go on air either at once, as a copy, or through the clock, whose thread calls showFrame()
 * and playbackStopped(). The accessors read that state back and mix pictures on demand.
 * m_videoLock guards the video and keyer state, m_watchLock the watcher, and a global locked list
 * names the live cards. Calls that stop the clock are made without m_videoLock, because the
 * clock's thread takes it.
 */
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

// Holds plain pointers without references, so being listed keeps no card alive. A card enters in
// its constructor and leaves in its destructor, both under the lock.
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
  // Both callbacks capture this and take m_videoLock when called, so the monitor must not outlive
  // the card's state.
  if (!m_config.monitorFile.empty())
    m_monitor = std::make_unique<SoftCardMonitor>(
        m_config.monitorFile, [this] { return videoState().enabled; }, [this] { return programOutput(); });
}

SoftCard::~SoftCard() {
  m_monitor.reset();  // its thread reads the card
  m_clock.stop(0, nullptr, 0);  // its thread shows frames on the card
  {
    // Until this erase a lookup can still come across the card, but its count is already 0 and
    // tryAddRef() turns the lookup away. Taking the list lock also waits for a lookup that is
    // using the pointer right now.
    LiveCards& live = liveCards();
    std::lock_guard<std::mutex> guard(live.lock);
    live.cards.erase(std::remove(live.cards.begin(), live.cards.end(), this), live.cards.end());
  }
  m_audio.setCallback(nullptr);
}

HRESULT SoftCard::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // IUnknown is answered with the IDeckLink base each time, so two queries on one card give equal
  // pointers, which is how COM callers test identity.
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
  // The decision uses the value this decrement returned, not a second read of m_refs: only the
  // caller that took the count to 0 deletes, and the object is gone by the time refs is returned.
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

bool SoftCard::tryAddRef() {
  // A card whose count has reached 0 is being destroyed and must not be revived.
  ULONG refs = m_refs.load();
  // A failed compare_exchange_weak reloads refs, so the loop retries with the current count: if it
  // read 2 and another thread released to 1, the next try swaps 1 for 2. A plain increment could
  // turn 0 into 1 on a card already in its destructor.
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
  // *value is written only together with S_OK; an id other than the two keying flags gets
  // E_INVALIDARG.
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

// Refusals come in a fixed order: configured failure, output already enabled, unknown mode, then
// the clock's own error. m_video and m_shown change only after the rate was accepted, so a refused
// call leaves both as they were.
HRESULT SoftCard::EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) {
  if (m_config.fails(SoftCardStep::kEnableVideoOutput)) return E_FAIL;
  const SoftCardModeConfig* mode = findMode(displayMode);
  {
    // This early check turns away a call on an enabled output before it can reset the running
    // timeline. It is repeated below because the lock is let go in between.
    std::lock_guard<std::mutex> guard(m_videoLock);
    if (m_video.enabled) return E_ACCESSDENIED;
  }
  if (!mode) return E_INVALIDARG;
  // A timeline of audio alone ends here and starts again with the video (the
  // audio prerolls anew); the clock's thread needs the video lock to stop.
  const HRESULT rate = setClockFrameRate(mode->frameDuration, mode->timeScale);
  if (FAILED(rate)) return rate;
  std::lock_guard<std::mutex> guard(m_videoLock);
  if (m_video.enabled) return E_ACCESSDENIED;  // enabled meanwhile by another caller
  m_video.enabled = true;
  m_video.displayMode = displayMode;
  m_video.flags = flags;
  m_video.width = mode->width;
  m_video.height = mode->height;
  // Interval figures start afresh while the frame counters run on. Clearing m_haveLastDisplay
  // keeps the pause since the previous enabling from being counted as an interval.
  m_video.intervals = 0;
  m_video.lastInterval = m_video.minInterval = m_video.maxInterval = m_video.totalInterval = {};
  m_haveLastDisplay = false;
  m_shown.width = static_cast<int>(mode->width);
  m_shown.height = static_cast<int>(mode->height);
  // Four zero bytes a pixel make transparent black; 1920 × 1080 takes 8294400 bytes. The cast
  // comes first so that the whole product is computed in size_t.
  m_shown.pixels.assign(static_cast<std::size_t>(mode->width) * mode->height * 4, 0);
  return S_OK;
}

HRESULT SoftCard::DisableVideoOutput() {
  {
    // enabled goes false before the clock is stopped, so checkFrameLocked() refuses new frames
    // during the flush. The lock ends with this block, since playbackStopped() needs it.
    std::lock_guard<std::mutex> guard(m_videoLock);
    if (!m_video.enabled) return S_OK;  // a timeline of audio alone goes on
    m_video.enabled = false;
  }
  // Scheduled playback ends with the video output; every frame held completes
  // (flushed) before this returns.
  setClockFrameRate(0, 0);
  return S_OK;
}

HRESULT SoftCard::setClockFrameRate(BMDTimeValue frameDuration, BMDTimeScale timeScale) {
  // Goes through the audio, which was built on the clock, so that the audio learns of the change
  // along with the frame timeline.
  return m_audio.resetTimeline(frameDuration, timeScale);
}

HRESULT SoftCard::CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat pixelFormat,
                                   BMDFrameFlags flags, IDeckLinkMutableVideoFrame** frame) {
  if (!frame) return E_POINTER;
  *frame = nullptr;
  if (m_config.fails(SoftCardStep::kCreateVideoFrame)) return E_OUTOFMEMORY;
  // The sides are bounded before the row length is worked out, which keeps width * 4 at 32768 or
  // less. A width of 1920 needs rows of at least 7680 bytes; anything beyond that is padding, up
  // to 131072 bytes a row.
  if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return E_INVALIDARG;
  if (rowBytes < width * 4 || rowBytes > kMaxFrameSide * 16) return E_INVALIDARG;
  if (pixelFormat != bmdFormat8BitBGRA) return E_INVALIDARG;
  *frame = new SoftVideoFrame(width, height, rowBytes, pixelFormat, flags);
  std::lock_guard<std::mutex> guard(m_videoLock);
  ++m_video.framesCreated;
  return S_OK;
}

// The caller holds m_videoLock. copyPixels() reads width × 4 bytes from each row without checks of
// its own, so it depends on the size, format and row length being verified here.
HRESULT SoftCard::checkFrameLocked(IDeckLinkVideoFrame* frame, void** bytes) {
  *bytes = nullptr;
  if (!frame) return E_POINTER;
  if (!m_video.enabled) return E_ACCESSDENIED;
  if (frame->GetWidth() != m_video.width || frame->GetHeight() != m_video.height ||
      frame->GetPixelFormat() != bmdFormat8BitBGRA || frame->GetRowBytes() < m_video.width * 4)
    return E_INVALIDARG;
  if (FAILED(frame->GetBytes(bytes)) || !*bytes) return E_FAIL;
  return S_OK;
}

namespace {

// The frame's visible pixels into picture (already sized to the frame), row by row.
void copyPixels(IDeckLinkVideoFrame* frame, const void* bytes, SoftCardPicture* picture) {
  const std::size_t rowLength = static_cast<std::size_t>(picture->width) * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(frame->GetRowBytes());
  const auto* source = static_cast<const std::uint8_t*>(bytes);
  // Rows without padding form one block and take a single copy. Otherwise each row goes alone: at
  // width 1920 with 8192 bytes a row, row 2 is read from offset 16384 and written at 15360.
  if (rowBytes == rowLength) {
    std::memcpy(picture->pixels.data(), source, rowLength * picture->height);
  } else {
    for (int y = 0; y < picture->height; ++y)
      std::memcpy(&picture->pixels[y * rowLength], source + y * rowBytes, rowLength);
  }
}

}  // namespace

// The caller holds m_videoLock; synchronous displays and the clock's thread both count through
// here.
void SoftCard::noteDisplayLocked() {
  ++m_video.framesDisplayed;
  if (m_video.framesDisplayed == 1)
    platform::debugPrintf("SoftCard: first frame displayed on %s\n", m_config.modelName.c_str());
  const auto now = std::chrono::steady_clock::now();
  // The first display after enabling only sets the starting time. Displays at 0, 40 and 90 ms give
  // two intervals: last 50, minimum 40, maximum 50, total 90. The test for intervals == 0 lets the
  // first one replace the initial minimum of 0, which no later one could undercut.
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
}

HRESULT SoftCard::DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  void* bytes = nullptr;
  HRESULT result = checkFrameLocked(frame, &bytes);
  // Scheduled frames own the picture while the card holds any.
  if (SUCCEEDED(result) && (m_onAir || m_clock.bufferedFrameCount() > 0)) result = E_ACCESSDENIED;
  // Counts a refusal for whatever reason, a null frame or a disabled output included.
  if (FAILED(result)) {
    ++m_video.refusedDisplays;
    return result;
  }
  // The card takes a copy: the keyer rewrites the same frame for the next display.
  copyPixels(frame, bytes, &m_shown);
  noteDisplayLocked();
  return S_OK;
}

HRESULT SoftCard::ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime,
                                     BMDTimeValue displayDuration, BMDTimeScale timeScale) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  void* bytes = nullptr;
  HRESULT result = checkFrameLocked(frame, &bytes);
  // The bytes fetched by the check go unused here: the clock takes the frame itself, and its
  // pixels are read only when a picture is asked for or playback stops.
  if (SUCCEEDED(result)) result = m_clock.scheduleFrame(frame, displayTime, displayDuration, timeScale);
  if (FAILED(result)) ++m_video.refusedSchedules;
  return result;
}

HRESULT SoftCard::StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                        BMDTimeScale timeScale) {
  const HRESULT result = m_clock.stop(stopPlaybackAtTime, actualStopTime, timeScale);
  // A stop now has stopped the timeline; one at a later time reaches the
  // audio through the timeline itself.
  if (SUCCEEDED(result) && !m_clock.statistics().running) m_audio.stopPlayback();
  return result;
}

HRESULT SoftCard::GetBufferedAudioSampleFrameCount(std::uint32_t* bufferedSampleFrameCount) {
  if (!bufferedSampleFrameCount) return E_POINTER;
  *bufferedSampleFrameCount = m_audio.bufferedSampleFrames();
  return S_OK;
}

HRESULT SoftCard::GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime,
                                    double* playbackSpeed) {
  return m_clock.streamTime(desiredTimeScale, streamTime, playbackSpeed);
}

HRESULT SoftCard::GetBufferedVideoFrameCount(std::uint32_t* bufferedFrameCount) {
  if (!bufferedFrameCount) return E_POINTER;
  *bufferedFrameCount = m_clock.bufferedFrameCount();
  return S_OK;
}

void SoftCard::showFrame(IDeckLinkVideoFrame* frame, std::uint64_t frameIndex, BMDTimeValue) {
  if (frame) {  // else a repeat: the frame on air stays
    std::lock_guard<std::mutex> guard(m_videoLock);
    m_onAir = frame;
    noteDisplayLocked();
  }
  // m_videoLock was released above, so a watcher may call displayedFrame() without deadlock. It
  // must not call watchFrames(), which needs the lock held here.
  std::lock_guard<std::mutex> guard(m_watchLock);
  if (m_watcher) m_watcher(frame, frameIndex);
}

void SoftCard::watchFrames(FrameWatcher watcher) {
  std::lock_guard<std::mutex> guard(m_watchLock);
  m_watcher = std::move(watcher);
}

void SoftCard::playbackStopped(IDeckLinkVideoFrame* lastFrame) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  // The clock releases the frame after this: the card keeps a copy on air.
  void* bytes = nullptr;
  // Copies only if the frame is the one on air and still has the size of m_shown, because
  // copyPixels() writes into the buffer without checking its length. Otherwise the earlier picture
  // stays.
  if (lastFrame && lastFrame == m_onAir && SUCCEEDED(lastFrame->GetBytes(&bytes)) && bytes &&
      lastFrame->GetWidth() == m_shown.width && lastFrame->GetHeight() == m_shown.height)
    copyPixels(lastFrame, bytes, &m_shown);
  // Cleared under the same lock as the copy, so a reader gets either the scheduled frame or what
  // m_shown now holds, and never follows a pointer the clock has let go.
  m_onAir = nullptr;
}

SoftCardPicture SoftCard::shownLocked() {
  void* bytes = nullptr;
  // Falls back to the last copy when no scheduled frame is on air or its pixels cannot be had.
  // Either way the caller gets a picture of its own and can mix it after unlocking.
  if (!m_onAir || FAILED(m_onAir->GetBytes(&bytes)) || !bytes) return m_shown;
  SoftCardPicture picture;
  picture.width = m_shown.width;
  picture.height = m_shown.height;
  picture.pixels.resize(m_shown.pixels.size());
  copyPixels(m_onAir, bytes, &picture);
  return picture;
}

ComPtr<IDeckLinkVideoFrame> SoftCard::scheduledFrameOnAir() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  // The reference is added while the lock keeps playbackStopped() from finishing, so the clock
  // still holds the frame. attach then takes over this reference; with nothing on air the result
  // is null.
  if (m_onAir) m_onAir->AddRef();
  return ComPtr<IDeckLinkVideoFrame>::attach(m_onAir);
}

HRESULT SoftCard::SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) {
  m_clock.setCompletionCallback(callback);
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_video.frameCallbackSet = callback != nullptr;
  return S_OK;
}

HRESULT SoftCard::SetAudioCallback(IDeckLinkAudioOutputCallback* callback) { return m_audio.setCallback(callback); }

HRESULT SoftCard::EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                    std::uint32_t channelCount, BMDAudioOutputStreamType streamType) {
  const HRESULT result = m_audio.enable(sampleRate, sampleType, channelCount, streamType,
                                        m_config.fails(SoftCardStep::kEnableAudioOutput));
  // Enabled while the timeline runs: the audio joins it at once.
  const OutputClockStatistics clock = m_clock.statistics();
  // The audio is given the clock's recorded start time and scale, not the present moment, so that
  // it shares the time base of the frames already playing.
  if (SUCCEEDED(result) && clock.running) m_audio.startPlayback(clock.playbackStartTime, clock.timeScale, 1.0, true);
  return result;
}

HRESULT SoftCard::DisableAudioOutput() {
  const HRESULT result = m_audio.disable();
  bool video;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    video = m_video.enabled;
  }
  // A timeline of audio alone ends with the audio.
  if (!video) m_clock.stop(0, nullptr, 0);
  return result;
}

HRESULT SoftCard::ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                       BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) {
  return m_audio.schedule(buffer, sampleFrameCount, streamTime, timeScale, sampleFramesWritten);
}

HRESULT SoftCard::StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale,
                                         double playbackSpeed) {
  bool video;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    video = m_video.enabled;
  }
  // Video or audio alone is enough to start; the call is refused here only when both are disabled.
  if (!video && !m_audio.state().enabled) return E_ACCESSDENIED;
  if (!video) m_clock.setFrameRate(0, 0);  // audio alone: a timeline without frames
  // One timeline for video and audio: the clock starts it, the audio follows.
  const HRESULT result = m_clock.start(playbackStartTime, timeScale, playbackSpeed);
  // The audio starts only after the clock has accepted, so a refused start never leaves sound
  // running without a timeline.
  if (FAILED(result)) return result;
  m_audio.startPlayback(playbackStartTime, timeScale, playbackSpeed);
  return S_OK;
}

HRESULT SoftCard::Enable(bool isExternal) {
  // Each way of keying has its own flag: a card configured for internal keying alone refuses
  // Enable(true) and keeps its present keyer state.
  if (isExternal ? !m_config.externalKeying : !m_config.internalKeying) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_keyer.enabled = true;
  m_keyer.external = isExternal;
  return S_OK;
}

// Accepted with the keyer disabled too: the level is stored for a later Enable(), while
// keyOutput() uses it at once.
HRESULT SoftCard::SetLevel(std::uint8_t level) {
  std::lock_guard<std::mutex> guard(m_videoLock);
  m_keyer.level = level;
  ++m_keyer.levelChanges;
  return S_OK;
}

HRESULT SoftCard::Disable() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  // The level is left as it is, so enabling again resumes with the last one set.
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
  // The clock's figures are not maintained in m_video; they are filled into this copy on each
  // call.
  SoftCardVideoState state = m_video;
  state.clock = m_clock.statistics();
  return state;
}

SoftCardKeyerState SoftCard::keyerState() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  return m_keyer;
}

SoftCardPicture SoftCard::displayedFrame() {
  std::lock_guard<std::mutex> guard(m_videoLock);
  return shownLocked();
}

SoftCardPicture SoftCard::incomingPicture() {
  std::uint64_t frame;
  int width, height;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    // The pattern depends on the display count, so it advances with each frame put on air and
    // stands still on repeats. It is drawn after unlocking, which keeps the clock's thread from
    // waiting for it.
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
    // Picture, keyer state and frame number are read under one lock so that they belong to the
    // same moment; the mixing then works on copies.
    std::lock_guard<std::mutex> guard(m_videoLock);
    frame = shownLocked();
    keyer = m_keyer;
    frameNumber = m_video.framesDisplayed;
  }
  // Only internal keying mixes in the incoming picture. In the other cases the fill goes out and
  // the level is not applied.
  if (keyer.enabled && !keyer.external)
    return SoftCardMixInternal(frame, SoftCardTestPattern(frame.width, frame.height, frameNumber), keyer.level);
  return SoftCardFillOutput(frame);
}

SoftCardPicture SoftCard::fillOutput() { return SoftCardFillOutput(displayedFrame()); }

// Unlike programOutput(), does not ask whether the keyer is enabled: the key picture is made at
// the stored level in either state.
SoftCardPicture SoftCard::keyOutput() {
  SoftCardPicture frame;
  std::uint8_t level;
  {
    std::lock_guard<std::mutex> guard(m_videoLock);
    frame = shownLocked();
    level = m_keyer.level;
  }
  return SoftCardKeyOutput(frame, level);
}

ComPtr<SoftCard> FindSoftCard(const std::string& modelName) {
  LiveCards& live = liveCards();
  std::lock_guard<std::mutex> guard(live.lock);
  // A matching card that is being destroyed is passed over and the search goes on, so a later card
  // of the same name can still be found. The pointers stay valid during the loop because the
  // destructor needs this same lock to take a card off the list.
  for (SoftCard* card : live.cards)
    if (card->modelName() == modelName && card->tryAddRef()) return ComPtr<SoftCard>::attach(card);
  return nullptr;
}

std::vector<ComPtr<SoftCard>> LiveSoftCards() {
  LiveCards& live = liveCards();
  std::lock_guard<std::mutex> guard(live.lock);
  std::vector<ComPtr<SoftCard>> cards;
  // The references taken here keep the cards alive after the list lock is released; a card whose
  // count is already 0 is left out.
  for (SoftCard* card : live.cards)
    if (card->tryAddRef()) cards.push_back(ComPtr<SoftCard>::attach(card));
  return cards;
}
