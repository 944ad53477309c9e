#include "keyer/output/soft_card_audio.h"

#include <algorithm>

#include "platform/debug_output.h"
#include "platform/thread_priority.h"

namespace {

bool validChannelCount(std::uint32_t count) { return count == 2 || count == 8 || count == 16; }

}  // namespace

SoftCardAudio::~SoftCardAudio() {
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  stopThread(guard);
  // A thread that stopped itself from inside its callback ends here at the latest.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
    guard.unlock();
    m_thread.join();
    guard.lock();
  } else if (m_thread.joinable()) {
    m_thread.detach();
  }
  if (m_callback) m_callback->Release();
  m_callback = nullptr;
}

HRESULT SoftCardAudio::setCallback(IDeckLinkAudioOutputCallback* callback) {
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  // The thread holds on to the callback it was started with, so it ends
  // before the callback changes.
  stopThread(guard);
  if (callback) callback->AddRef();
  if (m_callback) m_callback->Release();
  m_callback = callback;
  m_state.callbackSet = callback != nullptr;
  if (m_state.enabled && m_callback) startThread(guard);
  return S_OK;
}

HRESULT SoftCardAudio::enable(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                              std::uint32_t channelCount, BMDAudioOutputStreamType streamType, bool failStep) {
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  if (failStep) return E_FAIL;
  if (m_state.enabled) return E_ACCESSDENIED;
  if (sampleRate != bmdAudioSampleRate48kHz) return E_INVALIDARG;
  if (sampleType != bmdAudioSampleType16bitInteger && sampleType != bmdAudioSampleType32bitInteger)
    return E_INVALIDARG;
  if (!validChannelCount(channelCount)) return E_INVALIDARG;
  if (streamType > bmdAudioOutputStreamTimestamped) return E_INVALIDARG;
  m_state.enabled = true;
  m_state.sampleRate = sampleRate;
  m_state.sampleType = sampleType;
  m_state.channelCount = channelCount;
  m_state.streamType = streamType;
  m_state.playbackRunning = false;
  m_state.bufferedSampleFrames = 0;
  if (m_recorder) m_recorder->begin(sampleRate, sampleType, channelCount);
  if (m_callback) startThread(guard);
  return S_OK;
}

HRESULT SoftCardAudio::disable() {
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  stopThread(guard);
  if (m_recorder && m_state.enabled) m_recorder->end();
  m_state.enabled = false;
  m_state.playbackRunning = false;
  m_state.bufferedSampleFrames = 0;
  return S_OK;
}

HRESULT SoftCardAudio::schedule(void* buffer, std::uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                BMDTimeScale timeScale, std::uint32_t* sampleFramesWritten) {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  if (sampleFramesWritten) *sampleFramesWritten = 0;
  HRESULT result = S_OK;
  if (!m_state.enabled) result = E_ACCESSDENIED;
  else if (!buffer) result = E_POINTER;
  else if (sampleFrameCount > kMaxBlockSampleFrames) result = E_INVALIDARG;
  if (FAILED(result)) {
    ++m_state.refusedBlocks;
    return result;
  }
  ++m_state.scheduledBlocks;
  m_state.scheduledSampleFrames += sampleFrameCount;
  m_state.bufferedSampleFrames += sampleFrameCount;
  if (m_recorder) m_recorder->scheduled(buffer, sampleFrameCount);
  m_state.lastStreamTime = streamTime;
  m_state.lastTimeScale = timeScale;
  if (sampleFramesWritten) *sampleFramesWritten = sampleFrameCount;
  return S_OK;
}

HRESULT SoftCardAudio::startPlayback(BMDTimeValue startTime, BMDTimeScale timeScale, double speed, bool joining) {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  if (!m_state.enabled) return E_ACCESSDENIED;
  const OutputClock::Timeline now = m_timeline.timeline(m_state.sampleRate);
  m_state.playbackRunning = true;
  ++m_state.playbackStarts;
  m_state.playbackStartTime = startTime;
  m_state.playbackTimeScale = timeScale;
  m_state.playbackSpeed = speed;
  m_state.playedSampleFrames = 0;
  m_playback = now.playback;
  m_playedOrigin = joining ? now.elapsed : 0;
  return S_OK;
}

void SoftCardAudio::stopPlayback() {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  drainLocked();
  m_state.playbackRunning = false;
}

HRESULT SoftCardAudio::resetTimeline(BMDTimeValue frameDuration, BMDTimeScale timeScale) {
  HRESULT result = E_ACCESSDENIED;
  for (int round = 0; round < 10 && result == E_ACCESSDENIED; ++round) {
    m_timeline.stop(0, nullptr, 0);
    stopPlayback();
    result = m_timeline.setFrameRate(frameDuration, timeScale);
  }
  return result;
}

void SoftCardAudio::setRecorder(std::unique_ptr<SoftCardAudioRecorder> recorder) {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  m_recorder = std::move(recorder);
}

SoftCardAudioState SoftCardAudio::state() {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  SoftCardAudioState copy = m_state;
  copy.threadRunning = m_thread.joinable() && m_keepRunning;
  return copy;
}

std::uint32_t SoftCardAudio::bufferedSampleFrames() {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  drainLocked();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(m_state.bufferedSampleFrames, UINT32_MAX));
}

void SoftCardAudio::startThread(std::unique_lock<platform::PriorityInheritanceMutex>& guard) {
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // Restarted from inside the callback: the same thread carries on.
      m_keepRunning = true;
      return;
    }
    stopThread(guard);  // a thread that stopped itself is still to be joined
  }
  m_keepRunning = true;
  m_thread = std::thread([this] { run(); });
  m_threadId = m_thread.get_id();
}

void SoftCardAudio::stopThread(std::unique_lock<platform::PriorityInheritanceMutex>& guard) {
  const bool self = std::this_thread::get_id() == m_threadId;
  // Another caller is joining the thread: wait until it has ended, so that
  // no caller returns, or starts a thread, while the old one may still call.
  if (!self) m_joined.wait(guard, [this] { return !m_joining; });
  m_keepRunning = false;
  m_wake.notify_all();
  // From inside the callback the thread ends when the callback returns; it
  // is joined by the next caller from outside, at the latest the destructor.
  if (!m_thread.joinable() || self) return;
  m_joining = true;
  std::thread thread = std::move(m_thread);
  guard.unlock();
  thread.join();
  guard.lock();
  m_joining = false;
  m_threadId = {};
  m_joined.notify_all();
}

void SoftCardAudio::drainLocked() {
  if (!m_state.playbackRunning) return;
  const OutputClock::Timeline now = m_timeline.timeline(m_state.sampleRate);
  if (now.playback != m_playback) {
    // The playback this output followed has ended and another began.
    m_state.playbackRunning = false;
    return;
  }
  // Sample frames played are the timeline's time at the sample rate, exactly.
  const BMDTimeValue played = now.elapsed - m_playedOrigin;
  if (played > static_cast<BMDTimeValue>(m_state.playedSampleFrames)) {
    consumeLocked(static_cast<std::uint64_t>(played) - m_state.playedSampleFrames);
    m_state.playedSampleFrames = static_cast<std::uint64_t>(played);
  }
  // A timeline that stopped (at a stop time) sends the card back to preroll.
  if (!now.running) m_state.playbackRunning = false;
}

void SoftCardAudio::consumeLocked(std::uint64_t sampleFrames) {
  if (m_recorder) m_recorder->played(sampleFrames);  // silence for what the buffer lacks
  if (sampleFrames > m_state.bufferedSampleFrames) {
    m_state.bufferedSampleFrames = 0;
    ++m_state.underrunPeriods;
  } else {
    m_state.bufferedSampleFrames -= sampleFrames;
  }
}

void SoftCardAudio::run() {
  // A card's audio runs on its own clock whatever the machine's load: this
  // thread's calls must come before the buffer runs dry.
  platform::RaiseAudioThreadPriority("Software card audio");
  using Clock = std::chrono::steady_clock;
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  auto next = Clock::now();
  auto lastReport = next - std::chrono::seconds(1);
  std::uint64_t underruns = m_state.underrunPeriods;
  const auto stopped = [this] { return !m_keepRunning; };
  while (m_keepRunning && m_callback) {
    const bool preroll = !m_state.playbackRunning;
    // The callback in force for this call; one replaced from inside a call stays valid until it returns.
    IDeckLinkAudioOutputCallback* callback = m_callback;
    callback->AddRef();
    guard.unlock();
    const auto called = Clock::now();
    callback->RenderAudioSamples(preroll);
    callback->Release();
    const auto returned = Clock::now();
    guard.lock();
    const auto relocked = Clock::now();
    if (preroll) ++m_state.prerollCalls; else ++m_state.playbackCalls;
    if (stopped()) break;
    // Absolute deadlines keep the 10 ms cadence; a late wake-up does not
    // make up the missed calls but starts afresh.
    next += kPeriod;
    if (next < relocked) next = relocked + kPeriod;
    const auto due = next;
    if (m_wake.wait_until(guard, next, stopped)) break;
    const auto woke = Clock::now();
    drainLocked();
    if (m_state.underrunPeriods != underruns) {
      underruns = m_state.underrunPeriods;
      // The buffer ran dry: what held this thread up, for whoever hears the gap.
      if (woke - lastReport >= std::chrono::seconds(1)) {
        lastReport = woke;
        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        platform::debugPrintf("Software card audio: the buffer ran dry (%llu periods so far); the last call took "
                              "%.1f ms, the lock after it %.1f ms, the wake-up came %.1f ms late, the drain took "
                              "%.1f ms\n",
                              static_cast<unsigned long long>(underruns), ms(returned - called),
                              ms(relocked - returned), ms(woke - due), ms(Clock::now() - woke));
      }
    }
  }
}
