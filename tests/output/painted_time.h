#pragma once

// Page time read back from what the card shows. The painted-time page draws
// a time into its top lines at each requestAnimationFrame callback (by
// default the timestamp the callback is given), so each displayed field
// carries the time of the picture it shows, whichever path the picture took
// through the keyer. PaintedTimeLog follows the fields on air in their order
// and counts every field that shows an older picture than the field before,
// the repeats and the steps.
//
// The code: lines 0 to kPaintedLines - 1 of the page are 64 blocks of
// floor(width / 64) pixels, white for 1 and opaque black for 0: the time in
// whole microseconds as 32 bits, most significant first, then the same 32
// bits inverted, so a torn or half-loaded picture never decodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace painted_time {

constexpr int kPaintedLines = 8;

// The time the page paints by default: the timestamp t (ms) its
// requestAnimationFrame callback is given, in whole microseconds.
constexpr std::string_view kCallbackTimeUs = "Math.round(t * 1000)";

// The page, over a transparent background, painting the value of timeUs: the
// JavaScript source of an expression for a time in microseconds, which may
// use the callback's timestamp t. The painted code keeps its low 32 bits.
std::string Page(std::string_view timeUs = kCallbackTimeUs);

// The time painted into one line of BGRA pixels; nullopt when the line does
// not carry the code (no page yet, a check block wrong, a pixel neither white
// nor black).
std::optional<std::int64_t> Decode(const std::uint8_t* bgraLine, int width);

// The painted time of each field of a frame of width × height BGRA pixels
// with rowBytes a row, in the order the fields go on air. firstFieldLine is
// the line parity (0 even, 1 odd) of the field shown first; fields is 1 for a
// progressive frame, 2 for an interlaced one.
std::vector<std::optional<std::int64_t>> DecodeFrame(const std::uint8_t* bytes, int width, int height, int rowBytes,
                                                     int fields, int firstFieldLine);

struct Figures {
  std::uint64_t fields = 0;       // fields on air since the first one decoded
  std::uint64_t undecodable = 0;  // of those, fields whose code could not be read
  // Decoded fields of new frames, each against the last decoded field before it:
  std::uint64_t steps = 0;
  std::uint64_t backwards = 0;      // the later shows an earlier page time
  std::int64_t maxStepBackUs = 0;   // the largest of those steps back
  std::uint64_t repeated = 0;       // the later shows the same page time
  std::uint64_t oneField = 0;       // the later is one field on (within 2 µs)
  std::uint64_t wholeFields = 0;    // the later is a whole number of fields on, one included
  std::int64_t maxStepUs = 0;       // the largest step forward
  // Fields of frames the card repeated (nothing new was due), not counted
  // above: an interlaced repeat shows the first field again after the second,
  // a step back of its own.
  std::uint64_t cardRepeatFields = 0;
  std::uint64_t backwardsInCardRepeats = 0;
};

class PaintedTimeLog {
 public:
  // fieldUs: the length of one field (a frame for progressive modes) in µs.
  explicit PaintedTimeLog(double fieldUs) : m_fieldUs(fieldUs) {}

  // The next field on air: its decoded time, and whether the card repeated
  // the frame it belongs to. Fields before the first decoded one are not counted.
  void field(std::optional<std::int64_t> timeUs, bool cardRepeat);

  const Figures& figures() const { return m_figures; }

 private:
  double m_fieldUs;
  Figures m_figures;
  std::optional<std::int64_t> m_last;
};

}  // namespace painted_time
