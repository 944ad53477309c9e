// The keyer's state published for the remote-control service thread, so that
// read-only queries are answered there without waiting for the
// user-interface thread (a tick holds it for milliseconds).
//
// The rule that keeps the answers right (KeyerStateSnapshot, invariant 1):
// everything on the user-interface thread that may change what State() or
// Bookmarks() return marks the snapshot changed before the event that does it
// is over, and the snapshot is published again once the thread returns to
// its main loop. What marks it:
//   - every change of the keyer's state (m_state), made through EditState
//     whatever makes it: the operator's input on a control, a remote command,
//     the program, a timer or an engine callback;
//   - the bookmark list, the one control that still holds what Bookmarks()
//     returns, whatever changes it; and the buttons whose actions change
//     fields behind them (Go, ONLINE, Set output audio device);
//   - every posted message but the output's ticks and forwarded input, which
//     change no state (a tick that fails stops the output, and StartOutput
//     and StopOutput mark it themselves).
// Publishing runs once per turn of the main loop (MainLoopTurns), so it
// follows every event of the thread, nested loops included, and costs a test
// of one flag when nothing changed.
//
// Per connection, a read after a write sees the write: the service answers a
// request itself only while no earlier request of that connection is
// unfinished, and OnRemoteRequest publishes before it finishes a request.

#include "keyer/app/halvorn_dlg.h"
#include "keyer/app/remote_commands.h"
#include "keyer/app/snapshot_command_target.h"

void CHalvornDlg::StartStatePublishing() {
  auto mark = [this] { MarkStateChanged(); };
  auto markOnEntries = [this, mark](const Glib::RefPtr<Gtk::TreeModel>& model) {
    if (!model) return;
    model->signal_row_inserted().connect([mark](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator&) { mark(); });
    model->signal_row_deleted().connect([mark](const Gtk::TreeModel::Path&) { mark(); });
    model->signal_row_changed().connect([mark](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator&) { mark(); });
    model->signal_rows_reordered().connect(
        [mark](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator&, int*) { mark(); });
  };
  markOnEntries(m_bookmarkStore);
  for (Gtk::Button* button : {m_btnGo, m_btnOnline, m_btnSetAudio}) button->signal_clicked().connect(mark);

  m_pPublishTurns = std::make_unique<MainLoopTurns>([this] { PublishState(); });
  m_bStatePublishing = true;
}

void CHalvornDlg::StopStatePublishing() {
  m_pPublishTurns.reset();
  // From here on every request goes to the window, which drops it once it is gone.
  m_stateSnapshot.markChanged();
  m_bStatePublishing = false;
}

void CHalvornDlg::MarkStateChanged() { m_stateSnapshot.markChanged(); }

void CHalvornDlg::PublishState() {
  if (!m_bStatePublishing || !m_stateSnapshot.stale()) return;
  m_stateSnapshot.publish({State(), Bookmarks()});
}

bool CHalvornDlg::AnswerFromSnapshot(const CWebSocketService::Request& request) {
  std::shared_ptr<const KeyerStateSnapshot::Value> value = m_stateSnapshot.current();
  if (!value) return false;
  CWebSocketService* service = &m_service;
  SnapshotCommandTarget target(
      std::move(value),
      [service](const std::string& text, std::uint64_t connection) { service->QueueReply(text, connection); },
      [service](std::uint64_t connection) { return service->IsAuthenticated(connection); });
  return RemoteCommands(target).AnswerQuery(request.text, request.connectionSerial);
}
