#include "keyer/app/halvorn_dlg.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <glib-unix.h>
#include <unistd.h>

#include "db/settings_records.h"
#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/x_connection_loss.h"
#include "platform/data_folder.h"
#include "platform/debug_output.h"
#include "platform/thread_priority.h"
#include "platform/message_box.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace {

constexpr int IDCANCEL = 2;
constexpr int kDefaultKeyLevel = 255;

template <class T>
T* bind(const Glib::RefPtr<Gtk::Builder>& builder, const char* id) {
  T* widget = nullptr;
  builder->get_widget(id, widget);
  return widget;
}

}  // namespace

CHalvornDlg::CHalvornDlg(const CCustomCommandLineInfo& cmdInfo) : m_cmdInfo(cmdInfo) {}

CHalvornDlg::~CHalvornDlg() {
  DestroyWindow();
  m_pictureRequestTurn.disconnect();
  // m_service stops its thread and m_db closes the database as the members go.
}

// ---- Window creation and the modal run ----

int CHalvornDlg::DoModal() {
  if (!Create()) return -1;
  m_pWindow->signal_map_event().connect([](GdkEventAny*) {
    platform::debugOutput("CHalvornDlg: main window shown\n");
    return false;
  });
  // Ctrl-C and a service manager's stop run the close box's orderly close:
  // the preview closed, the output stopped, the settings saved. Watched
  // before the window shows, so a stop sent once it is seen is never lost,
  // and until the settings are saved: a source removed gives the signal its
  // default action back, which would end the keyer before it saves.
  const guint sigint = g_unix_signal_add(SIGINT, &CHalvornDlg::OnInterruptSignal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, &CHalvornDlg::OnTerminateSignal, this);
  m_pWindow->show();
  {
    // The X server going away ends the process inside Xlib; the settings are
    // saved and the card taken off air first, as the orderly close does.
    XConnectionLossHandler onXLoss([this] { OnXServerLost(); });
    RunModalLoop();
  }
  DestroyWindow();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return m_nModalResult;
}

gboolean CHalvornDlg::OnInterruptSignal(gpointer self) { return static_cast<CHalvornDlg*>(self)->OnStopSignal(SIGINT); }

gboolean CHalvornDlg::OnTerminateSignal(gpointer self) {
  return static_cast<CHalvornDlg*>(self)->OnStopSignal(SIGTERM);
}

gboolean CHalvornDlg::OnStopSignal(int signal) {
  bool& received = signal == SIGINT ? m_bInterruptReceived : m_bTerminateReceived;
  if (received) {
    // The same stop asked for again while the close is under way (a hung
    // page, a box that waits): the keyer ends at once, as without a handler.
    platform::debugOutput("CHalvornDlg: stop signal again, ending now\n");
    _exit(1);
  }
  received = true;
  if (m_bClosing) {
    // A stop of the other kind, sent with the first (a terminal's Ctrl-C and
    // its script's SIGTERM come together): the close under way goes on.
    platform::debugOutput("CHalvornDlg: stop signal while closing, the close goes on\n");
    return G_SOURCE_CONTINUE;
  }
  platform::debugOutput("CHalvornDlg: stop signal, closing\n");
  OnClose();
  return G_SOURCE_CONTINUE;
}

bool CHalvornDlg::Create() {
  if (m_pWindow) return true;
  // The calling thread is the window's: a remote client's command waits for
  // it to wake, so it takes the processor as soon as it is woken.
  platform::RequestShortTimeSlice("CHalvornDlg");
  const std::string layout = platform::resourcePath("halvorn_dlg.ui");
  platform::debugPrintf("CHalvornDlg: window layout from %s\n", layout.c_str());
  try {
    m_builder = Gtk::Builder::create_from_file(layout);
  } catch (const Glib::Error& error) {
    platform::debugPrintf("CHalvornDlg: cannot load the window layout: %s\n", error.what().c_str());
    return false;
  }
  if (!BindControls()) return false;

  auto css = Gtk::CssProvider::create();
  try {
    css->load_from_path(platform::resourcePath("halvorn_dlg.css"));
    Gtk::StyleContext::add_provider_for_screen(m_pWindow->get_screen(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } catch (const Glib::Error&) {
    // The window works with the theme's own sizes too.
  }
  try {
    auto icon = Gdk::Pixbuf::create_from_file(platform::resourcePath("icons/halvorn.png"));
    m_pWindow->set_icon(icon);
  } catch (const Glib::Error&) {
  }

  // Window creation: the preview thread starts with the window.
  StartPreviewThread();

  m_pKeyLevelRedraw = std::make_unique<CoalescedRedraw>([this] { RenderKeyLevel(); }, kCoalescedRedrawInterval);
  // Before the controls' own handlers, so that a change is marked before it is made.
  StartStatePublishing();
  ConnectSignals();
  OnInitDialog();
  return true;
}

void CHalvornDlg::RunModalLoop() {
  if (!m_pWindow) return;
  m_modalLoop = Glib::MainLoop::create();
  m_modalLoop->run();
  m_modalLoop.reset();
}

void CHalvornDlg::EndDialog(int result) {
  m_nModalResult = result;
  if (m_modalLoop && m_modalLoop->is_running()) m_modalLoop->quit();
  if (m_pWindow) m_pWindow->hide();
}

void CHalvornDlg::OnClose() {
  m_bClosing = true;
  ClosePreviewAndWait();
  EndDialog(IDCANCEL);
}

void CHalvornDlg::OnCancel() { OnClose(); }

void CHalvornDlg::DestroyWindow() {
  if (!m_pWindow || m_bWindowDestroyed) return;
  m_bWindowDestroyed = true;
  OnDestroy();
  StopStatePublishing();
  m_pKeyLevelRedraw.reset();
  // Requests that arrive from now on reach no window.
  closeMessageQueue();
  m_pWindow->hide();
  delete m_pWindow;  // the builder's top-level window is ours to destroy
  m_pWindow = nullptr;
  m_builder.reset();
}

bool CHalvornDlg::BindControls() {
  m_pWindow = bind<Gtk::Window>(m_builder, "halvorn_dlg");
  m_cmbCards = bind<Gtk::ComboBoxText>(m_builder, "c1000");
  m_cmbFormats = bind<Gtk::ComboBoxText>(m_builder, "c1003");
  m_editUrl = bind<Gtk::Entry>(m_builder, "c1007");
  m_btnGo = bind<Gtk::Button>(m_builder, "c1011");
  m_sldKeyLevel = bind<Gtk::Scale>(m_builder, "c1012");
  m_radNoKeying = bind<Gtk::RadioButton>(m_builder, "c1013");
  m_radInternalKeying = bind<Gtk::RadioButton>(m_builder, "c1014");
  m_radExternalKeying = bind<Gtk::RadioButton>(m_builder, "c1015");
  m_radNoneChecked = bind<Gtk::RadioButton>(m_builder, "keying_none");
  m_lblKeyLevel = bind<Gtk::Label>(m_builder, "c1016");
  m_lblStatus = bind<Gtk::Label>(m_builder, "c1017");
  m_lstBookmarks = bind<Gtk::TreeView>(m_builder, "c1018");
  m_btnBookmarkThis = bind<Gtk::Button>(m_builder, "c1019");
  m_cmbZoom = bind<Gtk::ComboBoxText>(m_builder, "c1025");
  m_chkShowPreview = bind<Gtk::CheckButton>(m_builder, "c1026");
  m_btnOnline = bind<Gtk::Button>(m_builder, "c1027");
  m_cmbAudio = bind<Gtk::ComboBoxText>(m_builder, "c1028");
  m_btnSetAudio = bind<Gtk::Button>(m_builder, "c1029");
  m_bookmarkStore = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(m_builder->get_object("bookmark_store"));
  if (!m_pWindow || !m_cmbCards || !m_cmbFormats || !m_editUrl || !m_btnGo || !m_sldKeyLevel || !m_radNoKeying ||
      !m_radInternalKeying || !m_radExternalKeying || !m_radNoneChecked || !m_lblKeyLevel || !m_lblStatus ||
      !m_lstBookmarks || !m_btnBookmarkThis || !m_cmbZoom || !m_chkShowPreview || !m_btnOnline || !m_cmbAudio ||
      !m_btnSetAudio || !m_bookmarkStore) {
    platform::debugOutput("CHalvornDlg: the window layout lacks a control\n");
    return false;
  }

  // The zoom list sorts its entries as text, so they stand as 100, 25, 50, 75.
  std::vector<std::string> zooms;
  for (int i = 0;; ++i) {
    m_cmbZoom->set_active(i);
    if (m_cmbZoom->get_active_row_number() != i) break;
    zooms.push_back(m_cmbZoom->get_active_text());
  }
  std::sort(zooms.begin(), zooms.end());
  EditState().zoom.setEntries(std::move(zooms));
  RenderZoom();
  return true;
}

// The window's message map: the control signals here, the posted messages in
// RouteMessage.
void CHalvornDlg::ConnectSignals() {
  g_signal_connect(m_editUrl->gobj(), "insert-text", G_CALLBACK(&CHalvornDlg::LimitTypedUrl), this);
  m_editUrl->signal_changed().connect([this] {
    if (!silent()) TakeUrlTyped();
  });
  m_pWindow->signal_delete_event().connect([this](GdkEventAny*) {
    OnClose();
    return true;
  });
  m_pWindow->signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval == GDK_KEY_Escape) {
          OnCancel();
          return true;
        }
        if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
          // Enter presses the default button "Go", unless a button or the
          // bookmark list has the focus and takes the key itself.
          Gtk::Widget* focus = m_pWindow->get_focus();
          if (focus && (dynamic_cast<Gtk::Button*>(focus) || focus == m_lstBookmarks)) return false;
          GoToUrl();
          return true;
        }
        return false;
      },
      false);
  m_btnOnline->signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) { return DrawOnlineButton(cr); },
                                     false);
  m_sldKeyLevel->signal_value_changed().connect([this] {
    if (!silent()) OnKeyLevelScroll();
  });
  m_btnGo->signal_clicked().connect([this] {
    if (!silent()) GoToUrl();
  });
  auto keyingClicked = [this](Gtk::RadioButton* button, int mode) {
    button->signal_toggled().connect([this, button, mode] {
      if (!silent() && button->get_active()) OnKeyingClicked(mode);
    });
  };
  keyingClicked(m_radNoKeying, noKeying);
  keyingClicked(m_radInternalKeying, internalKeying);
  keyingClicked(m_radExternalKeying, externalKeying);
  m_btnBookmarkThis->signal_clicked().connect([this] {
    if (!silent()) OnBookmarkThis();
  });
  m_lstBookmarks->signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval == GDK_KEY_Delete || event->keyval == GDK_KEY_KP_Delete) {
          OnBookmarkKeyDown(46);
          return true;
        }
        if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
          OnBookmarkDblClk();  // Enter loads the selected bookmark as a double click does
          return true;
        }
        return false;
      },
      false);
  m_lstBookmarks->signal_button_press_event().connect(
      [this](GdkEventButton* event) {
        if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
          OnBookmarkDblClk();
          return true;
        }
        return false;
      },
      false);
  // The mark is the highlighted row, or none when the operator takes the
  // highlight off (Ctrl+Space, Ctrl+click): Delete and Enter act on what is seen.
  m_lstBookmarks->get_selection()->signal_changed().connect([this] { SyncBookmarkSelectionMark(); });
  m_cmbCards->signal_changed().connect([this] {
    if (silent()) return;
    TakeListSelection(m_cmbCards, &KeyerState::cards);
    OnCardSelChange();
  });
  m_cmbFormats->signal_changed().connect([this] {
    if (silent()) return;
    TakeListSelection(m_cmbFormats, &KeyerState::videoModes);
    OnFormatSelChange();
  });
  m_cmbZoom->signal_changed().connect([this] {
    if (silent()) return;
    TakeListSelection(m_cmbZoom, &KeyerState::zoom);
    OnZoomSelChange();
  });
  m_cmbAudio->signal_changed().connect([this] {
    if (!silent()) TakeListSelection(m_cmbAudio, &KeyerState::audioDevices);
  });
  m_chkShowPreview->signal_toggled().connect([this] {
    if (silent()) return;
    EditState().previewShown = m_chkShowPreview->get_active();
    OnShowPreviewClicked();
  });
  m_btnOnline->signal_clicked().connect([this] {
    if (!silent()) OnOnlineClicked();
  });
  m_btnSetAudio->signal_clicked().connect([this] {
    if (!silent()) SetOutputAudioDevice();
  });
}

void CHalvornDlg::ReportError(const std::string& text, const std::string& caption) {
  if (m_nPostedMessageDepth > 0) platform::messageBoxNonBlocking(text, caption);
  else platform::messageBox(m_pWindow, text, caption);
}

platform::LRESULT CHalvornDlg::windowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  // A tick and the input forwarded to the page change nothing the remote
  // queries read (halvorn_dlg_snapshot.cpp); every other message may.
  const bool tick = msg == platform::WM_TIMER && wParam == OUTPUT_TIMER_ID;
  const bool forwardedInput = (msg >= WM_FWD_KEYDOWN && msg <= WM_FWD_SYSDEADCHAR) || msg == WM_FWD_IME_CHAR ||
                              msg == WM_FWD_IME_KEYDOWN || msg == WM_FWD_IME_KEYUP || msg == WM_FWD_MOUSE;
  if (!tick && !forwardedInput) MarkStateChanged();
  ++m_nPostedMessageDepth;
  const platform::LRESULT result = RouteMessage(msg, wParam, lParam);
  --m_nPostedMessageDepth;
  return result;
}

platform::LRESULT CHalvornDlg::RouteMessage(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  switch (msg) {
    case platform::WM_CLOSE:
      OnClose();
      return 0;
    case platform::WM_TIMER:
      if (wParam == OUTPUT_TIMER_ID) {
        RenderTick(lParam);
        return 0;
      }
      break;
    case WM_FWD_KEYDOWN:
    case WM_FWD_KEYUP:
    case WM_FWD_CHAR:
    case WM_FWD_DEADCHAR:
    case WM_FWD_SYSKEYDOWN:
    case WM_FWD_SYSKEYUP:
    case WM_FWD_SYSCHAR:
    case WM_FWD_SYSDEADCHAR:
    case WM_FWD_IME_CHAR:
    case WM_FWD_IME_KEYDOWN:
    case WM_FWD_IME_KEYUP:
      return OnForwardedKey(msg, wParam, lParam);
    case WM_FWD_MOUSE:
      return OnForwardedMouse(wParam, lParam);
    case WM_REMOTE_REQUEST:
      return OnRemoteRequest();
    case WM_AUDIO_DEVICE_SET:
      return OnAudioDeviceSet(lParam);
    default:
      break;
  }
  return DefWindowProc(msg, wParam, lParam);
}

platform::LRESULT CHalvornDlg::DefWindowProc(unsigned msg, platform::WPARAM, platform::LPARAM) {
  ++m_nDefaultProcessed;
  return 0;
}

// ---- Initialisation ----

bool CHalvornDlg::OnInitDialog() {
  // The controls are created and bound, and the window's icon set, in Create.
  // The service reaches the window through its process-wide reference.
  CWebSocketService::s_pService = &m_service;
  m_service.SetMainWindow(handle());
  // Read-only queries are answered on the service thread from the published state.
  m_service.SetAnswerer([this](const CWebSocketService::Request& request) { return AnswerFromSnapshot(request); });

  // The audio block buffer: two seconds of 48 kHz 16-bit stereo, silent.
  InitAudioBuffer();

  // The settings folder and database.
  m_strAppDataFolder = platform::localAppDataFolder();
  m_strDataFolder = m_strAppDataFolder + "/Korvane";
  platform::createDirectory(m_strDataFolder);
  try {
    settings::OpenKeyerDatabase(m_db);
  } catch (const CppSQLite3Exception& e) {
    platform::messageBox(m_pWindow, e.errorMessage() ? e.errorMessage() : "", "An Error Occured");
  }

  // The default service port, and the playout's frame timer thread.
  m_service.SetPort(settings::kDefaultServicePort);
  m_playout.initialise();
  m_pageState = PageState::NotReady;

  SilentUpdate guard(*this);
  // The URL field takes at most kUrlLimit typed characters (LimitTypedUrl);
  // a URL the program sets is never cut.
  // The key level slider: 0..255, at full level.
  m_sldKeyLevel->set_range(0, 255);
  EditState().setKeyLevel(kDefaultKeyLevel);
  RenderKeyLevel();
  // "No keying" checked; the mode in effect follows the internal keying button.
  CheckKeyingButton(control_id::kNoKeyingButton);
  EditState().keyingMode =
      m_state.checkedKeyingButton == control_id::kInternalKeyingButton ? internalKeying : noKeying;
  // The first zoom entry, preview hidden.
  EditState().zoom.select(0);
  RenderZoom();
  EditState().previewShown = false;
  // The bookmark list's two columns come with the layout: full-row
  // selection, "Name" 150 and "Location" 550 pixels, left-aligned.
  m_lstBookmarks->get_selection()->set_mode(Gtk::SELECTION_SINGLE);

  // The stored records: bookmarks, the last settings, the service port.
  try {
    LoadBookmarks();
    settings::ReadLastSettings(m_db, [this](const std::string& name, int value) { ApplyLastSettingsRow(name, value); });
    m_service.SetPort(settings::ReadServicePort(m_db, m_service.GetPort()));
  } catch (const CppSQLite3Exception& e) {
    platform::messageBox(nullptr, e.errorMessage() ? e.errorMessage() : "", "Error");
  }

  // An empty URL field, and the service running on its port.
  EditState().url.clear();
  RenderUrl();
  if (!m_service.IsThreadRunning()) m_service.StartThread();
  // The command line's URL, keying, key level, zoom and preview over the stored settings.
  ApplyCommandLineFirstStep();
  RenderPreviewShown();
  // The program sink before the web core, whose processes play into it; the
  // web core, the playback endpoints and the cards.
  StartProgramAudio();
  StartWebCore();
  DiscoverAudioEndpoints();
  DiscoverCards();
  // With a card: the command line's video mode, and ONLINE with a URL given.
  if (!m_deviceRecords.empty()) ApplyCommandLineSecondStep();
  // The first control takes the focus.
  m_editUrl->grab_focus();
  return true;
}

void CHalvornDlg::ApplyLastSettingsRow(const std::string& name, int value) {
  auto applyKeyingRow = [&](int buttonId, int mode) {
    if (value) {
      CheckKeyingButton(buttonId);
      EditState().keyingMode = mode;
    } else if (m_state.checkedKeyingButton == buttonId) {
      CheckKeyingButton(control_id::kNoKeyingButtonChecked);
    }
  };
  if (name == "noKey") {
    applyKeyingRow(control_id::kNoKeyingButton, noKeying);
  } else if (name == "intKey") {
    applyKeyingRow(control_id::kInternalKeyingButton, internalKeying);
  } else if (name == "extKey") {
    applyKeyingRow(control_id::kExternalKeyingButton, externalKeying);
  } else if (name == "keylevel") {
    // A stored level outside 0..255 is clamped, so the label says what the slider holds.
    EditState().setKeyLevel(value);
    RenderKeyLevel();
  } else if (name == "VideoOutput") {
    m_nSavedVideoOutput = value;
  } else if (name == "VideoFormat") {
    m_nSavedVideoFormat = value;
  } else if (name == "ShowPreview") {
    EditState().previewShown = value != 0;
  } else if (name == "Zoom") {
    EditState().zoom.select(value);  // an index without entry clears the selection
    RenderZoom();
  }
}

void CHalvornDlg::ApplyCommandLineFirstStep() {
  const CCustomCommandLineInfo& cmd = m_cmdInfo;
  if (!cmd.m_strUrlArg.empty()) {
    EditState().url = cmd.m_strUrlArg;
    RenderUrl();
  }
  if (cmd.m_nKeyingArg >= noKeying && cmd.m_nKeyingArg <= externalKeying) {
    EditState().setKeyingMode(cmd.m_nKeyingArg);
    RenderKeying();
  }
  // The usage text lists the key level, the zoom and the preview as separate
  // options, so each one given is applied on its own.
  if (static_cast<unsigned>(cmd.m_nKeyLevelArg) <= 255u) {
    EditState().setKeyLevel(cmd.m_nKeyLevelArg);
    RenderKeyLevel();
  }
  if (cmd.m_nZoomArg >= 0) {
    EditState().zoom.select(cmd.m_nZoomArg);
    RenderZoom();
  }
  if (cmd.m_nPreviewArg >= 0) EditState().previewShown = cmd.m_nPreviewArg != 0;
}

void CHalvornDlg::ApplyCommandLineSecondStep() {
  const CCustomCommandLineInfo& cmd = m_cmdInfo;
  // The current card's modes are the video-mode list; a name that begins no
  // entry leaves the selection as it is.
  if (!cmd.m_strModeArg.empty() && m_pCurrentDevice && EditState().videoModes.selectByPrefix(cmd.m_strModeArg))
    RenderCardLists();
  SetOnline(cmd.m_bUrlArg);
  if (cmd.m_bUrlArg) GoToUrl();
}

// ---- Teardown ----

void CHalvornDlg::OnDestroy() {
  // From here on no request or message starts the output again, not even one
  // handled while the exit-save error box below is open.
  m_bClosing = true;
  StopOutput();
  // The cards do not count their references to the controller, and a card
  // can be held beyond it (by its driver, or a test): none may call back into
  // a controller that has gone.
  for (const auto& record : m_deviceRecords) {
    if (!record->output) continue;
    record->output->SetScheduledFrameCompletionCallback(nullptr);
    record->output->SetAudioCallback(nullptr);
  }
  // No card calls back any more: the program sink and its capture can go.
  StopProgramAudio();
  if (std::optional<std::string> error = SaveLastUsedSettings()) platform::messageBox(nullptr, *error, "Error");
  m_playout.shutdown();
}

std::optional<std::string> CHalvornDlg::SaveLastUsedSettings() {
  // Reads the state only: nothing here needs the X server.
  try {
    settings::LastSettingsValues values{};
    values.intKey = m_state.checkedKeyingButton == control_id::kInternalKeyingButton ? 1 : 0;
    values.extKey = m_state.checkedKeyingButton == control_id::kExternalKeyingButton ? 1 : 0;
    values.noKey = m_state.checkedKeyingButton == control_id::kNoKeyingButton ? 1 : 0;
    values.keyLevel = m_state.keyLevel;
    values.videoOutput = m_state.cards.selected;
    values.videoFormat = m_state.videoModes.selected;
    values.showPreview = m_state.previewShown ? 1 : 0;
    values.zoom = m_state.zoom.selected;
    settings::SaveLastSettings(m_db, values);
  } catch (const CppSQLite3Exception& e) {
    return std::string(e.errorMessage() ? e.errorMessage() : "");
  }
  return std::nullopt;
}

void CHalvornDlg::OnXServerLost() {
  // No box can be shown any more: a failure goes to stderr.
  if (std::optional<std::string> error = SaveLastUsedSettings())
    std::fprintf(stderr, "halvorn: the settings could not be saved: %s\n", error->c_str());
  // The card stops as on close; the web view is left alone, it needs the display.
  try {
    m_playout.stop(m_pCurrentDevice);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvorn: stopping the output: %s\n", e.what());
  }
}

// ---- Small control helpers ----

void CHalvornDlg::LimitTypedUrl(GtkEditable* editable, const gchar* text, gint length, gint* position,
                                gpointer self) {
  auto* dlg = static_cast<CHalvornDlg*>(self);
  // Only the operator's typing and pasting is limited: text the program sets
  // (command line, bookmark, loadUrl) goes in whole. Typing comes with an
  // input event being handled; the program's changes are silent or come
  // without one.
  if (dlg->silent()) return;
  GdkEvent* current = gtk_get_current_event();
  if (!current) return;
  gdk_event_free(current);
  const glong present = g_utf8_strlen(gtk_entry_get_text(GTK_ENTRY(editable)), -1);
  const glong room = std::max<glong>(0, kUrlLimit - present);
  const glong typed = length < 0 ? g_utf8_strlen(text, -1) : g_utf8_strlen(text, length);
  if (typed <= room) return;
  // Only the part that fits goes in: the default handler is stopped and the
  // cut text inserted in its place, with this handler out of the way.
  g_signal_stop_emission_by_name(editable, "insert-text");
  if (room == 0) {
    gdk_display_beep(gdk_display_get_default());
    return;
  }
  const gint bytes = static_cast<gint>(g_utf8_offset_to_pointer(text, room) - text);
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(&CHalvornDlg::LimitTypedUrl), self);
  gtk_editable_insert_text(editable, text, bytes, position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(&CHalvornDlg::LimitTypedUrl), self);
}

void CHalvornDlg::SetKeyLevelLabel(int level) { m_lblKeyLevel->set_text("Key Level:(" + std::to_string(level) + ")"); }

int CHalvornDlg::CheckedKeyingButton() const {
  if (m_radNoKeying->get_active()) return control_id::kNoKeyingButton;
  if (m_radInternalKeying->get_active()) return control_id::kInternalKeyingButton;
  if (m_radExternalKeying->get_active()) return control_id::kExternalKeyingButton;
  return control_id::kNoKeyingButtonChecked;
}

void CHalvornDlg::CheckKeyingButton(int id) {
  EditState().checkedKeyingButton = KeyingModeForButton(id) ? id : control_id::kNoKeyingButtonChecked;
  SilentUpdate guard(*this);
  switch (id) {
    case control_id::kNoKeyingButton: m_radNoKeying->set_active(true); break;
    case control_id::kInternalKeyingButton: m_radInternalKeying->set_active(true); break;
    case control_id::kExternalKeyingButton: m_radExternalKeying->set_active(true); break;
    default: m_radNoneChecked->set_active(true); break;
  }
}
