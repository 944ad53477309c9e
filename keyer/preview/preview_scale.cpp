#include "keyer/preview/preview_scale.h"

#include <algorithm>
#include <cmath>

#include <pixman.h>

namespace preview {

namespace {

// True when target row `row` samples only clear frame rows. Bilinear sampling
// at zoom reads the two frame rows around (row + 0.5) / zoom - 0.5; one more
// on each side allows for the fixed-point rounding of the transform.
bool SamplesOnlyClearRows(int row, double zoom, int height, const std::uint8_t* clearRows) {
  const double centre = (row + 0.5) / zoom - 0.5;
  const int first = std::max(0, static_cast<int>(std::floor(centre)) - 1);
  const int last = std::min(height - 1, static_cast<int>(std::floor(centre)) + 2);
  for (int y = first; y <= last; ++y)
    if (!clearRows[y]) return false;
  return true;
}

}  // namespace

CoveredSize ScaleFrame(pixman_image_t* target, int targetWidth, int targetHeight, const std::uint8_t* pixels,
                       int width, int height, int stride, double zoom, const std::uint8_t* clearRows) {
  CoveredSize covered;
  if (!target || !pixels || width <= 0 || height <= 0) return covered;
  pixman_image_t* frame = pixman_image_create_bits(
      PIXMAN_x8r8g8b8, width, height, const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(pixels)),
      stride);
  if (!frame) return covered;
  pixman_transform_t scale;
  pixman_transform_init_scale(&scale, pixman_double_to_fixed(1.0 / zoom), pixman_double_to_fixed(1.0 / zoom));
  pixman_image_set_transform(frame, &scale);
  pixman_image_set_filter(frame, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // The edge pixels continue past the edge, so the border is not blended with nothing.
  pixman_image_set_repeat(frame, PIXMAN_REPEAT_PAD);
  covered.width = std::min(targetWidth, static_cast<int>(std::ceil(width * zoom)));
  covered.height = std::min(targetHeight, static_cast<int>(std::ceil(height * zoom)));
  // Only a usable zoom says which rows a target row samples.
  if (!clearRows || !(zoom > 0) || !std::isfinite(zoom)) {
    pixman_image_composite32(PIXMAN_OP_SRC, frame, nullptr, target, 0, 0, 0, 0, 0, 0, covered.width, covered.height);
    pixman_image_unref(frame);
    return covered;
  }
  // Bands of target rows: sampled, or black (a zero pixel of the frame as the
  // composite would store it). Each band samples the frame at the same points
  // as one composite of the whole would.
  const pixman_color_t zero = {0, 0, 0, 0};
  pixman_image_t* black = pixman_image_create_solid_fill(&zero);
  for (int row = 0; row < covered.height;) {
    const bool clear = SamplesOnlyClearRows(row, zoom, height, clearRows);
    int end = row + 1;
    while (end < covered.height && SamplesOnlyClearRows(end, zoom, height, clearRows) == clear) ++end;
    pixman_image_composite32(PIXMAN_OP_SRC, clear && black ? black : frame, nullptr, target, 0, row, 0, 0, 0, row,
                             covered.width, end - row);
    row = end;
  }
  if (black) pixman_image_unref(black);
  pixman_image_unref(frame);
  return covered;
}

}  // namespace preview
