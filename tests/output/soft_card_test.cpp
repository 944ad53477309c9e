// The software card as discovery and the playout meet it: its configuration,
// the steps it can be told to fail, its video output and its keyer.

#include <cstdlib>
#include <thread>
#include <fstream>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>

#include "keyer/output/card_registry.h"
#include "keyer/output/soft_card.h"
#include "keyer/output/soft_card_driver.h"
#include "tests/output/small_card_mode.h"
#include "tests/output/soft_card_config_file.h"

namespace {

// The driver's debug lines are checked below; the switch is read once.
const bool kDebugOn = (setenv("KORVANE_DEBUG", "1", 1), true);
// The registry's table holds the software card driver alone, as a program
// that registers only it has.
const bool kRegistered = (RegisterCardDriver(MakeSoftCardDriver()), true);

// Creates a new iterator on each call, so the cards reflect the configuration in force at that
// moment; a test must build its configuration object before calling this. An iterator that cannot
// be created gives an empty list, the same as a driver with no cards.
std::vector<ComPtr<IDeckLink>> discover() {
  std::vector<ComPtr<IDeckLink>> cards;
  ComPtr<IDeckLinkIterator> iterator;
  if (FAILED(CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()))) return cards;
  // One pointer is refilled on each turn and push_back stores a copy, so the list holds its own
  // reference to each card after the iterator is gone.
  ComPtr<IDeckLink> card;
  while (iterator->Next(card.put()) == S_OK) cards.push_back(card);
  return cards;
}

// The check inside reports a failed call but does not stop the test; the caller then compares
// whatever text is left, empty if the card wrote none.
std::string name(IDeckLink* card) {
  std::string text;
  EXPECT_EQ(S_OK, card->GetModelName(&text));
  return text;
}

// Gives a null pointer when the object refuses the interface, so callers can test support as a
// truth value. The pointer passes through void**, so the compiler cannot check that T matches iid;
// each call must name the same interface twice. Callers holding a SoftCard cast it to IDeckLink
// first, which settles by which base it becomes an IUnknown.
template <class T>
ComPtr<T> query(IUnknown* object, REFIID iid) {
  ComPtr<T> result;
  if (FAILED(object->QueryInterface(iid, result.putVoid()))) result.reset();
  return result;
}

// Keeps the iterator's order, because the tests compare modes by index. A card without an output
// interface, or one whose iterator fails, gives an empty list, so callers check the size before
// indexing.
std::vector<ComPtr<IDeckLinkDisplayMode>> modes(IDeckLink* card) {
  std::vector<ComPtr<IDeckLinkDisplayMode>> list;
  auto output = query<IDeckLinkOutput>(card, IID_IDeckLinkOutput);
  ComPtr<IDeckLinkDisplayModeIterator> iterator;
  if (!output || FAILED(output->GetDisplayModeIterator(iterator.put()))) return list;
  ComPtr<IDeckLinkDisplayMode> mode;
  while (iterator->Next(mode.put()) == S_OK) list.push_back(mode);
  return list;
}

// Clears the configuration variable first, so a setting in the developer's own environment cannot
// change the result.
TEST(SoftCardDriver, DefaultIsOneKeyingCardWithTheBroadcastFormats) {
  testsupport::DefaultSoftCardConfig useDefault;
  std::string version;
  ASSERT_TRUE(GetDeckLinkDriverVersion(&version));
  EXPECT_EQ("10.0.0.0", version);

  auto cards = discover();
  ASSERT_EQ(1u, cards.size());
  EXPECT_EQ("Software Card 1", name(cards[0].get()));
  auto attributes = query<IDeckLinkAttributes>(cards[0].get(), IID_IDeckLinkAttributes);
  ASSERT_TRUE(attributes);
  bool internal = false, external = false;
  EXPECT_EQ(S_OK, attributes->GetFlag(BMDDeckLinkSupportsInternalKeying, &internal));
  EXPECT_EQ(S_OK, attributes->GetFlag(BMDDeckLinkSupportsExternalKeying, &external));
  EXPECT_TRUE(internal);
  EXPECT_TRUE(external);
  EXPECT_TRUE(query<IDeckLinkKeyer>(cards[0].get(), IID_IDeckLinkKeyer));
  EXPECT_TRUE(query<IDeckLinkConfiguration>(cards[0].get(), IID_IDeckLinkConfiguration));

  struct Mode {
    const char* name;
    long width, height;
    BMDTimeValue duration;
    BMDTimeScale scale;
    BMDFieldDominance dominance;
  };
  // The order counts: entry i is compared with mode i of the card. The rate is scale divided by
  // duration, so 30000 / 1001 is 29.97. Interlaced modes state whole frames, not fields: 1080i50
  // has 25000 / 1000 = 25.
  const Mode expected[] = {
      {"NTSC", 720, 486, 1001, 30000, bmdLowerFieldFirst},
      {"PAL", 720, 576, 1000, 25000, bmdUpperFieldFirst},
      {"720p50", 1280, 720, 1000, 50000, bmdProgressiveFrame},
      {"720p59.94", 1280, 720, 1001, 60000, bmdProgressiveFrame},
      {"1080i50", 1920, 1080, 1000, 25000, bmdUpperFieldFirst},
      {"1080i59.94", 1920, 1080, 1001, 30000, bmdUpperFieldFirst},
      {"1080p23.98", 1920, 1080, 1001, 24000, bmdProgressiveFrame},
      {"1080p24", 1920, 1080, 1000, 24000, bmdProgressiveFrame},
      {"1080p25", 1920, 1080, 1000, 25000, bmdProgressiveFrame},
      {"1080p29.97", 1920, 1080, 1001, 30000, bmdProgressiveFrame},
      {"1080p30", 1920, 1080, 1000, 30000, bmdProgressiveFrame},
      {"1080p50", 1920, 1080, 1000, 50000, bmdProgressiveFrame},
      {"1080p59.94", 1920, 1080, 1001, 60000, bmdProgressiveFrame},
      {"1080p60", 1920, 1080, 1000, 60000, bmdProgressiveFrame},
  };
  auto list = modes(cards[0].get());
  // Must stop the test on a mismatch, since the loop runs over the card's list and uses the same
  // index in the table.
  ASSERT_EQ(std::size(expected), list.size());
  // Collects the codes seen so far. Each mode is compared with all the earlier ones, so for 14
  // modes the loop makes 91 comparisons and two equal codes cannot slip through.
  std::vector<BMDDisplayMode> codes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    std::string modeName;
    ASSERT_EQ(S_OK, list[i]->GetName(&modeName));
    EXPECT_EQ(expected[i].name, modeName);
    EXPECT_EQ(expected[i].width, list[i]->GetWidth());
    EXPECT_EQ(expected[i].height, list[i]->GetHeight());
    BMDTimeValue duration = 0;
    BMDTimeScale scale = 0;
    ASSERT_EQ(S_OK, list[i]->GetFrameRate(&duration, &scale));
    EXPECT_EQ(expected[i].duration, duration);
    EXPECT_EQ(expected[i].scale, scale);
    EXPECT_EQ(expected[i].dominance, list[i]->GetFieldDominance());
    for (BMDDisplayMode code : codes) EXPECT_NE(code, list[i]->GetDisplayMode()) << "codes are distinct";
    codes.push_back(list[i]->GetDisplayMode());
  }
}

// The two cards cover both ways to give modes: by the name of a standard mode, as PAL, and as an
// object with its own size and rate. The second card leaves out externalKeying to check its
// default.
TEST(SoftCardDriver, ConfigurationNamesVersionCardsAndModes) {
  testsupport::SoftCardConfigFile file(R"({
    "driverVersion": "7.9.0.1",
    "cards": [
      {"modelName": "Fill Only", "internalKeying": false, "externalKeying": false, "modes": ["PAL"]},
      {"modelName": "Tiny", "internalKeying": false,
       "modes": [{"name": "tiny", "code": "tiny", "width": 8, "height": 6,
                  "frameDuration": 1000, "timeScale": 25000, "fieldDominance": "lowr"},
                 {"name": "nameless", "code": "nnam", "width": 8, "height": 6,
                  "frameDuration": 1000, "timeScale": 50000, "failName": true}]}
    ]})");
  std::string version;
  ASSERT_TRUE(GetDeckLinkDriverVersion(&version));
  EXPECT_EQ("7.9.0.1", version);
  auto cards = discover();
  ASSERT_EQ(2u, cards.size());
  EXPECT_EQ("Fill Only", name(cards[0].get()));
  EXPECT_FALSE(query<IDeckLinkKeyer>(cards[0].get(), IID_IDeckLinkKeyer)) << "a card that cannot key has no keyer";
  ASSERT_EQ(1u, modes(cards[0].get()).size());

  EXPECT_EQ("Tiny", name(cards[1].get()));
  auto attributes = query<IDeckLinkAttributes>(cards[1].get(), IID_IDeckLinkAttributes);
  // Each flag starts as the opposite of what is expected below. The results of the two GetFlag
  // calls are not checked, so a call that wrote nothing shows up as a wrong value.
  bool internal = true, external = false;
  attributes->GetFlag(BMDDeckLinkSupportsInternalKeying, &internal);
  attributes->GetFlag(BMDDeckLinkSupportsExternalKeying, &external);
  EXPECT_FALSE(internal);
  EXPECT_TRUE(external) << "keying support defaults to on";
  auto list = modes(cards[1].get());
  ASSERT_EQ(2u, list.size());
  std::string modeName;
  EXPECT_EQ(S_OK, list[0]->GetName(&modeName));
  EXPECT_EQ("tiny", modeName);
  EXPECT_EQ(fourcc("tiny"), list[0]->GetDisplayMode());
  EXPECT_EQ(bmdLowerFieldFirst, list[0]->GetFieldDominance());
  // failName spoils just the name: the mode is still listed and its other properties can be read.
  // Its entry gives no fieldDominance, so the next check covers the progressive default.
  EXPECT_TRUE(FAILED(list[1]->GetName(&modeName)));
  EXPECT_EQ(bmdProgressiveFrame, list[1]->GetFieldDominance());
}

// Runs each unusable file through discovery and the version query together, and expects no cards,
// a working version query and a debug line that names the file.
TEST(SoftCardDriver, UnusableConfigurationOffersNoCardsAndSaysWhy) {
  struct Case {
    const char* name;
    std::optional<std::string> json;
  };
  // Each entry is meant to break one rule and keep the rest valid, so that a refusal points at
  // that rule. The mode without a code, for example, still has a name, a size and a rate.
  // std::nullopt stands for a path where no file exists.
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"not JSON", std::string("{\"cards\": [")},
      {"not an object", std::string("[]")},
      {"unknown key", std::string(R"({"card": []})")},
      {"model name not a text", std::string(R"({"cards": [{"modelName": 5}]})")},
      {"unknown failing step", std::string(R"({"cards": [{"fail": ["everything"]}]})")},
      {"unknown standard mode", std::string(R"({"cards": [{"modes": ["1080p61"]}]})")},
      {"mode without code", std::string(R"({"cards": [{"modes": [{"name": "m", "width": 8, "height": 8,
         "frameDuration": 1, "timeScale": 25}]}]})")},
      {"zero frame duration", std::string(R"({"cards": [{"modes": [{"name": "m", "code": "mmmm", "width": 8,
         "height": 8, "frameDuration": 0, "timeScale": 25}]}]})")},
      {"huge picture", std::string(R"({"cards": [{"modes": [{"name": "m", "code": "mmmm", "width": 100000,
         "height": 8, "frameDuration": 1, "timeScale": 25}]}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop: its destructor deletes the file and restores the variable
    // before the next case sets its own.
    testsupport::SoftCardConfigFile file(c.json);
    // Capturing has to start before discover(), which is where the driver may report its reason,
    // and it ends before the text is checked.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(discover().empty());
    std::string version;
    EXPECT_TRUE(GetDeckLinkDriverVersion(&version)) << "the driver itself is still there";
    const std::string debug = testing::internal::GetCapturedStderr();
    // Position 0 means the captured text begins with this message. Any other output to stderr
    // ahead of it would fail the check, even if the message followed.
    EXPECT_EQ(0u, debug.find("Software card: configuration not used: ")) << debug;
    EXPECT_NE(std::string::npos, debug.find(file.path())) << debug;
  }
}

// A null driverVersion makes the version query fail, while the card in the same file is still
// found at the end of the test.
TEST(SoftCardDriver, VersionCanBeUnreadableAndIteratorNeedsItsIdentifiers) {
  testsupport::SoftCardConfigFile file(R"({"driverVersion": null, "cards": [{}]})");
  std::string version = "unchanged";
  EXPECT_FALSE(GetDeckLinkDriverVersion(&version));
  ComPtr<IDeckLinkIterator> iterator;
  // The class identifier and the interface identifier are refused with different codes. Here the
  // class is wrong; the next line has the right class and asks for an interface the iterator does
  // not offer.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateDeckLinkIterator(IID_IDeckLinkOutput, IID_IDeckLinkIterator, iterator.put()));
  EXPECT_EQ(E_NOINTERFACE, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkOutput, iterator.put()));
  ASSERT_EQ(1u, discover().size());
}

// Builds a card directly, without the driver or a configuration file. failSteps holds names from
// SoftCardStep, and the two flags set which kinds of keying the card supports. The returned
// pointer must be the sole owner: FindsTheFirstLiveCardOfAName relies on reset() ending the card's
// life.
ComPtr<SoftCard> makeCard(std::vector<std::string> failSteps = {}, bool internal = true, bool external = true) {
  SoftCardConfig config;
  config.modelName = "Video Test Card";
  config.internalKeying = internal;
  config.externalKeying = external;
  SoftCardModeConfig small = testsupport::smallCardMode();
  small.fieldDominance = bmdUpperFieldFirst;
  config.modes = {small};
  config.failSteps.insert(failSteps.begin(), failSteps.end());
  return ComPtr<SoftCard>::attach(new SoftCard(config));
}

TEST(SoftCard, EachConfiguredStepFails) {
  struct Case {
    const char* step;
    // Performs the step on a card and returns true when it failed, whether the failure shows as an
    // error code or as a refused interface.
    std::function<bool(SoftCard*)> fails;
  };
  // Steps that withhold an interface are checked through query(), the others by calling the method
  // itself. Interfaces and frames obtained in a lambda are released when it returns, before the
  // card goes.
  const Case cases[] = {
      {SoftCardStep::kModelName, [](SoftCard* c) { std::string n; return FAILED(c->GetModelName(&n)); }},
      {SoftCardStep::kAttributes, [](SoftCard* c) { return !query<IDeckLinkAttributes>(static_cast<IDeckLink*>(c), IID_IDeckLinkAttributes); }},
      {SoftCardStep::kInternalKeyingQuery, [](SoftCard* c) { bool v; return FAILED(c->GetFlag(BMDDeckLinkSupportsInternalKeying, &v)); }},
      {SoftCardStep::kExternalKeyingQuery, [](SoftCard* c) { bool v; return FAILED(c->GetFlag(BMDDeckLinkSupportsExternalKeying, &v)); }},
      {SoftCardStep::kKeyer, [](SoftCard* c) { return !query<IDeckLinkKeyer>(static_cast<IDeckLink*>(c), IID_IDeckLinkKeyer); }},
      {SoftCardStep::kOutput, [](SoftCard* c) { return !query<IDeckLinkOutput>(static_cast<IDeckLink*>(c), IID_IDeckLinkOutput); }},
      {SoftCardStep::kDisplayModeIterator, [](SoftCard* c) { ComPtr<IDeckLinkDisplayModeIterator> i; return FAILED(c->GetDisplayModeIterator(i.put())); }},
      {SoftCardStep::kEnableVideoOutput, [](SoftCard* c) { return FAILED(c->EnableVideoOutput(fourcc("smal"), 0)); }},
      {SoftCardStep::kConfiguration, [](SoftCard* c) { return !query<IDeckLinkConfiguration>(static_cast<IDeckLink*>(c), IID_IDeckLinkConfiguration); }},
      {SoftCardStep::kEnableAudioOutput, [](SoftCard* c) { return FAILED(c->EnableAudioOutput(48000, 16, 2, 0)); }},
      {SoftCardStep::kCreateVideoFrame, [](SoftCard* c) { ComPtr<IDeckLinkMutableVideoFrame> f; return FAILED(c->CreateVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0, f.put())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The temporary card lives until the end of the full expression, so the raw pointer stays
    // valid during the call. Running the same lambda on a healthy card first proves that a failure
    // on the next line comes from the configured step.
    EXPECT_FALSE(c.fails(makeCard().get())) << "works when not told to fail";
    EXPECT_TRUE(c.fails(makeCard({c.step}).get()));
  }
}

// Follows one card from disabled output to disabled output. The counters checked near the end add
// up over the whole test, so another display call placed before them changes the expected numbers.
TEST(SoftCard, VideoOutputTakesModesAndFramesOfItsOwnKind) {
  ComPtr<SoftCard> card = makeCard();
  EXPECT_EQ(E_INVALIDARG, card->EnableVideoOutput(fourcc("none"), 0)) << "unknown mode";
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  // Creating a frame does not need the output to be enabled; displaying it does. This frame is
  // kept and becomes valid to show once the mode is on.
  ASSERT_EQ(S_OK, card->CreateVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0, frame.put()));
  EXPECT_EQ(E_ACCESSDENIED, card->DisplayVideoFrameSync(frame.get())) << "output not enabled";
  ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("smal"), 0));
  EXPECT_EQ(E_ACCESSDENIED, card->EnableVideoOutput(fourcc("smal"), 0)) << "enabled twice";

  struct FrameCase {
    const char* name;
    int width, height, rowBytes;
    BMDPixelFormat format;
  };
  // A BGRA pixel takes 4 bytes, so a row of 4 pixels needs 16 and 15 is one short. The huge frame
  // has a matching row of 100000 × 4 = 400000 bytes, which leaves its size as the reason for
  // refusal.
  const FrameCase badFrames[] = {
      {"zero width", 0, 2, 16, bmdFormat8BitBGRA},
      {"rows too short", 4, 2, 15, bmdFormat8BitBGRA},
      {"other pixel format", 4, 2, 16, fourcc("2vuy")},
      {"huge", 100000, 2, 400000, bmdFormat8BitBGRA},
  };
  for (const FrameCase& c : badFrames) {
    ComPtr<IDeckLinkMutableVideoFrame> bad;
    EXPECT_EQ(E_INVALIDARG, card->CreateVideoFrame(c.width, c.height, c.rowBytes, c.format, 0, bad.put())) << c.name;
    EXPECT_FALSE(bad) << c.name;
  }
  // Eight pixels make a valid frame with rows of 32 bytes, so creation succeeds. The mismatch with
  // the 4 pixel wide mode is found when the frame is displayed.
  ComPtr<IDeckLinkMutableVideoFrame> wrongSize;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(8, 2, 32, bmdFormat8BitBGRA, 0, wrongSize.put()));
  EXPECT_EQ(E_INVALIDARG, card->DisplayVideoFrameSync(wrongSize.get())) << "not the mode's size";
  EXPECT_EQ(E_POINTER, card->DisplayVideoFrameSync(nullptr));

  // The card shows a copy: writing the frame afterwards does not change it.
  void* bytes = nullptr;
  ASSERT_EQ(S_OK, frame->GetBytes(&bytes));
  // Two rows of 16 bytes make 32. The frame is filled with 0x40 and shown, with 0x80 and shown,
  // then with 0xC0 and not shown. Finding 0x80 afterwards proves both that the latest display wins
  // and that later writes stay out of the picture.
  std::memset(bytes, 0x40, 32);
  ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
  std::memset(bytes, 0x80, 32);
  ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame.get()));
  std::memset(bytes, 0xC0, 32);
  SoftCardPicture shown = card->displayedFrame();
  ASSERT_EQ(4, shown.width);
  ASSERT_EQ(2, shown.height);
  EXPECT_EQ(std::vector<std::uint8_t>(32, 0x80), shown.pixels);

  const SoftCardVideoState state = card->videoState();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(2u, state.framesDisplayed);
  // The three refusals are the display before the output was enabled, the frame of the wrong size
  // and the null frame. Frames that CreateVideoFrame refused do not count.
  EXPECT_EQ(3u, state.refusedDisplays);
  // Two displayed frames have one interval between them, which is why the last interval and the
  // total must be equal here.
  EXPECT_EQ(1u, state.intervals);
  EXPECT_EQ(state.lastInterval, state.totalInterval);
  EXPECT_GT(state.lastInterval.count(), 0);

  auto configuration = query<IDeckLinkConfiguration>(static_cast<IDeckLink*>(card.get()), IID_IDeckLinkConfiguration);
  EXPECT_EQ(S_OK, configuration->SetFlag(bmdDeckLinkConfigLowLatencyVideoOutput, true));
  EXPECT_TRUE(card->videoState().lowLatency);
  EXPECT_EQ(S_OK, card->DisableVideoOutput());
  EXPECT_FALSE(card->videoState().enabled);
  // The frame still fits the mode, so the refusal comes from the disabled output alone.
  EXPECT_EQ(E_ACCESSDENIED, card->DisplayVideoFrameSync(frame.get()));
}

// Writes one premultiplied BGRA pixel per column into both rows of a 4 × 2 frame and displays it.
void displayPixels(SoftCard* card, IDeckLinkMutableVideoFrame* frame, const std::uint8_t (&pixels)[4][4]) {
  // Assumes rows of 16 bytes without padding, as the callers create them: column 2 of row 1 starts
  // at byte (1 × 4 + 2) × 4 = 24. A failed ASSERT leaves this helper but not the calling test.
  void* bytes = nullptr;
  ASSERT_EQ(S_OK, frame->GetBytes(&bytes));
  auto* p = static_cast<std::uint8_t*>(bytes);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) std::memcpy(p + (y * 4 + x) * 4, pixels[x], 4);
  ASSERT_EQ(S_OK, card->DisplayVideoFrameSync(frame));
}

// Shows one frame, then changes just the keyer and compares the program output with a calculation
// made here.
TEST(SoftCard, ProgramOutputFollowsTheKeyer) {
  ComPtr<SoftCard> card = makeCard();
  ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("smal"), 0));
  ComPtr<IDeckLinkMutableVideoFrame> frame;
  ASSERT_EQ(S_OK, card->CreateVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0, frame.put()));
  // Opaque white, transparent, half-transparent blue (premultiplied), opaque red.
  const std::uint8_t pixels[4][4] = {{255, 255, 255, 255}, {0, 0, 0, 0}, {128, 0, 0, 128}, {0, 0, 255, 255}};
  displayPixels(card.get(), frame.get(), pixels);
  // Taken once and used as the expected background in all the keyed cases, so it must match the
  // picture the card keys over in each of them.
  const SoftCardPicture background = card->incomingPicture();

  // The fill is premultiplied, so it is scaled by the level but not by its alpha again. For the
  // half-transparent blue at level 100 the key is 128 × 100 / 255, about 50.2; blue becomes 50.2
  // plus about 0.80 of the background. At level 0 the background remains unchanged.
  auto mix = [&](int x, int c, int level) {
    // fill × level + background × (1 − alpha × level), on 0..255 values.
    const double key = pixels[x][3] * level / 255.0;
    return pixels[x][c] * level / 255.0 + background.pixel(x, 0)[c] * (255 - key) / 255.0;
  };
  struct Case {
    const char* name;
    std::function<void(IDeckLinkKeyer*)> program;
    // When false, the expected output is the untouched fill and level is not used. That holds for
    // external keying too, where level 100 must not dim the fill.
    bool keyed;
    int level;
  };
  // The cases run in turn on the same card and the keyer keeps its state between them, so each one
  // sets the mode it needs, and the level wherever it matters.
  const Case cases[] = {
      {"no keying: the fill alone", [](IDeckLinkKeyer* k) { k->Disable(); }, false, 255},
      {"internal at full level", [](IDeckLinkKeyer* k) { k->Enable(false); k->SetLevel(255); }, true, 255},
      {"internal at level 0: the background", [](IDeckLinkKeyer* k) { k->Enable(false); k->SetLevel(0); }, true, 0},
      {"internal at level 100", [](IDeckLinkKeyer* k) { k->Enable(false); k->SetLevel(100); }, true, 100},
      {"external: the fill", [](IDeckLinkKeyer* k) { k->Enable(true); k->SetLevel(100); }, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.program(card.get());
    const SoftCardPicture program = card->programOutput();
    ASSERT_EQ(4, program.width);
    // One row is enough, because displayPixels writes the same pixels into both.
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const double expected = c.keyed ? mix(x, ch, c.level) : pixels[x][ch];
        // Allows a difference of one step, since the card stores whole numbers and may round
        // differently from this floating-point result.
        EXPECT_NEAR(expected, program.pixel(x, 0)[ch], 1.0) << "pixel " << x << " channel " << ch;
      }
    // Column 2 has a fill alpha of 128, yet the program output is opaque in all five cases.
    EXPECT_EQ(255, program.pixel(2, 0)[3]);
  }
  // External keying's two pictures: the fill, and the key as grey scaled by the level.
  card->Enable(true);
  card->SetLevel(100);
  // The level acts on the key picture and leaves the fill alone. With alpha 128 and level 100 the
  // key is about 50.2, so 50 and 51 both pass; opaque pixels give 100. Comparing channels 0 and 2
  // checks that the key is grey.
  const SoftCardPicture fill = card->fillOutput(), key = card->keyOutput();
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(pixels[x][0], fill.pixel(x, 0)[0]);
    EXPECT_EQ(255, fill.pixel(x, 0)[3]);
    EXPECT_NEAR(pixels[x][3] * 100 / 255.0, key.pixel(x, 0)[0], 1.0);
    EXPECT_EQ(key.pixel(x, 0)[0], key.pixel(x, 0)[2]);
  }
  const SoftCardKeyerState keyer = card->keyerState();
  EXPECT_TRUE(keyer.enabled);
  EXPECT_TRUE(keyer.external);
  EXPECT_EQ(100, keyer.level);
}

// Enable takes true for external and false for internal keying. A refused call must leave the
// keyer off, and the supported kind must still work afterwards.
TEST(SoftCard, KeyerRefusesKeyingTheCardCannotDo) {
  ComPtr<SoftCard> internalOnly = makeCard({}, true, false);
  EXPECT_EQ(E_INVALIDARG, internalOnly->Enable(true));
  EXPECT_FALSE(internalOnly->keyerState().enabled);
  EXPECT_EQ(S_OK, internalOnly->Enable(false));
  ComPtr<SoftCard> externalOnly = makeCard({}, false, true);
  EXPECT_EQ(E_INVALIDARG, externalOnly->Enable(false));
  EXPECT_EQ(S_OK, externalOnly->Enable(true));
}

// The last argument is a frame number. Frames 0 to 31 share one step of the pattern and frame 32
// begins the next, so the test checks both sides of that boundary. An empty size gives an empty
// picture.
TEST(SoftCard, IncomingPictureMoves) {
  const SoftCardPicture first = SoftCardTestPattern(64, 12, 0);
  EXPECT_EQ(first.pixels, SoftCardTestPattern(64, 12, 31).pixels) << "one step per 32 frames";
  EXPECT_NE(first.pixels, SoftCardTestPattern(64, 12, 32).pixels);
  EXPECT_EQ(255, first.pixel(10, 3)[3]);
  EXPECT_TRUE(SoftCardTestPattern(0, 0, 5).pixels.empty());
}

// Looking a card up must not keep it alive: once its last owner resets, the search moves on to the
// next card of that name and finally finds none. Other tests use the same name, so their cards
// must be gone before this one starts.
TEST(SoftCard, FindsTheFirstLiveCardOfAName) {
  ComPtr<SoftCard> first = makeCard(), second = makeCard();
  EXPECT_EQ(first.get(), FindSoftCard("Video Test Card").get());
  first.reset();
  EXPECT_EQ(second.get(), FindSoftCard("Video Test Card").get());
  EXPECT_FALSE(FindSoftCard("video test card")) << "exact names only";
  second.reset();
  EXPECT_FALSE(FindSoftCard("Video Test Card"));
}

}  // namespace

TEST(SoftCard, MonitorFileShowsTheProgramOutputWhileVideoRuns) {
  // The process number keeps test runs going on at the same time from sharing a file.
  const std::string file = (std::filesystem::temp_directory_path() / ("korvane-monitor-" + std::to_string(getpid()) + ".png")).string();
  // The file's existence is the signal this test waits for, so a leftover from an earlier run has
  // to go first.
  std::filesystem::remove(file);
  SoftCardConfig config;
  config.modelName = "Monitored Card";
  config.internalKeying = config.externalKeying = true;
  config.modes = {testsupport::smallCardMode()};
  config.monitorFile = file;
  {
    ComPtr<SoftCard> card = ComPtr<SoftCard>::attach(new SoftCard(config));
    // Gives the monitor thread time to write if it were going to; with too short a wait the next
    // check would pass without proving anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is written while video output is off";
    ASSERT_EQ(S_OK, card->EnableVideoOutput(fourcc("smal"), 0));
    // Turns keying off, so the expected picture depends on the fill alone and not on the moving
    // background.
    ASSERT_EQ(S_OK, card->Disable());
    ComPtr<IDeckLinkMutableVideoFrame> frame;
    ASSERT_EQ(S_OK, card->CreateVideoFrame(4, 2, 16, bmdFormat8BitBGRA, 0, frame.put()));
    const std::uint8_t pixels[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}};
    displayPixels(card.get(), frame.get(), pixels);
    // Polls for up to 100 × 50 ms = 5 seconds and stops as soon as the file appears, which
    // tolerates a slow machine without delaying a fast one.
    for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(file));
  }  // the card goes, and its monitor thread with it

  // Reading waits until the block above has closed, so the monitor thread can no longer replace
  // the file meanwhile.
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  spng_ctx* ctx = spng_ctx_new(0);
  // The decoder reads from this buffer without copying it, so png must stay alive and unchanged
  // until the context is freed.
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 4u);
  EXPECT_EQ(ihdr.height, 2u);
  // Three bytes for each of the 4 × 2 pixels, 24 in all, which is the size the RGB8 format needs
  // for this picture.
  std::vector<unsigned char> rgb(4 * 2 * 3);
  ASSERT_EQ(spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0), 0);
  spng_ctx_free(ctx);
  // Without keying the program output is the fill: blue, green, red, black (BGRA in, RGB out).
  const std::vector<unsigned char> firstRow = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
  // The first 12 bytes are the four pixels of the top row. The fourth pixel was transparent black
  // and comes out as plain black, since RGB8 carries no alpha.
  EXPECT_EQ(std::vector<unsigned char>(rgb.begin(), rgb.begin() + 12), firstRow);
  std::filesystem::remove(file);
}
