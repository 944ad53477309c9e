/*
 * Computes the software card's pictures pixel by pixel in 8-bit integer arithmetic: a moving test
 * pattern, the internal key mix and the two external key outputs. Each function builds and returns
 * a new picture and leaves its inputs untouched, and no state is kept between calls. The fill
 * already carries its alpha in its colours, so the mix scales it by the level alone and weights
 * just the background by the inverse key.
 */
#include "keyer/output/soft_card_mixer.h"

namespace {

// a × b / 255, rounded to nearest, for a, b in 0..255.
inline std::uint32_t mul255(std::uint32_t a, std::uint32_t b) {
  // Adding 128 and folding the high byte back in replaces the division by 255. For 255 × 255, t is
  // 65153, 65153 >> 8 is 254, and 65407 >> 8 gives 255.
  const std::uint32_t t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

SoftCardPicture blank(int width, int height) {
  SoftCardPicture picture;
  // A negative size becomes 0, so the product below cannot turn into a huge allocation.
  picture.width = width > 0 ? width : 0;
  picture.height = height > 0 ? height : 0;
  picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height * 4, 0);
  return picture;
}

}  // namespace

SoftCardPicture SoftCardTestPattern(int width, int height, std::uint64_t frame) {
  // White, yellow, cyan, green, magenta, red, blue, black at 75 %, in BGR.
  static const std::uint8_t bars[8][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                          {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {16, 16, 16}};
  SoftCardPicture picture = blank(width, height);
  if (picture.pixels.empty()) return picture;
  // Pictures narrower than 8 pixels still get a bar width of 1, since it is a divisor below.
  const int barWidth = picture.width / 8 > 0 ? picture.width / 8 : 1;
  // At width 1920 a bar is 240 wide, so frame 64 shifts by 480 and frame 256 is back at 0.
  const std::uint64_t shift = (frame / 32 * barWidth) % static_cast<std::uint64_t>(picture.width);
  const int barsBottom = picture.height * 2 / 3;
  for (int y = 0; y < picture.height; ++y) {
    std::uint8_t* row = &picture.pixels[static_cast<std::size_t>(y) * picture.width * 4];
    for (int x = 0; x < picture.width; ++x) {
      std::uint8_t* p = row + x * 4;
      if (y < barsBottom) {
        // The last % 8 covers widths that 8 does not divide: at width 1922, position 1921 gives 8
        // and wraps to bar 0.
        const int bar = static_cast<int>(((x + shift) % picture.width) / barWidth) % 8;
        p[0] = bars[bar][0];
        p[1] = bars[bar][1];
        p[2] = bars[bar][2];
      } else {
        const auto grey = static_cast<std::uint8_t>(16 + (x * 219) / (picture.width > 1 ? picture.width - 1 : 1));
        p[0] = p[1] = p[2] = grey;
      }
      p[3] = 255;
    }
  }
  return picture;
}

SoftCardPicture SoftCardMixInternal(const SoftCardPicture& fill, const SoftCardPicture& background,
                                    std::uint8_t level) {
  SoftCardPicture out = blank(fill.width, fill.height);
  // A background of another size is not scaled; the fill is then laid over black.
  const bool sameSize = background.width == fill.width && background.height == fill.height;
  const std::size_t count = out.pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* f = &fill.pixels[i * 4];
    const std::uint8_t* b = sameSize ? &background.pixels[i * 4] : nullptr;
    std::uint8_t* o = &out.pixels[i * 4];
    // With fill 128, alpha 128, level 255 and background 200, key is 128, under is 100 and the sum
    // 228.
    const std::uint32_t key = mul255(f[3], level);
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t under = b ? mul255(b[c], 255 - key) : 0;
      const std::uint32_t sum = mul255(f[c], level) + under;
      // Rounding, or a colour larger than its alpha, can push the sum past 255; without the clamp
      // it would wrap to dark.
      o[c] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
    }
    o[3] = 255;
  }
  return out;
}

SoftCardPicture SoftCardFillOutput(const SoftCardPicture& frame) {
  SoftCardPicture out = frame;
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

SoftCardPicture SoftCardKeyOutput(const SoftCardPicture& frame, std::uint8_t level) {
  SoftCardPicture out = blank(frame.width, frame.height);
  for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
    const auto key = static_cast<std::uint8_t>(mul255(frame.pixels[i + 3], level));
    out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = key;
    out.pixels[i + 3] = 255;
  }
  return out;
}
