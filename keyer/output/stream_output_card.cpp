/*
 * Presents an output pipeline through the interfaces of a keying card. Pictures come either
 * straight from DisplayVideoFrameSync or from the clock through showFrame; both paths meet in
 * pushFrame, which composes them with the keyer settings and the background into the pipeline's
 * buffers and takes the sound of the same frame from m_samples. Frame numbers run on from
 * EnableVideoOutput across playbacks, and audio positions derive from them. m_outputLock guards
 * the pipeline and the frame sequence, m_stateLock the keyer, statistics and error text; where
 * both are held, the output lock comes first. The clock is started and stopped with neither held.
 */
#include "keyer/output/stream_output_card.h"

#include <algorithm>
#include <cstring>

#include "keyer/output/soft_display_mode.h"
#include "keyer/output/soft_list_iterator.h"
#include "keyer/output/soft_video_frame.h"
#include "platform/debug_output.h"

namespace {

// The largest frame side the card takes: well above any broadcast format.
constexpr int kMaxFrameSide = 8192;

}  // namespace

// The mode objects are made once here and shared by every iterator handed out later.
StreamOutputCard::StreamOutputCard(StreamOutputConfig config) : m_config(std::move(config)) {
  for (const SoftCardModeConfig& mode : m_config.modes)
    m_modes.push_back(ComPtr<IDeckLinkDisplayMode>::attach(new SoftDisplayMode(mode)));
}

StreamOutputCard::~StreamOutputCard() {
  // Must come before the output lock is taken: the clock's thread takes that lock for each frame,
  // so waiting for it with the lock held would never end.
  m_clock.stop(0, nullptr, 0);  // its thread pushes frames into the pipeline
  m_audio.setCallback(nullptr);
  std::lock_guard<std::mutex> guard(m_outputLock);
  // The pipeline goes before the background, the same order as in DisableVideoOutput, since
  // composing a frame for it reads the background's pictures.
  m_pipeline.reset();
  m_background.stop();
}

// Each interface needs its own cast because the bases lie at different addresses within the
// object. IUnknown is answered through IDeckLink every time, so callers can compare two IUnknown
// pointers to tell whether they hold the same card. An unknown id leaves *object null and takes no
// reference.
HRESULT StreamOutputCard::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown) *object = static_cast<IDeckLink*>(this);
  else if (iid == IID_IDeckLinkAttributes) *object = static_cast<IDeckLinkAttributes*>(this);
  else if (iid == IID_IDeckLinkOutput) *object = static_cast<IDeckLinkOutput*>(this);
  else if (iid == IID_IDeckLinkKeyer) *object = static_cast<IDeckLinkKeyer*>(this);
  else if (iid == IID_IDeckLinkConfiguration) *object = static_cast<IDeckLinkConfiguration*>(this);
  else if (iid == IID_ICardErrorInfo) *object = static_cast<ICardErrorInfo*>(this);
  else return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG StreamOutputCard::AddRef() { return ++m_refs; }

ULONG StreamOutputCard::Release() {
  // The count is kept in a local because the members are gone once the object has deleted itself.
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

HRESULT StreamOutputCard::GetModelName(std::string* modelName) {
  if (!modelName) return E_POINTER;
  *modelName = m_config.name;
  return S_OK;
}

// Both kinds of keying are offered whatever the configuration says, since compose does them in
// software. Another id is refused and leaves *value untouched.
HRESULT StreamOutputCard::GetFlag(BMDDeckLinkAttributeID id, bool* value) {
  if (!value) return E_POINTER;
  if (id == BMDDeckLinkSupportsInternalKeying || id == BMDDeckLinkSupportsExternalKeying) {
    *value = true;
    return S_OK;
  }
  return E_INVALIDARG;
}

// The iterator gets its own copy of the list, with a reference to each mode, and starts at the
// first one. The reference it is created with belongs to the caller.
HRESULT StreamOutputCard::GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) {
  if (!iterator) return E_POINTER;
  *iterator = new SoftListIterator<IDeckLinkDisplayModeIterator, IDeckLinkDisplayMode>(m_modes);
  return S_OK;
}

// The result points into m_config.modes and is kept in m_mode while the output is enabled, so that
// list must not change after construction. If two modes share a code, the first wins.
const SoftCardModeConfig* StreamOutputCard::findMode(BMDDisplayMode code) const {
  for (const SoftCardModeConfig& mode : m_config.modes)
    if (mode.code == code) return &mode;
  return nullptr;
}

// Starts the background, then the pipeline, and publishes the new state only when both run; a
// failure on the way leaves the card disabled with its reason in m_lastError. An output already
// enabled is refused without touching that text.
HRESULT StreamOutputCard::EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags) {
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    // Checked before the clock is touched, so that a second enabling does not stop the playback of
    // the running output.
    if (m_pipeline) return E_ACCESSDENIED;
  }
  const SoftCardModeConfig* mode = findMode(displayMode);
  // The clock's rate is set before the output lock is taken: stopping the
  // clock waits for its thread, which takes that lock for each frame.
  const bool clocked = mode && SUCCEEDED(setClockFrameRate(mode->frameDuration, mode->timeScale));
  std::lock_guard<std::mutex> guard(m_outputLock);
  // Checked again because the lock was free while the clock was reset, and another caller may have
  // enabled the output in that time.
  if (m_pipeline) return E_ACCESSDENIED;
  // Puts the reason both in the debug output and where GetLastErrorText finds it. It runs with
  // m_outputLock held and takes m_stateLock second, the order used throughout.
  auto refuse = [this](HRESULT result, const std::string& reason) {
    const std::string text = m_config.name + ": " + reason;
    platform::debugPrintf("Stream output: %s\n", text.c_str());
    std::lock_guard<std::mutex> state(m_stateLock);
    m_lastError = text;
    return result;
  };
  if (!mode) return refuse(E_INVALIDARG, "the card has no such video mode");
  if (!clocked) return refuse(E_FAIL, "the output clock cannot take the mode's frame rate");
  StreamVideoFormat format;
  format.width = static_cast<int>(mode->width);
  format.height = static_cast<int>(mode->height);
  format.frameDuration = mode->frameDuration;
  format.timeScale = mode->timeScale;
  format.fieldDominance = mode->fieldDominance;

  std::string reason;
  // The background must be ready before the first frame is composed, and it is stopped again below
  // if the pipeline does not start.
  if (!m_background.start(m_config.background, format.width, format.height, &reason))
    return refuse(E_FAIL, reason);
  auto pipeline = std::make_unique<StreamOutputPipeline>();
  if (!pipeline->start(m_config.pipeline, format, m_config.queueFrames, &reason)) {
    m_background.stop();
    return refuse(E_FAIL, "the pipeline cannot be used: " + reason);
  }
  m_pipeline = std::move(pipeline);
  // A new pipeline counts its frames from 0, so the clock base, the audio origin and the sample
  // queue start over together; leaving one behind would shift sound against picture.
  m_nextFrameIndex = 0;
  m_clockRunning = false;
  m_clockBase = 0;
  m_freshPicture = false;
  m_audioOrigin = 0;
  m_lastFrame.reset();
  m_samples.reset();
  std::lock_guard<std::mutex> state(m_stateLock);
  m_lastError.clear();
  // m_mode changes only with both locks held, so holding either is enough to read it. It is set
  // whenever m_pipeline is, which is why the frame checks use it without a null test.
  m_mode = mode;
  // Only the description of the output is replaced; the counters carry on from earlier enablings.
  m_statistics.enabled = true;
  m_statistics.displayMode = displayMode;
  m_statistics.takesKey = m_pipeline->takesKey();
  m_statistics.takesAudio = m_pipeline->takesAudio();
  return S_OK;
}

// Works in the order clock, pipeline, background, each feeding or serving the next. Disabling an
// output that is not enabled also ends in S_OK.
HRESULT StreamOutputCard::DisableVideoOutput() {
  // Scheduled playback ends with the video output: every frame held completes
  // (flushed) before the pipeline goes.
  setClockFrameRate(0, 0);
  std::unique_ptr<StreamOutputPipeline> pipeline;
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    pipeline = std::move(m_pipeline);
    m_lastFrame.reset();
    m_clockRunning = false;
    m_freshPicture = false;
    {
      std::lock_guard<std::mutex> state(m_stateLock);
      m_statistics.enabled = false;
      m_mode = nullptr;
    }
    // The pipeline drains outside the lock: a frame pushed meanwhile finds no pipeline and is dropped.
  }
  if (pipeline) {
    // Read while the pipeline still exists, and stored only after it has drained, so that a
    // failure during the run can be asked for after disabling.
    const std::string failure = pipeline->runtimeError();
    // The sound still owed for the last frames goes out before the streams end.
    pipeline->stop([this](const StreamAudioTarget& audio) { m_samples.read(audio.position, audio.frames, audio.samples); });
    // The last count is reported at once, without waiting for the one-second spacing of the debug
    // lines.
    countAudioLoss(pipeline->takeAudioLoss(), true);
    pipeline.reset();
    if (!failure.empty()) {
      std::lock_guard<std::mutex> state(m_stateLock);
      m_lastError = m_config.name + ": " + failure;
    }
  }
  std::lock_guard<std::mutex> guard(m_outputLock);
  // The lock was free while the pipeline drained; if the output was enabled again meanwhile, the
  // background now serves the new pipeline and must keep running.
  if (!m_pipeline) m_background.stop();
  return S_OK;
}

HRESULT StreamOutputCard::CreateVideoFrame(int width, int height, int rowBytes, BMDPixelFormat pixelFormat,
                                           BMDFrameFlags flags, IDeckLinkMutableVideoFrame** frame) {
  if (!frame) return E_POINTER;
  *frame = nullptr;
  // Bounding the sides first keeps width * 4 at 32768 or less, so the row check below cannot
  // overflow.
  if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return E_INVALIDARG;
  // A row may carry padding but must hold whole pixels: a width of 1920 needs at least 7680 bytes,
  // and 131072 is the most taken. The size need not match the mode here; that is checked when the
  // frame is shown or scheduled.
  if (rowBytes < width * 4 || rowBytes > kMaxFrameSide * 16 || rowBytes % 4 != 0) return E_INVALIDARG;
  if (pixelFormat != bmdFormat8BitBGRA) return E_INVALIDARG;
  *frame = new SoftVideoFrame(width, height, rowBytes, pixelFormat, flags);
  return S_OK;
}

// Without a running clock the frame is pushed at once under the next frame number. With one, it is
// only copied and left for the clock's next frame time.
HRESULT StreamOutputCard::DisplayVideoFrameSync(IDeckLinkVideoFrame* frame) {
  // Takes m_stateLock itself, so it must not be called where that lock is already held; the format
  // check below therefore counts its refusal by hand.
  const auto refused = [this](HRESULT result) {
    std::lock_guard<std::mutex> state(m_stateLock);
    ++m_statistics.refusedDisplays;
    return result;
  };
  if (!frame) return refused(E_POINTER);
  std::uint64_t index;
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (!m_pipeline) return refused(E_ACCESSDENIED);
    {
      std::lock_guard<std::mutex> state(m_stateLock);
      if (frame->GetWidth() != m_mode->width || frame->GetHeight() != m_mode->height ||
          frame->GetPixelFormat() != bmdFormat8BitBGRA || frame->GetRowBytes() < m_mode->width * 4 ||
          frame->GetRowBytes() % 4 != 0) {
        ++m_statistics.refusedDisplays;
        return E_INVALIDARG;
      }
    }
    if (m_clockRunning) {
      // The clock sends the picture at its next frame time; scheduled frames
      // own the picture while the card holds any.
      if (m_clock.bufferedFrameCount() > 0) return refused(E_ACCESSDENIED);
      // The caller may draw into its frame again as soon as this call returns, while the clock
      // sends the picture later, hence the copy.
      ComPtr<IDeckLinkVideoFrame> copy = copyLocked(frame);
      if (!copy) return refused(E_OUTOFMEMORY);
      m_lastFrame = std::move(copy);
      // Makes the next push without a frame count as a new picture instead of a repeat.
      m_freshPicture = true;
      return S_OK;
    }
    // Only the number is taken under the lock; pushFrame locks m_outputLock itself, and a
    // std::mutex cannot be locked twice by one thread.
    index = m_nextFrameIndex;
  }
  pushFrame(frame, index);
  return S_OK;
}

// Call with m_outputLock held. Gives null when the source has no readable bytes. The frames in
// m_copies are reused from call to call and replaced only when width, height or row length differ.
ComPtr<IDeckLinkVideoFrame> StreamOutputCard::copyLocked(IDeckLinkVideoFrame* frame) {
  void* from = nullptr;
  if (FAILED(frame->GetBytes(&from)) || !from) return nullptr;
  // Two frames of the card's own take turns, so the one on screen is never written.
  ComPtr<IDeckLinkVideoFrame>& copy = m_copies[0].get() == m_lastFrame.get() ? m_copies[1] : m_copies[0];
  if (!copy || copy->GetWidth() != frame->GetWidth() || copy->GetHeight() != frame->GetHeight() ||
      copy->GetRowBytes() != frame->GetRowBytes())
    copy = ComPtr<IDeckLinkVideoFrame>::attach(
        new SoftVideoFrame(frame->GetWidth(), frame->GetHeight(), frame->GetRowBytes(), bmdFormat8BitBGRA, 0));
  void* to = nullptr;
  copy->GetBytes(&to);
  // Copies whole rows with their padding, which works because both frames have the same row
  // length.
  std::memcpy(to, from, static_cast<std::size_t>(frame->GetRowBytes()) * static_cast<std::size_t>(frame->GetHeight()));
  return copy;
}

// The sample frame at which a video frame starts, rounded down. With frameDuration 1000 and
// timeScale 25000, frame 25 starts at 25 × 1000 × 48000 / 25000 = 48000. With 1001 and 30000,
// frame 1 starts at 1601 (from 1601.6) and frame 5 at exactly 8008: working from the frame number
// keeps the rounding from adding up. Gives 0 while no mode is set.
std::int64_t StreamOutputCard::audioPositionOf(std::uint64_t frameIndex) const {
  if (!m_mode || m_mode->timeScale <= 0) return 0;
  return static_cast<std::int64_t>(gst_util_uint64_scale(frameIndex, static_cast<guint64>(m_mode->frameDuration) *
                                                                         StreamOutputPipeline::kAudioRate,
                                                         static_cast<guint64>(m_mode->timeScale)));
}

// Called by the pipeline from within pushFrame, so m_outputLock is held and m_background.current()
// stays valid while the frame is composed. The keyer comes as a parameter so that one frame is
// mixed with one setting throughout.
void StreamOutputCard::compose(IDeckLinkVideoFrame* frame, const StreamOutputKeyer& keyer,
                               const StreamFrameTarget& target) {
  void* bytes = nullptr;
  if (!frame || FAILED(frame->GetBytes(&bytes)) || !bytes) {
    // Nothing to show yet: the background alone (internal keying) or black.
    if (keyer.enabled && !keyer.external) StreamComposeBackground(m_background.current(), target.video);
    else StreamFillColour(target.video, 0x000000);
  } else {
    const StreamPicture page{static_cast<std::uint8_t*>(bytes), static_cast<int>(frame->GetWidth()),
                             static_cast<int>(frame->GetHeight()), static_cast<int>(frame->GetRowBytes())};
    // The level weighs the page in both kinds of keying. Without keying it is ignored and 255 is
    // used, so a level set earlier does not dim the picture.
    if (keyer.enabled && !keyer.external) StreamComposeInternal(page, m_background.current(), target.video, keyer.level);
    else if (keyer.enabled) StreamComposeFill(page, target.video, keyer.level);
    else StreamComposeFill(page, target.video, 255);  // no keying: the fill as it is
  }
  // The key is taken from the composed picture, not from the page, so it must come last.
  if (target.key) StreamExtractKey(target.video, target.key, target.keyStride);
}

// The single way into the pipeline. A null frame sends m_lastFrame once more, which may be the
// same picture, a fresh copy from DisplayVideoFrameSync, or nothing yet.
void StreamOutputCard::pushFrame(IDeckLinkVideoFrame* frameOrNullForRepeat, std::uint64_t frameIndex) {
  std::lock_guard<std::mutex> guard(m_outputLock);
  if (!m_pipeline) return;
  // Frame numbers only go up. If 12 was the last one used, m_nextFrameIndex is 13 and a frame for
  // 12 is dropped and counted twice over, as dropped and as having its time taken.
  if (frameIndex < m_nextFrameIndex) {
    std::lock_guard<std::mutex> state(m_stateLock);
    ++m_statistics.framesDropped;
    ++m_statistics.framesTimeTaken;
    return;
  }
  // Moved on before the push, so the number is used up even when the pipeline reports the frame
  // late or does not take it. A jump is allowed: pushing 15 after 12 makes 16 the next.
  m_nextFrameIndex = frameIndex + 1;
  // Must be worked out before the flag is cleared on the next line.
  const bool repeat = frameOrNullForRepeat == nullptr && !m_freshPicture;
  m_freshPicture = false;
  if (frameOrNullForRepeat) {
    // attach takes over a reference without adding one, so one is added for it. Doing so first
    // also keeps the frame alive when it is already the one in m_lastFrame.
    frameOrNullForRepeat->AddRef();
    m_lastFrame = ComPtr<IDeckLinkVideoFrame>::attach(frameOrNullForRepeat);
  }
  IDeckLinkVideoFrame* frame = m_lastFrame.get();
  // A snapshot: changes by Enable, SetLevel or Disable during the push apply from the next frame.
  const StreamOutputKeyer keyer = this->keyer();
  const StreamPushResult result = m_pipeline->pushFrame(
      frameIndex, [&](const StreamFrameTarget& target) { compose(frame, keyer, target); },
      [this](const StreamAudioTarget& audio) { m_samples.read(audio.position, audio.frames, audio.samples); });
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    if (repeat) ++m_statistics.framesRepeated;
    if (result == StreamPushResult::Pushed) ++m_statistics.framesDisplayed;
    else if (result == StreamPushResult::Late) ++m_statistics.framesLate;
    else ++m_statistics.framesDropped;
  }
  countAudioLoss(m_pipeline->takeAudioLoss(), false);
}

// Adds the loss to the totals and prints at most one line a second, except at the end. If 480
// sample frames are lost and printed, and 480 more follow 0.3 s later, those are only counted; the
// first call after the second is over prints 960, even if it brings no new loss.
void StreamOutputCard::countAudioLoss(const StreamAudioAmount& loss, bool atEnd) {
  std::uint64_t buffers = 0, frames = 0;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    m_statistics.audioBuffersDropped += loss.buffers;
    m_statistics.audioSampleFramesDropped += loss.sampleFrames;
    // Nothing lost since the last line, so nothing to say, at the end either.
    if (m_statistics.audioSampleFramesDropped == m_audioLossSaid) return;
    const auto now = std::chrono::steady_clock::now();
    if (!atEnd && now < m_nextAudioLossLine) return;
    m_nextAudioLossLine = now + std::chrono::seconds(1);
    m_audioLossSaid = frames = m_statistics.audioSampleFramesDropped;
    buffers = m_statistics.audioBuffersDropped;
  }
  // Printed from local copies after m_stateLock is released, so a slow debug output does not hold
  // up callers who need the state.
  platform::debugPrintf("Stream output: %s: sound the pipeline did not take in time is dropped: %llu buffers, "
                        "%llu sample frames so far\n",
                        m_config.name.c_str(), static_cast<unsigned long long>(buffers),
                        static_cast<unsigned long long>(frames));
}

HRESULT StreamOutputCard::SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback* callback) {
  m_clock.setCompletionCallback(callback);
  return S_OK;
}

HRESULT StreamOutputCard::SetAudioCallback(IDeckLinkAudioOutputCallback* callback) {
  return m_audio.setCallback(callback);
}

// Takes just the one format m_samples can hold: 48 kHz, 16-bit integer, two channels.
HRESULT StreamOutputCard::EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                            std::uint32_t channelCount, BMDAudioOutputStreamType streamType) {
  if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType16bitInteger ||
      channelCount != StreamOutputAudioQueue::kChannels)
    return E_INVALIDARG;
  const HRESULT result = m_audio.enable(sampleRate, sampleType, channelCount, streamType, false);
  // Enabled while the timeline runs: the audio joins it from now.
  const OutputClockStatistics clock = m_clock.statistics();
  if (SUCCEEDED(result) && clock.running) m_audio.startPlayback(clock.playbackStartTime, clock.timeScale, 1.0, true);
  return result;
}

HRESULT StreamOutputCard::DisableAudioOutput() { return m_audio.disable(); }

HRESULT StreamOutputCard::ScheduleAudioSamples(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                               BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) {
  // Checked before the casts to unsigned below, where a negative time would become a huge one, and
  // before the scale is used as a divisor.
  if (timeScale <= 0 || streamTime < 0) return E_INVALIDARG;
  // m_audio decides whether the block is accepted and keeps the buffer count; the samples that go
  // on air are those written to m_samples. Asking it first keeps a refused block out of the
  // output.
  const HRESULT result = m_audio.schedule(buffer, sampleFrameCount, streamTime, timeScale, sampleFramesWritten);
  if (FAILED(result)) return result;
  // Stream times in any scale land on the 48 kHz timeline of the output, from
  // where the scheduled playback's stream time 0 falls.
  const std::int64_t position =
      m_audioOrigin.load() + static_cast<std::int64_t>(gst_util_uint64_scale_round(
                                 static_cast<guint64>(streamTime), StreamOutputPipeline::kAudioRate,
                                 static_cast<guint64>(timeScale)));
  // With the origin at 94080, stream time 40 in a scale of 1000 is sample frame 1920 and lands at
  // 96000.
  const std::uint32_t left = m_samples.write(static_cast<const std::int16_t*>(buffer), sampleFrameCount, position);
  // Counts what fell outside the queue's window on either side, too late or too early. The call
  // still succeeds.
  if (left) {
    std::lock_guard<std::mutex> state(m_stateLock);
    m_statistics.audioSampleFramesLate += left;
  }
  return S_OK;
}

HRESULT StreamOutputCard::StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale,
                                                 double playbackSpeed) {
  // Playback runs forward at normal speed only.
  if (timeScale <= 0 || playbackSpeed != 1.0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (!m_pipeline) return E_ACCESSDENIED;
    if (m_clockRunning) return E_ACCESSDENIED;
    // The playback carries on the pipeline's frame numbers where they are;
    // its stream time playbackStartTime is the start of its first frame.
    m_clockBase = m_nextFrameIndex;
    // Chosen so that the start time falls on the first frame of this playback. At 25 frames a
    // second with 50 frames already sent, that frame starts at 96000; a start time of 1000 in a
    // scale of 25000 is 1920, so the origin is 94080. A negative start time counts as 0, as the
    // scaling is unsigned.
    m_audioOrigin = audioPositionOf(m_clockBase) -
                    static_cast<std::int64_t>(gst_util_uint64_scale_round(static_cast<guint64>(std::max<BMDTimeValue>(playbackStartTime, 0)),
                                                                          StreamOutputPipeline::kAudioRate,
                                                                          static_cast<guint64>(timeScale)));
    // Set together with the base before the clock starts, because its thread may ask for the first
    // frame straight away.
    m_clockRunning = true;
  }
  // One timeline for video and audio: the clock starts it, the audio follows.
  const HRESULT result = m_clock.start(playbackStartTime, timeScale, playbackSpeed);
  if (FAILED(result)) {
    std::lock_guard<std::mutex> guard(m_outputLock);
    // Lets frames be displayed directly again and another start be tried.
    m_clockRunning = false;
    return result;
  }
  // The result is left aside: it is E_ACCESSDENIED when audio is not enabled, and video alone is a
  // valid playback.
  m_audio.startPlayback(playbackStartTime, timeScale, playbackSpeed);
  return S_OK;
}

// Goes through m_audio so that the sound's playback stops together with the clock. Call it without
// m_outputLock. Rate 0, 0 leaves the clock without one.
HRESULT StreamOutputCard::setClockFrameRate(BMDTimeValue frameDuration, BMDTimeScale timeScale) {
  return m_audio.resetTimeline(frameDuration, timeScale);
}

// The clock counts frames from the start of its playback, the pipeline from enabling: with a base
// of 50, the clock's frame 3 is pipeline frame 53.
void StreamOutputCard::showFrame(IDeckLinkVideoFrame* frame, std::uint64_t frameIndex, BMDTimeValue) {
  std::uint64_t base;
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    base = m_clockBase;
  }
  pushFrame(frame, base + frameIndex);
}

void StreamOutputCard::playbackStopped(IDeckLinkVideoFrame* lastFrame) {
  std::lock_guard<std::mutex> guard(m_outputLock);
  m_clockRunning = false;
  // The clock releases the frame after this and the keyer may write into it
  // again: the picture on screen becomes a copy of the card's own.
  if (lastFrame && lastFrame == m_lastFrame.get()) m_lastFrame = copyLocked(lastFrame);
  // Audio scheduled for the next playback lands after the frames sent so far.
  m_audioOrigin = audioPositionOf(m_nextFrameIndex);
}

HRESULT StreamOutputCard::ScheduleVideoFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime,
                                             BMDTimeValue displayDuration, BMDTimeScale timeScale) {
  if (!frame) return E_POINTER;
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (!m_pipeline) return E_ACCESSDENIED;
    // Held for m_mode only; both locks are released again before the clock is called.
    std::lock_guard<std::mutex> state(m_stateLock);
    if (frame->GetWidth() != m_mode->width || frame->GetHeight() != m_mode->height ||
        frame->GetPixelFormat() != bmdFormat8BitBGRA || frame->GetRowBytes() < m_mode->width * 4 ||
        frame->GetRowBytes() % 4 != 0)
      return E_INVALIDARG;
  }
  return m_clock.scheduleFrame(frame, displayTime, displayDuration, timeScale);
}

HRESULT StreamOutputCard::StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                                BMDTimeScale timeScale) {
  const HRESULT result = m_clock.stop(stopPlaybackAtTime, actualStopTime, timeScale);
  // The audio stops only once the clock reports that it no longer runs; until then it keeps
  // following the timeline.
  if (SUCCEEDED(result) && !m_clock.statistics().running) m_audio.stopPlayback();
  return result;
}

HRESULT StreamOutputCard::GetBufferedAudioSampleFrameCount(std::uint32_t* bufferedSampleFrameCount) {
  if (!bufferedSampleFrameCount) return E_POINTER;
  *bufferedSampleFrameCount = m_audio.bufferedSampleFrames();
  return S_OK;
}

HRESULT StreamOutputCard::GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime,
                                    double* playbackSpeed) {
  return m_clock.streamTime(desiredTimeScale, streamTime, playbackSpeed);
}

HRESULT StreamOutputCard::GetBufferedVideoFrameCount(std::uint32_t* bufferedFrameCount) {
  if (!bufferedFrameCount) return E_POINTER;
  *bufferedFrameCount = m_clock.bufferedFrameCount();
  return S_OK;
}

// The level is left as it was, and Disable likewise keeps the kind of keying and the level.
HRESULT StreamOutputCard::Enable(bool isExternal) {
  std::lock_guard<std::mutex> state(m_stateLock);
  m_keyer.enabled = true;
  m_keyer.external = isExternal;
  return S_OK;
}

HRESULT StreamOutputCard::SetLevel(std::uint8_t level) {
  std::lock_guard<std::mutex> state(m_stateLock);
  m_keyer.level = level;
  return S_OK;
}

HRESULT StreamOutputCard::Disable() {
  std::lock_guard<std::mutex> state(m_stateLock);
  m_keyer.enabled = false;
  return S_OK;
}

// The low-latency flag is accepted with either value and changes nothing; other settings are
// refused.
HRESULT StreamOutputCard::SetFlag(BMDDeckLinkConfigurationID id, bool) {
  return id == bmdDeckLinkConfigLowLatencyVideoOutput ? S_OK : E_INVALIDARG;
}

// Succeeds with an empty text when there is no error to tell; a successful EnableVideoOutput
// clears the last one.
HRESULT StreamOutputCard::GetLastErrorText(std::string* text) {
  if (!text) return E_POINTER;
  *text = lastError();
  return S_OK;
}

// The parts are read one after another under their own locks, so while frames flow they may stem
// from slightly different moments. Without a pipeline the queue counts as 0.
StreamOutputStatistics StreamOutputCard::statistics() {
  unsigned queued = 0;
  {
    std::lock_guard<std::mutex> guard(m_outputLock);
    if (m_pipeline) queued = m_pipeline->queuedFrames();
  }
  const OutputClockStatistics clock = m_clock.statistics();
  std::lock_guard<std::mutex> state(m_stateLock);
  StreamOutputStatistics copy = m_statistics;
  copy.queuedFrames = queued;
  copy.clock = clock;
  return copy;
}

StreamOutputKeyer StreamOutputCard::keyer() {
  std::lock_guard<std::mutex> state(m_stateLock);
  return m_keyer;
}

std::string StreamOutputCard::lastError() {
  std::lock_guard<std::mutex> state(m_stateLock);
  return m_lastError;
}
