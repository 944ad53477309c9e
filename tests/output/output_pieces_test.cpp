// The pure pieces of the playout: the rates of a format, the field a tick
// copies and the lines it copies, and the driver version rule.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/driver_version.h"
#include "keyer/output/field_copy.h"
#include "keyer/output/output_format.h"

namespace {

TEST(OutputFormat, RatesAndTimerPeriods) {
  struct Case {
    const char* name;
    std::int64_t duration, scale;
    BMDFieldDominance dominance;
    std::uint32_t fieldFactor, framesPerSecond, ticksPerSecond, firstTickMs, tickPeriodMs;
  };
  const Case cases[] = {
      {"29.97 interlaced (no card)", 1001, 30000, bmdLowerFieldFirst, 2, 30, 60, 33, 16},
      {"25 interlaced", 1000, 25000, bmdUpperFieldFirst, 2, 25, 50, 40, 20},
      {"50 progressive", 1000, 50000, bmdProgressiveFrame, 1, 50, 50, 20, 20},
      {"59.94 progressive", 1001, 60000, bmdProgressiveFrame, 1, 60, 60, 16, 16},
      {"23.98 progressive", 1001, 24000, bmdProgressiveFrame, 1, 24, 24, 41, 41},
      {"any other code is progressive", 1000, 30000, fourcc("xxxx"), 1, 30, 30, 33, 33},
      {"faster than 1 kHz keeps a 1 ms period", 1, 2000, bmdProgressiveFrame, 1, 2000, 2000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputFormat format;
    format.frameDuration = c.duration;
    format.timeScale = c.scale;
    format.fieldDominance = c.dominance;
    ASSERT_TRUE(format.computeRates());
    format = *format.computeRates();
    EXPECT_EQ(c.fieldFactor, format.fieldFactor);
    EXPECT_EQ(c.framesPerSecond, format.framesPerSecond);
    EXPECT_EQ(c.ticksPerSecond, format.ticksPerSecond);
    EXPECT_EQ(c.firstTickMs, format.firstTickMs());
    EXPECT_EQ(c.tickPeriodMs, format.tickPeriodMs());
  }
}

TEST(OutputFormat, NoCardDefaultAndRatelessModes) {
  OutputFormat format;
  EXPECT_EQ(720, format.width);
  EXPECT_EQ(480, format.height);
  EXPECT_EQ(bmdLowerFieldFirst, format.fieldDominance);
  ASSERT_TRUE(format.computeRates());
  format = *format.computeRates();
  EXPECT_EQ(60u, format.ticksPerSecond);
  for (auto [duration, scale] : {std::pair<std::int64_t, std::int64_t>{0, 25000}, {1000, 0}, {-1, 25000}}) {
    OutputFormat bad;
    bad.frameDuration = duration;
    bad.timeScale = scale;
    EXPECT_EQ(bad.computeRates(), std::nullopt) << duration << "/" << scale;
  }
}

TEST(FieldCopy, FirstFieldOfEachFrameFollowsTheFieldOrder) {
  struct Case {
    BMDFieldDominance dominance;
    int parity;
    int startLine;
  };
  const Case cases[] = {
      {bmdUpperFieldFirst, 0, 0}, {bmdUpperFieldFirst, 1, 1},
      {bmdLowerFieldFirst, 0, 1}, {bmdLowerFieldFirst, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.startLine, FieldStartLine(c.dominance, c.parity)) << c.dominance << " parity " << c.parity;
}

// A render whose every byte of row y is `tag + y`, rows `padding` bytes longer than needed.
struct TaggedRender {
  TaggedRender(int width, int height, std::uint8_t tag, int padding = 0) {
    render.width = width;
    render.height = height;
    render.rowSpan = width * 4 + padding;
    pixels.assign(static_cast<std::size_t>(render.rowSpan) * height, 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width * 4; ++x) pixels[y * render.rowSpan + x] = static_cast<std::uint8_t>(tag + y);
    render.buffer = pixels.data();
  }
  std::vector<std::uint8_t> pixels;
  RenderBuffer render;
};

TEST(FieldCopy, CopiesEveryOtherLineFromItsStartLine) {
  const int width = 5, height = 7;
  TaggedRender first(width, height, 10, 12), second(width, height, 100);
  std::vector<std::uint8_t> frame(width * height * 4, 0);
  CopyFieldLines(first.render, frame.data(), width, height, 0);
  CopyFieldLines(second.render, frame.data(), width, height, 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 4; ++x)
      ASSERT_EQ(y % 2 == 0 ? 10 + y : 100 + y, frame[y * width * 4 + x]) << "line " << y << " byte " << x;
}

TEST(FieldCopy, WholeFrameFromPackedAndPaddedRows) {
  const int width = 3, height = 4;
  for (int padding : {0, 8}) {
    TaggedRender render(width, height, 20, padding);
    std::vector<std::uint8_t> frame(width * height * 4, 0);
    CopyWholeFrame(render.render, frame.data(), width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width * 4; ++x) ASSERT_EQ(20 + y, frame[y * width * 4 + x]) << "padding " << padding;
  }
}

TEST(FieldCopy, RenderOfAnotherSizeGivesOnlyTheSharedPart) {
  // A render smaller than the frame leaves the rest alone; a larger one is cut.
  const int width = 6, height = 6;
  for (auto [renderWidth, renderHeight] : {std::pair{3, 4}, std::pair{9, 9}}) {
    TaggedRender render(renderWidth, renderHeight, 50);
    std::vector<std::uint8_t> frame(width * height * 4 + 16, 0xEE);  // 16 guard bytes
    CopyFieldLines(render.render, frame.data(), width, height, 0);
    CopyFieldLines(render.render, frame.data(), width, height, 1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width * 4; ++x) {
        const bool shared = y < renderHeight && x < renderWidth * 4;
        ASSERT_EQ(shared ? 50 + y : 0xEE, frame[y * width * 4 + x]) << renderWidth << "x" << renderHeight;
      }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0xEE, frame[width * height * 4 + i]);
  }
  RenderBuffer empty;
  std::vector<std::uint8_t> frame(16, 1);
  CopyFieldLines(empty, frame.data(), 2, 2, 0);  // no pixels: nothing happens
  EXPECT_EQ(1, frame[0]);
}

// One card frame used again and again, as the pool does, with renders whose
// transparent rows are marked clear: every copy leaves exactly the render in
// the frame, whatever the frame held before (a fresh frame's leftovers, a
// bar painted by an earlier render), field by field and whole.
TEST(FieldCopy, ClearRowsLeaveZerosWhateverTheReusedFrameHeld) {
  const int width = 4, height = 6;
  struct Step {
    std::vector<int> painted;  // the render's rows with pixels; the others are clear
    int startLine;             // -1: the whole frame
  };
  const Step steps[] = {
      {{0}, -1},          {{1}, -1},       {{}, -1},    {{2, 3, 4}, 0}, {{2, 3, 4}, 1},
      {{5}, 0},           {{5}, 1},        {{0, 5}, -1}, {{}, 0},        {{}, 1},
  };
  std::vector<std::uint8_t> frame(width * height * 4, 0xEE);  // what a fresh frame may hold
  std::vector<std::uint8_t> expected = frame;
  FrameZeroRows zeroRows;
  std::uint8_t tag = 30;
  for (const Step& step : steps) {
    TaggedRender render(width, height, tag);
    std::vector<std::uint8_t> clear(height, 1);
    for (int y : step.painted) clear[y] = 0;
    for (int y = 0; y < height; ++y)
      if (clear[y]) std::fill_n(render.pixels.begin() + y * render.render.rowSpan, width * 4, 0);
    render.render.clearRows = clear.data();
    if (step.startLine < 0) CopyWholeFrame(render.render, frame.data(), width, height, &zeroRows);
    else CopyFieldLines(render.render, frame.data(), width, height, step.startLine, &zeroRows);
    for (int y = step.startLine < 0 ? 0 : step.startLine; y < height; y += step.startLine < 0 ? 1 : 2)
      std::copy_n(render.pixels.begin() + y * render.render.rowSpan, width * 4, expected.begin() + y * width * 4);
    ASSERT_EQ(expected, frame) << "after the render tagged " << int(tag);
    tag += 40;
  }
}

TEST(DriverVersion, BuiltVersionExactlyOrFrom9_2) {
  struct Case {
    const char* text;
    std::uint32_t value;
    bool accepted;
  };
  const Case cases[] = {
      {"7.9.0.0", 0x07090000, true},
      {"9.2.0.0", 0x09020000, true},
      {"10.11.4.0", 0x0A0B0400, true},
      {"7.8.9.9", 0x07080909, false},
      {"7.9.0.1", 0x07090001, false},
      {"9.1.0.0", 0x09010000, false},
      {"9.2", 0x09020000, true},            // missing parts count as 0
      {"7.9.x.5", 0x07090000, true},        // reading stops at the first non-number
      {"", 0, false},
      {"Blackmagic", 0, false},
      {"7.265.0.0", 0x08090000, false},     // a part over 255 carries into the next
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, DriverVersionValue(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(c.accepted, IsAcceptedDriverVersion(DriverVersionValue(c.text))) << '"' << c.text << '"';
  }
}

}  // namespace
