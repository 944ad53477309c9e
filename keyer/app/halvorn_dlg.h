#pragma once

// The keyer's main window and controller. It owns the keyer's state (one
// KeyerState, which the controls render) and every long-lived object, and every event reaches it on the user-interface thread:
// control signals, posted window messages (the output timer, forwarded input,
// remote requests) and the web engine's callbacks.
//
// One class over several files in keyer/app, each named for its part:
//   halvorn_dlg.cpp                 construction, initialisation, message routing, teardown
//   halvorn_dlg_bookmarks.cpp       the bookmark list and its table
//   halvorn_dlg_page.cpp            the web view and page loading
//   halvorn_dlg_input.cpp           the preview's input injected into the page
//   halvorn_dlg_cards.cpp           card discovery and the current card
//   halvorn_dlg_playout.cpp         output start/stop, the frame tick, keying and ONLINE
//   halvorn_dlg_audio.cpp           playback endpoints and the card's audio stream
//   halvorn_dlg_remote.cpp          the remote commands' actions (RemoteCommandTarget)
//   halvorn_dlg_authentication.cpp  the remote client's credential check
//   halvorn_dlg_preview.cpp         the controller's side of the preview thread
//   halvorn_dlg_state.cpp           the keyer's state (KeyerState): the controls drawn from it, the operator's input into it
//   halvorn_dlg_snapshot.cpp        that state published for queries answered on the service thread
//   halvorn_dlg_status.cpp          status events to subscribed remote clients
// The parts it owns or uses, each in its own files: PlayoutEngine (the run's
// worker, frame timer and card frame, with FrameHandoff between the threads),
// KeyerState (the state and its actions, the prefix search, the keying-button ids)
// and RemoteCommands (parsing and dispatch of the remote protocol against
// RemoteCommandTarget); the protocol's texts are in keyer/protocol.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "db/cppsqlite3.h"
#include "keyer/app/coalesced_redraw.h"
#include "keyer/app/keyer_messages.h"
#include "keyer/app/keyer_state.h"
#include "keyer/app/keyer_state_snapshot.h"
#include "keyer/app/main_loop_turns.h"
#include "keyer/app/playout_engine.h"
#include "keyer/app/remote_command_target.h"
#include "keyer/app/status_events.h"
#include "keyer/output/audio_endpoints.h"
#include "keyer/output/audio_endpoints_worker.h"
#include "keyer/output/program_audio_capture.h"
#include "keyer/output/decklink_api.h"
#include "keyer/output/device_record.h"
#include "keyer/output/output_format.h"
#include "keyer/remote/web_socket_service.h"
#include "keyer/web/web_core.h"
#include "platform/event.h"
#include "platform/timer_queue.h"
#include "platform/window_message.h"

class CCustomCommandLineInfo;
class CPreviewThread;
struct CHalvornDlgTestAccess;  // defined by the tests (tests/app/main_window_fixture.h)

enum class PageState { Ready = 0, Loading = 1, NotReady = 2 };

class CHalvornDlg : public platform::MessageWindow,
                    public WebViewListener,
                    public IDeckLinkVideoOutputCallback,
                    public IDeckLinkAudioOutputCallback,
                    public RemoteCommandTarget {
 public:
  // cmdInfo: the parsed command line (the application object's); it outlives the dialog.
  explicit CHalvornDlg(const CCustomCommandLineInfo& cmdInfo);
  ~CHalvornDlg() override;

  // Runs the window modally: creates it, initialises it, shows it and returns
  // once the dialog has ended and its window is destroyed.
  int DoModal();

  // The parts of DoModal, for tests that drive the window step by step.
  bool Create();           // window creation (starts the preview thread) and OnInitDialog
  void RunModalLoop();     // runs the main loop until EndDialog
  void EndDialog(int result);
  void DestroyWindow();    // WM_DESTROY: stops output, saves the settings, frees the output objects
  // The close box and the system menu's Close: the preview handshake, then the end of the dialog.
  void OnClose();
  // Escape: ends the dialog through the same stop sequence as the close box.
  void OnCancel();
  // SIGINT and SIGTERM (GLib signal sources while DoModal runs, until the
  // settings are saved): the close box's OnClose. A signal of a kind already
  // received ends the process at once (Ctrl-C pressed again while the close
  // hangs); the first of the other kind only joins the close under way, as a
  // terminal's Ctrl-C reaches the keyer together with its script's SIGTERM.
  static gboolean OnInterruptSignal(gpointer self);
  static gboolean OnTerminateSignal(gpointer self);
  gboolean OnStopSignal(int signal);

  Gtk::Window* window() const { return m_pWindow; }

  // ---- Settings and start-up (halvorn_dlg.cpp) ----
  bool OnInitDialog();
  void OnDestroy();
  // The last-used settings from the controls into the table; the database's
  // message when it refused them.
  std::optional<std::string> SaveLastUsedSettings();
  // The X server has gone (the process ends after it): the settings are
  // saved and the card stopped, without a box or the display.
  void OnXServerLost();

  // ---- Bookmarks (halvorn_dlg_bookmarks.cpp) ----
  void LoadBookmarks();
  // "Bookmark this": a row and a table record for the page's title and the
  // URL; the new id, or 0 after a message box when the table refused it.
  std::int64_t AddBookmark(const std::string& url);
  void OnBookmarkThis();
  void OnBookmarkKeyDown(unsigned keyCode);
  void OnBookmarkDblClk();
  struct BookmarkItem {
    std::int64_t id;
    std::string url;
  };
  std::vector<BookmarkItem> GetBookmarkList() const;
  // Removes the row of that BookmarkId (titles need not be unique).
  void RemoveBookmarkRowById(std::int64_t id);
  // The selection mark made to agree with the list's highlighted row.
  void SyncBookmarkSelectionMark();

  // ---- Web view and page loading (halvorn_dlg_page.cpp) ----
  void StartWebCore();
  void LoadPage(const std::string& url);
  void GoToUrl();
  void ExecuteJavascript(const std::string& script) override;
  void EvaluateJavascript(const std::string& script, int timeoutMs, ScriptCompletion done) override;
  void onNavigationStarted(WebView* caller, const std::string& url, const std::string& frameName) override;
  void onLoadingFinished(WebView* caller) override;
  void onTitleReceived(WebView* caller, const std::string& title, const std::string& frameName) override;
  // The page's process ended: its transparent picture goes on air, then the
  // page loads again, once; a second end before it has loaded leaves it off air.
  void onWebProcessTerminated(WebView* caller) override;
  // From the tick: counts down the ticks of transparent picture, then reloads.
  void ReloadAfterPageEnded();

  // ---- Input injection (halvorn_dlg_input.cpp) ----
  platform::LRESULT OnForwardedKey(unsigned forwardedMsg, platform::WPARAM wParam, platform::LPARAM lParam);
  platform::LRESULT OnForwardedMouse(platform::WPARAM wParam, platform::LPARAM lParam);

  // ---- Cards (halvorn_dlg_cards.cpp) ----
  // Whether the card may be used, asked of the driver that offered it; the
  // answer to a driver's version question is kept in `answers` by driver name.
  bool CheckDriverVersion(IDeckLink* card, std::map<std::string, bool>& answers);
  void DiscoverCards();
  bool SelectVideoDevice(const std::string& modelName);
  void OnCardSelChange();

  // ---- Playout (halvorn_dlg_playout.cpp; the worker's copies are PlayoutEngine's) ----
  void StartOutput();
  void StopOutput();
  // One field's tick; tick: the WM_TIMER parameter (PlayoutEngine::tickParameter).
  void RenderTick(platform::LPARAM tick);
  void ApplyKeying();
  void SetOnline(bool online);
  // The keying state's actions, the one way the keying mode and the key
  // level change (the buttons, the slider and the remote commands all come
  // here): the state, then the controls rendered from it, then the keyer.
  void ChangeKeyingMode(int keyingMode);
  // How a change's controls are drawn: at once (the operator's own input, the
  // program), or late and coalesced (remote commands, which may stream).
  enum class Drawn { Now, Coalesced };
  void ChangeKeyLevel(int level, Drawn drawn = Drawn::Now);  // clamped to 0..255
  // The controls drawn from the state, as the program (no change signal runs).
  void RenderKeying();    // the checked keying button and the slider's sensitivity
  void RenderKeyLevel();  // the slider and its label
  // Gives the level (0..255) to the current card's keyer and remembers it.
  void SetKeyerLevel(int level);
  // Brings the ONLINE/OFFLINE state and its button in line with the keyer.
  void RefreshOnline();
  bool HasKeyer() const { return m_pCurrentDevice && m_pCurrentDevice->keyer; }
  void OnFormatSelChange();
  void OnKeyingClicked(int keyingMode);
  void OnKeyLevelScroll();
  void OnOnlineClicked();
  bool DrawOnlineButton(const Cairo::RefPtr<Cairo::Context>& cr);
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* completedFrame, BMDOutputFrameCompletionResult result) override;
  HRESULT ScheduledPlaybackHasStopped() override;
  protocol::OutputStatisticsFields OutputStatistics() const override;

  // ---- Audio (halvorn_dlg_audio.cpp) ----
  // Start-up: the 384000-byte audio block buffer and its counters.
  void InitAudioBuffer();
  // Start-up, before the web engine starts: the program sink (the web
  // processes play into it), its capture for the card and the loopback to the
  // default sink; the endpoint worker. Exit: both stopped, the sink unloaded.
  void StartProgramAudio();
  void StopProgramAudio();
  // Every kProgramAudioWatchMs on the user-interface thread: after the sound
  // server came back, the page is loaded anew, since the web engine's own
  // sound stream ended with the old server and does not come back by itself.
  bool WatchProgramAudio();
  void DiscoverAudioEndpoints();
  // answered (may be empty): called on the user-interface thread once the
  // sound server has answered, true when it took the new default. False (and
  // answered never called) when no entry of the map is selected.
  bool SetOutputAudioDevice(std::function<void(bool taken)> answered = nullptr);
  void SetDefaultAudioEndpoint(const std::string& endpointId, std::function<void(bool taken)> answered = nullptr);
  // WM_AUDIO_DEVICE_SET: the endpoint worker's outcome on the user-interface thread.
  platform::LRESULT OnAudioDeviceSet(platform::LPARAM lParam);
  HRESULT RenderAudioSamples(bool preroll) override;
  void ScheduleAudioBlock(IDeckLinkOutput* output);
  // Card thread: fills the card's buffer from the program sound up to the
  // lead that lines the sound up with the picture.
  void FeedProgramAudio(IDeckLinkOutput* output);
  // Card thread: the sample frames the card should hold ahead of its clock.
  std::uint32_t ProgramAudioLeadFrames(IDeckLinkOutput* output);
  // Sets the sound in flight right when it is off its aim (card thread).
  void AlignProgramAudio(std::uint32_t cardFrames);
  void MeasureCaptureDelay(std::int64_t delayUs);

  // ---- Remote control (halvorn_dlg_remote.cpp, halvorn_dlg_authentication.cpp) ----
  // WM_REMOTE_REQUEST: takes one request from the service and runs it through RemoteCommands.
  platform::LRESULT OnRemoteRequest();
  // The keying mode of that name (compared without regard to case), if the
  // current card supports it: returns 1..3 (KeyingMode + 1), 0 when refused.
  int SetKeyModeByName(const std::string& name);
  bool CheckClientCredentials(const std::string& passwordDigest, const std::string& userDigest) override;
  // RemoteCommandTarget: what the remote commands read and do.
  void QueueReply(const std::string& text, std::uint64_t connection) override;
  bool IsAuthenticated(std::uint64_t connection) const override;
  void SetAuthenticated(std::uint64_t connection) override;
  KeyerState State() const override;
  std::vector<protocol::BookmarkEntry> Bookmarks() const override;
  void LoadUrlFromRemote(const std::string& url, std::uint64_t connection) override;
  bool SelectCardByPrefix(const std::string& name) override;
  bool SelectVideoModeByPrefix(const std::string& name) override;
  bool SetKeyMode(const std::string& name) override;
  void SetKeyLevel(int level) override;
  std::int64_t SaveBookmark(const std::string& url) override;
  std::int64_t SaveBookmarkTitled(const std::string& url, const std::string& title) override;
  bool DeleteBookmark(std::int64_t id) override;
  bool SelectAudioDevice(const std::string& name, std::function<void(bool taken)> answered) override;
  bool SelectZoomByPrefix(const std::string& zoom) override;
  void TogglePreview() override;
  void RequestPreviewSnapshot(std::uint64_t connection) override;
  void SubscribeStatus(std::uint64_t connection, bool subscribe) override;
  // After each turn of the main loop: the state to the subscribers it is news to.
  void PublishStatus();
  // A database failure met while serving a remote client: a debug line, and a
  // box that does not block the window, shown once per client connection.
  void ReportRemoteDatabaseError(const std::string& message);
  // A remote request read the table: the next failure is shown again.
  void RemoteDatabaseReadsAgain();

  // ---- The published state (halvorn_dlg_snapshot.cpp) ----
  // Something State() or Bookmarks() shows may be changing (user-interface thread).
  void MarkStateChanged();
  // Publishes State() and Bookmarks() if a change has been marked since the
  // last publish; runs after every event of the user-interface thread.
  void PublishState();
  // Service thread: answers a read-only query of the request from the
  // published state; false when it is not one or the state is being changed.
  bool AnswerFromSnapshot(const CWebSocketService::Request& request);

  // ---- Preview (halvorn_dlg_preview.cpp) ----
  void StartPreviewThread();
  void ApplyPreviewSettings();
  // The preview window shown or hidden as the state's preview flag says.
  void OnShowPreviewClicked();
  void OnZoomSelChange();
  void SetPreviewCaption(const std::string& caption);
  void ClosePreviewAndWait();

  // ---- Fields (the operating state is m_state, read through State()) ----
  const CCustomCommandLineInfo& m_cmdInfo;
  CppSQLite3DB m_db;
  std::string m_strAppDataFolder;
  std::string m_strDataFolder;
  bool m_bOutputRunning = false;
  // The level last given to the current card's keyer; -1 before the first.
  int m_nKeyerLevel = -1;
  std::string m_strPageTitle;
  std::string m_strPageAddress;  // the address the current view was last told to load
  // After the page's process ended: ticks of transparent picture still to go
  // out before the page loads again (0: no reload due), and whether the reload
  // has been spent since the page last finished loading.
  int m_nTicksBeforePageReload = 0;
  bool m_bPageReloadSpent = false;
  // The page's process has ended and no page has loaded since (status events).
  bool m_bPageProcessEnded = false;

  // Playout: the run's format, the worker, the frame timer and the card frame.
  PlayoutEngine m_playout;
  std::string m_strOutputModeName;  // the running output's mode (its display name); empty without a card
  const OutputFormat& outputFormat() const { return m_playout.format(); }
  // Written on the user-interface thread only (the web view's callbacks, the
  // tick, start and stop); atomic so a test may read it from anywhere.
  std::atomic<PageState> m_pageState{PageState::NotReady};
  bool m_bInRenderTick = false;  // RenderTick is running (a nested tick does not pump the engine)
  sigc::connection m_pictureRequestTurn;  // the page clock's request after a tick, while one waits

  // Cards.
  std::vector<std::unique_ptr<DeviceRecord>> m_deviceRecords;
  DeviceRecord* m_pCurrentDevice = nullptr;
  ComPtr<IDeckLinkIterator> m_pDeckLinkIterator;
  int m_nSavedVideoOutput = 0;  // "VideoOutput" and "VideoFormat", held until the start-up selection
  int m_nSavedVideoFormat = 0;

  // Web renderer.
  std::unique_ptr<WebCore> m_pWebCore;
  WebView* m_pWebView = nullptr;
  int m_nLoadUrlNotify = 0;
  std::uint64_t m_nLoadUrlConnection = 0;  // the client whose loadUrl the notifications answer

  // Audio.
  std::vector<unsigned char> m_audioBuffer;  // two seconds of 48 kHz 16-bit stereo: 384000 bytes
  std::uint32_t m_nAudioSplitFlag = 0;
  std::uint32_t m_nAudioBlockLength = 0;  // sample frames
  std::uint32_t m_nAudioSplitPoint = 0;   // sample frames
  std::uint32_t m_nAudioTimeScale = 0;    // units per second
  std::atomic<std::uint32_t> m_nAudioBlockCounter{0};
  // Card thread only: a call without preroll has come since the last preroll
  // call, so the next preroll call begins a new stream.
  bool m_bAudioStreamPlaying = false;
  std::map<std::string, std::string> m_audioEndpoints;  // friendly name -> endpoint id, byte order
  std::unique_ptr<AudioEndpoints> m_pAudioEndpoints;  // the start-up listing's connection, released after it
  // The page's sound for the card; made before the web engine, reset at exit
  // after the cards' callbacks are gone, so the card thread sees it unchanged.
  std::unique_ptr<ProgramAudioCapture> m_pProgramAudio;
  std::unique_ptr<AudioEndpointsWorker> m_pAudioWorker;  // every request to the server after start-up
  // Card thread only: the block in the buffer was refused and is offered
  // again; the lead in force, in sample frames.
  bool m_bAudioBlockPending = false;
  std::uint32_t m_nAudioLeadFrames = 0;
  std::int64_t m_nAudioSilenceOwed = 0;   // sample frames of silence still to put in (AlignProgramAudio)
  double m_dAudioInFlightError = 0;        // the sound in flight less its aim, averaged, in sample frames
  std::uint32_t m_nAudioAlignCalls = 0;    // calls averaged since the last alignment
  bool m_bAudioAlignPending = false;       // a new lead or a new start of the capture is to be lined up
  std::atomic<std::uint64_t> m_nAudioAlignments{0};  // times the sound in flight was set right
  std::int64_t m_nAudioPendingDelayUs = -1;  // the refused block's capture delay (FeedProgramAudio)
  double m_dAudioCaptureDelayUs = 0;         // measured: delivery to leaving the card, less the lead (MeasureCaptureDelay)
  std::uint32_t m_nAudioDelaySamples = 0;    // card calls in m_dAudioCaptureDelayUs, up to a second's
  // Requests to the endpoint worker whose outcome has not come back (user-interface thread).
  int m_nAudioRequestsPending = 0;
  // A remote setAudioDevice waits for its answer: later remote requests wait
  // meanwhile (as many as were posted), so that replies keep their order.
  bool m_bRemoteAudioReplyPending = false;
  int m_nDeferredRemoteRequests = 0;
  bool m_bAudioReplyInHand = false;          // its request is not yet finished with the service
  std::uint64_t m_nAudioReplyConnection = 0;  // whose request that is
  std::uint64_t m_nProgramAudioConnections = 0;  // the capture's set-ups seen by WatchProgramAudio
  std::uint64_t m_nPageReloadsForSound = 0;      // pages loaded anew after the sound server came back
  sigc::connection m_programAudioWatch;

  // Remote control and preview. The published state comes before the service,
  // whose thread reads it until the service is destroyed.
  KeyerStateSnapshot m_stateSnapshot;
  CWebSocketService m_service;
  CPreviewThread* m_pPreviewThread = nullptr;  // not owned: deletes itself when its thread ends
  StatusSubscriptions m_statusSubscriptions;
  std::unique_ptr<MainLoopTurns> m_pStatusTurns;  // from the first subscription on

  // ---- Controls (template 102), bound by id when the window is created ----
  Gtk::Window* m_pWindow = nullptr;
  Gtk::ComboBoxText* m_cmbCards = nullptr;        // 1000
  Gtk::ComboBoxText* m_cmbFormats = nullptr;      // 1003
  Gtk::Entry* m_editUrl = nullptr;                // 1007
  Gtk::Button* m_btnGo = nullptr;                 // 1011
  Gtk::Scale* m_sldKeyLevel = nullptr;            // 1012
  Gtk::RadioButton* m_radNoKeying = nullptr;      // 1013
  Gtk::RadioButton* m_radInternalKeying = nullptr;  // 1014
  Gtk::RadioButton* m_radExternalKeying = nullptr;  // 1015
  Gtk::RadioButton* m_radNoneChecked = nullptr;   // hidden: stands for "no keying button checked"
  Gtk::Label* m_lblKeyLevel = nullptr;            // 1016
  Gtk::Label* m_lblStatus = nullptr;              // 1017
  Gtk::TreeView* m_lstBookmarks = nullptr;        // 1018
  Glib::RefPtr<Gtk::ListStore> m_bookmarkStore;
  Gtk::Button* m_btnBookmarkThis = nullptr;       // 1019
  Gtk::ComboBoxText* m_cmbZoom = nullptr;         // 1025
  Gtk::CheckButton* m_chkShowPreview = nullptr;   // 1026
  Gtk::Button* m_btnOnline = nullptr;             // 1027
  Gtk::ComboBoxText* m_cmbAudio = nullptr;        // 1028
  Gtk::Button* m_btnSetAudio = nullptr;           // 1029

  // The bookmark list's selection mark: the highlighted row, -1 when none is.
  int m_nBookmarkSelectionMark = -1;

  // The one place a failure is shown to the operator. While a posted message
  // (a remote request, a tick, forwarded input) is being handled the box does
  // not block, so the output and the other clients go on; otherwise it is
  // modal to the main window.
  void ReportError(const std::string& text, const std::string& caption);
  void ReportPlayoutError(const PlayoutError& error);

  // The entry texts of a list, top to bottom (empty for a null list).
  static std::vector<std::string> ComboEntries(Gtk::ComboBoxText* combo);

  // The most characters the operator may type into the URL field; text the
  // program sets (command line, bookmark, loadUrl) is never cut.
  static constexpr int kUrlLimit = 1000;
  // The URL field's insert-text handler that keeps typing within kUrlLimit.
  static void LimitTypedUrl(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer self);

  // Sets the key level label to "Key Level:(%d)".
  void SetKeyLevelLabel(int level);
  // The keying radio button the window shows checked (control_id::k*KeyingButton),
  // or control_id::kNoKeyingButtonChecked: what the operator sees, for tests
  // that compare it with the state.
  int CheckedKeyingButton() const;
  // The state's checked keying button becomes this one (control_id::k*KeyingButton;
  // any other id: none of the three), and the buttons show it.
  void CheckKeyingButton(int id);

  // Changes made by the program are not user actions: while one is made, the
  // control signals that would run a handler are ignored: a control changed
  // by the program sends no notification.
  class SilentUpdate {
   public:
    explicit SilentUpdate(CHalvornDlg& dlg) : m_dlg(dlg) { ++m_dlg.m_nSilentUpdates; }
    ~SilentUpdate() { --m_dlg.m_nSilentUpdates; }
   private:
    CHalvornDlg& m_dlg;
  };
  bool silent() const { return m_nSilentUpdates > 0; }

 protected:
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) override;

 public:
  // The default handling of a message the window does not handle itself;
  // counts them (a timer of another id ends up here).
  platform::LRESULT DefWindowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam);

 private:
  // The one keyer state; the controls show it (halvorn_dlg_state.cpp).
  KeyerState m_state;
  // The state to change: every change goes through here, so that the
  // published state and the status events learn of it whatever made it (a
  // control, a posted message, a timer, an engine callback).
  KeyerState& EditState();
  // The controls drawn from the state, as the program (no change signal runs
  // a handler). Each redraws only what differs.
  void RenderUrl();
  void RenderCardLists();  // the card and video-mode lists
  void RenderZoom();
  void RenderAudioDevices();
  void RenderPreviewShown();
  void RenderList(Gtk::ComboBoxText* combo, const ListState& list);
  // The operator's change of a control, taken into the state (the control's
  // signal, outside a SilentUpdate), before the handler of the change runs.
  void TakeUrlTyped();
  void TakeListSelection(Gtk::ComboBoxText* combo, ListState KeyerState::*list);

  bool BindControls();
  void ConnectSignals();
  // The controls' signals that mark the state changed, and the main-loop
  // source that publishes it; and their end, when the window goes.
  void StartStatePublishing();
  void StopStatePublishing();
  void ApplyLastSettingsRow(const std::string& name, int value);
  void ApplyCommandLineFirstStep();
  void ApplyCommandLineSecondStep();
  // The message map behind windowProc.
  platform::LRESULT RouteMessage(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam);
  // The bookmark row and record without any message box: the new id, or 0
  // with the database's message in error.
  std::int64_t InsertBookmarkRow(const std::string& url, const std::string& title, std::string& error);

  // Read by tests only, through CHalvornDlgTestAccess.
  friend struct CHalvornDlgTestAccess;
  unsigned m_nDefaultProcessed = 0;  // messages that reached DefWindowProc
  int m_nPreviewRate = 50;           // previews a second at most
  int m_nPreviewAccumulator = 0;     // preview decimation: ticks' worth of m_nPreviewRate carried over
  // A database failure of a remote request is shown once; the ones after it
  // are counted until a remote request reads the table again.
  bool m_bRemoteDatabaseErrorShown = false;
  unsigned long m_nRemoteDatabaseErrorsSinceShown = 0;

  int m_nSilentUpdates = 0;
  std::unique_ptr<MainLoopTurns> m_pPublishTurns;  // publishes the state after each event
  // The slider and its label drawn after remote changes of the key level, at
  // most once per kCoalescedRedrawInterval; from window creation until its destruction.
  static constexpr std::chrono::milliseconds kCoalescedRedrawInterval{40};
  std::unique_ptr<CoalescedRedraw> m_pKeyLevelRedraw;
  // The ONLINE state the button last drew; none before its first drawing.
  std::optional<bool> m_onlineDrawn;
  bool m_bStatePublishing = false;      // from window creation until its destruction
  int m_nPostedMessageDepth = 0;  // windowProc calls under way (nested while a box or dialog runs)
  Glib::RefPtr<Gtk::Builder> m_builder;
  Glib::RefPtr<Glib::MainLoop> m_modalLoop;
  int m_nModalResult = 0;
  bool m_bWindowDestroyed = false;
  // The close has begun (OnClose): from here on nothing starts the output again.
  bool m_bClosing = false;
  // The stop signals received so far (OnStopSignal).
  bool m_bInterruptReceived = false;
  bool m_bTerminateReceived = false;
};
