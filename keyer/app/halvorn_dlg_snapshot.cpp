// The keyer's state published for the remote-control service thread, so that
// read-only queries are answered there without waiting for the
// user-interface thread (a tick holds it for milliseconds).
//
// The rule that keeps the answers right (KeyerStateSnapshot, invariant 1):
// everything on the user-interface thread that may change what State() or
// Bookmarks() return marks the snapshot changed before the event that does it
// is over, and the snapshot is published again once the thread returns to
// its main loop. What marks it:
//   - the controls that hold the state, whatever changes them (the operator,
//     the program, a test): the URL field, the four lists and their entries,
//     the key-level slider, the keying buttons, Show Preview, the bookmark
//     list; and the buttons whose actions change fields behind them (Go,
//     ONLINE, Set output audio device);
//   - every posted message but the output's ticks and forwarded input, which
//     change no state (a tick that fails stops the output, and StartOutput
//     and StopOutput mark it themselves).
// Publishing runs in the prepare step of a main-loop source of the highest
// priority, so it follows every event of the thread, nested loops included,
// and costs a test of one flag when nothing changed.
//
// Per connection, a read after a write sees the write: the service answers a
// request itself only while no earlier request of that connection is
// unfinished, and OnRemoteRequest publishes before it finishes a request.

#include <glib.h>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/app/remote_commands.h"
#include "keyer/app/snapshot_command_target.h"

namespace {

// A source that never dispatches: its prepare step runs before every wait of
// the main loop, after the events of the turn before.
struct PublishSource {
  GSource base;
  CHalvornDlg* dlg;
};

gboolean PreparePublish(GSource* source, gint* timeout) {
  *timeout = -1;
  reinterpret_cast<PublishSource*>(source)->dlg->PublishState();
  return FALSE;
}

gboolean CheckPublish(GSource*) { return FALSE; }

gboolean DispatchPublish(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs s_publishSourceFuncs = {PreparePublish, CheckPublish, DispatchPublish, nullptr, nullptr, nullptr};

// Ahead of every other source, so that its prepare step always runs (GLib
// stops preparing sources below the priority of one that is ready).
constexpr int kPublishPriority = G_PRIORITY_HIGH - 100;

}  // namespace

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
  m_editUrl->signal_changed().connect(mark);
  for (Gtk::ComboBoxText* combo : {m_cmbCards, m_cmbFormats, m_cmbZoom, m_cmbAudio}) {
    combo->signal_changed().connect(mark);
    markOnEntries(combo->get_model());
  }
  m_sldKeyLevel->signal_value_changed().connect(mark);
  for (Gtk::RadioButton* button : {m_radNoKeying, m_radInternalKeying, m_radExternalKeying, m_radNoneChecked})
    button->signal_toggled().connect(mark);
  m_chkShowPreview->signal_toggled().connect(mark);
  markOnEntries(m_bookmarkStore);
  for (Gtk::Button* button : {m_btnGo, m_btnOnline, m_btnSetAudio}) button->signal_clicked().connect(mark);

  GSource* source = g_source_new(&s_publishSourceFuncs, sizeof(PublishSource));
  reinterpret_cast<PublishSource*>(source)->dlg = this;
  g_source_set_priority(source, kPublishPriority);
  g_source_attach(source, g_main_context_get_thread_default());
  m_pPublishSource = source;
  m_bStatePublishing = true;
}

void CHalvornDlg::StopStatePublishing() {
  if (m_pPublishSource) {
    g_source_destroy(m_pPublishSource);
    g_source_unref(m_pPublishSource);
    m_pPublishSource = nullptr;
  }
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
