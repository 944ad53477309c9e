// The playout engine on its own, on the software card and without a window:
// the format of a mode, a run's steps and their undoing, the hand-off of
// pictures to the worker, the frames scheduled on the card's clock and the
// field order of interlaced modes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/keyer_state.h"
#include "keyer/app/playout_engine.h"
#include "keyer/output/soft_card_driver.h"
#include "keyer/output/soft_card.h"
#include "keyer/web/web_core.h"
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

// The card's completions to the engine, as the controller forwards them.
class Completions : public IDeckLinkVideoOutputCallback {
 public:
  explicit Completions(PlayoutEngine& engine) : m_engine(engine) {}
  HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result) override {
    m_engine.frameCompleted(frame, result);
    return S_OK;
  }
  HRESULT ScheduledPlaybackHasStopped() override { return S_OK; }
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

 private:
  PlayoutEngine& m_engine;
};

// A page of one picture that records the page clock's requests.
class RequestLog : public WebView {
 public:
  RequestLog() : render_(0) {}
  void destroy() override {}
  void setListener(WebViewListener*) override {}
  void loadURL(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void executeJavascript(const std::string&, const std::string&) override {}
  bool isLoadingPage() override { return false; }
  const RenderBuffer* render() override { return &render_.buffer; }
  bool requestPicture(std::int64_t pageTimeUs) override {
    requests.push_back(pageTimeUs);
    return true;
  }
  void setTransparent(bool) override {}
  void focus() override {}
  void injectMouseMove(int, int) override {}
  void injectMouseDown(MouseButton) override {}
  void injectMouseUp(MouseButton) override {}
  void injectKeyboardEvent(const WebKeyboardEvent&) override {}

  std::vector<std::int64_t> requests;

 private:
  Render render_;
};

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PlayoutEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ComPtr<IDeckLinkIterator> iterator;
    ASSERT_TRUE(SUCCEEDED(MakeSoftCardDriver().createIterator(iterator.put())));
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
    card.output->SetScheduledFrameCompletionCallback(&completions);
    engine.initialise();
  }
  void TearDown() override {
    engine.stop(&card);
    card.output->SetScheduledFrameCompletionCallback(nullptr);
  }

  // Starts a run at the named mode: the card's scheduled playback without the
  // field timer (the test gives the ticks).
  void start(const char* modeName) {
    card.currentMode = card.modes.at(modeName);
    std::string error;
    const std::optional<OutputFormat> format = PlayoutEngine::FormatForMode(card.currentMode.get(), &error);
    ASSERT_TRUE(format) << error;
    engine.setFormat(*format);
    ASSERT_EQ(engine.enableCard(card), std::nullopt);
    ASSERT_EQ(engine.startWorker(), std::nullopt);
    ASSERT_EQ(engine.startPlayback(), std::nullopt);
  }

  std::uint8_t shownRow(int row) { return soft->displayedFrame().pixel(0, row)[0]; }
  // Frames the card has put on air. The clock counts a frame as it takes it
  // and hands it to the card a moment later, so a test that then looks at the
  // picture waits for the card's own count, which moves with the picture.
  std::uint64_t framesShown() { return soft->videoState().framesDisplayed; }

  testsupport::SoftCardConfigFile config{std::string(kCard)};
  DeviceRecord card;
  SoftCard* soft = nullptr;
  PlayoutEngine engine;
  Completions completions{engine};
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

TEST_F(PlayoutEngineTest, ProgressiveFramesAreScheduledWholeAndShownOnTheCardsClock) {
  start("prog");
  EXPECT_TRUE(engine.workerRunning());
  EXPECT_TRUE(engine.hasCardFrame());
  std::vector<std::unique_ptr<Render>> renders;
  for (std::uint8_t value : {10, 20, 30}) {
    renders.push_back(std::make_unique<Render>(value));
    engine.transferField(renders.size() - 1, renders.back()->buffer);
    ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  }
  // Frame n is shown at frame time n + kLeadFrames, whole, by reference.
  ASSERT_TRUE(waitFor([&] { return framesShown() >= 3; }));
  EXPECT_EQ(shownRow(0), 30);
  EXPECT_EQ(shownRow(3), 30);
  const OutputClockStatistics clock = soft->videoState().clock;
  EXPECT_EQ(clock.framesDropped, 0u);
  EXPECT_EQ(clock.framesDisplayedLate, 0u);
  EXPECT_NEAR(double(clock.lastFrameIndex), 2 + PlayoutEngine::kLeadFrames + 0.5, 0.5)
      << "the frame time after the start, plus the lead";
  ASSERT_TRUE(waitFor([&] { return engine.statistics().framesDisplayed >= 2; }));
  const PlayoutStatistics stats = engine.statistics();
  EXPECT_TRUE(stats.running);
  EXPECT_EQ(stats.copies, 3u) << "one copy a frame";
  EXPECT_EQ(stats.framesScheduled, 3u);
  EXPECT_EQ(stats.latencyFields, PlayoutEngine::kPageLeadFields + PlayoutEngine::kLeadFrames);

  engine.stop(&card);
  EXPECT_FALSE(engine.workerRunning());
  EXPECT_FALSE(engine.hasCardFrame());
  EXPECT_FALSE(soft->videoState().enabled);
  EXPECT_FALSE(soft->audioState().enabled);
  EXPECT_EQ(engine.statistics().framesDisplayed, 0u) << "no run, no counts";
  Render late(99);
  engine.transferField(3, late.buffer);  // no worker: nothing happens, nothing waits
  EXPECT_EQ(soft->videoState().clock.framesDisplayed, 3u);
}

TEST_F(PlayoutEngineTest, ThePageClocksRequestIsMadeAfterTheTickOnceAndDroppedByAStop) {
  start("prog");  // 50 frames a second: a field lasts 20 000 us
  RequestLog page;
  engine.renderField(0, page);
  EXPECT_TRUE(page.requests.empty()) << "not inside the tick";
  ASSERT_TRUE(engine.hasPictureRequest());
  engine.requestPicture(page);
  engine.requestPicture(page);
  EXPECT_EQ(page.requests, (std::vector<std::int64_t>{PlayoutEngine::kPageLeadFields * 20000})) << "once";
  EXPECT_FALSE(engine.hasPictureRequest());

  // A tick whose request has not been made yet: the next one's replaces it.
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  engine.renderField(1, page);
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  engine.renderField(2, page);
  engine.requestPicture(page);
  EXPECT_EQ(page.requests.back(), (2 + PlayoutEngine::kPageLeadFields) * 20000);
  EXPECT_EQ(page.requests.size(), 2u);

  engine.renderField(3, page);
  engine.stop(&card);
  EXPECT_FALSE(engine.hasPictureRequest());
  engine.requestPicture(page);
  EXPECT_EQ(page.requests.size(), 2u) << "nothing asked of a page after the stop";

  engine.setPageClock(false);
  start("prog");
  engine.renderField(0, page);
  EXPECT_FALSE(engine.hasPictureRequest()) << "without the page clock the page paints on its own";
  // The worker may still copy the page's picture: the run ends before the page does.
  engine.stop(&card);
}

TEST_F(PlayoutEngineTest, InterlacedFramesTakeTheUpperFieldFromTheFirstRender) {
  start("fields");
  Render first(1), second(2);
  engine.transferField(0, first.buffer);
  EXPECT_EQ(engine.format().fieldParity, 1);
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  engine.transferField(1, second.buffer);
  EXPECT_EQ(engine.format().fieldParity, 0);
  ASSERT_TRUE(waitFor([&] { return framesShown() >= 1; }));
  EXPECT_EQ((std::vector<int>{shownRow(0), shownRow(1), shownRow(2), shownRow(3)}), (std::vector<int>{1, 2, 1, 2}));
  EXPECT_NEAR(double(soft->videoState().clock.lastFrameIndex), 0 + PlayoutEngine::kLeadFrames + 0.5, 0.5)
      << "the frame time after the start, plus the lead";
}

TEST_F(PlayoutEngineTest, FieldsThatNeverCameLeaveNoHalfFrameOnAir) {
  start("fields");
  Render first(1), fourth(4), fifth(5), sixth(6);
  // Field 0 and then field 3: frame 0 lacks its second field and is not
  // shown; frame 1 lacks its first and takes both from field 3.
  engine.transferField(0, first.buffer);
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  engine.transferField(3, fourth.buffer);
  ASSERT_TRUE(waitFor([&] { return framesShown() >= 1; }));
  EXPECT_EQ((std::vector<int>{shownRow(0), shownRow(1), shownRow(2), shownRow(3)}), (std::vector<int>{4, 4, 4, 4}));
  EXPECT_NEAR(double(soft->videoState().clock.lastFrameIndex), 1 + PlayoutEngine::kLeadFrames + 0.5, 0.5)
      << "the frame time after the start, plus the lead";
  // A field that comes twice (or out of order) is not built again.
  engine.transferField(3, fifth.buffer);
  engine.transferField(2, fifth.buffer);
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  const PlayoutStatistics stats = engine.statistics();
  EXPECT_EQ(stats.fieldsSkipped, 2u);
  EXPECT_EQ(stats.copies, 2u);
  // Every pool frame comes back: the next frames are built and shown.
  engine.transferField(4, fifth.buffer);
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  engine.transferField(5, sixth.buffer);
  ASSERT_TRUE(waitFor([&] { return framesShown() >= 2; }));
  EXPECT_EQ((std::vector<int>{shownRow(0), shownRow(1), shownRow(2), shownRow(3)}), (std::vector<int>{5, 6, 5, 6}));
}

TEST_F(PlayoutEngineTest, AFullPoolSkipsFramesInsteadOfWaiting) {
  start("prog");
  std::vector<std::unique_ptr<Render>> renders;
  for (int i = 0; i < 3 * PlayoutEngine::kPoolFrames; ++i) renders.push_back(std::make_unique<Render>(i + 1));
  // Fields far faster than the card takes frames: the tick never waits; what
  // has no pool frame (or no room in the hand-off) is counted, not queued.
  for (int i = 0; i < 3 * PlayoutEngine::kPoolFrames; ++i) engine.transferField(i, renders[i]->buffer);
  EXPECT_GT(engine.statistics().framesNotBuilt, 0u);
  ASSERT_TRUE(waitFor([&] { return engine.workerIdle(); }));
  ASSERT_TRUE(waitFor([&] { return framesShown() >= 2; }));
  EXPECT_EQ(soft->videoState().clock.framesDropped, 0u);
  engine.stop(&card);
  EXPECT_EQ(soft->videoState().clock.bufferedFrames, 0u);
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
