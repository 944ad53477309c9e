#pragma once

// The software card's picture processing: its incoming picture (a moving test
// pattern) and its keyer. Pictures are BGRA, top row first, rows width × 4
// bytes; the fill is premultiplied by its alpha, as the page renders it.

#include <cstdint>
#include <vector>

struct SoftCardPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA, rows width × 4 bytes

  const std::uint8_t* pixel(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

// The card's incoming picture for frame number `frame`: colour bars that move
// one bar width every 32 frames and a grey ramp below them; alpha 255.
SoftCardPicture SoftCardTestPattern(int width, int height, std::uint64_t frame);

// Internal keying: the fill laid over the background at key level `level`
// (0..255): out = fill × level + background × (1 − alpha × level), rounded.
SoftCardPicture SoftCardMixInternal(const SoftCardPicture& fill, const SoftCardPicture& background,
                                    std::uint8_t level);

// External keying, the fill output: the frame's colours with alpha 255.
SoftCardPicture SoftCardFillOutput(const SoftCardPicture& frame);

// External keying, the key output: alpha × level as grey, alpha 255.
SoftCardPicture SoftCardKeyOutput(const SoftCardPicture& frame, std::uint8_t level);
