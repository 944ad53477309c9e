// The preview's scaling with the picture's clear rows: the target gets the
// very pixels a full scaling gives, at every zoom and in both target byte
// orders, over a target holding something else before.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <pixman.h>

#include "keyer/preview/preview_scale.h"

namespace {

TEST(PreviewScale, ClearRowsGiveTheSamePixelsAsScalingThem) {
  const int width = 64, height = 48, stride = width * 4;
  // Painted bands (a lower third, a thin line, the bottom edge); the rest clear.
  std::vector<std::uint8_t> clear(height, 1);
  for (int y : {10, 11, 12, 13, 14, 15, 16, 17, 18, 30, 47}) clear[y] = 0;
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y)
    if (!clear[y])
      for (int x = 0; x < stride; ++x) picture[y * stride + x] = static_cast<std::uint8_t>(37 * y + 11 * x + 5);

  for (pixman_format_code_t format : {PIXMAN_x8r8g8b8, PIXMAN_b8g8r8x8})
    for (double zoom : {0.25, 0.33, 0.5, 0.75, 1.0, 1.5, 2.0}) {
      SCOPED_TRACE(testing::Message() << "zoom " << zoom << " format " << format);
      const int targetWidth = 130, targetHeight = 100;
      std::vector<std::uint32_t> full(targetWidth * targetHeight, 0x12345678), banded = full;
      pixman_image_t* fullTarget = pixman_image_create_bits(format, targetWidth, targetHeight, full.data(), targetWidth * 4);
      pixman_image_t* bandedTarget =
          pixman_image_create_bits(format, targetWidth, targetHeight, banded.data(), targetWidth * 4);
      const preview::CoveredSize a =
          preview::ScaleFrame(fullTarget, targetWidth, targetHeight, picture.data(), width, height, stride, zoom, nullptr);
      const preview::CoveredSize b = preview::ScaleFrame(bandedTarget, targetWidth, targetHeight, picture.data(), width,
                                                         height, stride, zoom, clear.data());
      pixman_image_unref(fullTarget);
      pixman_image_unref(bandedTarget);
      EXPECT_EQ(a.width, b.width);
      EXPECT_EQ(a.height, b.height);
      ASSERT_GT(a.height, 0);
      for (int y = 0; y < targetHeight; ++y)
        for (int x = 0; x < targetWidth; ++x)
          ASSERT_EQ(full[y * targetWidth + x], banded[y * targetWidth + x]) << "at " << x << ", " << y;
    }
}

}  // namespace
