#include "keyer/output/field_copy.h"

#include <algorithm>
#include <cstring>

void CopyFieldLines(const RenderBuffer& render, std::uint8_t* frame, int width, int height, int startLine) {
  if (!render.buffer || !frame || startLine < 0) return;
  const int lines = std::min(height, render.height);
  const std::size_t rowLength = static_cast<std::size_t>(std::max(0, std::min(width, render.width))) * 4;
  if (rowLength == 0) return;
  const std::size_t frameRow = static_cast<std::size_t>(width) * 4;
  for (int line = startLine; line < lines; line += 2)
    std::memcpy(frame + line * frameRow, render.buffer + static_cast<std::size_t>(line) * render.rowSpan, rowLength);
}

void CopyWholeFrame(const RenderBuffer& render, std::uint8_t* frame, int width, int height) {
  if (!render.buffer || !frame) return;
  const std::size_t frameRow = static_cast<std::size_t>(width) * 4;
  if (render.width == width && render.height == height && static_cast<std::size_t>(render.rowSpan) == frameRow) {
    std::memcpy(frame, render.buffer, frameRow * static_cast<std::size_t>(height));
    return;
  }
  CopyFieldLines(render, frame, width, height, 0);
  CopyFieldLines(render, frame, width, height, 1);
}
