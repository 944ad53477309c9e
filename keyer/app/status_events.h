#pragma once

// The status events of subscribed remote clients: what one carries, when the
// keyer's state counts as on air, and which connection was last sent what.
//
// The rule: after every event the user-interface thread handles (a posted
// message, a control signal, an engine callback) the controller takes one
// snapshot of its state (KeyerState) and hands it to publish(); each
// subscribed connection whose last event differs from it gets it. So a change
// is sent once, however many steps made it, and a step that changes nothing
// sends nothing. A new subscriber's first event is the state at that moment.
//
// Invariants:
//   1. A connection gets events only between its subscribe() and its
//      unsubscribe() or its end; a connection that has gone is forgotten at
//      the next publish().
//   2. Two events sent in a row to one connection always differ in their
//      snapshot (text or the on-air members the text does not show).
//
// A value type without GTK or a service: the controller owns one, on the
// user-interface thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "keyer/app/keyer_state.h"
#include "keyer/protocol/protocol_replies.h"

// trevalonStatus's values of the state; the card's four are empty without a card.
protocol::StatusFields StatusFieldsOf(const KeyerState& state);

// On air: the output runs on a card and the key level in effect is above 0 (ONLINE).
bool IsOnAir(const KeyerState& state);

// One status event and the on-air state it stands for.
struct StatusSnapshot {
  std::string text;  // the statusChanged notification
  // On-air members the text does not show (ONLINE shows only as part of onAir).
  bool outputRunning = false;
  bool online = false;
  int keyingMode = noKeying;  // the mode in effect, which the checked button may not show

  bool operator==(const StatusSnapshot&) const = default;
};

// The event of the state: its currentUrl is the address last loaded (the URL
// field's text as it was loaded), so text typed into the field and not yet
// loaded is not on air and sends nothing.
StatusSnapshot StatusSnapshotOf(const KeyerState& state);

class StatusSubscriptions {
 public:
  using IsOpen = std::function<bool(std::uint64_t connection)>;
  using Send = std::function<void(const std::string& text, std::uint64_t connection)>;

  // From now on the connection gets events, the first at the next publish().
  void subscribe(std::uint64_t connection);
  void unsubscribe(std::uint64_t connection);
  bool empty() const { return m_last.empty(); }

  // Sends the snapshot to every subscribed, open connection whose last event
  // differs from it; forgets the connections that are no longer open.
  void publish(const StatusSnapshot& now, const IsOpen& isOpen, const Send& send);

 private:
  std::map<std::uint64_t, std::optional<StatusSnapshot>> m_last;  // connection -> last event sent
};
