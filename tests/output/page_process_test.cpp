// The page's web process ending under a running output, with the real web
// engine on the software card: the picture goes off air at once, the page
// loads again once, and a page that ends again before it has loaded stays off.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"
#include "tests/support/child_processes.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;

// One card of one small interlaced mode, so that both fields count.
const char kCard[] = R"({"cards": [{"modelName": "Page Card", "modes": [{"name": "small", "code": "sml1",)"
                     R"( "width": 64, "height": 36, "frameDuration": 1000, "timeScale": 25000,)"
                     R"( "fieldDominance": "uppr"}]}]})";

const char kRedPage[] = "<html><body style='margin:0;background:rgb(255,0,0)'></body></html>";

class PageProcessTest : public CardWindowTest {
 protected:
  void SetUp() override {
    CardWindowTest::SetUp();
    if (IsSkipped()) return;
    http.addPage("/red", kRedPage);
  }

  // Both fields' rows of the frame on the card: opaque red, or transparent.
  bool shows(bool red) {
    const SoftCardPicture frame = card->displayedFrame();
    if (frame.width < 64 || frame.height < 36) return false;
    for (int row : {10, 11}) {
      const std::uint8_t* p = frame.pixel(20, row);
      const bool isRed = p[2] == 255 && p[1] == 0 && p[0] == 0 && p[3] == 255;
      const bool isClear = p[3] == 0;
      if (red ? !isRed : !isClear) return false;
    }
    return true;
  }

  bool pumpUntil(const std::function<bool()>& done) { return testsupport::pumpUntil(done, 60000ms); }

  int pageRequests() {
    int count = 0;
    for (const auto& request : http.requests()) count += request.path == "/red";
    return count;
  }

  void startOnAir() {
    urlArgument = "url=" + http.url("/red");
    openWith(std::string(kCard), {urlArgument.c_str()});
    ASSERT_TRUE(dlg->m_bOutputRunning);
    card = softCard(dlg->m_pCurrentDevice);
    ASSERT_TRUE(card);
    ASSERT_TRUE(pumpUntil([&] { return shows(true); })) << "the page never went on air";
  }

  void killPageProcesses() {
    const std::vector<int> pages = testsupport::ChildProcessesNamed("WebKitWebProcess");
    ASSERT_FALSE(pages.empty()) << "no page process";
    for (int pid : pages) ASSERT_EQ(kill(pid, SIGKILL), 0);
  }

  testsupport::HttpServer http;
  std::string urlArgument;
  ComPtr<SoftCard> card;
};

TEST_F(PageProcessTest, AKilledPageGoesOffAirAndLoadsAgainOnce) {
  startOnAir();
  if (HasFatalFailure()) return;
  EXPECT_EQ(pageRequests(), 1);

  killPageProcesses();
  // Off air: both fields transparent, with the status saying why.
  ASSERT_TRUE(pumpUntil([&] { return shows(false); })) << "the ended page's picture stayed on air";
  // Then back, from a new load of the same address.
  ASSERT_TRUE(pumpUntil([&] { return shows(true); })) << "the page was not loaded again";
  EXPECT_EQ(pageRequests(), 2);
  EXPECT_TRUE(pumpUntil([&] { return dlg->m_lblStatus->get_text() == "Loaded"; }));
  EXPECT_TRUE(dlg->m_bOutputRunning);

  // Once it has loaded, a later end is reloaded again.
  killPageProcesses();
  ASSERT_TRUE(pumpUntil([&] { return shows(false); }));
  ASSERT_TRUE(pumpUntil([&] { return shows(true); }));
  EXPECT_EQ(pageRequests(), 3);
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(PageProcessTest, APageThatEndsAgainBeforeItHasLoadedStaysOffAir) {
  startOnAir();
  if (HasFatalFailure()) return;
  // An end, and another before the page has loaded again: no reload at all
  // after the second, and the real end that follows changes nothing.
  dlg->onWebProcessTerminated(dlg->m_pWebView);
  EXPECT_EQ(dlg->m_lblStatus->get_text(), "Page process ended");
  dlg->onWebProcessTerminated(dlg->m_pWebView);
  killPageProcesses();
  ASSERT_TRUE(pumpUntil([&] { return shows(false); })) << "the ended page's picture stayed on air";
  testsupport::pumpFor(1500ms);
  EXPECT_TRUE(shows(false));
  EXPECT_EQ(pageRequests(), 1);
  EXPECT_EQ(dlg->m_lblStatus->get_text(), "Page process ended");
  EXPECT_TRUE(dlg->m_bOutputRunning);

  // The operator's next load starts afresh.
  dlg->GoToUrl();
  ASSERT_TRUE(pumpUntil([&] { return shows(true); }));
  EXPECT_EQ(pageRequests(), 2);
}

TEST_F(PageProcessTest, TheEndOfAViewThatIsNoLongerCurrentChangesNothing) {
  startOnAir();
  if (HasFatalFailure()) return;
  dlg->onWebProcessTerminated(nullptr);
  testsupport::pumpFor(300ms);
  EXPECT_TRUE(shows(true));
  EXPECT_EQ(pageRequests(), 1);
  EXPECT_EQ(dlg->m_lblStatus->get_text(), "Loaded");
}

}  // namespace
