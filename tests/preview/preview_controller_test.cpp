// The preview as the main window drives it: Show Preview, the zoom, the frame
// feed of the running output and the close handshake, on the software card.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/preview/preview_thread.h"
#include "tests/output/card_window_fixture.h"
#include "tests/output/fake_web_view.h"
// Last: it brings in Xlib.
#include "tests/preview/x_window_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::XWindowProbe;

constexpr const char kCards[] =
    R"({"cards": [{"modelName": "Preview Card", "modes": ["NTSC", "1080p25", "1080i50"]}]})";

class PreviewControllerTest : public CardWindowTest {
 protected:
  CHalvornDlg& openPreview(std::vector<const char*> args = {}) {
    CHalvornDlg& w = openWith(std::string(kCards), std::move(args));
    EXPECT_NE(w.m_pPreviewThread, nullptr);
    // Any message handled means the window has been made.
    w.m_pPreviewThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, 0, 0);
    x.watch(w.m_pPreviewThread->m_wndPreview.XWindow());
    return w;
  }

  CPreviewWnd& preview() { return dlg->m_pPreviewThread->m_wndPreview; }

  void selectEntry(Gtk::ComboBoxText* list, const std::string& text) {
    const auto entries = listEntries(list);
    const auto found = std::find(entries.begin(), entries.end(), text);
    ASSERT_NE(found, entries.end()) << text;
    list->set_active(static_cast<int>(found - entries.begin()));
  }

  void checkShowPreview(bool checked) { dlg->m_chkShowPreview->set_active(checked); }

  XWindowProbe x;
};

}  // namespace

TEST_F(PreviewControllerTest, TheFeedReachesThePreviewAtMostFiftyTimesASecond) {
  struct FeedCase {
    const char* format;
    unsigned ticksPerSecond;
    unsigned width, height;
  };
  const FeedCase cases[] = {{"NTSC", 60, 720, 486}, {"1080p25", 25, 1920, 1080}};
  openPreview();
  checkShowPreview(true);
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.format);
    selectEntry(dlg->m_cmbFormats, c.format);
    FakeWebView view(c.width, c.height);
    const int accumulator = CHalvornDlgTestAccess::previewAccumulator(*dlg);
    const std::uint64_t offered = preview().m_nFramesOffered;
    dlg->StartOutput();
    ASSERT_TRUE(dlg->m_bOutputRunning);
    ASSERT_EQ(dlg->outputFormat().ticksPerSecond, c.ticksPerSecond);
    view.install(*dlg);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return view.renders >= 24; }, 20000ms));
    dlg->StopOutput();
    const std::uint64_t renders = view.renders;
    // 50 of every 60 ticks, or every tick at 50 ticks a second or fewer.
    const std::uint64_t expected =
        c.ticksPerSecond > 50 ? (accumulator + 50 * renders) / c.ticksPerSecond : renders;
    EXPECT_EQ(preview().m_nFramesOffered - offered, expected) << renders << " renders";
  }
}

TEST_F(PreviewControllerTest, ShowPreviewBeforeOutputShowsTheTemplateWithoutAPicture) {
  openPreview();
  EXPECT_EQ(dlg->State().zoom.selectedText(), "100");
  EXPECT_EQ(x.attributes().map_state, IsUnmapped);
  checkShowPreview(true);
  EXPECT_TRUE(dlg->State().previewShown);
  ASSERT_TRUE(x.waitForMapState(IsViewable));
  EXPECT_TRUE(x.waitForSize(482, 302));
  EXPECT_TRUE(x.waitForPicture({{0, 0, XWindowProbe::kWhite}, {481, 301, XWindowProbe::kWhite}}));
  // The zoom changed while output is off leaves the window as it is.
  selectEntry(dlg->m_cmbZoom, "25");
  testsupport::pumpFor(100ms);
  EXPECT_EQ(x.attributes().width, 482);
  checkShowPreview(false);
  EXPECT_FALSE(dlg->State().previewShown);
  EXPECT_TRUE(x.waitForMapState(IsUnmapped));
}

// Command-line values outside the lists: a zoom above 3 selects no entry, so
// the preview shows at 100 % and no zoom is kept for the next start either; a
// preview above 1 shows the preview, a negative one leaves the stored setting.
TEST_F(PreviewControllerTest, OutOfRangeZoomAndPreviewArguments) {
  openPreview({"zoom=7", "preview=5"});
  EXPECT_EQ(dlg->State().zoom.selected, -1);
  EXPECT_EQ(dlg->m_cmbZoom->get_active_row_number(), -1);
  EXPECT_TRUE(dlg->State().previewShown);
  EXPECT_TRUE(dlg->m_chkShowPreview->get_active());
  selectEntry(dlg->m_cmbFormats, "NTSC");
  FakeWebView view(720, 486);
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  view.install(*dlg);
  ASSERT_TRUE(x.waitForMapState(IsViewable));
  EXPECT_TRUE(x.waitForSize(720, 486)) << x.attributes().width << " x " << x.attributes().height;
  dlg->StopOutput();
  close();
  EXPECT_EQ(lastSetting("ShowPreview"), 1);

  openPreview({"preview=-1"});
  EXPECT_EQ(dlg->State().zoom.selected, -1);
  EXPECT_EQ(dlg->m_cmbZoom->get_active_row_number(), -1);
  EXPECT_TRUE(dlg->State().previewShown);
  checkShowPreview(false);
  close();
  openPreview({"preview=-3"});
  EXPECT_FALSE(dlg->State().previewShown);
  // Until an entry is chosen.
  selectEntry(dlg->m_cmbZoom, "50");
  close();
  EXPECT_EQ(lastSetting("Zoom"), 2);
}

TEST_F(PreviewControllerTest, ClosingTheMainWindowRemovesThePreviewFirst) {
  openPreview();
  checkShowPreview(true);
  ASSERT_TRUE(x.waitForMapState(IsViewable));
  const auto start = std::chrono::steady_clock::now();
  dlg->OnClose();
  const auto took = std::chrono::steady_clock::now() - start;
  // The preview thread has ended, and the close waited 100 ms after it.
  EXPECT_EQ(dlg->m_pPreviewThread, nullptr);
  EXPECT_GE(took, 100ms);
  EXPECT_FALSE(platform::previewEndedEvent()->tryWait()) << "the close consumed the event";
  EXPECT_TRUE(testsupport::pumpUntil([&] { return !x.exists(); }, 20000ms));
  // The rest of the closing finds no preview to talk to.
  dlg->SetPreviewCaption("Preview");
  dlg->OnShowPreviewClicked();
  dlg->OnClose();
}
