// The controller's page loading and input injection through a real main window
// on software cards: pages from a loopback server in the real web engine, the
// remote notifications on a loopback WebSocket client, the preview's caption
// on its X window.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/preview/preview_thread.h"
#include "tests/remote/remote_test_window.h"
#include "tests/support/http_server.h"
// Last: it brings in Xlib.
#include "tests/preview/x_window_probe.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPageTimeout = 60000ms;  // the web engine's start on a loaded machine

const std::string kLoading = Reply(R"(loadUrl" , "data" : "loading"})");
const std::string kLoaded = Reply(R"(loadUrl" , "data" : "loaded"})");

class PageLoadingTest : public RemoteWindowTest {
 protected:
  void SetUp() override {
    RemoteWindowTest::SetUp();
    if (IsSkipped()) return;
    http.addPage("/news", "<html><head><title>News</title></head><body>story</body></html>");
    http.addPage("/weather", "<html><head><title>Weather</title></head><body>sun</body></html>");
  }

  // The Go button with the URL field's text.
  void go(const std::string& field) {
    dlg->m_editUrl->set_text(field);
    dlg->GoToUrl();
  }

  // Every message the client has received, up to the reply to a request sent
  // now (which comes after all that was queued before it).
  std::vector<std::string> messagesSoFar() {
    const std::string markReply = Reply("trevalonStatus\"");
    client->send(Request("trevalonStatus"));
    std::vector<std::string> received;
    while (std::optional<std::string> message = client->next(kPageTimeout)) {
      if (message->rfind(markReply, 0) == 0) return received;
      received.push_back(*message);
    }
    ADD_FAILURE() << "no reply to the end mark";
    return received;
  }

  bool loadedTitle(const std::string& title) {
    return testsupport::pumpUntil(
        [&] { return dlg->m_lblStatus->get_text() == "Loaded" && dlg->m_strPageTitle == title; }, kPageTimeout);
  }

  testsupport::HttpServer http;
};

TEST_F(PageLoadingTest, GoLoadsTheFieldsAddressAndReportsItsProgress) {
  openRemote(kNoCards);
  EXPECT_EQ(dlg->m_lblStatus->get_text(), "");
  // Both texts may come within one engine update: every one shown is recorded.
  std::vector<std::string> statuses;
  dlg->m_lblStatus->property_label().signal_changed().connect(
      [&] { statuses.push_back(dlg->m_lblStatus->get_text()); });
  // A bare host and path: loaded with "http://" in front.
  go("127.0.0.1:" + std::to_string(http.port()) + "/news");
  ASSERT_TRUE(dlg->m_bOutputRunning);
  ASSERT_TRUE(dlg->m_pWebView);
  ASSERT_TRUE(loadedTitle("News")) << "status " << dlg->m_lblStatus->get_text() << ", title " << dlg->m_strPageTitle;
  EXPECT_EQ(statuses, (std::vector<std::string>{"Loading", "Loaded"}));
  EXPECT_EQ(dlg->m_pageState, PageState::Ready);
  EXPECT_FALSE(dlg->m_pWebView->isLoadingPage());
  ASSERT_FALSE(http.requests().empty());
  EXPECT_EQ(http.requests().front().path, "/news");

  // Go while output runs: a new view, the same output.
  go(http.url("/weather"));
  EXPECT_TRUE(dlg->m_bOutputRunning);
  EXPECT_EQ(dlg->m_pageState, PageState::NotReady);
  EXPECT_EQ(dlg->m_strPageTitle, "News") << "until the new page reports its own";
  EXPECT_TRUE(loadedTitle("Weather"));
  EXPECT_TRUE(dlg->m_bOutputRunning);
}

TEST_F(PageLoadingTest, TitleGivesThePreviewCaption) {
  CHalvornDlg& w = openRemote(kNoCards);
  w.m_pPreviewThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, 0, 0);  // the window has been made
  testsupport::XWindowProbe x;
  x.watch(w.m_pPreviewThread->m_wndPreview.XWindow());
  go(http.url("/news"));
  EXPECT_TRUE(testsupport::pumpUntil([&] { return x.property("_NET_WM_NAME") == "Preview - News"; }, kPageTimeout))
      << x.property("_NET_WM_NAME");
}

TEST_F(PageLoadingTest, NotificationsOfAViewNoLongerCurrentAreIgnored) {
  openRemote(kNoCards);
  go(http.url("/news"));
  ASSERT_TRUE(loadedTitle("News"));
  // A live view that is not the current one (a replaced view delivers nothing
  // at all; this one can still call).
  WebView* other = dlg->m_pWebCore->createWebView(16, 16, false);
  ASSERT_TRUE(other);
  dlg->m_nLoadUrlNotify = 2;
  dlg->onNavigationStarted(other, "http://elsewhere/", "");
  dlg->onTitleReceived(other, "Elsewhere", "");
  dlg->onLoadingFinished(other);
  EXPECT_EQ(dlg->m_pageState, PageState::Ready);
  EXPECT_EQ(dlg->m_lblStatus->get_text(), "Loaded");
  EXPECT_EQ(dlg->m_strPageTitle, "News");
  EXPECT_EQ(dlg->m_nLoadUrlNotify, 2);
  other->destroy();
}

TEST_F(PageLoadingTest, RemoteLoadGetsOneLoadingAndOneLoaded) {
  openRemote(kNoCards);
  connectAuthenticated();
  client->send(Request("loadUrl", "\"" + http.url("/news") + "\""));
  EXPECT_EQ(client->next(kPageTimeout), kLoading);
  EXPECT_EQ(client->next(kPageTimeout), kLoaded);
  EXPECT_EQ(dlg->m_nLoadUrlNotify, 0);
  // The title may be reported just after the load has finished.
  EXPECT_TRUE(testsupport::pumpUntil([&] { return dlg->m_strPageTitle == "News"; })) << dlg->m_strPageTitle;
  EXPECT_TRUE(messagesSoFar().empty()) << "one of each";
}

TEST_F(PageLoadingTest, LocalGoBeforeTheRemoteLoadFinishesCancelsItsLoaded) {
  openRemote(kNoCards);
  connectAuthenticated();
  // What loadUrl does for this client, then the operator's Go before the page can have loaded.
  dlg->LoadUrlFromRemote(http.url("/news"), dlg->m_service.ConnectionSerial());
  EXPECT_EQ(dlg->m_nLoadUrlNotify, 2);
  go(http.url("/weather"));
  EXPECT_EQ(dlg->m_nLoadUrlNotify, 0);
  ASSERT_TRUE(loadedTitle("Weather"));
  testsupport::pumpFor(300ms);
  EXPECT_EQ(messagesSoFar(), std::vector<std::string>{kLoading});
}

TEST_F(PageLoadingTest, ScriptsRunInTheCurrentPageAndAreDroppedWithout) {
  openRemote(kNoCards);
  dlg->ExecuteJavascript("document.title='never'");  // no view: nothing, no failure
  go(http.url("/news"));
  ASSERT_TRUE(loadedTitle("News"));
  dlg->ExecuteJavascript("document.title='Changed \xC3\xA9'");
  EXPECT_TRUE(testsupport::pumpUntil([&] { return dlg->m_strPageTitle == "Changed \xC3\xA9"; }, kPageTimeout));
}

// Key data as the preview window writes it.
platform::LPARAM KeyData(int scanCode, bool up = false) {
  platform::LPARAM data = 1 | (static_cast<platform::LPARAM>(scanCode) << 16);
  if (up) data |= (platform::LPARAM{1} << 30) | (platform::LPARAM{1} << 31);
  return data;
}

platform::LPARAM PagePosition(int x, int y) { return (static_cast<platform::LPARAM>(y) << 16) | (x & 0xFFFF); }

TEST_F(PageLoadingTest, ForwardedInputReachesThePage) {
  http.addPage("/form",
               "<html><head><title>form</title></head><body style='margin:0'>"
               "<input id=i style='position:absolute;left:0;top:0;width:300px;height:40px'"
               " onfocus=\"document.title='focused'\" oninput=\"document.title='['+this.value+']'\">"
               "<button style='position:absolute;left:0;top:100px;width:200px;height:60px'"
               " onclick=\"document.title='clicked '+document.getElementById('i').value\">Go</button>"
               "</body></html>");
  openRemote(kNoCards);
  const platform::WindowHandle main = dlg->handle();
  // Before any page: dropped.
  main.post(WM_FWD_KEYDOWN, 'X', KeyData(0x2D));
  main.post(WM_FWD_MOUSE, FWD_MOUSE_DOWN, 0);
  testsupport::pumpFor(50ms);

  go(http.url("/form"));
  ASSERT_TRUE(loadedTitle("form"));
  // A click into the input, then "ok" typed, as the preview window posts them.
  main.post(WM_FWD_MOUSE, FWD_MOUSE_MOVE, PagePosition(50, 20));
  main.post(WM_FWD_MOUSE, FWD_MOUSE_DOWN, 0);
  main.post(WM_FWD_MOUSE, FWD_MOUSE_UP, 0);
  // The engine hands clicks and keys to the page on separate queues: the input
  // must have taken the focus before the keys come, as it has for a person.
  ASSERT_TRUE(testsupport::pumpUntil([&] { return dlg->m_strPageTitle == "focused"; }, kPageTimeout));
  for (const auto& key : std::vector<std::pair<int, int>>{{'O', 0x18}, {'K', 0x25}}) {
    main.post(WM_FWD_KEYDOWN, key.first, KeyData(key.second));
    main.post(WM_FWD_CHAR, key.first + ('a' - 'A'), KeyData(key.second));
    main.post(WM_FWD_KEYUP, key.first, KeyData(key.second, true));
  }
  EXPECT_TRUE(testsupport::pumpUntil([&] { return dlg->m_strPageTitle == "[ok]"; }, kPageTimeout))
      << dlg->m_strPageTitle;
  // A click on the button; an unknown action and button on the way change nothing.
  main.post(WM_FWD_MOUSE, FWD_MOUSE_MOVE, PagePosition(100, 130));
  main.post(WM_FWD_MOUSE, 9, 0);
  main.post(WM_FWD_MOUSE, FWD_MOUSE_DOWN, 7);
  main.post(WM_FWD_MOUSE, FWD_MOUSE_DOWN, 0);
  main.post(WM_FWD_MOUSE, FWD_MOUSE_UP, 0);
  EXPECT_TRUE(testsupport::pumpUntil([&] { return dlg->m_strPageTitle == "clicked ok"; }, kPageTimeout))
      << dlg->m_strPageTitle;
}

}  // namespace
