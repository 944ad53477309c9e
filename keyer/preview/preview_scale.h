#pragma once

// The preview's scaling of a page picture into its render target: bilinear,
// alpha ignored (the premultiplied colour shows on black). Rows of the
// target whose samples fall only on rows the picture marks clear (all zeros,
// RenderBuffer::clearRows) are filled with black instead of sampled, which
// gives the same pixels without reading those rows.

#include <cstdint>

typedef union pixman_image pixman_image_t;

namespace preview {

struct CoveredSize {
  int width = 0, height = 0;
};

// Scales the frame (BGRA, rows stride bytes apart) by zoom into the top left
// of target (targetWidth x targetHeight) and returns the part it covers.
// clearRows: null, or one flag per frame row.
CoveredSize ScaleFrame(pixman_image_t* target, int targetWidth, int targetHeight, const std::uint8_t* pixels,
                       int width, int height, int stride, double zoom, const std::uint8_t* clearRows);

}  // namespace preview
