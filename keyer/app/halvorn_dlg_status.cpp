// The controller's status events: remote clients that subscribe get the
// on-air state whenever it changes. After each turn of the main loop (so after
// every posted message, control signal and engine callback) the state is read
// once and sent to the subscribers whose last event differs (StatusSubscriptions).
// A reading costs about 20 us (measured with two software cards); it is made
// only while someone is subscribed.

#include "keyer/app/halvorn_dlg.h"

void CHalvornDlg::SubscribeStatus(std::uint64_t connection, bool subscribe) {
  if (subscribe) {
    m_statusSubscriptions.subscribe(connection);
    if (!m_pStatusTurns) m_pStatusTurns = std::make_unique<MainLoopTurns>([this] { PublishStatus(); });
  } else {
    m_statusSubscriptions.unsubscribe(connection);
  }
}

void CHalvornDlg::PublishStatus() {
  // The controls are gone with the window; nobody is left to tell.
  if (m_bWindowDestroyed || !m_pWindow) return;
  // Nothing to read the state for until someone subscribes again.
  if (m_statusSubscriptions.empty()) return;
  m_statusSubscriptions.publish(
      StatusSnapshotOf(State()), [this](std::uint64_t connection) { return m_service.IsCurrentConnection(connection); },
      [this](const std::string& text, std::uint64_t connection) { m_service.QueueReply(text, connection); });
}
