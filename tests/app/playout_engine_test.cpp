// The playout engine on its own, on the software card and without a window:
// the format of a mode, a run's steps and their undoing, the hand-off of
// renders to the worker and the field order of interlaced modes.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_state.h"
#include "keyer/app/playout_engine.h"
#include "keyer/output/card_registry.h"
#include "keyer/output/soft_card.h"
#include "tests/output/soft_card_config_file.h"

namespace {

// One card, modes of 4 x 4 pixels: progressive at 50, interlaced upper field first at 25.
constexpr const char kCard[] = R"({"cards": [{"modelName": "Engine Card", "internalKeying": true, "modes": [
    {"name": "prog", "code": "prg1", "width": 4, "height": 4, "frameDuration": 1000, "timeScale": 50000, "fieldDominance": "prog"},
    {"name": "fields", "code": "fld1", "width": 4, "height": 4, "frameDuration": 1000, "timeScale": 25000, "fieldDominance": "uppr"},
    {"name": "rateless", "code": "rtl1", "width": 4, "height": 4, "frameDuration": 1000, "timeScale": 25000, "fieldDominance": "prog", "failFrameRate": true}]}]})";

// A 4 x 4 render whose every pixel is `value` in all four bytes.
struct Render {
  explicit Render(std::uint8_t value) : pixels(4 * 4 * 4, value) {
    buffer.buffer = pixels.data();
    buffer.width = 4;
    buffer.height = 4;
    buffer.rowSpan = 16;
  }
  std::vector<std::uint8_t> pixels;
  RenderBuffer buffer;
};

class PlayoutEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ComPtr<IDeckLinkIterator> iterator;
    ASSERT_TRUE(SUCCEEDED(CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put())));
    ASSERT_EQ(iterator->Next(card.deckLink.put()), S_OK);
    ASSERT_TRUE(SUCCEEDED(card.deckLink->QueryInterface(IID_IDeckLinkOutput, card.output.putVoid())));
    ComPtr<IDeckLinkDisplayModeIterator> modes;
    ASSERT_TRUE(SUCCEEDED(card.output->GetDisplayModeIterator(modes.put())));
    ComPtr<IDeckLinkDisplayMode> mode;
    while (modes->Next(mode.put()) == S_OK) {
      std::string name;
      mode->GetName(&name);
      card.modes[name] = mode;
    }
    soft = static_cast<SoftCard*>(card.deckLink.get());
    engine.initialise();
  }
  void TearDown() override { engine.stop(&card); }

  // Starts a run at the named mode, without the frame timer (the test gives the ticks).
  void start(const char* modeName) {
    card.currentMode = card.modes.at(modeName);
    std::string error;
    const std::optional<OutputFormat> format = PlayoutEngine::FormatForMode(card.currentMode.get(), &error);
    ASSERT_TRUE(format) << error;
    engine.setFormat(*format);
    ASSERT_EQ(engine.enableCard(card), std::nullopt);
    ASSERT_EQ(engine.startWorker(), std::nullopt);
  }

  std::uint8_t shownRow(int row) { return soft->displayedFrame().pixel(0, row)[0]; }

  testsupport::SoftCardConfigFile config{std::string(kCard)};
  DeviceRecord card;
  SoftCard* soft = nullptr;
  PlayoutEngine engine;
};

TEST_F(PlayoutEngineTest, FormatsComeFromTheModeOrTheDefault) {
  std::string error;
  const std::optional<OutputFormat> none = PlayoutEngine::FormatForMode(nullptr, &error);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->width, 720);
  EXPECT_EQ(none->ticksPerSecond, 60u);
  const std::optional<OutputFormat> fields = PlayoutEngine::FormatForMode(card.modes.at("fields").get(), &error);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->ticksPerSecond, 50u);
  EXPECT_EQ(fields->fieldFactor, 2u);
  EXPECT_FALSE(PlayoutEngine::FormatForMode(card.modes.at("rateless").get(), &error));
  EXPECT_EQ(error, "The video format has no valid frame rate.");
}

TEST_F(PlayoutEngineTest, ProgressiveRendersAreDisplayedWholeEveryTick) {
  start("prog");
  EXPECT_TRUE(engine.workerRunning());
  EXPECT_TRUE(engine.hasCardFrame());
  for (std::uint8_t value : {10, 20, 30}) {
    Render render(value);
    engine.transfer(&render.buffer);
    EXPECT_EQ(shownRow(0), value);
    EXPECT_EQ(shownRow(3), value);
  }
  EXPECT_EQ(soft->videoState().framesDisplayed, 3u);
  engine.stop(&card);
  EXPECT_FALSE(engine.workerRunning());
  EXPECT_FALSE(engine.hasCardFrame());
  EXPECT_FALSE(soft->videoState().enabled);
  EXPECT_FALSE(soft->audioState().enabled);
  Render late(99);
  engine.transfer(&late.buffer);  // no worker: nothing happens, nothing waits
  EXPECT_EQ(soft->videoState().framesDisplayed, 3u);
}

TEST_F(PlayoutEngineTest, InterlacedFramesTakeTheUpperFieldFromTheFirstRender) {
  start("fields");
  Render first(1), second(2);
  engine.transfer(&first.buffer);
  EXPECT_EQ(soft->videoState().framesDisplayed, 0u) << "half a frame is not displayed";
  EXPECT_EQ(engine.format().fieldParity, 1);
  engine.transfer(&second.buffer);
  EXPECT_EQ(soft->videoState().framesDisplayed, 1u);
  EXPECT_EQ(engine.format().fieldParity, 0);
  EXPECT_EQ((std::vector<int>{shownRow(0), shownRow(1), shownRow(2), shownRow(3)}), (std::vector<int>{1, 2, 1, 2}));
}

TEST_F(PlayoutEngineTest, AFailedStepSaysWhatFailedAndStopUndoesTheRest) {
  card.currentMode.reset();
  EXPECT_EQ(engine.enableCard(card), (PlayoutError{"Unable to Enable Video Output", "Error", false}));
  engine.stop(&card);
  EXPECT_FALSE(soft->videoState().enabled);
  // Stop is safe in any state, twice over.
  engine.stop(&card);
  engine.stop(nullptr);
}

TEST_F(PlayoutEngineTest, KeyingFollowsTheModeAndTheLevelIsClamped) {
  ComPtr<IDeckLinkKeyer> keyer;
  ASSERT_TRUE(SUCCEEDED(card.deckLink->QueryInterface(IID_IDeckLinkKeyer, keyer.putVoid())));
  PlayoutEngine::ApplyKeying(keyer.get(), internalKeying, 300);
  EXPECT_TRUE(soft->keyerState().enabled);
  EXPECT_FALSE(soft->keyerState().external);
  EXPECT_EQ(soft->keyerState().level, 255);
  PlayoutEngine::SetKeyLevel(keyer.get(), -5);
  EXPECT_EQ(soft->keyerState().level, 0);
  PlayoutEngine::ApplyKeying(keyer.get(), noKeying, 128);
  EXPECT_FALSE(soft->keyerState().enabled);
  PlayoutEngine::ApplyKeying(nullptr, internalKeying, 1);  // no keyer: nothing to do
}

}  // namespace
