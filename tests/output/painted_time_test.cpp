// Page time read from what the card shows: the painted-time page played out
// at 1080i59.94 on the software card through the keyer's real path, each
// field's time decoded from its own lines. No field shows an older picture
// than the one before, with the page clock on or off; with it on, every step
// is a whole number of fields. The log that counts the steps is checked on
// its own first.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/field_copy.h"
#include "tests/output/card_window_fixture.h"
#include "tests/output/painted_time.h"
#include "tests/output/painted_time_watcher.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;
using painted_time::Figures;
using painted_time::PaintedTimeLog;

TEST(PaintedTimeLogTest, CountsEachStepAgainstTheFieldBefore) {
  struct Field {
    std::optional<std::int64_t> us;
    bool cardRepeat;
  };
  struct Case {
    const char* name;
    std::vector<Field> fields;
    Figures expected;  // fields, undecodable, steps, backwards, maxStepBackUs, repeated, oneField, wholeFields,
                       // maxStepUs, cardRepeatFields, backwardsInCardRepeats
  };
  const std::int64_t kF = 20000;
  const Case cases[] = {
      {"one field a field", {{100, false}, {100 + kF, false}, {100 + 2 * kF, false}},
       {3, 0, 2, 0, 0, 0, 2, 2, kF, 0, 0}},
      {"black before the page is not counted", {{{}, false}, {{}, false}, {5, false}, {5 + kF + 1, false}},
       {2, 0, 1, 0, 0, 0, 1, 1, kF + 1, 0, 0}},
      {"a repeat, a skip of two fields, a step off the field grid",
       {{0, false}, {0, false}, {2 * kF, false}, {2 * kF + 7000, false}},
       {4, 0, 3, 0, 0, 1, 0, 1, 2 * kF, 0, 0}},
      {"steps back, the largest kept", {{50000, false}, {40000, false}, {45000, false}, {44000, false}},
       {4, 0, 3, 2, 10000, 0, 0, 0, 5000, 0, 0}},
      {"an unreadable field is skipped over", {{0, false}, {{}, false}, {{}, true}, {kF, false}, {0, false}},
       {5, 2, 2, 1, kF, 0, 1, 1, kF, 1, 0}},
      {"an interlaced card repeat steps back on its own count",
       {{0, false}, {kF, false}, {0, true}, {kF, true}, {2 * kF, false}},
       {5, 0, 2, 0, 0, 0, 2, 2, kF, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintedTimeLog log{double(kF)};
    for (const Field& f : c.fields) log.field(f.us, f.cardRepeat);
    const Figures& got = log.figures();
    const Figures& want = c.expected;
    EXPECT_EQ(want.fields, got.fields);
    EXPECT_EQ(want.undecodable, got.undecodable);
    EXPECT_EQ(want.steps, got.steps);
    EXPECT_EQ(want.backwards, got.backwards);
    EXPECT_EQ(want.maxStepBackUs, got.maxStepBackUs);
    EXPECT_EQ(want.repeated, got.repeated);
    EXPECT_EQ(want.oneField, got.oneField);
    EXPECT_EQ(want.wholeFields, got.wholeFields);
    EXPECT_EQ(want.maxStepUs, got.maxStepUs);
    EXPECT_EQ(want.cardRepeatFields, got.cardRepeatFields);
    EXPECT_EQ(want.backwardsInCardRepeats, got.backwardsInCardRepeats);
  }
}

class PaintedTimeOnAirTest : public CardWindowTest {
 protected:
  testsupport::HttpServer server;
};

TEST_F(PaintedTimeOnAirTest, NoFieldShowsAnOlderPictureThanTheOneBefore) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    bool pageClock;
  };
  const Case cases[] = {{"page clock on", {}, true}, {"page clock off", {"pageclock=0"}, false}};
  server.addPage("/painted.html", painted_time::Page());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(std::nullopt, c.args);
    const auto entries = listEntries(dlg->m_cmbFormats);
    const auto found = std::find(entries.begin(), entries.end(), "1080i59.94");
    ASSERT_NE(entries.end(), found);
    dlg->m_cmbFormats->set_active(static_cast<int>(found - entries.begin()));
    dlg->m_editUrl->set_text(server.url("/painted.html"));
    dlg->GoToUrl();
    ASSERT_TRUE(dlg->m_bOutputRunning);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !dlg->m_pWebView->isLoadingPage(); }, 20000ms));
    testsupport::pumpFor(1s);  // the page is driven by its clock from here on
    ComPtr<SoftCard> card = softCard(dlg->m_pCurrentDevice);
    ASSERT_TRUE(card);
    const OutputFormat format = dlg->outputFormat();
    ASSERT_EQ(2u, format.fieldFactor);
    const double fieldUs = 1e6 * double(format.frameDuration) / double(format.timeScale) / 2.0;
    Figures f;
    {
      PaintedTimeWatcher watcher(card, 2, FieldStartLine(format.fieldDominance, 0), fieldUs);
      // About four seconds of fields on a quiet machine; a loaded one takes longer.
      EXPECT_TRUE(testsupport::pumpUntil([&] { return watcher.figures().steps >= 240; }, 60000ms));
      f = watcher.figures();
    }
    dlg->StopOutput();
    std::printf("%s: %llu fields, %llu undecodable, %llu steps: %llu back, %llu repeated, %llu one field, "
                "%llu whole fields\n",
                c.name, static_cast<unsigned long long>(f.fields), static_cast<unsigned long long>(f.undecodable),
                static_cast<unsigned long long>(f.steps), static_cast<unsigned long long>(f.backwards),
                static_cast<unsigned long long>(f.repeated), static_cast<unsigned long long>(f.oneField),
                static_cast<unsigned long long>(f.wholeFields));
    EXPECT_GE(f.steps, 240u);
    EXPECT_LE(f.undecodable, f.fields / 20) << "each field's own lines carry its time";
    EXPECT_EQ(0u, f.backwards) << "max step back " << f.maxStepBackUs << " µs";
    if (c.pageClock) {
      // A late picture repeats a field and the next is on its own time again.
      EXPECT_EQ(f.steps, f.wholeFields + f.repeated) << "page time steps by whole fields";
      EXPECT_GE(f.oneField, f.steps / 2);
    } else {
      // The engine's own refresh, unrelated to the fields.
      EXPECT_LT(f.oneField, f.steps / 2);
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
