// Status events without a window: what an event says, when the state is on
// air, and which subscriber is sent what as the state changes.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/status_events.h"

namespace {

// Builds one keyer state that is on air and checks what is derived from it: the JSON text of its
// snapshot, the on-air flag, and what the subscription store sends when states are published. The
// tests change fields of this state and compare the outcome, so it must start with output running,
// a card present and online set. For the subscription tests the fixture holds a set of open
// connection serials; publishing asks it which serials are still open and gathers the sends in a
// list, so neither a window nor a socket is needed.
KeyerState OnAirState() {
  KeyerState state;
  // The typed and the loaded address differ, so a snapshot built from the wrong one fails the text
  // comparison.
  state.url = "http://a/typed";
  state.loadedUrl = "http://a/lower";
  state.hasCard = true;
  state.cardName = "Software Card 1";
  // The number after the list is the selected index, counted from 0: here 1080i50, and for the
  // zoom below index 2, which is "50".
  state.videoModes = {{"1080i50", "720p50"}, 0};
  state.checkedKeyingButton = control_id::kInternalKeyingButton;
  state.keyingMode = internalKeying;
  state.keyLevel = 200;
  state.online = true;
  state.zoom = {{"100", "25", "50", "75"}, 2};
  state.previewShown = true;
  state.currentAudioDevice = "Desk";
  state.outputRunning = true;
  return state;
}

TEST(StatusEvents, AnEventCarriesTheLoadedAddressAndOnAir) {
  // The text is compared character by character, including the order of the keys and the uneven
  // spaces around the colons. The key level goes out as a quoted string, onAir as a bare boolean.
  EXPECT_EQ(StatusSnapshotOf(OnAirState()).text,
            R"({"type" : "notification", "id" : "statusChanged", "data" : {"currentStatus" : "OK", )"
            R"("currentUrl": "http://a/lower", "currentVideoCaptureDevice" : "Software Card 1", )"
            R"("currentVideoMode" : "1080i50", "currentKeyingMode" : "internalKeying", "currentKeyLevel" : "200", )"
            R"("currentLocalPreviewZoom" : "50", "currentLocalPreviewStatus" : "true", "currentAudioDevice" : "Desk", )"
            R"("onAir" : true, "pageProcessEnded" : false}})");
}

TEST(StatusEvents, OnAirNeedsRunningOutputACardAndTheKeyUp) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(KeyerState&);
    bool onAir;
  } cases[] = {
      {"as it is", [](KeyerState&) {}, true},
      {"OFFLINE", [](KeyerState& s) { s.online = false; }, false},
      {"output stopped", [](KeyerState& s) { s.outputRunning = false; }, false},
      {"no card", [](KeyerState& s) { s.hasCard = false; }, false},
      {"level 0 but ONLINE", [](KeyerState& s) { s.keyLevel = 0; }, true},
      {"external keying", [](KeyerState& s) { s.keyingMode = externalKeying; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh state, so its own change is the one difference.
    KeyerState state = OnAirState();
    c.change(state);
    EXPECT_EQ(IsOnAir(state), c.onAir) << c.what;
  }
}

class StatusSubscriptionsTest : public ::testing::Test {
 protected:
  // Publishes the state; returns what each connection was sent.
  std::vector<std::pair<std::uint64_t, std::string>> publish(const KeyerState& state) {
    std::vector<std::pair<std::uint64_t, std::string>> sent;
    // The send callback holds a reference to the local list, so it may run only during this call.
    subscriptions.publish(
        StatusSnapshotOf(state), [this](std::uint64_t c) { return open.count(c) > 0; },
        [&sent](const std::string& text, std::uint64_t c) { sent.emplace_back(c, text); });
    return sent;
  }
  using Sent = std::vector<std::pair<std::uint64_t, std::string>>;

  StatusSubscriptions subscriptions;
  // Being open is not being subscribed: nothing goes to 1 or 2 before subscribe is called for it.
  std::set<std::uint64_t> open{1, 2};
};

TEST_F(StatusSubscriptionsTest, OneEventPerChangeToSubscribersOnly) {
  KeyerState state = OnAirState();
  EXPECT_EQ(publish(state), Sent{});  // nobody subscribed
  subscriptions.subscribe(1);
  // The first event is the state at subscription; then only changes.
  EXPECT_EQ(publish(state), (Sent{{1, StatusSnapshotOf(state).text}}));
  EXPECT_EQ(publish(state), Sent{});
  subscriptions.subscribe(1);  // again: no repeat
  EXPECT_EQ(publish(state), Sent{});

  // Each change once, whatever it is; typing into the URL field is none.
  struct Step {
    const char* what;
    void (*change)(KeyerState&);
    bool sends;
  } steps[] = {
      {"level", [](KeyerState& s) { s.keyLevel = 128; }, true},
      {"the same level", [](KeyerState& s) { s.keyLevel = 128; }, false},
      {"OFFLINE", [](KeyerState& s) { s.online = false; }, true},
      {"typing in the URL field", [](KeyerState& s) { s.url = "http://a/typ"; }, false},
      {"a load", [](KeyerState& s) { s.loadedUrl = "http://a/typ"; }, true},
      {"keying button", [](KeyerState& s) { s.checkedKeyingButton = control_id::kExternalKeyingButton; }, true},
      {"keying in effect", [](KeyerState& s) { s.keyingMode = externalKeying; }, true},
      {"video mode", [](KeyerState& s) { s.videoModes.selected = 1; }, true},
      {"output stopped while OFFLINE", [](KeyerState& s) { s.outputRunning = false; }, true},
      {"ONLINE while stopped", [](KeyerState& s) { s.online = true; }, true},
      {"card", [](KeyerState& s) { s.cardName = "Software Card 2"; }, true},
  };
  // The state is not reset between steps, so their order counts: "the same level" sends nothing
  // because the step before already set 128. When the output stops, online is already false, so
  // the on-air flag stays false and the change is sent all the same.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(state);
    const Sent sent = publish(state);
    if (step.sends) EXPECT_EQ(sent, (Sent{{1, StatusSnapshotOf(state).text}}));
    else EXPECT_EQ(sent, Sent{});
  }

  subscriptions.unsubscribe(1);
  state.keyLevel = 10;
  EXPECT_EQ(publish(state), Sent{});
}

TEST_F(StatusSubscriptionsTest, EachSubscriberIsToldWhatIsNewToIt) {
  KeyerState state = OnAirState();
  subscriptions.subscribe(1);
  publish(state);
  subscriptions.subscribe(2);
  // The newcomer gets the state; the other has it already.
  EXPECT_EQ(publish(state), (Sent{{2, StatusSnapshotOf(state).text}}));
  state.online = false;
  // The list is compared in order, so serial 1 must be served before serial 2.
  EXPECT_EQ(publish(state), (Sent{{1, StatusSnapshotOf(state).text}, {2, StatusSnapshotOf(state).text}}));
  // A connection that has gone is forgotten: the same serial later is new.
  open.erase(1);
  state.online = true;
  EXPECT_EQ(publish(state), (Sent{{2, StatusSnapshotOf(state).text}}));
  open.insert(1);
  EXPECT_EQ(publish(state), Sent{});
  EXPECT_FALSE(subscriptions.empty());
  subscriptions.unsubscribe(2);
  // Serial 2 was the last one left, which shows that publishing while 1 was closed removed its
  // subscription and did not merely skip it.
  EXPECT_TRUE(subscriptions.empty());
}

}  // namespace
