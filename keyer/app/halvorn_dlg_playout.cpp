// The controller's playout: starting and stopping the output, the tick on the
// user-interface thread, the worker that copies renders into the card frame,
// the keyer, and the ONLINE/OFFLINE state with its button.

#include <exception>
#include <string>
#include <system_error>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/field_copy.h"
#include "keyer/preview/preview_thread.h"
#include "platform/message_box.h"

namespace {

constexpr const char* kErrorCaption = "Error";
constexpr const char* kExceptionCaption = "An Error Occured";

// The card's embedded audio stream: 48 kHz, 16-bit integer samples, two channels.
constexpr BMDAudioSampleRate kAudioSampleRate = bmdAudioSampleRate48kHz;
constexpr BMDAudioSampleType kAudioSampleType = bmdAudioSampleType16bitInteger;
constexpr std::uint32_t kAudioChannels = 2;

constexpr std::uint8_t kOnlineLevel = 255;
constexpr std::uint8_t kOfflineLevel = 0;

std::uint8_t keyLevel(int level) { return static_cast<std::uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level); }

}  // namespace

void CHalvornDlg::StartOutput() {
  // A start while running restarts: a second worker must not replace a running one.
  if (m_bOutputRunning) StopOutput();
  try {
    // 1. The format list's selection becomes the card's current mode.
    if (m_pCurrentDevice && !m_cmbFormats->get_model()->children().empty()) {
      const auto found = m_pCurrentDevice->modes.find(m_cmbFormats->get_active_text().raw());
      if (found != m_pCurrentDevice->modes.end() && found->second.get() != m_pCurrentDevice->currentMode.get())
        m_pCurrentDevice->currentMode = found->second;
    }
    // 2.-3. The format of this run: the mode's, or 720 x 480 at 29.97 lower field first.
    OutputFormat format;
    if (m_pCurrentDevice && m_pCurrentDevice->currentMode) {
      IDeckLinkDisplayMode* mode = m_pCurrentDevice->currentMode.get();
      format.width = static_cast<std::int32_t>(mode->GetWidth());
      format.height = static_cast<std::int32_t>(mode->GetHeight());
      format.fieldDominance = mode->GetFieldDominance();
      if (FAILED(mode->GetFrameRate(&format.frameDuration, &format.timeScale))) format.frameDuration = 0;
    }
    format.fieldParity = 0;
    format.computeRates();
    m_outputFormat = format;
  } catch (const std::exception& e) {
    platform::messageBox(m_pWindow, e.what(), kExceptionCaption);
    return;
  }

  // 4. The card.
  if (m_pCurrentDevice) {
    static constexpr const char* kEnableVideoFailed = "Unable to Enable Video Output";
    static constexpr const char* kConfigureFailed = "Unable to Configure Video Output";
    static constexpr const char* kEnableAudioFailed = "TRACE EnableAudioOutput";
    static constexpr const char* kFrameFailed = "Unable to generate a video frame.";

    IDeckLinkOutput* output = m_pCurrentDevice->output.get();
    IDeckLinkDisplayMode* mode = m_pCurrentDevice->currentMode.get();
    // A card without a current mode (no format selected) has nothing to enable.
    if (!mode || FAILED(output->EnableVideoOutput(mode->GetDisplayMode(), bmdVideoOutputFlagDefault))) {
      platform::messageBox(m_pWindow, kEnableVideoFailed, kErrorCaption);
      StopOutput();
      return;
    }
    ComPtr<IDeckLinkConfiguration> configuration;
    if (FAILED(m_pCurrentDevice->deckLink->QueryInterface(IID_IDeckLinkConfiguration, configuration.putVoid())) ||
        !configuration) {
      platform::messageBox(m_pWindow, kConfigureFailed, kErrorCaption);
      StopOutput();
      return;
    }
    configuration->SetFlag(bmdDeckLinkConfigLowLatencyVideoOutput, true);
    configuration.reset();
    if (FAILED(output->EnableAudioOutput(kAudioSampleRate, kAudioSampleType, kAudioChannels,
                                         bmdAudioOutputStreamContinuous))) {
      StopOutput();
      platform::messageBox(m_pWindow, kEnableAudioFailed, "");
      return;
    }
    if (FAILED(output->CreateVideoFrame(m_outputFormat.width, m_outputFormat.height, m_outputFormat.width * 4,
                                        bmdFormat8BitBGRA, bmdFrameFlagDefault, m_pCardFrame.put())) ||
        !m_pCardFrame) {
      platform::messageBox(m_pWindow, kFrameFailed, kErrorCaption);
      StopOutput();
      return;
    }
    ApplyKeying();
  }

  // 5.-7.
  m_bOutputRunning = true;
  SetOnline(m_pCurrentDevice != nullptr && m_cmdInfo.m_bUrlArg);
  LoadPage(m_editUrl->get_text().raw());

  // 8. The worker. Without it a tick would wait for ever, so the output stops.
  static constexpr const char* kWorkerFailed = "Unable to start the video output thread.";
  static constexpr const char* kTimerFailed = "Unable to create the video frame timer.";
  m_pStopEvent->reset();
  try {
    m_pWorkerThread = std::make_unique<std::thread>([this] { WorkerThread(); });
  } catch (const std::system_error&) {
    m_pWorkerThread.reset();
    StopOutput();
    platform::messageBox(m_pWindow, kWorkerFailed, kErrorCaption);
    return;
  }

  // 9. The frame timer: the first tick after one frame, then one per field
  // (interlaced) or frame (progressive). The callback only posts the tick.
  const platform::WindowHandle window = handle();
  if (m_hTimerQueue)
    m_nFrameTimer = m_hTimerQueue->createTimer([window] { window.post(platform::WM_TIMER, OUTPUT_TIMER_ID, 0); },
                                               std::chrono::milliseconds(m_outputFormat.firstTickMs()),
                                               std::chrono::milliseconds(m_outputFormat.tickPeriodMs()));
  if (m_nFrameTimer == 0) {
    StopOutput();
    platform::messageBox(m_pWindow, kTimerFailed, kErrorCaption);
    return;
  }

  // 10.
  m_pageState = PageState::Ready;
}

void CHalvornDlg::StopOutput() {
  try {
    // The worker ends first: it may be using the frame and the render.
    if (m_pStopEvent) m_pStopEvent->set();
    if (m_pWorkerThread) {
      if (m_pWorkerThread->joinable()) m_pWorkerThread->join();
      m_pWorkerThread.reset();
    }
    if (m_nFrameTimer != 0) {
      if (m_hTimerQueue) m_hTimerQueue->deleteTimer(m_nFrameTimer, true);
      m_nFrameTimer = 0;
    }
    m_pageState = PageState::NotReady;
    if (m_pCurrentDevice && m_pCurrentDevice->output) {
      // Audio first: its callback thread has ended when this returns.
      m_pCurrentDevice->output->DisableAudioOutput();
      m_pCurrentDevice->output->DisableVideoOutput();
    }
    m_pCardFrame.reset();
    m_pCurrentRender = nullptr;
    if (m_pWebView) {
      m_pWebView->setListener(nullptr);
      m_pWebView->destroy();
      m_pWebView = nullptr;
    }
  } catch (const std::exception& e) {
    platform::messageBox(m_pWindow, e.what(), kExceptionCaption);
  }
  m_bOutputRunning = false;
}

void CHalvornDlg::RenderTick() {
  if (!m_pWebView) return;
  if (m_pageState == PageState::Loading)
    m_pageState = m_pWebView->isLoadingPage() ? PageState::Loading : PageState::Ready;
  if (m_pageState == PageState::Ready) {
    const RenderBuffer* render = m_pWebView->render();
    // Without a worker nobody would answer the hand-off.
    if (render && m_pWorkerThread) {
      m_pCurrentRender = render;
      m_pFrameReadyEvent->set();
      if (m_bShowPreview) {
        // At most m_nPreviewRate previews a second, whatever the tick rate.
        m_nPreviewAccumulator += m_nPreviewRate;
        const int ticks = static_cast<int>(m_outputFormat.ticksPerSecond);
        if (ticks > 0 && m_nPreviewAccumulator >= ticks) {
          m_nPreviewAccumulator %= ticks;
          if (m_pPreviewThread) {
            m_pPreviewThread->m_wndPreview.UpdateBitmap(render->buffer, static_cast<unsigned>(render->rowSpan));
            m_pPreviewThread->m_hWndPreview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0);
          }
        }
      }
      m_pFrameDoneEvent->wait();
    }
  }
  if (m_pWebCore) m_pWebCore->update();
}

void CHalvornDlg::WorkerThread() {
  for (;;) {
    // The stop event comes first, so it wins when both are set.
    if (platform::Event::waitAny({m_pStopEvent.get(), m_pFrameReadyEvent.get()}) == 0) return;
    if (m_pCurrentDevice) TransferFrame();
    else m_outputFormat.fieldParity = 1 - m_outputFormat.fieldParity;
    m_pFrameDoneEvent->set();
  }
}

void CHalvornDlg::TransferFrame() {
  if (m_pageState != PageState::Ready || !m_pCardFrame || !m_pCurrentRender) return;
  void* bytes = nullptr;
  if (FAILED(m_pCardFrame->GetBytes(&bytes)) || !bytes) return;
  OutputFormat& format = m_outputFormat;
  if (format.fieldFactor == 1) {
    const RenderBuffer& render = *m_pCurrentRender;
    if (render.width == format.width && render.height == format.height)
      render.copyTo(static_cast<unsigned char*>(bytes), format.width * 4, 4, false, false);
    else  // a render of another size: only the part both pictures share
      CopyWholeFrame(render, static_cast<std::uint8_t*>(bytes), format.width, format.height);
  } else {
    CopyField(FieldStartLine(format.fieldDominance, format.fieldParity));
    format.fieldParity = 1 - format.fieldParity;
  }
  // A complete frame: every tick when progressive, every second one when interlaced.
  if (format.fieldParity == 0 && m_pCurrentDevice->output)
    m_pCurrentDevice->output->DisplayVideoFrameSync(m_pCardFrame.get());
}

void CHalvornDlg::CopyField(int startLine) {
  void* bytes = nullptr;
  if (!m_pCurrentRender || !m_pCardFrame || FAILED(m_pCardFrame->GetBytes(&bytes)) || !bytes) return;
  CopyFieldLines(*m_pCurrentRender, static_cast<std::uint8_t*>(bytes), m_outputFormat.width, m_outputFormat.height,
                 startLine);
}

void CHalvornDlg::ApplyKeying() {
  IDeckLinkKeyer* keyer = m_pCurrentDevice ? m_pCurrentDevice->keyer.get() : nullptr;
  if (keyer) {
    switch (m_nKeyingMode) {
      case internalKeying:
        keyer->Enable(false);
        keyer->SetLevel(keyLevel(m_nKeyLevel));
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
  m_sldKeyLevel->set_sensitive(!m_radNoKeying->get_active());
}

void CHalvornDlg::SetOnline(bool online) {
  m_bOnline = online ? 1 : 0;
  m_btnOnline->queue_draw();
  if (m_pCurrentDevice && m_pCurrentDevice->keyer) m_pCurrentDevice->keyer->SetLevel(online ? kOnlineLevel : kOfflineLevel);
}

void CHalvornDlg::OnFormatSelChange() {
  if (!m_bOutputRunning) return;  // the new format takes effect at the next start
  StopOutput();
  StartOutput();
}

void CHalvornDlg::OnKeyingClicked(int keyingMode) {
  m_nKeyingMode = keyingMode;
  ApplyKeying();
}

void CHalvornDlg::OnKeyLevelScroll() {
  m_nKeyLevel = static_cast<int>(m_sldKeyLevel->get_value());
  SetKeyLevelLabel(m_nKeyLevel);
  // At once, whatever the ONLINE state and the keying mode.
  if (m_pCurrentDevice && m_pCurrentDevice->keyer) m_pCurrentDevice->keyer->SetLevel(keyLevel(m_nKeyLevel));
}

void CHalvornDlg::OnOnlineClicked() { SetOnline(!m_bOnline); }

bool CHalvornDlg::DrawOnlineButton(const Cairo::RefPtr<Cairo::Context>& cr) {
  static constexpr const char* kOnlineText = "ONLINE";
  static constexpr const char* kOfflineText = "OFFLINE";
  static constexpr double kEdge = 2;  // pixels of the sunken or raised edge

  const double width = m_btnOnline->get_allocated_width();
  const double height = m_btnOnline->get_allocated_height();
  const bool online = m_bOnline != 0;

  // Pure green when online, pure red when offline.
  cr->set_source_rgb(online ? 0 : 1, online ? 1 : 0, 0);
  cr->rectangle(0, 0, width, height);
  cr->fill();

  // The edge: light above and left, dark below and right when raised; the
  // other way round when sunken.
  const double light = 1.0, dark = 0.25;
  const double topLeft = online ? dark : light, bottomRight = online ? light : dark;
  cr->set_line_width(1);
  for (int i = 0; i < static_cast<int>(kEdge); ++i) {
    const double inset = i + 0.5;
    cr->set_source_rgb(topLeft, topLeft, topLeft);
    cr->move_to(inset, height - inset);
    cr->line_to(inset, inset);
    cr->line_to(width - inset, inset);
    cr->stroke();
    cr->set_source_rgb(bottomRight, bottomRight, bottomRight);
    cr->move_to(width - inset, inset);
    cr->line_to(width - inset, height - inset);
    cr->line_to(inset, height - inset);
    cr->stroke();
  }

  // Black text on a single line, centred both ways.
  auto layout = m_btnOnline->create_pango_layout(online ? kOnlineText : kOfflineText);
  int textWidth = 0, textHeight = 0;
  layout->get_pixel_size(textWidth, textHeight);
  cr->set_source_rgb(0, 0, 0);
  cr->move_to((width - textWidth) / 2, (height - textHeight) / 2);
  layout->show_in_cairo_context(cr);
  return true;
}

HRESULT CHalvornDlg::QueryInterface(REFIID, void** object) {
  if (object) *object = nullptr;
  return E_NOINTERFACE;
}

// The controller outlives every card, so the cards' references are not counted.
ULONG CHalvornDlg::AddRef() { return 1; }
ULONG CHalvornDlg::Release() { return 1; }

HRESULT CHalvornDlg::ScheduledFrameCompleted(IDeckLinkVideoFrame*, BMDOutputFrameCompletionResult) { return S_OK; }
HRESULT CHalvornDlg::ScheduledPlaybackHasStopped() { return S_OK; }
