// The playout engine on the software card: the ticks, the field order of
// interlaced modes, the keyer, the start failures and format changes.

#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <cairomm/cairomm.h>
#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"
#include "tests/output/fake_web_view.h"

namespace {

using namespace std::chrono_literals;

std::string mode(const char* name, const char* code, int duration, int scale, const char* dominance) {
  return std::string(R"({"name": ")") + name + R"(", "code": ")" + code + R"(", "width": 8, "height": 6,
      "frameDuration": )" + std::to_string(duration) + R"(, "timeScale": )" + std::to_string(scale) +
         R"(, "fieldDominance": ")" + dominance + R"("})";
}

// One card of three small modes; in list order: fieldsLower, fieldsUpper, progressive.
const std::string kSmallModes = "[" + mode("fieldsUpper", "fuu1", 1000, 25000, "uppr") + "," +
                                mode("fieldsLower", "fll1", 1001, 30000, "lowr") + "," +
                                mode("progressive", "pro1", 1000, 50000, "prog") + "]";

std::string oneCard(const std::string& extra = "") {
  return R"({"cards": [{"modelName": "Playout Card", "modes": )" + kSmallModes + extra + "}]}";
}

class PlayoutTest : public CardWindowTest {
 protected:
  // Selects the format by name (as the operator would) and starts the output
  // with the synthetic view.
  void startWith(const std::string& format) {
    const auto entries = listEntries(dlg->m_cmbFormats);
    const auto found = std::find(entries.begin(), entries.end(), format);
    ASSERT_NE(entries.end(), found) << format;
    dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
    dlg->StartOutput();
    ASSERT_TRUE(dlg->m_bOutputRunning);
    view.install(*dlg);
  }

  bool pumpUntil(const std::function<bool()>& done) { return testsupport::pumpUntil(done, 20000ms); }

  ComPtr<SoftCard> currentCard() { return softCard(dlg->m_pCurrentDevice); }

  FakeWebView view{8, 6};
};

TEST_F(PlayoutTest, FieldsComeFromConsecutiveRendersInTheModesOrder) {
  struct Case {
    const char* format;
    bool interlaced;
    bool upperFirst;
  };
  const Case cases[] = {{"fieldsUpper", true, true}, {"fieldsLower", true, false}, {"progressive", false, false}};
  openWith(oneCard());
  ComPtr<SoftCard> card = currentCard();
  ASSERT_TRUE(card);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    view.renders = 0;
    const std::uint64_t before = card->videoState().framesDisplayed;
    startWith(c.format);
    ASSERT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= before + 3; }));
    // Fields the ticks skipped or repeated (a stalled user-interface thread, a
    // busy worker) break the count of renders: named when a check fails.
    const PlayoutStatistics ticks = dlg->m_playout.statistics();
    SCOPED_TRACE(::testing::Message() << "fields skipped " << ticks.fieldsSkipped << ", repeated "
                                      << ticks.fieldsRepeated << " before the stop");
    dlg->StopOutput();
    EXPECT_TRUE(view.destroyed);
    EXPECT_EQ(nullptr, dlg->m_pWebView);

    const int renders = view.renders;
    const int frames = static_cast<int>(card->videoState().framesDisplayed - before);
    // A frame is scheduled after its second field, or after every render when
    // progressive; the card shows it kLeadFrames later, so the last few built
    // are flushed by the stop.
    const int built = c.interlaced ? renders / 2 : renders;
    EXPECT_LE(frames, built);
    EXPECT_GE(frames, built - PlayoutEngine::kPoolFrames);
    EXPECT_EQ(c.interlaced ? renders % 2 : 0, dlg->outputFormat().fieldParity);

    // The last frame shown: its first field from an odd render 2F − 1, its
    // second from render 2F (each field one copy of its own render).
    const SoftCardPicture shown = card->displayedFrame();
    ASSERT_EQ(8, shown.width);
    ASSERT_EQ(6, shown.height);
    const bool secondLineFirst = !c.upperFirst;  // line 1 holds the first field
    const int lastRender = shown.pixel(0, c.interlaced && secondLineFirst ? 0 : 1)[0];
    if (c.interlaced) {
      EXPECT_EQ(0, lastRender % 2) << "a frame starts at an even field";
    }
    for (int y = 0; y < 6; ++y) {
      const bool firstField = (y % 2 == 0) == c.upperFirst;
      const int render = c.interlaced && firstField ? lastRender - 1 : lastRender;
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(static_cast<std::uint8_t>(render), shown.pixel(x, y)[0]) << "line " << y;
        ASSERT_EQ(y, shown.pixel(x, y)[1]) << "line " << y;
      }
    }
  }
}

TEST_F(PlayoutTest, WithoutACardThePageStillTicksAtTheDefaultFormat) {
  openWith(R"({"cards": []})");
  ASSERT_EQ(nullptr, dlg->m_pCurrentDevice);
  CHalvornDlgTestAccess::editState(*dlg).previewShown = true;
  FakeWebView ntscView(720, 480);
  const auto start = std::chrono::steady_clock::now();
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  ntscView.install(*dlg);
  EXPECT_EQ(720, dlg->outputFormat().width);
  EXPECT_EQ(480, dlg->outputFormat().height);
  EXPECT_EQ(60u, dlg->outputFormat().ticksPerSecond);
  EXPECT_EQ(bmdLowerFieldFirst, dlg->outputFormat().fieldDominance);
  EXPECT_FALSE(dlg->State().online);
  EXPECT_FALSE(dlg->m_playout.hasCardFrame());

  ASSERT_TRUE(pumpUntil([&] { return ntscView.renders >= 8; }));
  const std::uint64_t skipped = dlg->m_playout.statistics().fieldsSkipped;
  const int renders = ntscView.renders;
  dlg->StopOutput();
  // The parity follows the field number (fields a slow machine skipped
  // included); the preview takes 50 of every 60 ticks.
  EXPECT_EQ(static_cast<int>((renders + skipped) % 2), dlg->outputFormat().fieldParity);
  EXPECT_EQ(50 * renders % 60, CHalvornDlgTestAccess::previewAccumulator(*dlg));
  // No tick comes early: the first after 33 ms, then one every 16 ms.
  for (int k = 0; k < renders; ++k)
    EXPECT_GE(ntscView.renderTimes[k] - start, std::chrono::milliseconds(33 + 16 * k)) << "tick " << k;
  EXPECT_TRUE(LiveSoftCards().empty());
}

TEST_F(PlayoutTest, PageNotReadyKeepsTheLastFrame) {
  openWith(oneCard());
  ComPtr<SoftCard> card = currentCard();
  startWith("progressive");
  ASSERT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= 2; }));
  // Loading: the view is asked on each tick and nothing reaches the card.
  view.loading = true;
  dlg->m_pageState = PageState::Loading;
  const int renders = view.renders;
  // The frames already scheduled still come (a few), then nothing new.
  testsupport::pumpFor(300ms);
  const auto frames = card->videoState().framesDisplayed;
  testsupport::pumpFor(200ms);
  EXPECT_EQ(PageState::Loading, dlg->m_pageState.load());
  EXPECT_EQ(renders, view.renders);
  EXPECT_EQ(frames, card->videoState().framesDisplayed);
  // Once the view has finished loading, the ticks render again.
  view.loading = false;
  ASSERT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= frames + 2; }));
  EXPECT_EQ(PageState::Ready, dlg->m_pageState.load());
}

TEST_F(PlayoutTest, KeyerFollowsTheSliderTheButtonsAndOnline) {
  openWith(oneCard());
  ComPtr<SoftCard> card = currentCard();
  // Half-transparent red, premultiplied.
  view.paint = [](std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = 0;
      pixels[i + 1] = 0;
      pixels[i + 2] = 128;
      pixels[i + 3] = 128;
    }
  };
  ASSERT_EQ(internalKeying, dlg->State().keyingMode) << "the first start's default";
  startWith("progressive");
  ASSERT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= 1; }));
  dlg->StopOutput();  // the card keeps its last frame and its keyer
  const SoftCardPicture frame = card->displayedFrame();
  const SoftCardPicture background = card->incomingPicture();

  enum Program { Background, Keyed, Fill };
  struct Step {
    const char* name;
    std::function<void()> action;
    bool enabled, external;
    int level;
    Program program;
    bool sliderEnabled;
  };
  const Step steps[] = {
      {"start OFFLINE: internal at level 0", [] {}, true, false, 0, Background, true},
      {"slider while OFFLINE", [&] { dlg->m_sldKeyLevel->set_value(100); }, true, false, 100, Keyed, true},
      {"External keeps the level", [&] { dlg->m_radExternalKeying->set_active(true); }, true, true, 100, Fill, true},
      {"OFFLINE: a level above 0 goes to 0", [&] { dlg->m_btnOnline->clicked(); }, true, true, 0, Fill, true},
      {"ONLINE", [&] { dlg->m_btnOnline->clicked(); }, true, true, 255, Fill, true},
      {"Internal takes the slider's level", [&] { dlg->m_radInternalKeying->set_active(true); }, true, false, 100, Keyed, true},
      {"slider while ONLINE", [&] { dlg->m_sldKeyLevel->set_value(200); }, true, false, 200, Keyed, true},
      {"OFFLINE", [&] { dlg->m_btnOnline->clicked(); }, true, false, 0, Background, true},
      {"No Keying", [&] { dlg->m_radNoKeying->set_active(true); }, false, false, 0, Fill, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.action();
    const SoftCardKeyerState keyer = card->keyerState();
    EXPECT_EQ(step.enabled, keyer.enabled);
    EXPECT_EQ(step.external, keyer.external);
    EXPECT_EQ(step.level, keyer.level);
    EXPECT_EQ(step.sliderEnabled, dlg->m_sldKeyLevel->get_sensitive());
    const SoftCardPicture program = card->programOutput();
    switch (step.program) {
      case Background: EXPECT_EQ(background.pixels, program.pixels); break;
      case Keyed: EXPECT_EQ(SoftCardMixInternal(frame, background, keyer.level).pixels, program.pixels); break;
      case Fill: EXPECT_EQ(SoftCardFillOutput(frame).pixels, program.pixels); break;
    }
  }
  EXPECT_EQ(200, dlg->State().keyLevel);
  EXPECT_EQ("Key Level:(200)", dlg->m_lblKeyLevel->get_text().raw());
  EXPECT_EQ(noKeying, dlg->State().keyingMode);
}

TEST_F(PlayoutTest, StartWithUrlOnTheCommandLineGoesOnline) {
  openWith(oneCard(), {"url=localhost"});
  ComPtr<SoftCard> card = currentCard();
  EXPECT_TRUE(dlg->m_bOutputRunning) << "the command line's URL starts the output";
  EXPECT_TRUE(dlg->State().online);
  EXPECT_EQ(255, card->keyerState().level);
  dlg->StopOutput();
  dlg->StartOutput();
  EXPECT_TRUE(dlg->State().online) << "every start consults the command line";
}

TEST_F(PlayoutTest, StartFailuresShowTheirMessageAndLeaveNothingRunning) {
  struct Case {
    const char* card;
    const char* text;
    const char* caption;
    bool videoEnabledAtMessage;  // false: the output was stopped before the message
  };
  const Case cases[] = {
      {SoftCardStep::kEnableVideoOutput, "Unable to Enable Video Output", "Error", false},
      {SoftCardStep::kConfiguration, "Unable to Configure Video Output", "Error", true},
      {SoftCardStep::kEnableAudioOutput, "TRACE EnableAudioOutput", "", false},
      {SoftCardStep::kCreateVideoFrame, "Unable to generate a video frame.", "Error", true},
      {"no modes", "Unable to Enable Video Output", "Error", false},
  };
  std::string json = R"({"cards": [)";
  for (const Case& c : cases) {
    const bool failing = std::string(c.card) != "no modes";
    json += std::string(R"({"modelName": ")") + c.card + R"(", "modes": )" + (failing ? kSmallModes : "[]") +
            (failing ? std::string(R"(, "fail": [")") + c.card + "\"]" : "") + "},";
  }
  json.back() = ']';
  json += "}";
  openWith(json);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    ASSERT_TRUE(dlg->SelectVideoDevice(c.card));
    ComPtr<SoftCard> card = currentCard();
    dlg->m_cmbFormats->set_active(0);
    struct Seen {
      std::string text, caption;
      bool videoEnabled, audioEnabled;
    };
    std::vector<Seen> seen;
    platform::setMessageBoxHook([&](const platform::MessageBoxRequest& request) {
      seen.push_back({request.text, request.caption, card->videoState().enabled, card->audioState().enabled});
      return platform::IDOK;
    });
    dlg->StartOutput();
    platform::setMessageBoxHook({});
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.text, seen[0].text);
    EXPECT_EQ(c.caption, seen[0].caption);
    EXPECT_EQ(c.videoEnabledAtMessage, seen[0].videoEnabled);
    EXPECT_FALSE(dlg->m_bOutputRunning);
    EXPECT_FALSE(dlg->m_playout.workerRunning());
    EXPECT_EQ(0u, dlg->m_playout.frameTimer());
    EXPECT_FALSE(dlg->m_playout.hasCardFrame());
    EXPECT_EQ(PageState::NotReady, dlg->m_pageState.load());
    EXPECT_FALSE(card->videoState().enabled);
    EXPECT_FALSE(card->audioState().enabled);
  }
}

TEST_F(PlayoutTest, FormatWithoutFrameRateIsReportedAndNothingStarts) {
  openWith(R"({"cards": [{"modelName": "Rateless", "modes": [{"name": "broken", "code": "brkn", "width": 8,
      "height": 6, "frameDuration": 1000, "timeScale": 25000, "failFrameRate": true}]}]})");
  ComPtr<SoftCard> card = currentCard();
  dlg->m_cmbFormats->set_active(0);
  dlg->StartOutput();
  const auto shown = boxes.boxes();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("An Error Occured", shown[0].caption);
  EXPECT_EQ("The video format has no valid frame rate.", shown[0].text);
  EXPECT_FALSE(dlg->m_bOutputRunning);
  EXPECT_FALSE(dlg->m_playout.workerRunning());
  EXPECT_FALSE(card->videoState().enabled);
}

TEST_F(PlayoutTest, FormatChangeRestartsOnlyARunningOutput) {
  openWith(oneCard());
  ComPtr<SoftCard> card = currentCard();
  const auto entries = listEntries(dlg->m_cmbFormats);
  auto index = [&](const char* name) {
    return static_cast<int>(std::find(entries.begin(), entries.end(), name) - entries.begin());
  };

  // Stopped: nothing until the next start, which takes the new format.
  dlg->m_cmbFormats->set_active(index("fieldsLower"));
  EXPECT_FALSE(dlg->m_bOutputRunning);
  EXPECT_FALSE(card->videoState().enabled);
  dlg->StartOutput();
  EXPECT_EQ(fourcc("fll1"), card->videoState().displayMode);
  EXPECT_EQ(bmdLowerFieldFirst, dlg->outputFormat().fieldDominance);

  // Running: stopped and started again with the new mode.
  view.install(*dlg);
  dlg->m_cmbFormats->set_active(index("progressive"));
  EXPECT_TRUE(dlg->m_bOutputRunning);
  EXPECT_TRUE(view.destroyed) << "the restart replaced the view";
  EXPECT_TRUE(card->videoState().enabled);
  EXPECT_EQ(fourcc("pro1"), card->videoState().displayMode);
  EXPECT_EQ(50u, dlg->outputFormat().ticksPerSecond);
  EXPECT_EQ(1u, dlg->outputFormat().fieldFactor);
  std::string current;
  dlg->m_pCurrentDevice->currentMode->GetName(&current);
  EXPECT_EQ("progressive", current);
  view.install(*dlg);
  const auto frames = card->videoState().framesDisplayed;
  EXPECT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= frames + 2; }));
}

TEST_F(PlayoutTest, OnlyTheOutputTimerTicks) {
  openWith(oneCard());
  startWith("progressive");
  // Only the ticks sent here: the frame timer's own, handled inside the
  // engine's update under load, would render too. A message posted after the
  // last of them marks the end of those already queued.
  dlg->m_playout.timerQueue()->deleteTimer(dlg->m_playout.frameTimer(), true);
  const unsigned beforeMark = CHalvornDlgTestAccess::defaultProcessed(*dlg);
  dlg->handle().post(platform::WM_USER + 999);
  ASSERT_TRUE(pumpUntil([&] { return CHalvornDlgTestAccess::defaultProcessed(*dlg) > beforeMark; }));
  // A field's picture is taken only once the worker has copied the last one
  // (till then the field repeats it): under load that copy may still run.
  ASSERT_TRUE(pumpUntil([&] { return dlg->m_playout.workerIdle(); }));
  const unsigned defaults = CHalvornDlgTestAccess::defaultProcessed(*dlg);
  const int renders = view.renders;
  dlg->handle().send(platform::WM_TIMER, 1234, 0);
  EXPECT_EQ(defaults + 1, CHalvornDlgTestAccess::defaultProcessed(*dlg));
  EXPECT_EQ(renders, view.renders);
  const platform::LPARAM next = dlg->m_playout.tickParameter(1000000);
  dlg->handle().send(platform::WM_TIMER, OUTPUT_TIMER_ID, next);
  EXPECT_EQ(defaults + 1, CHalvornDlgTestAccess::defaultProcessed(*dlg));
  EXPECT_EQ(renders + 1, view.renders);
  // After the stop, and from a run before, ticks still queued return at once.
  dlg->StopOutput();
  dlg->handle().send(platform::WM_TIMER, OUTPUT_TIMER_ID, next);
  EXPECT_EQ(renders + 1, view.renders);
  startWith("progressive");
  dlg->m_playout.timerQueue()->deleteTimer(dlg->m_playout.frameTimer(), true);
  testsupport::pumpFor(50ms);  // a tick of this run queued before the timer went renders here
  ASSERT_TRUE(pumpUntil([&] { return dlg->m_playout.workerIdle(); }));
  const int restarted = view.renders;
  dlg->handle().send(platform::WM_TIMER, OUTPUT_TIMER_ID, next);
  EXPECT_EQ(restarted, view.renders) << "a tick of the run before";
}

// The controller with one message of the test's own: its handler runs a real
// modal dialog (a nested main loop) until `closeWhen` holds, or until the
// time-out. Every other message takes the controller's own way.
class ModalBoxDlg : public CHalvornDlg {
 public:
  static constexpr unsigned kOpenBox = platform::WM_USER + 900;
  using CHalvornDlg::CHalvornDlg;

  std::function<bool()> closeWhen;
  std::function<void()> onOpen;
  bool opened = false;
  bool closedByCondition = false;

 protected:
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) override {
    if (msg != kOpenBox) return CHalvornDlg::windowProc(msg, wParam, lParam);
    opened = true;
    Gtk::MessageDialog dialog("A modal box opened by a posted message", false, Gtk::MESSAGE_OTHER, Gtk::BUTTONS_OK, true);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto poll = Glib::signal_timeout().connect(
        [&] {
          if (closeWhen()) {
            closedByCondition = true;
            dialog.response(Gtk::RESPONSE_OK);
          } else if (std::chrono::steady_clock::now() >= deadline) {
            dialog.response(Gtk::RESPONSE_CANCEL);
          }
          return true;
        },
        10);
    if (onOpen) onOpen();
    dialog.run();
    poll.disconnect();
    return 0;
  }
};

TEST_F(PlayoutTest, AModalBoxFromAPostedHandlerKeepsTheFramesAndMessagesComing) {
  makeDialog = [](const CCustomCommandLineInfo& cmdInfo) { return std::make_unique<ModalBoxDlg>(cmdInfo); };
  openWith(oneCard());
  auto& box = static_cast<ModalBoxDlg&>(*dlg);
  startWith("progressive");
  ComPtr<SoftCard> card = currentCard();
  ASSERT_TRUE(card);
  ASSERT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= 2; }));

  std::uint64_t displayedAtOpen = 0;
  unsigned defaultsAtOpen = 0;
  box.onOpen = [&] {
    displayedAtOpen = card->videoState().framesDisplayed;
    defaultsAtOpen = CHalvornDlgTestAccess::defaultProcessed(box);
    box.handle().post(platform::WM_USER + 999);  // queued behind the box's own message
  };
  // While the box is open the card's displayed frames keep rising (the frame
  // ticks are posted messages) and the message posted after it is handled.
  box.closeWhen = [&] {
    return CHalvornDlgTestAccess::defaultProcessed(box) > defaultsAtOpen && card->videoState().framesDisplayed >= displayedAtOpen + 5;
  };
  box.handle().post(ModalBoxDlg::kOpenBox);
  ASSERT_TRUE(pumpUntil([&] { return box.opened; }));
  EXPECT_TRUE(box.closedByCondition) << "frames displayed when the box opened " << displayedAtOpen << ", now "
                                     << card->videoState().framesDisplayed;
  EXPECT_TRUE(dlg->m_bOutputRunning);
}

TEST_F(PlayoutTest, ATickThatComesDuringATickIsDroppedNotNested) {
  openWith(oneCard());
  ComPtr<SoftCard> card = currentCard();
  // The render runs the main loop for longer than several tick periods, as
  // the web engine's update does on a slow machine.
  int depth = 0;
  int deepest = 0;
  int slow = 3;
  view.paint = [&](std::vector<std::uint8_t>&) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (slow > 0) {
      --slow;
      testsupport::pumpFor(200ms);
    }
    --depth;
  };
  startWith("progressive");
  ASSERT_TRUE(pumpUntil([&] { return slow == 0 && view.renders >= 10; }));
  EXPECT_EQ(deepest, 1) << "a tick ran inside another";
  // The ticks go on after the slow ones.
  const auto frames = card->videoState().framesDisplayed;
  EXPECT_TRUE(pumpUntil([&] { return card->videoState().framesDisplayed >= frames + 5; }));
}

TEST_F(PlayoutTest, OnlineButtonIsPureGreenOrRedWithItsText) {
  openWith(R"({"cards": []})");
  dlg->window()->show();
  ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnOnline->get_allocated_width() > 20; }));
  const int width = dlg->m_btnOnline->get_allocated_width(), height = dlg->m_btnOnline->get_allocated_height();
  struct Look {
    bool online;
    std::uint8_t red, green;
    bool sunken;
  };
  for (const Look& look : {Look{false, 255, 0, false}, Look{true, 0, 255, true}}) {
    SCOPED_TRACE(look.online ? "ONLINE" : "OFFLINE");
    if (dlg->State().online != look.online) dlg->m_btnOnline->clicked();  // no card: only the button changes
    ASSERT_EQ(look.online, dlg->State().online);
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
    auto cr = Cairo::Context::create(surface);
    EXPECT_TRUE(dlg->DrawOnlineButton(cr));
    surface->flush();
    auto at = [&](int x, int y) { return surface->get_data() + y * surface->get_stride() + x * 4; };  // B, G, R, x
    const std::uint8_t* face = at(4, 4);
    EXPECT_EQ(0, face[0]);
    EXPECT_EQ(look.green, face[1]);
    EXPECT_EQ(look.red, face[2]);
    // The edge: dark above and left when sunken, light when raised; the other way below and right.
    const int topLeft = at(0, 0)[1], bottomRight = at(width - 1, height - 1)[1];
    EXPECT_EQ(look.sunken, topLeft < bottomRight);
    // Black text in the middle, nowhere near the edges.
    int black = 0, blackNearEdge = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = at(x, y);
        if (p[0] < 40 && p[1] < 40 && p[2] < 40) {
          ++black;
          if (x < width / 6 || x > width * 5 / 6) ++blackNearEdge;
        }
      }
    EXPECT_GT(black, 10);
    EXPECT_EQ(0, blackNearEdge);
  }
}

}  // namespace
