/*
 * Copies a picture row by row, optionally flipped or with blue and red swapped, or as one block
 * when both layouts are tightly packed.
 */
#include <cstring>

#include "keyer/media/render_buffer.h"

void RenderBuffer::copyTo(unsigned char* dest, int destRowSpan, int depth, bool convertToRGBA, bool flipY) const {
  // Only 32-bit pixels exist here; a destination row must hold a whole source row.
  const int rowBytes = width * 4;
  if (!buffer || !dest || depth != 4 || width <= 0 || height <= 0 || destRowSpan < rowBytes) return;
  // Without padding the rows are contiguous: 1920 x 1080 is a single copy of 8,294,400 bytes.
  if (!convertToRGBA && !flipY && destRowSpan == rowBytes && rowSpan == rowBytes) {
    std::memcpy(dest, buffer, static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height));
    return;
  }
  for (int y = 0; y < height; ++y) {
    const unsigned char* from = buffer + static_cast<std::ptrdiff_t>(y) * rowSpan;
    // With height 4 and flipY, source row 0 lands in row 3; destination padding stays untouched.
    unsigned char* to = dest + static_cast<std::ptrdiff_t>(flipY ? height - 1 - y : y) * destRowSpan;
    if (!convertToRGBA) {
      std::memcpy(to, from, static_cast<std::size_t>(rowBytes));
      continue;
    }
    for (int x = 0; x < rowBytes; x += 4) {
      to[x] = from[x + 2];
      to[x + 1] = from[x + 1];
      to[x + 2] = from[x];
      to[x + 3] = from[x + 3];
    }
  }
}
