/*
 * Generates an HTML page that paints a number as a row of black and white blocks, reads such a
 * number back from pixels, and tallies how it changes from field to field. The page script and
 * Decode share one layout, so a change to block count, block width or bit order must be made in
 * both. DecodeFrame chooses a row for each field and leaves the reading to Decode. The log
 * compares each reading with the last decoded one, so it must be fed in on-air order.
 */
#include "tests/output/painted_time.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace painted_time {

namespace {

constexpr int kBits = 32;
constexpr int kBlocks = 2 * kBits;

// A channel reads as white above this, as black below 255 minus it.
constexpr int kWhite = 200;

// The page around its time expression, which stands in parentheses so that
// any expression keeps its meaning before the conversion to 32 bits.
const char kPageBeforeTime[] = R"(<!DOCTYPE html><html><head><style>
html, body { margin: 0; background: transparent; }
#code { position: absolute; left: 0; top: 0; }
</style></head><body><canvas id="code"></canvas><script>
const canvas = document.getElementById('code');
const block = Math.floor(window.innerWidth / 64);
canvas.width = 64 * block;
canvas.height = 8;
canvas.style.width = canvas.width + 'px';
canvas.style.height = '8px';
const g = canvas.getContext('2d');
function paint(t) {
  const us = ()";
const char kPageAfterTime[] = R"() >>> 0;
  for (let i = 0; i < 32; ++i) {
    const bit = (us >>> (31 - i)) & 1;
    g.fillStyle = bit ? '#fff' : '#000';
    g.fillRect(i * block, 0, block, 8);
    g.fillStyle = bit ? '#000' : '#fff';
    g.fillRect((32 + i) * block, 0, block, 8);
  }
  requestAnimationFrame(paint);
}
requestAnimationFrame(paint);
</script></body></html>)";

// 1 for white, 0 for opaque black, -1 for anything else.
int bitAt(const std::uint8_t* pixel) {
  // A transparent pixel may have zero colour channels, which would pass as black without this
  // alpha test.
  if (pixel[3] < kWhite) return -1;
  const bool white = pixel[0] > kWhite && pixel[1] > kWhite && pixel[2] > kWhite;
  const bool black = pixel[0] < 255 - kWhite && pixel[1] < 255 - kWhite && pixel[2] < 255 - kWhite;
  return white ? 1 : black ? 0 : -1;
}

}  // namespace

std::string Page(std::string_view timeUs) {
  std::string page = kPageBeforeTime;
  page.append(timeUs);
  page += kPageAfterTime;
  return page;
}

std::optional<std::int64_t> Decode(const std::uint8_t* line, int width) {
  // Rounds down as the page does: width 1920 gives blocks of 30 pixels, so bit 0 is sampled at x =
  // 15 and its check at x = 975.
  const int block = width / kBlocks;
  if (!line || block < 1) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < kBits; ++i) {
    const int bit = bitAt(line + std::size_t(i * block + block / 2) * 4);
    const int check = bitAt(line + std::size_t((kBits + i) * block + block / 2) * 4);
    // Equal blocks break the inversion, so an all-white or all-black line is rejected.
    if (bit < 0 || check < 0 || bit == check) return std::nullopt;
    value = (value << 1) | std::uint32_t(bit);
  }
  return std::int64_t(value);
}

std::vector<std::optional<std::int64_t>> DecodeFrame(const std::uint8_t* bytes, int width, int height, int rowBytes,
                                                     int fields, int firstFieldLine) {
  std::vector<std::optional<std::int64_t>> times;
  // An empty result means the frame could not be examined; an unreadable field is a nullopt entry
  // instead.
  if (!bytes || height < kPaintedLines || rowBytes < width * 4) return times;
  // An even line in the middle of the code, and the odd one below it.
  const int middle = (kPaintedLines / 2) & ~1;
  if (fields == 1) {
    times.push_back(Decode(bytes + std::size_t(middle) * std::size_t(rowBytes), width));
    return times;
  }
  for (int f = 0; f < 2; ++f) {
    // With firstFieldLine 1 this reads row 5, then row 4.
    const int line = middle + ((firstFieldLine + f) & 1);
    times.push_back(Decode(bytes + std::size_t(line) * std::size_t(rowBytes), width));
  }
  return times;
}

void PaintedTimeLog::field(std::optional<std::int64_t> timeUs, bool cardRepeat) {
  if (!m_last && !timeUs) return;  // not on air yet
  Figures& f = m_figures;
  ++f.fields;
  if (cardRepeat) ++f.cardRepeatFields;
  if (!timeUs) {
    // m_last stays as it was, so the next decoded field is measured across the gap.
    ++f.undecodable;
    return;
  }
  if (m_last) {
    const std::int64_t step = *timeUs - *m_last;
    if (cardRepeat) {
      if (step < 0) ++f.backwardsInCardRepeats;
    } else {
      ++f.steps;
      if (step < 0) {
        ++f.backwards;
        if (-step > f.maxStepBackUs) f.maxStepBackUs = -step;
      } else if (step == 0) {
        ++f.repeated;
      } else {
        if (step > f.maxStepUs) f.maxStepUs = step;
        const double whole = std::round(double(step) / m_fieldUs);
        // Steps under half a field round to 0 and are excluded. With 20000 µs fields, 40001 counts
        // as two fields, while 27000 is 7000 off and does not count.
        if (whole >= 1 && std::abs(double(step) - whole * m_fieldUs) <= 2.0) {
          ++f.wholeFields;
          if (whole == 1) ++f.oneField;
        }
      }
    }
  }
  // Card repeats move this too, so the next new field is compared with the repeat.
  m_last = timeUs;
}

}  // namespace painted_time
