/*
 * Blends and converts the stream output's pictures with pixman. Each function wraps the caller's
 * pixel memory in short-lived pixman images, composites into the target and drops the wrappers, so
 * no state is kept between calls. Level keying goes through a solid mask whose alpha scales the
 * frame. The sizes given to pixman come from the output picture, or from the input for the key.
 */
#include "keyer/output/stream_output_compositor.h"

#include <pixman.h>

namespace {

// No pixels are copied: the image points into the picture's memory, which must outlive it. Unref
// frees only the wrapper.
pixman_image_t* wrap(const StreamPicture& picture, pixman_format_code_t format = PIXMAN_a8r8g8b8) {
  return pixman_image_create_bits(format, picture.width, picture.height, reinterpret_cast<std::uint32_t*>(picture.pixels),
                                  picture.stride);
}

// A solid mask of alpha level / 255.
pixman_image_t* levelMask(std::uint8_t level) {
  // pixman colours have 16 bits a channel. Times 257 repeats the byte, so 128 becomes 0x8080 and
  // 255 becomes 0xffff, exactly full.
  const pixman_color_t colour = {0, 0, 0, static_cast<std::uint16_t>(level * 257)};
  return pixman_image_create_solid_fill(&colour);
}

}  // namespace

void StreamComposeInternal(const StreamPicture& frame, const StreamPicture& background, const StreamPicture& out,
                           std::uint8_t level) {
  pixman_image_t* source = wrap(frame);
  pixman_image_t* under = wrap(background, PIXMAN_x8r8g8b8);
  pixman_image_t* target = wrap(out);
  pixman_image_t* mask = levelMask(level);
  // SRC must come first: it overwrites whatever the target held, and OVER then blends against it.
  pixman_image_composite32(PIXMAN_OP_SRC, under, nullptr, target, 0, 0, 0, 0, 0, 0, out.width, out.height);
  // The mask scales the frame's colours and alpha alike. Opaque white at level 128 over black
  // gives about 128 in each colour.
  pixman_image_composite32(PIXMAN_OP_OVER, source, mask, target, 0, 0, 0, 0, 0, 0, out.width, out.height);
  pixman_image_unref(mask);
  pixman_image_unref(target);
  pixman_image_unref(under);
  pixman_image_unref(source);
}

void StreamComposeBackground(const StreamPicture& background, const StreamPicture& out) {
  pixman_image_t* under = wrap(background, PIXMAN_x8r8g8b8);
  pixman_image_t* target = wrap(out);
  pixman_image_composite32(PIXMAN_OP_SRC, under, nullptr, target, 0, 0, 0, 0, 0, 0, out.width, out.height);
  pixman_image_unref(target);
  pixman_image_unref(under);
}

void StreamComposeFill(const StreamPicture& frame, const StreamPicture& out, std::uint8_t level) {
  pixman_image_t* source = wrap(frame);
  pixman_image_t* target = wrap(out);
  // Full level needs no mask, since multiplying by one changes nothing; the plain copy gives the
  // same pixels.
  pixman_image_t* mask = level == 255 ? nullptr : levelMask(level);
  pixman_image_composite32(PIXMAN_OP_SRC, source, mask, target, 0, 0, 0, 0, 0, 0, out.width, out.height);
  if (mask) pixman_image_unref(mask);
  pixman_image_unref(target);
  pixman_image_unref(source);
}

void StreamExtractKey(const StreamPicture& bgra, std::uint8_t* key, int keyStride) {
  pixman_image_t* source = wrap(bgra);
  // An a8 target stores alpha only, so a plain SRC copy drops the colours.
  pixman_image_t* target =
      pixman_image_create_bits(PIXMAN_a8, bgra.width, bgra.height, reinterpret_cast<std::uint32_t*>(key), keyStride);
  pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, bgra.width, bgra.height);
  pixman_image_unref(target);
  pixman_image_unref(source);
}

void StreamFillColour(const StreamPicture& out, std::uint32_t rgb) {
  pixman_image_t* target = wrap(out);
  const pixman_color_t colour = {static_cast<std::uint16_t>(((rgb >> 16) & 0xff) * 257),
                                 static_cast<std::uint16_t>(((rgb >> 8) & 0xff) * 257),
                                 static_cast<std::uint16_t>((rgb & 0xff) * 257), 0xffff};
  const pixman_box32_t box = {0, 0, out.width, out.height};
  pixman_image_fill_boxes(PIXMAN_OP_SRC, target, &colour, 1, &box);
  pixman_image_unref(target);
}
