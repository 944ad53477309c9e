/*
 * Turns the keyer's state into status events and sends them to subscribed connections.
 * StatusSnapshotOf() joins the fields and the on-air flag into one text, adding members that serve
 * only the comparison. publish() then holds that snapshot against the last one kept for the
 * connection in m_last.
 */
#include "keyer/app/status_events.h"

protocol::StatusFields StatusFieldsOf(const KeyerState& state) {
  protocol::StatusFields status;
  status.url = state.url;
  if (state.hasCard) {
    status.captureDevice = state.cardName;
    status.videoMode = state.videoModes.selectedText();
    status.keyingMode = std::string(state.checkedKeyModeName().value_or(""));
    status.keyLevel = std::to_string(state.keyLevel);
  }
  status.previewZoom = state.zoom.selectedText();
  status.previewShown = state.previewShown;
  status.audioDevice = state.currentAudioDevice;
  return status;
}

bool IsOnAir(const KeyerState& state) { return state.outputRunning && state.hasCard && state.online; }

StatusSnapshot StatusSnapshotOf(const KeyerState& state) {
  protocol::StatusFields fields = StatusFieldsOf(state);
  fields.url = state.loadedUrl;
  StatusSnapshot snapshot;
  snapshot.text = protocol::StatusChangedNotification(fields, IsOnAir(state), state.pageProcessEnded);
  snapshot.outputRunning = state.outputRunning;
  snapshot.online = state.online;
  snapshot.keyingMode = state.keyingMode;
  return snapshot;
}

void StatusSubscriptions::subscribe(std::uint64_t connection) {
  // A second subscribe of the same connection changes nothing: no repeat event.
  m_last.try_emplace(connection);
}

void StatusSubscriptions::unsubscribe(std::uint64_t connection) { m_last.erase(connection); }

void StatusSubscriptions::publish(const StatusSnapshot& now, const IsOpen& isOpen, const Send& send) {
  for (auto it = m_last.begin(); it != m_last.end();) {
    if (!isOpen(it->first)) {
      // erase() returns the following entry, so the loop continues without the increment, which
      // would skip one.
      it = m_last.erase(it);
      continue;
    }
    // A new subscriber's entry is an empty optional, unequal to any snapshot, so its first
    // publish() sends.
    if (it->second != now) {
      it->second = now;
      // The callback must leave this entry in place, because the iterator is advanced after it
      // returns.
      send(now.text, it->first);
    }
    ++it;
  }
}
