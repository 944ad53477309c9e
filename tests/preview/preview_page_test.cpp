// The preview of a real page: the picture the operator sees at each zoom, after
// output stops and after the close box; the caption from the page's title; and
// the snapshot a remote client fetches.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <spng.h>

#include "keyer/preview/preview_thread.h"
#include "tests/remote/remote_test_window.h"
#include "tests/support/http_server.h"
#include "tests/support/snapshot_decoder.h"
// Last: it brings in Xlib.
#include "tests/preview/x_window_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::XWindowProbe;

// Left half red at half opacity, right half opaque blue, on the transparent
// background the keyer renders pages on.
constexpr char kPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Weather – Østlandet</title>
<style>
html, body { margin: 0; background: transparent; }
#left { position: fixed; left: 0; top: 0; width: 50%; height: 100%; background: rgba(255, 0, 0, 0.5); }
#right { position: fixed; left: 50%; top: 0; width: 50%; height: 100%; background: rgb(0, 0, 255); }
</style></head>
<body><div id="left"></div><div id="right"></div></body></html>)";

// Writes what the page receives into its title, which the caption shows.
constexpr char kInputPage[] = R"(<!DOCTYPE html>
<html><head><title>ready</title>
<style>html, body { margin: 0; width: 100%; height: 100%; background: rgb(0, 0, 255); }</style>
<script>
const log = [];
function note(text) { log.push(text); document.title = log.join(" "); }
addEventListener("mousedown", e => note("down" + e.button + "@" + e.clientX + "," + e.clientY));
addEventListener("mouseup", e => note("up" + e.button + "@" + e.clientX + "," + e.clientY));
addEventListener("keydown", e => note("kd" + e.keyCode));
addEventListener("keypress", e => note("kp" + e.charCode));
addEventListener("keyup", e => note("ku" + e.keyCode));
</script></head><body></body></html>)";

constexpr std::uint32_t kBlue = 0x0000FF;
constexpr auto kPageTimeout = 60000ms;  // the web engine's start on a loaded machine

// The colour bytes of half-transparent red as rendered (premultiplied): about 0x80 red.
bool IsHalfRed(std::uint32_t pixel) {
  const int red = (pixel >> 16) & 0xFF;
  return red >= 0x7E && red <= 0x81 && (pixel & 0xFFFF) == 0;
}

class PreviewPageTest : public RemoteWindowTest {
 protected:
  void SetUp() override {
    RemoteWindowTest::SetUp();
    if (IsSkipped()) return;
    http.addPage("/page.html", kPage);
    http.addPage("/other.html", kPage);
    http.addPage("/input.html", kInputPage);
  }

  CHalvornDlg& openPreview(const char* format, const char* zoom, bool showPreview) {
    CHalvornDlg& w = openRemote();
    w.m_pPreviewThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, 0, 0);  // the window has been made
    x.watch(w.m_pPreviewThread->m_wndPreview.XWindow());
    select(w.m_cmbFormats, format);
    select(w.m_cmbZoom, zoom);
    w.m_chkShowPreview->set_active(showPreview);
    return w;
  }

  void select(Gtk::ComboBoxText* list, const std::string& text) {
    int index = 0;
    for (const Gtk::TreeRow& row : list->get_model()->children()) {
      Glib::ustring entry;
      row.get_value(list->get_entry_text_column(), entry);
      if (entry.raw() == text) {
        list->set_active(index);
        return;
      }
      ++index;
    }
    ADD_FAILURE() << "no entry " << text;
  }

  void load(const char* path) {
    dlg->m_editUrl->set_text(http.url(path));
    dlg->GoToUrl();
  }

  // Waits until the page shows: blue on the right, half red on the left.
  ::testing::AssertionResult waitForPage(int clientWidth, int clientHeight) {
    if (!x.waitForSize(clientWidth, clientHeight))
      return ::testing::AssertionFailure() << "the client area is " << x.attributes().width << " x "
                                           << x.attributes().height;
    const bool shown = testsupport::pumpUntil([&] {
      return x.pixel(clientWidth * 3 / 4, clientHeight / 2) == kBlue && IsHalfRed(x.pixel(clientWidth / 4, clientHeight / 2));
    }, kPageTimeout);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "left " << x.pixel(clientWidth / 4, clientHeight / 2)
                                         << ", right " << x.pixel(clientWidth * 3 / 4, clientHeight / 2);
  }

  testsupport::HttpServer http;
  XWindowProbe x;
};

using Decoded = testsupport::DecodedPng;
using testsupport::DecodeSnapshot;

}  // namespace

TEST_F(PreviewPageTest, ThePageShowsAtTheZoomAndStaysAfterOutputStops) {
  struct ZoomCase {
    const char* format;
    const char* zoom;
    int clientWidth, clientHeight;
  };
  const ZoomCase cases[] = {{"1080i50", "25", 480, 270}, {"PAL", "75", 540, 432}};
  openPreview(cases[0].format, cases[0].zoom, true);
  for (const ZoomCase& c : cases) {
    SCOPED_TRACE(c.zoom);
    select(dlg->m_cmbFormats, c.format);
    select(dlg->m_cmbZoom, c.zoom);
    load("/page.html");
    ASSERT_TRUE(dlg->m_bOutputRunning);
    EXPECT_TRUE(waitForPage(c.clientWidth, c.clientHeight));
    // Output off: nothing more reaches the preview, which keeps the last frame.
    dlg->StopOutput();
    testsupport::pumpFor(300ms);
    EXPECT_EQ(x.attributes().map_state, IsViewable);
    EXPECT_EQ(x.pixel(c.clientWidth * 3 / 4, c.clientHeight / 2), kBlue);
    EXPECT_TRUE(IsHalfRed(x.pixel(c.clientWidth / 4, c.clientHeight / 2)));
  }
}

TEST_F(PreviewPageTest, AfterTheCloseBoxTheNextLoadShowsThePreviewAgain) {
  openPreview("PAL", "50", true);
  load("/page.html");
  ASSERT_TRUE(waitForPage(360, 288));
  x.sendCloseBox();
  ASSERT_TRUE(x.waitForMapState(IsUnmapped));
  EXPECT_TRUE(dlg->State().previewShown);
  EXPECT_TRUE(dlg->m_chkShowPreview->get_active());
  load("/other.html");  // output runs: the next page load
  EXPECT_TRUE(x.waitForMapState(IsViewable));
  EXPECT_TRUE(waitForPage(360, 288));
}

TEST_F(PreviewPageTest, TheCaptionFollowsThePagesTitle) {
  openPreview("PAL", "25", true);
  load("/page.html");
  EXPECT_TRUE(testsupport::pumpUntil(
      [&] { return x.property("_NET_WM_NAME") == "Preview - Weather – Østlandet"; }, kPageTimeout))
      << x.property("_NET_WM_NAME");
}

TEST_F(PreviewPageTest, SnapshotsWaitForOutputAndComeOnceAtTheOutputSize) {
  openPreview("PAL", "25", true);
  connectAuthenticated();
  const std::string request = Request("getPreviewImage", R"({"encoding" : "base64", "imageFormat" : "png"})");
  const std::string head = Reply(R"(getPreviewImage" , "succeed" : true, "data" : ")");
  // A reply's data value: one line without "=", in well-formed JSON.
  auto dataOf = [&](const std::optional<std::string>& reply) -> std::string {
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return "";
    }
    EXPECT_EQ(reply->rfind(head, 0), 0u) << reply->substr(0, 200);
    rapidjson::Document document;
    document.Parse(reply->c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("data")) {
      ADD_FAILURE() << "not JSON: " << reply->substr(0, 200);
      return "";
    }
    const std::string data = document["data"].GetString();
    EXPECT_EQ(data.find_first_of("=\r\n"), std::string::npos);
    return data;
  };

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(replies(request).empty()) << "output is off";
  load("/page.html");
  // One reply for the three requests, with the first frame of the output.
  Decoded first;
  ASSERT_TRUE(DecodeSnapshot(dataOf(client->next(kPageTimeout)), &first));
  EXPECT_EQ(first.width, 720u);  // the output's size, not the zoomed window's
  EXPECT_EQ(first.height, 576u);
  EXPECT_FALSE(client->receivesWithin(500ms));

  // Once the page shows: its own colours, with straight alpha.
  ASSERT_TRUE(waitForPage(180, 144)) << "frames taken by the preview: "
                                      << dlg->m_pPreviewThread->m_wndPreview.m_nFramesTaken << ", painted: "
                                      << dlg->m_pPreviewThread->m_wndPreview.m_nFramesPainted;
  client->send(request);
  Decoded image;
  ASSERT_TRUE(DecodeSnapshot(dataOf(client->next(kPageTimeout)), &image));
  ASSERT_EQ(image.width, 720u);
  ASSERT_EQ(image.height, 576u);
  const std::uint8_t* right = image.at(540, 288);
  EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{0, 0, 255, 255}));
  const std::uint8_t* left = image.at(180, 288);
  EXPECT_NEAR(left[0], 255, 2) << "not darkened where half transparent";
  EXPECT_EQ(left[1], 0);
  EXPECT_EQ(left[2], 0);
  EXPECT_NEAR(left[3], 128, 1);
}

TEST_F(PreviewPageTest, WithShowPreviewOffASnapshotWaitsUntilItIsOn) {
  openPreview("PAL", "100", false);
  connectAuthenticated();
  load("/page.html");
  ASSERT_TRUE(dlg->m_bOutputRunning);
  EXPECT_TRUE(replies(Request("getPreviewImage", R"({"encoding" : "base64", "imageFormat" : "png"})")).empty());
  EXPECT_FALSE(client->receivesWithin(500ms));
  dlg->m_chkShowPreview->set_active(true);
  std::optional<std::string> reply = client->next(kPageTimeout);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(Reply("getPreviewImage"), 0), 0u);
}

TEST_F(PreviewPageTest, ClicksAndKeysInThePreviewReachThePage) {
  openPreview("1080i50", "25", true);
  load("/input.html");
  ASSERT_TRUE(x.waitForSize(480, 270));
  // The page is there once its blue shows in the preview.
  ASSERT_TRUE(x.waitForPicture({{240, 135, kBlue}}));
  auto captionIs = [&](const std::string& log) {
    return testsupport::pumpUntil([&] { return x.property("_NET_WM_NAME") == "Preview - " + log; }, kPageTimeout);
  };
  ASSERT_TRUE(captionIs("ready"));

  x.sendMotion(10, 20);  // at 25 %: the page's (40, 80)
  x.sendButton(1, true);
  x.sendButton(1, false);
  EXPECT_TRUE(captionIs("down0@40,80 up0@40,80")) << x.property("_NET_WM_NAME");

  x.sendKey(XK_Return, 0, true);
  x.sendKey(XK_Return, 0, false);
  EXPECT_TRUE(captionIs("down0@40,80 up0@40,80 kd13 kp13 ku13")) << x.property("_NET_WM_NAME");
  // Enter left the preview open and shown.
  EXPECT_TRUE(dlg->m_pPreviewThread->m_hWndPreview.isWindow());
  EXPECT_EQ(x.attributes().map_state, IsViewable);
}
