#include "keyer/app/playout_engine.h"

#include <system_error>

#include "keyer/app/keyer_messages.h"
#include "keyer/app/keyer_state.h"
#include "keyer/output/card_error_info.h"
#include "keyer/output/field_copy.h"
#include "keyer/web/web_core.h"
#include "platform/debug_output.h"
#include "platform/thread_priority.h"

namespace {

constexpr const char* kErrorCaption = "Error";

// The card's embedded audio stream: 48 kHz, 16-bit integer samples, two channels.
constexpr BMDAudioSampleRate kAudioSampleRate = bmdAudioSampleRate48kHz;
constexpr BMDAudioSampleType kAudioSampleType = bmdAudioSampleType16bitInteger;
constexpr std::uint32_t kAudioChannels = 2;

// A job that copies nothing and gives its frame back to the pool (a frame
// left incomplete by a stalled machine).
constexpr int kGiveBack = -2;

// A tick's WM_TIMER parameter: the run's serial above, the tick's index below.
constexpr int kSerialShift = 48;
constexpr std::uint64_t kTickMask = (std::uint64_t{1} << kSerialShift) - 1;

// The debug output's summary while output runs.
constexpr std::chrono::seconds kSummaryPeriod{10};

std::uint8_t clampedLevel(int level) { return static_cast<std::uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level); }

}  // namespace

PlayoutEngine::~PlayoutEngine() { shutdown(); }

void PlayoutEngine::initialise() {
  m_worker.reset();
  m_timerQueue = std::make_unique<platform::TimerQueue>();
  m_frameTimer = 0;
}

void PlayoutEngine::shutdown() {
  if (m_worker) {
    m_handoff.requestStop();
    if (m_worker->joinable()) m_worker->join();
    m_worker.reset();
  }
  m_timerQueue.reset();
  m_frameTimer = 0;
}

std::optional<OutputFormat> PlayoutEngine::FormatForMode(IDeckLinkDisplayMode* mode, std::string* error) {
  OutputFormat format;
  if (mode) {
    format.width = static_cast<std::int32_t>(mode->GetWidth());
    format.height = static_cast<std::int32_t>(mode->GetHeight());
    format.fieldDominance = mode->GetFieldDominance();
    if (FAILED(mode->GetFrameRate(&format.frameDuration, &format.timeScale))) format.frameDuration = 0;
  }
  format.fieldParity = 0;
  std::optional<OutputFormat> rated = format.computeRates();
  if (!rated && error) *error = "The video format has no valid frame rate.";
  return rated;
}

std::optional<PlayoutError> PlayoutEngine::enableCard(DeviceRecord& card) {
  m_card = &card;
  IDeckLinkOutput* output = card.output.get();
  IDeckLinkDisplayMode* mode = card.currentMode.get();
  // A card without a current mode (no format selected) has nothing to enable.
  if (!output || !mode || FAILED(output->EnableVideoOutput(mode->GetDisplayMode(), bmdVideoOutputFlagDefault)))
    return PlayoutError{WithCardErrorText("Unable to Enable Video Output", card.deckLink.get()), kErrorCaption};
  ComPtr<IDeckLinkConfiguration> configuration;
  if (FAILED(card.deckLink->QueryInterface(IID_IDeckLinkConfiguration, configuration.putVoid())) || !configuration)
    return PlayoutError{"Unable to Configure Video Output", kErrorCaption};
  configuration->SetFlag(bmdDeckLinkConfigLowLatencyVideoOutput, true);
  configuration.reset();
  if (FAILED(output->EnableAudioOutput(kAudioSampleRate, kAudioSampleType, kAudioChannels,
                                       bmdAudioOutputStreamContinuous)))
    return PlayoutError{"TRACE EnableAudioOutput", "", true};
  if (!m_pool.create(*output, m_format.width, m_format.height, kPoolFrames))
    return PlayoutError{"Unable to generate a video frame.", kErrorCaption};
  return std::nullopt;
}

std::optional<PlayoutError> PlayoutEngine::startWorker() {
  m_handoff.rearm();
  // The run's pool frames are new: nothing is known of what they hold.
  m_frameZeroRows.clear();
  try {
    m_worker = std::make_unique<std::thread>([this] { WorkerThread(); });
  } catch (const std::system_error&) {
    m_worker.reset();
    return PlayoutError{"Unable to start the video output thread.", kErrorCaption, true};
  }
  return std::nullopt;
}

void PlayoutEngine::ResetCounts() {
  for (auto* count : {&m_counts.displayed, &m_counts.late, &m_counts.dropped, &m_counts.flushed, &m_counts.scheduled,
                      &m_counts.copies, &m_counts.refused, &m_counts.picturesLate, &m_counts.repeated,
                      &m_counts.skipped, &m_counts.notBuilt, &m_counts.ticks})
    count->store(0, std::memory_order_relaxed);
}

std::optional<PlayoutError> PlayoutEngine::startPlayback() {
  ++m_runSerial;
  ResetCounts();
  m_building = nullptr;
  m_buildingFirstFieldDone = false;
  m_haveLastTick = false;
  m_havePicture = false;
  m_pictureRequest.reset();
  m_format.fieldParity = 0;
  m_startTime = std::chrono::steady_clock::now();
  m_nextSummary = m_startTime + kSummaryPeriod;
  m_baseFrame = 0;
  m_firstTickDelay = std::chrono::nanoseconds(0);
  if (IDeckLinkOutput* output = m_card ? m_card->output.get() : nullptr) {
    // The card's timeline may already run (the audio's preroll starts it);
    // the frames and the ticks then follow it from its next frame time.
    BMDTimeValue now = 0;
    HRESULT timeline = output->GetScheduledStreamTime(m_format.timeScale, &now, nullptr);
    if (timeline == E_ACCESSDENIED) {
      const HRESULT started = output->StartScheduledPlayback(0, m_format.timeScale, 1.0);
      timeline = output->GetScheduledStreamTime(m_format.timeScale, &now, nullptr);
      if (FAILED(started) && FAILED(timeline))
        return PlayoutError{"Unable to start the scheduled playback.", kErrorCaption, true};
    } else if (FAILED(timeline)) {
      // A driver whose timeline cannot be read: ours starts now, or (refused:
      // its audio has started it) the frames count from its start.
      output->StartScheduledPlayback(0, m_format.timeScale, 1.0);
      now = 0;
    }
    if (SUCCEEDED(timeline) && now > 0) {
      m_baseFrame = static_cast<std::uint64_t>(now / m_format.frameDuration) + 1;
      const BMDTimeValue wait = static_cast<BMDTimeValue>(m_baseFrame) * m_format.frameDuration - now;
      m_firstTickDelay = std::chrono::nanoseconds(wait * 1000000000 / m_format.timeScale);
    }
  }
  m_playing = true;
  return std::nullopt;
}

std::optional<PlayoutError> PlayoutEngine::startTimer(platform::WindowHandle window) {
  if (std::optional<PlayoutError> error = startPlayback()) return error;
  // The callback only posts the tick; the render happens on the window's thread.
  if (m_timerQueue) {
    const std::uint64_t serial = static_cast<std::uint64_t>(m_runSerial & 0x7FFF) << kSerialShift;
    // With a card the ticks keep the phase of the card's timeline, which
    // started just now; without one, the first comes after one frame.
    const auto firstTick = m_card ? m_firstTickDelay
                                  : std::chrono::nanoseconds(m_format.frameDuration * 1000000000 / m_format.timeScale);
    m_frameTimer = m_timerQueue->createRationalTimer(
        [window, serial](std::uint64_t tickIndex) {
          window.post(platform::WM_TIMER, OUTPUT_TIMER_ID,
                      static_cast<platform::LPARAM>(serial | (tickIndex & kTickMask)));
        },
        m_format.frameDuration, m_format.timeScale * m_format.fieldFactor, firstTick, true);
  }
  if (m_frameTimer == 0) return PlayoutError{"Unable to create the video frame timer.", kErrorCaption, true};
  return std::nullopt;
}

void PlayoutEngine::stop(DeviceRecord* currentCard) {
  // The worker ends first: it may be using a pool frame and the picture.
  m_handoff.requestStop();
  if (m_worker) {
    if (m_worker->joinable()) m_worker->join();
    m_worker.reset();
  }
  for (const FieldJob& job : m_handoff.dropAll()) m_pool.release(job.frame);
  if (m_building) m_pool.release(m_building);
  m_building = nullptr;
  m_havePicture = false;
  m_pictureRequest.reset();
  if (m_frameTimer != 0) {
    if (m_timerQueue) m_timerQueue->deleteTimer(m_frameTimer, true);
    m_frameTimer = 0;
  }
  DeviceRecord* card = m_card ? m_card : currentCard;
  if (card && card->output) {
    // The card completes every frame it holds (flushed) before this returns.
    if (m_playing && m_card) card->output->StopScheduledPlayback(0, nullptr, m_format.timeScale);
    // Audio first: its callback thread has ended when this returns.
    card->output->DisableAudioOutput();
    card->output->DisableVideoOutput();
  }
  m_playing = false;
  m_card = nullptr;
  m_pool.clear();
}

platform::LPARAM PlayoutEngine::tickParameter(std::uint64_t tickIndex) const {
  const std::uint64_t serial = static_cast<std::uint64_t>(m_runSerial & 0x7FFF) << kSerialShift;
  return static_cast<platform::LPARAM>(serial | (tickIndex & kTickMask));
}

std::optional<std::uint64_t> PlayoutEngine::acceptTick(platform::LPARAM parameter) const {
  const auto value = static_cast<std::uint64_t>(parameter);
  if (!m_playing || (value >> kSerialShift) != (m_runSerial & 0x7FFF)) return std::nullopt;
  return value & kTickMask;
}

void PlayoutEngine::tickHandled() {
  if (m_timerQueue && m_frameTimer != 0) m_timerQueue->acknowledgeTick(m_frameTimer);
  PrintSummaryIfDue();
}

std::int64_t PlayoutEngine::pageTimeUs(std::uint64_t field) const {
  const std::int64_t scale = m_format.timeScale * m_format.fieldFactor;
  if (scale <= 0) return 0;
  // Whole seconds apart from the rest, so that the product stays in range for years.
  const std::int64_t fieldsPerCycle = scale;  // `scale` fields last exactly frameDuration s
  const auto cycles = static_cast<std::int64_t>(field / static_cast<std::uint64_t>(fieldsPerCycle));
  const auto rest = static_cast<std::int64_t>(field % static_cast<std::uint64_t>(fieldsPerCycle));
  return cycles * m_format.frameDuration * 1000000 + rest * m_format.frameDuration * 1000000 / scale;
}

const RenderBuffer* PlayoutEngine::renderField(std::uint64_t tickIndex, WebView& view) {
  const RenderBuffer* current = PickField(tickIndex, view);
  // The picture of a later field is asked for after the tick (see
  // requestPicture): the request wakes the engine's threads and the page's
  // process, which then take this thread's core.
  if (m_pageClock) m_pictureRequest = pageTimeUs(tickIndex + kPageLeadFields);
  return current;
}

void PlayoutEngine::requestPicture(WebView& view) {
  if (!m_pictureRequest) return;
  const std::int64_t pageTime = *m_pictureRequest;
  m_pictureRequest.reset();
  if (m_playing) view.requestPicture(pageTime);
}

const RenderBuffer* PlayoutEngine::PickField(std::uint64_t tickIndex, WebView& view) {
  const RenderBuffer* current = nullptr;
  if (!m_handoff.idle() && m_havePicture) {
    // The worker still copies the last picture: this field repeats it, and
    // the view is not asked for a newer one, which would free it.
    m_counts.repeated.fetch_add(1, std::memory_order_relaxed);
    m_counts.picturesLate.fetch_add(1, std::memory_order_relaxed);
  } else {
    const std::int64_t wanted = pageTimeUs(tickIndex);
    current = m_pageClock ? view.renderAt(wanted) : view.render();
    if (!current) {
      m_havePicture = false;
      return nullptr;
    }
    // A picture of the page clock older than its field's time came too late
    // (untagged pictures come before the page has been given a time).
    if (m_pageClock && current->pageTimeUs >= 0 && current->pageTimeUs < wanted)
      m_counts.picturesLate.fetch_add(1, std::memory_order_relaxed);
    m_picture = *current;
    m_havePicture = true;
  }
  BuildField(tickIndex, m_picture);
  return current;
}

void PlayoutEngine::transferField(std::uint64_t tickIndex, const RenderBuffer& picture) {
  m_picture = picture;
  m_havePicture = true;
  BuildField(tickIndex, picture);
}

void PlayoutEngine::BuildField(std::uint64_t tickIndex, const RenderBuffer& picture) {
  m_counts.ticks.fetch_add(1, std::memory_order_relaxed);
  if (m_haveLastTick && tickIndex > m_lastTick + 1)
    m_counts.skipped.fetch_add(tickIndex - m_lastTick - 1, std::memory_order_relaxed);
  if (m_haveLastTick && tickIndex <= m_lastTick) return;  // a field never goes on air twice
  m_haveLastTick = true;
  m_lastTick = tickIndex;
  const std::uint32_t fieldFactor = m_format.fieldFactor;
  const int parity = static_cast<int>(tickIndex % fieldFactor);
  m_format.fieldParity = (parity + 1) % static_cast<int>(fieldFactor);
  if (!m_card || !m_worker) return;

  const std::uint64_t frameIndex = tickIndex / fieldFactor;
  if (m_building && m_buildingFrame != frameIndex) {
    // Fields of that frame never came (a stall): it is not shown; the card
    // repeats the frame before it instead.
    if (!m_handoff.offer(FieldJob{picture, m_building, kGiveBack, false, 0})) m_pool.release(m_building);
    m_building = nullptr;
    m_counts.notBuilt.fetch_add(1, std::memory_order_relaxed);
  }
  if (!m_building) {
    m_building = m_pool.acquire();
    if (!m_building) {
      m_counts.notBuilt.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    m_buildingFrame = frameIndex;
    m_buildingFirstFieldDone = false;
  }
  FieldJob job;
  job.picture = picture;
  job.frame = m_building;
  if (fieldFactor == 1 || (parity == 1 && !m_buildingFirstFieldDone))
    job.startLine = -1;  // progressive, or the first field missed: this picture gives both
  else
    job.startLine = FieldStartLine(m_format.fieldDominance, parity);
  job.completesFrame = parity == static_cast<int>(fieldFactor) - 1;
  job.displayTime = static_cast<BMDTimeValue>(m_baseFrame + frameIndex + kLeadFrames) * m_format.frameDuration;
  if (!m_handoff.offer(job)) {
    // The worker is far behind: the frame is dropped here rather than waited for.
    m_counts.notBuilt.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  m_buildingFirstFieldDone = true;
  if (job.completesFrame) m_building = nullptr;
}

void PlayoutEngine::releasePicture() {
  m_havePicture = false;
  // One copy at most: the jobs queued are a few fields.
  while (m_worker && !m_handoff.idle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void PlayoutEngine::WorkerThread() {
  // A job has more than a field of slack: the tick that offers it finishes
  // before the copy takes the core.
  platform::LowerToBackgroundPriority();
  FieldJob job;
  while (m_handoff.take(&job)) {
    RunJob(job);
    m_handoff.done();
  }
}

void PlayoutEngine::RunJob(const FieldJob& job) {
  if (job.startLine == kGiveBack) {
    m_pool.release(job.frame);
    return;
  }
  void* bytes = nullptr;
  if (!job.frame || FAILED(job.frame->GetBytes(&bytes)) || !bytes) {
    if (job.completesFrame) m_pool.release(job.frame);
    return;
  }
  auto* frame = static_cast<std::uint8_t*>(bytes);
  const RenderBuffer& picture = job.picture;
  FrameZeroRows& zeroRows = m_frameZeroRows[job.frame];
  if (job.startLine < 0)  // a picture of another size gives only the part both share
    CopyWholeFrame(picture, frame, m_format.width, m_format.height, &zeroRows);
  else
    CopyFieldLines(picture, frame, m_format.width, m_format.height, job.startLine, &zeroRows);
  m_counts.copies.fetch_add(1, std::memory_order_relaxed);
  if (!job.completesFrame) return;
  IDeckLinkOutput* output = m_card ? m_card->output.get() : nullptr;
  if (output && SUCCEEDED(output->ScheduleVideoFrame(job.frame, job.displayTime, m_format.frameDuration,
                                                      m_format.timeScale))) {
    m_counts.scheduled.fetch_add(1, std::memory_order_relaxed);
  } else {
    m_counts.refused.fetch_add(1, std::memory_order_relaxed);
    m_pool.release(job.frame);
  }
}

void PlayoutEngine::frameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result) {
  if (!m_pool.release(frame)) return;  // not a frame of this run
  switch (result) {
    case bmdOutputFrameCompleted:
      m_counts.displayed.fetch_add(1, std::memory_order_relaxed);
      break;
    case bmdOutputFrameDisplayedLate:
      m_counts.displayed.fetch_add(1, std::memory_order_relaxed);
      m_counts.late.fetch_add(1, std::memory_order_relaxed);
      break;
    case bmdOutputFrameDropped:
      m_counts.dropped.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      m_counts.flushed.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

PlayoutStatistics PlayoutEngine::statistics() const {
  PlayoutStatistics stats;
  stats.latencyFields = latencyFields();
  stats.pageClock = m_pageClock;
  if (!m_playing) return stats;
  stats.running = true;
  stats.frameDuration = m_format.frameDuration;
  stats.timeScale = m_format.timeScale;
  stats.secondsRunning = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startTime).count();
  stats.framesDisplayed = m_counts.displayed.load(std::memory_order_relaxed);
  stats.framesLate = m_counts.late.load(std::memory_order_relaxed);
  stats.framesDropped = m_counts.dropped.load(std::memory_order_relaxed);
  stats.framesFlushed = m_counts.flushed.load(std::memory_order_relaxed);
  stats.framesScheduled = m_counts.scheduled.load(std::memory_order_relaxed);
  stats.picturesLate = m_counts.picturesLate.load(std::memory_order_relaxed);
  stats.fieldsRepeated = m_counts.repeated.load(std::memory_order_relaxed);
  stats.fieldsSkipped = m_counts.skipped.load(std::memory_order_relaxed);
  stats.framesNotBuilt = m_counts.notBuilt.load(std::memory_order_relaxed) + m_counts.refused.load(std::memory_order_relaxed);
  stats.copies = m_counts.copies.load(std::memory_order_relaxed);
  stats.ticks = m_counts.ticks.load(std::memory_order_relaxed);
  return stats;
}

void PlayoutEngine::PrintSummaryIfDue() {
  if (!m_playing || !platform::debugOutputEnabled()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextSummary) return;
  m_nextSummary = now + kSummaryPeriod;
  const PlayoutStatistics s = statistics();
  platform::debugPrintf(
      "Output: %.3f s, %llu frames displayed, %llu late, %llu dropped, %llu pictures late, %llu fields skipped, "
      "%llu frames not built, latency %d fields, page clock %s\n",
      s.secondsRunning, static_cast<unsigned long long>(s.framesDisplayed),
      static_cast<unsigned long long>(s.framesLate), static_cast<unsigned long long>(s.framesDropped),
      static_cast<unsigned long long>(s.picturesLate), static_cast<unsigned long long>(s.fieldsSkipped),
      static_cast<unsigned long long>(s.framesNotBuilt), s.latencyFields, s.pageClock ? "on" : "off");
}

void PlayoutEngine::ApplyKeying(IDeckLinkKeyer* keyer, int keyingMode, int keyLevel) {
  if (!keyer) return;
  switch (keyingMode) {
    case internalKeying:
      keyer->Enable(false);
      keyer->SetLevel(clampedLevel(keyLevel));
      break;
    case externalKeying:
      keyer->Enable(true);  // the level stays as it is
      break;
    case noKeying:
      keyer->Disable();
      break;
    default:
      break;
  }
}

void PlayoutEngine::SetKeyLevel(IDeckLinkKeyer* keyer, int keyLevel) {
  if (keyer) keyer->SetLevel(clampedLevel(keyLevel));
}
