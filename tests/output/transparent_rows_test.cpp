// Transparent rows on air with the real web engine on the software card: a
// bar that moves from one band of rows to another leaves nothing behind in
// any of the card frames the playout uses again and again, and shows in
// each of them where it now is.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;

// Wide enough rows that the transparent bands above and below the bar span
// whole memory pages of the picture; progressive, so every frame is one picture.
const char kCard[] = R"({"cards": [{"modelName": "Rows Card", "modes": [{"name": "rows", "code": "row1",)"
                     R"( "width": 512, "height": 288, "frameDuration": 1000, "timeScale": 25000,)"
                     R"( "fieldDominance": "prog"}]}]})";

const char kBarPage[] =
    "<html><body style='margin:0;background:transparent'>"
    "<div id=bar style='position:absolute;left:0;top:200px;width:512px;height:16px;background:rgb(255,0,0)'></div>"
    "</body></html>";

class TransparentRowsTest : public CardWindowTest {
 protected:
  // The frame on the card: red on the rows of the bar at `top`, clear on the other band's.
  bool showsBarAt(int top, int other) {
    const SoftCardPicture frame = card->displayedFrame();
    if (frame.width < 512 || frame.height < 288) return false;
    for (int x : {0, 255, 511}) {
      for (int row : {top, top + 15}) {
        const std::uint8_t* p = frame.pixel(x, row);
        if (p[2] != 255 || p[1] != 0 || p[0] != 0 || p[3] != 255) return false;
      }
      for (int row : {other, other + 15}) {
        const std::uint8_t* p = frame.pixel(x, row);
        if (p[0] || p[1] || p[2] || p[3]) return false;
      }
    }
    return true;
  }

  // True once the card shows the bar at `top`, and then in every frame shown
  // for the next half second (every frame of the pool goes round several times).
  bool staysAt(int top, int other) {
    if (!testsupport::pumpUntil([&] { return showsBarAt(top, other); }, 30000ms)) return false;
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < end) {
      testsupport::pumpFor(5ms);
      if (!showsBarAt(top, other)) return false;
    }
    return true;
  }

  testsupport::HttpServer http;
  std::string urlArgument;
  ComPtr<SoftCard> card;
};

TEST_F(TransparentRowsTest, ABarMovedLeavesNoRowsBehindInTheReusedCardFrames) {
  http.addPage("/bar", kBarPage);
  urlArgument = "url=" + http.url("/bar");
  openWith(std::string(kCard), {urlArgument.c_str()});
  ASSERT_TRUE(dlg->m_bOutputRunning);
  card = softCard(dlg->m_pCurrentDevice);
  ASSERT_TRUE(card);
  ASSERT_TRUE(staysAt(200, 40)) << "the bar never went on air";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    dlg->ExecuteJavascript("document.getElementById('bar').style.top = '40px'");
    ASSERT_TRUE(staysAt(40, 200)) << "moved up";
    dlg->ExecuteJavascript("document.getElementById('bar').style.top = '200px'");
    ASSERT_TRUE(staysAt(200, 40)) << "moved back down";
  }
}

}  // namespace
