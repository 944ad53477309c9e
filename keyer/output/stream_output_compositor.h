#pragma once

// The stream output's keyer, on pixman. Pictures are BGRA in memory (pixman's
// a8r8g8b8 on a little-endian machine), top row first; strides are in bytes
// and multiples of 4. The page's frame is premultiplied by its alpha.

#include <cstdint>

struct StreamPicture {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

// Internal keying: out = background, then the frame laid over it at key level
// `level` (0..255): out = frame × level + background × (1 − alpha × level).
// The background is opaque; so is the result. All three are one size.
void StreamComposeInternal(const StreamPicture& frame, const StreamPicture& background, const StreamPicture& out,
                           std::uint8_t level);

// The background alone, made opaque: out = background.
void StreamComposeBackground(const StreamPicture& background, const StreamPicture& out);

// Fill with key in its alpha: out = frame × level, colours and alpha alike, so
// the result stays premultiplied and a mixer that lays it over its own
// background in premultiplied mode gives what internal keying gives.
void StreamComposeFill(const StreamPicture& frame, const StreamPicture& out, std::uint8_t level);

// The key of a BGRA picture as grey: key = its alpha. `key` is one byte per
// pixel, its stride a multiple of 4.
void StreamExtractKey(const StreamPicture& bgra, std::uint8_t* key, int keyStride);

// Fills the picture with an opaque colour 0xRRGGBB.
void StreamFillColour(const StreamPicture& out, std::uint32_t rgb);
