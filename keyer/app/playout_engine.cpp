#include "keyer/app/playout_engine.h"

#include <system_error>

#include "keyer/app/keyer_messages.h"
#include "keyer/app/keyer_state.h"
#include "keyer/output/card_error_info.h"
#include "keyer/output/field_copy.h"

namespace {

constexpr const char* kErrorCaption = "Error";

// The card's embedded audio stream: 48 kHz, 16-bit integer samples, two channels.
constexpr BMDAudioSampleRate kAudioSampleRate = bmdAudioSampleRate48kHz;
constexpr BMDAudioSampleType kAudioSampleType = bmdAudioSampleType16bitInteger;
constexpr std::uint32_t kAudioChannels = 2;

constexpr int kBytesPerPixel = 4;  // BGRA

std::uint8_t clampedLevel(int level) { return static_cast<std::uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level); }

}  // namespace

PlayoutEngine::~PlayoutEngine() { shutdown(); }

void PlayoutEngine::initialise() {
  m_cardFrame.reset();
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
  if (FAILED(output->CreateVideoFrame(m_format.width, m_format.height, m_format.width * kBytesPerPixel,
                                      bmdFormat8BitBGRA, bmdFrameFlagDefault, m_cardFrame.put())) ||
      !m_cardFrame)
    return PlayoutError{"Unable to generate a video frame.", kErrorCaption};
  return std::nullopt;
}

std::optional<PlayoutError> PlayoutEngine::startWorker() {
  m_handoff.rearm();
  try {
    m_worker = std::make_unique<std::thread>([this] { WorkerThread(); });
  } catch (const std::system_error&) {
    m_worker.reset();
    return PlayoutError{"Unable to start the video output thread.", kErrorCaption, true};
  }
  return std::nullopt;
}

std::optional<PlayoutError> PlayoutEngine::startTimer(platform::WindowHandle window) {
  // The callback only posts the tick; the render happens on the window's thread.
  if (m_timerQueue)
    m_frameTimer = m_timerQueue->createTimer([window] { window.post(platform::WM_TIMER, OUTPUT_TIMER_ID, 0); },
                                             std::chrono::milliseconds(m_format.firstTickMs()),
                                             std::chrono::milliseconds(m_format.tickPeriodMs()));
  if (m_frameTimer == 0) return PlayoutError{"Unable to create the video frame timer.", kErrorCaption, true};
  return std::nullopt;
}

void PlayoutEngine::stop(DeviceRecord* currentCard) {
  // The worker ends first: it may be using the frame and the render.
  m_handoff.requestStop();
  if (m_worker) {
    if (m_worker->joinable()) m_worker->join();
    m_worker.reset();
  }
  if (m_frameTimer != 0) {
    if (m_timerQueue) m_timerQueue->deleteTimer(m_frameTimer, true);
    m_frameTimer = 0;
  }
  DeviceRecord* card = m_card ? m_card : currentCard;
  if (card && card->output) {
    // Audio first: its callback thread has ended when this returns.
    card->output->DisableAudioOutput();
    card->output->DisableVideoOutput();
  }
  m_card = nullptr;
  m_cardFrame.reset();
}

void PlayoutEngine::transfer(const RenderBuffer* render) {
  // Without a worker nobody would answer the hand-off.
  if (!render || !m_worker) return;
  m_handoff.offer(render);
}

void PlayoutEngine::WorkerThread() {
  while (const RenderBuffer* render = m_handoff.take()) {
    if (m_card) TransferFrame(*render);
    else m_format.fieldParity = 1 - m_format.fieldParity;
    m_handoff.done();
  }
}

void PlayoutEngine::TransferFrame(const RenderBuffer& render) {
  void* bytes = nullptr;
  if (!m_cardFrame || FAILED(m_cardFrame->GetBytes(&bytes)) || !bytes) return;
  OutputFormat& format = m_format;
  auto* frame = static_cast<std::uint8_t*>(bytes);
  if (format.fieldFactor == 1) {
    if (render.width == format.width && render.height == format.height)
      render.copyTo(frame, format.width * kBytesPerPixel, kBytesPerPixel, false, false);
    else  // a render of another size: only the part both pictures share
      CopyWholeFrame(render, frame, format.width, format.height);
  } else {
    CopyField(render, frame, FieldStartLine(format.fieldDominance, format.fieldParity));
    format.fieldParity = 1 - format.fieldParity;
  }
  // A complete frame: every tick when progressive, every second one when interlaced.
  if (format.fieldParity == 0 && m_card->output) m_card->output->DisplayVideoFrameSync(m_cardFrame.get());
}

void PlayoutEngine::CopyField(const RenderBuffer& render, std::uint8_t* frame, int startLine) {
  CopyFieldLines(render, frame, m_format.width, m_format.height, startLine);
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
