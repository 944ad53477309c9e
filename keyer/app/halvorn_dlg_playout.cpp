// The controller's playout: the output's start and stop around PlayoutEngine,
// the tick on the user-interface thread, the keying controls and the
// ONLINE/OFFLINE state with its button. Failures come back from the engine
// as results; they are reported here, and only here.

#include <exception>
#include <string>

#include <optional>

#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/preview/preview_thread.h"

namespace {

constexpr const char* kExceptionCaption = "An Error Occured";

constexpr int kOnlineLevel = 255;
constexpr int kOfflineLevel = 0;

}  // namespace

void CHalvornDlg::ReportPlayoutError(const PlayoutError& error) {
  if (error.stopBeforeReport) {
    StopOutput();
    ReportError(error.text, error.caption);
  } else {
    ReportError(error.text, error.caption);
    StopOutput();
  }
}

void CHalvornDlg::StartOutput() {
  // Once the close has begun the output stays stopped: teardown frees what a
  // new run would use.
  if (m_bClosing) return;
  MarkStateChanged();  // the output's state, ONLINE and the page change
  // A start while running restarts: a second worker must not replace a running one.
  if (m_bOutputRunning) StopOutput();

  // The format list's selection becomes the card's current mode.
  if (m_pCurrentDevice && !m_state.videoModes.entries.empty()) {
    const auto found = m_pCurrentDevice->modes.find(m_state.videoModes.selectedText());
    if (found != m_pCurrentDevice->modes.end() && found->second.get() != m_pCurrentDevice->currentMode.get())
      m_pCurrentDevice->currentMode = found->second;
  }
  // The run's format, fixed until the next start.
  std::string formatError;
  const std::optional<OutputFormat> format =
      PlayoutEngine::FormatForMode(m_pCurrentDevice ? m_pCurrentDevice->currentMode.get() : nullptr, &formatError);
  if (!format) {
    ReportError(formatError, kExceptionCaption);
    return;
  }
  m_playout.setFormat(*format);
  m_playout.setPageClock(m_cmdInfo.m_bPageClock);
  m_strOutputModeName.clear();
  if (m_pCurrentDevice && m_pCurrentDevice->currentMode) m_pCurrentDevice->currentMode->GetName(&m_strOutputModeName);

  if (m_pCurrentDevice) {
    if (std::optional<PlayoutError> error = m_playout.enableCard(*m_pCurrentDevice)) {
      ReportPlayoutError(*error);
      return;
    }
    ApplyKeying();
  }

  // Running from here on: ONLINE only with a card and a URL on the command
  // line, and the page of the URL field loads at the run's size.
  m_bOutputRunning = true;
  SetOnline(m_pCurrentDevice != nullptr && m_cmdInfo.m_bUrlArg);
  LoadPage(m_state.url);

  // The worker; without it a tick would wait for ever, so the output stops.
  if (std::optional<PlayoutError> error = m_playout.startWorker()) {
    ReportPlayoutError(*error);
    return;
  }
  if (std::optional<PlayoutError> error = m_playout.startTimer(handle())) {
    ReportPlayoutError(*error);
    return;
  }
  m_pageState = PageState::Ready;
}

void CHalvornDlg::StopOutput() {
  MarkStateChanged();  // also when a failing tick stops the output
  m_pictureRequestTurn.disconnect();
  try {
    m_playout.stop(m_pCurrentDevice);
    m_pageState = PageState::NotReady;
    if (m_pWebView) {
      m_pWebView->setListener(nullptr);
      m_pWebView->destroy();
      m_pWebView = nullptr;
    }
  } catch (const std::exception& e) {
    ReportError(e.what(), kExceptionCaption);
  }
  m_bOutputRunning = false;
  // Nothing is on air once the output has stopped.
  RefreshOnline();
}

void CHalvornDlg::RenderTick(platform::LPARAM tick) {
  // A tick of an earlier run, or one still queued after the stop, does nothing.
  const std::optional<std::uint64_t> field = m_playout.acceptTick(tick);
  if (!field) return;
  // A listener callback delivered below may run the main loop (a box), which
  // goes on dispatching posted messages, ticks among them. A tick that comes
  // inside it is handled (its field goes to the card) but delivers no
  // callbacks again, so ticks never nest more than one deep.
  const bool nested = m_bInRenderTick;
  m_bInRenderTick = true;
  struct Leave {
    bool& flag;
    bool outer;
    ~Leave() { flag = outer; }
  } leave{m_bInRenderTick, nested};
  if (m_pWebView) {
    if (m_pageState == PageState::Loading)
      m_pageState = m_pWebView->isLoadingPage() ? PageState::Loading : PageState::Ready;
    if (m_pageState == PageState::Ready && m_playout.workerRunning()) {
      const RenderBuffer* render = m_playout.renderField(*field, *m_pWebView);
      if (render && m_state.previewShown) {
        // At most m_nPreviewRate previews a second, whatever the tick rate.
        m_nPreviewAccumulator += m_nPreviewRate;
        const int ticks = static_cast<int>(m_playout.format().ticksPerSecond);
        if (ticks > 0 && m_nPreviewAccumulator >= ticks) {
          m_nPreviewAccumulator %= ticks;
          if (m_pPreviewThread) {
            // A shared picture is handed by reference: the preview thread scales from it.
            m_pPreviewThread->m_wndPreview.UpdateBitmap(*render);
            m_pPreviewThread->m_hWndPreview.post(WM_PREVIEW_COMMAND, PREVIEW_REPAINT, 0);
          }
        }
      }
    }
    ReloadAfterPageEnded();
  }
  // Before the callbacks, which may run a nested turn of the main loop (and a
  // box opened there): the next tick must not wait for that.
  m_playout.tickHandled();
  // Only the engine's callbacks: its own work (the pictures coming in, the
  // page's messages) runs in turns of the main loop of its own, so the tick
  // holds the thread for its hand-off alone and a remote request, which goes
  // before the engine's work, never waits behind all of it.
  if (!nested && m_pWebView && m_pWebCore) m_pWebCore->deliverCallbacks();
  // The page clock's request for a later field, in a turn of its own (see
  // PlayoutEngine::requestPicture); one is waiting at most.
  if (m_playout.hasPictureRequest() && !m_pictureRequestTurn.connected())
    m_pictureRequestTurn = Glib::signal_idle().connect(
        [this] {
          if (m_pWebView && m_playout.workerRunning()) m_playout.requestPicture(*m_pWebView);
          return false;
        },
        Glib::PRIORITY_DEFAULT);
}

void CHalvornDlg::ApplyKeying() {
  IDeckLinkKeyer* keyer = m_pCurrentDevice ? m_pCurrentDevice->keyer.get() : nullptr;
  PlayoutEngine::ApplyKeying(keyer, m_state.keyingMode, m_state.keyLevel);
  // Internal keying sets the keyer's level to the slider's; the other modes leave it.
  if (keyer && m_state.keyingMode == internalKeying) m_nKeyerLevel = m_state.keyLevel;
  RefreshOnline();
}

void CHalvornDlg::SetKeyerLevel(int level) {
  IDeckLinkKeyer* keyer = m_pCurrentDevice ? m_pCurrentDevice->keyer.get() : nullptr;
  PlayoutEngine::SetKeyLevel(keyer, level);
  if (keyer) m_nKeyerLevel = ClampKeyLevel(level);
}

void CHalvornDlg::RefreshOnline() {
  // With a keyer the button shows what is on air: ONLINE exactly while the
  // output runs and the level last given to the keyer is above 0, whatever
  // set it (the button, the slider, a keying change, a remote command).
  // Without a card or keyer it shows the online flag alone.
  if (HasKeyer()) {
    const bool online = ShowsOnline(true, m_bOutputRunning, m_nKeyerLevel, m_state.online);
    if (online != m_state.online) EditState().online = online;
  }
  // The button shows the ONLINE state alone: drawn again only when that has
  // changed, so that a stream of level changes does not repaint the window.
  if (m_onlineDrawn != m_state.online) m_btnOnline->queue_draw();
}

void CHalvornDlg::SetOnline(bool online) {
  EditState().online = online;
  SetKeyerLevel(online ? kOnlineLevel : kOfflineLevel);
  RefreshOnline();
}

void CHalvornDlg::OnFormatSelChange() {
  if (!m_bOutputRunning) return;  // the new format takes effect at the next start
  StopOutput();
  StartOutput();
}

void CHalvornDlg::OnKeyingClicked(int keyingMode) { ChangeKeyingMode(keyingMode); }

void CHalvornDlg::OnKeyLevelScroll() { ChangeKeyLevel(static_cast<int>(m_sldKeyLevel->get_value())); }

// ---- The keying state's actions: the one way each value changes ----

void CHalvornDlg::ChangeKeyingMode(int keyingMode) {
  EditState().setKeyingMode(keyingMode);
  RenderKeying();
  ApplyKeying();
}

void CHalvornDlg::ChangeKeyLevel(int level, Drawn drawn) {
  EditState().setKeyLevel(level);
  if (drawn == Drawn::Coalesced && m_pKeyLevelRedraw) m_pKeyLevelRedraw->request();
  else RenderKeyLevel();
  // At once, whatever the ONLINE state and the keying mode; the button follows.
  SetKeyerLevel(m_state.keyLevel);
  RefreshOnline();
}

void CHalvornDlg::RenderKeying() {
  CheckKeyingButton(KeyingButtonForMode(m_state.keyingMode));
  m_sldKeyLevel->set_sensitive(m_state.checkedKeyingButton != control_id::kNoKeyingButton);
}

void CHalvornDlg::RenderKeyLevel() {
  // A coalesced drawing still due would only draw the same state again.
  if (m_pKeyLevelRedraw) m_pKeyLevelRedraw->cancel();
  SilentUpdate silent(*this);
  m_sldKeyLevel->set_value(m_state.keyLevel);
  SetKeyLevelLabel(m_state.keyLevel);
}

void CHalvornDlg::OnOnlineClicked() {
  // Toggles what is in effect: a keyer at any level above 0 goes to 0, one at
  // 0 to 255; without a keyer, the online flag.
  SetOnline(OnlineClickGoesOnline(HasKeyer(), m_nKeyerLevel, m_state.online));
}

bool CHalvornDlg::DrawOnlineButton(const Cairo::RefPtr<Cairo::Context>& cr) {
  static constexpr const char* kOnlineText = "ONLINE";
  static constexpr const char* kOfflineText = "OFFLINE";
  static constexpr double kEdge = 2;  // pixels of the sunken or raised edge

  const double width = m_btnOnline->get_allocated_width();
  const double height = m_btnOnline->get_allocated_height();
  const bool online = m_state.online;
  m_onlineDrawn = online;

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

// The card's thread: the frame goes back to the playout's pool.
HRESULT CHalvornDlg::ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result) {
  m_playout.frameCompleted(frame, result);
  return S_OK;
}
protocol::OutputStatisticsFields CHalvornDlg::OutputStatistics() const {
  const KeyerState state = State();
  protocol::OutputStatisticsFields fields;
  if (state.hasCard) fields.videoMode = state.videoModes.selectedText();
  const PlayoutStatistics stats = m_playout.statistics();
  fields.pageClock = m_playout.pageClock();
  if (!stats.running) {
    // The rate of the selected entry's mode, and nothing counted.
    if (const std::optional<OutputFormat> format =
            PlayoutEngine::FormatForMode(m_pCurrentDevice ? m_pCurrentDevice->currentMode.get() : nullptr, nullptr)) {
      fields.frameDuration = format->frameDuration;
      fields.timeScale = format->timeScale;
      fields.latencyFields = PlayoutEngine::kPageLeadFields + PlayoutEngine::kLeadFrames * static_cast<int>(format->fieldFactor);
    }
    return fields;
  }
  fields.videoMode = m_strOutputModeName;  // the run's mode, whatever is selected now
  fields.frameDuration = stats.frameDuration;
  fields.timeScale = stats.timeScale;
  fields.millisecondsRunning = static_cast<std::int64_t>(stats.secondsRunning * 1000);
  fields.framesDisplayed = static_cast<std::int64_t>(stats.framesDisplayed);
  fields.framesLate = static_cast<std::int64_t>(stats.framesLate);
  fields.framesDropped = static_cast<std::int64_t>(stats.framesDropped);
  fields.picturesLate = static_cast<std::int64_t>(stats.picturesLate);
  fields.latencyFields = stats.latencyFields;
  return fields;
}

HRESULT CHalvornDlg::ScheduledPlaybackHasStopped() { return S_OK; }
