// Stream outputs in the keyer's main window: listed after the software card,
// and switched to and from while on air as any card is.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"
#include "tests/output/fake_web_view.h"
#include "tests/output/stream_output_support.h"

namespace {

using namespace std::chrono_literals;

class StreamWindowTest : public CardWindowTest {
 protected:
  void selectFormat(const std::string& format) {
    const auto entries = listEntries(dlg->m_cmbFormats);
    const auto found = std::find(entries.begin(), entries.end(), format);
    ASSERT_NE(entries.end(), found) << format;
    dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
  }

  ComPtr<StreamOutputCard> streamCard(const DeviceRecord* record) {
    auto* card = dynamic_cast<StreamOutputCard*>(record->deckLink.get());
    if (card) card->AddRef();
    return ComPtr<StreamOutputCard>::attach(card);
  }

  FakeWebView view{720, 486};
};

TEST_F(StreamWindowTest, SwitchingBetweenTheSoftwareCardAndAStreamOutputOnAir) {
  streamtest::TempFolder folder;
  const std::string path = folder.file("program.mkv");
  streamtest::StreamConfigFile streams(
      folder, R"({"outputs": [{"name": "Stream Program", "modes": ["NTSC"], "pipeline": )" +
                  streamtest::jsonText("video. ! avenc_ffv1 ! mux. audio. ! audioconvert ! audio/x-raw ! mux. "
                                       "matroskamux name=mux ! filesink location=" + path) +
                  "}]}");
  openWith(R"({"cards": [{"modelName": "Software Card 1", "modes": ["NTSC"]}]})");
  EXPECT_EQ((std::vector<std::string>{"Software Card 1", "Stream Program"}), listEntries(dlg->m_cmbCards));
  ASSERT_EQ(2u, dlg->m_deviceRecords.size());
  ComPtr<SoftCard> soft = softCard(dlg->m_deviceRecords[0].get());
  ComPtr<StreamOutputCard> stream = streamCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(soft && stream);
  EXPECT_EQ(3, dlg->m_deviceRecords[1]->keyingCaps) << "internal and external keying";

  // On air on the software card.
  selectFormat("NTSC");
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  view.install(*dlg);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return soft->videoState().framesDisplayed >= 3; }, 20000ms));

  // To the stream output: the card change stops the output, the operator starts it again.
  dlg->m_cmbCards->set_active(1);
  EXPECT_EQ(dlg->m_deviceRecords[1].get(), dlg->m_pCurrentDevice);
  EXPECT_FALSE(dlg->m_bOutputRunning);
  EXPECT_FALSE(soft->videoState().enabled);
  selectFormat("NTSC");
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning) << stream->lastError();
  EXPECT_TRUE(stream->statistics().enabled);
  view.install(*dlg);
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        const StreamOutputStatistics s = stream->statistics();
        return s.framesDisplayed + s.framesLate >= 10;
      },
      20000ms));

  // And back: the stream output stops and its recording is complete.
  dlg->m_cmbCards->set_active(0);
  EXPECT_EQ(dlg->m_deviceRecords[0].get(), dlg->m_pCurrentDevice);
  EXPECT_FALSE(stream->statistics().enabled);
  const streamtest::Decoded decoded = streamtest::decodeMatroska(path, 0, true);
  EXPECT_EQ("", decoded.error);
  EXPECT_GE(decoded.videoFrames, 10);
  EXPECT_GT(decoded.audio.size(), 0u) << "the card's audio stream, silence or not";
  EXPECT_EQ(decoded.videoFrames, decoded.interlacedBuffers) << "NTSC goes out as fields";
  EXPECT_EQ(0, decoded.topFieldFirstBuffers) << "lower field first";
}

}  // namespace
