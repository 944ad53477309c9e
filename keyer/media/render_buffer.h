#pragma once

#include <cstdint>
#include <memory>

// A picture as it travels between the page renderer, the output and the
// preview. Neither side's library is needed to read one.

// One rendered picture: 32-bit pixels in the byte order blue, green, red, alpha
// (premultiplied, as the engine composites), top row first, rows rowSpan bytes
// apart. Valid until the view's next render or its destruction (the engine's
// update leaves it alone, so it may be read until the next render), or, when
// keepAlive is set, for as long as a copy of it is held.
struct RenderBuffer {
  unsigned char* buffer = nullptr;
  int width = 0;
  int height = 0;
  int rowSpan = 0;
  // The page time the picture shows, in microseconds of the keyer's time as it
  // asked for the picture (WebView::requestPicture); -1 when the picture was
  // not asked for at a page time (page clock off, a blank picture).
  std::int64_t pageTimeUs = -1;

  // The picture's shared lifetime. Set: while any copy of this RenderBuffer
  // (of keepAlive) is held, on any thread, buffer stays allocated and its
  // pixels unchanged, past the view's next render and its destruction; the
  // preview holds one this way instead of copying the picture. A renderer
  // that reuses picture memory reuses it only once every copy is gone, and
  // makes the release of the last copy safe on any thread (the preview's
  // included). Null: valid until the next render only; a reader that keeps
  // the pixels longer copies them.
  std::shared_ptr<const void> keepAlive;

  // Null, or one flag per row: 1 where every byte of the row (rowSpan bytes)
  // reads as zero, a row the engine has left fully transparent. A copy may
  // then write zeros instead of reading the row. Valid as long as the pixels.
  const std::uint8_t* clearRows = nullptr;

  // Copies the picture into dest, whose rows lie destRowSpan bytes apart.
  // depth must be 4; convertToRGBA swaps blue and red; flipY writes bottom row first.
  void copyTo(unsigned char* dest, int destRowSpan, int depth, bool convertToRGBA, bool flipY) const;
};
