/*
 * Copies a render into a card frame, either every second line for one field or the whole picture.
 * Unless a tightly packed render of equal size can go over in one block, a shared line loop zeroes
 * rows marked clear and copies the rest, updating the caller's record of zero rows.
 */
#include "keyer/output/field_copy.h"

#include <algorithm>
#include <cstring>

namespace {

// Lines first, first + step, ... of the render into the frame.
void CopyLines(const RenderBuffer& render, std::uint8_t* frame, int width, int height, int first, int step,
               FrameZeroRows* zeroRows) {
  const int lines = std::min(height, render.height);
  // A 1280 pixel render in a 1920 pixel frame gives 5120 of 7680 bytes, so its rows are never
  // recorded as zero.
  const std::size_t rowLength = static_cast<std::size_t>(std::max(0, std::min(width, render.width))) * 4;
  if (rowLength == 0) return;
  const std::size_t frameRow = static_cast<std::size_t>(width) * 4;
  // Only a row written whole can be known to hold zeros.
  const bool wholeRows = rowLength == frameRow;
  // A record of another size, such as a fresh frame's empty one, restarts with no row known.
  if (zeroRows && zeroRows->size() != static_cast<std::size_t>(height)) zeroRows->assign(static_cast<std::size_t>(height), 0);
  for (int line = first; line < lines; line += step) {
    std::uint8_t* to = frame + static_cast<std::size_t>(line) * frameRow;
    if (render.clearRows && render.clearRows[line]) {
      if (zeroRows && wholeRows && (*zeroRows)[static_cast<std::size_t>(line)]) continue;
      std::memset(to, 0, rowLength);
      if (zeroRows) (*zeroRows)[static_cast<std::size_t>(line)] = wholeRows ? 1 : 0;
      continue;
    }
    std::memcpy(to, render.buffer + static_cast<std::size_t>(line) * render.rowSpan, rowLength);
    if (zeroRows) (*zeroRows)[static_cast<std::size_t>(line)] = 0;
  }
}

}  // namespace

void CopyFieldLines(const RenderBuffer& render, std::uint8_t* frame, int width, int height, int startLine,
                    FrameZeroRows* zeroRows) {
  if (!render.buffer || !frame || startLine < 0) return;
  CopyLines(render, frame, width, height, startLine, 2, zeroRows);
}

void CopyWholeFrame(const RenderBuffer& render, std::uint8_t* frame, int width, int height, FrameZeroRows* zeroRows) {
  if (!render.buffer || !frame) return;
  const std::size_t frameRow = static_cast<std::size_t>(width) * 4;
  if (!render.clearRows && render.width == width && render.height == height &&
      static_cast<std::size_t>(render.rowSpan) == frameRow) {
    std::memcpy(frame, render.buffer, frameRow * static_cast<std::size_t>(height));
    // Contents were not inspected, so every mark is dropped; a stale one would let a later clear
    // row leave old picture standing.
    if (zeroRows) zeroRows->assign(static_cast<std::size_t>(height), 0);
    return;
  }
  CopyLines(render, frame, width, height, 0, 1, zeroRows);
}
