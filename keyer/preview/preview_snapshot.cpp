#include "keyer/preview/preview_snapshot.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <glib.h>
#include <spng.h>

#include "keyer/protocol/protocol_replies.h"
#include "platform/debug_output.h"

namespace preview {

namespace {

// Turns one row of premultiplied BGRA into straight RGBA.
void StraightenRow(const std::uint8_t* bgra, std::uint8_t* rgba, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, bgra += 4, rgba += 4) {
    const unsigned alpha = bgra[3];
    if (alpha == 0) {
      std::memset(rgba, 0, 4);
      continue;
    }
    auto straight = [alpha](unsigned value) -> std::uint8_t {
      const unsigned result = (value * 255 + alpha / 2) / alpha;
      return static_cast<std::uint8_t>(result > 255 ? 255 : result);  // a colour above its alpha is clipped
    };
    rgba[0] = straight(bgra[2]);
    rgba[1] = straight(bgra[1]);
    rgba[2] = straight(bgra[0]);
    rgba[3] = static_cast<std::uint8_t>(alpha);
  }
}

constexpr const char kEscapedPad[] = "%3D";

}  // namespace

std::vector<std::uint8_t> EncodeSnapshotPng(const PreviewSnapshot& snapshot) {
  std::vector<std::uint8_t> png;
  if (!snapshot.pixels || snapshot.width == 0 || snapshot.height == 0) return png;
  const size_t rowBytes = static_cast<size_t>(snapshot.width) * 4;
  std::unique_ptr<std::uint8_t[]> row(new (std::nothrow) std::uint8_t[rowBytes]);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!row || !ctx) {
    spng_ctx_free(ctx);
    platform::debugOutput("EncodeSnapshotPng: out of memory\n");
    return png;
  }
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // Fast settings: the client waits for the reply, and page graphics (flat
  // colours, wide transparent areas) compress well without row filters. At
  // 1920 x 1080 this takes about a third of the time the Up filter takes, for
  // a file about a third larger.
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = snapshot.width;
  ihdr.height = snapshot.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int error = spng_set_ihdr(ctx, &ihdr);
  if (!error) error = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  for (std::uint32_t y = 0; !error && y < snapshot.height; ++y) {
    StraightenRow(snapshot.pixels.get() + rowBytes * y, row.get(), snapshot.width);
    error = spng_encode_row(ctx, row.get(), rowBytes);
  }
  if (error == SPNG_EOI) error = 0;  // the last row ends the image
  if (!error) {
    size_t size = 0;
    void* buffer = spng_get_png_buffer(ctx, &size, &error);
    if (buffer && !error) {
      try {
        png.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
      } catch (const std::bad_alloc&) {
        error = SPNG_EMEM;
      }
    }
    std::free(buffer);
  }
  if (error) {
    platform::debugPrintf("EncodeSnapshotPng: %s\n", spng_strerror(error));
    png.clear();
  }
  spng_ctx_free(ctx);
  return png;
}

std::string BuildPreviewImageReply(const std::vector<std::uint8_t>& png) {
  const std::string_view head = protocol::PreviewImageReplyHead();
  const std::string_view tail = protocol::PreviewImageReplyTail();
  const size_t prefix = head.size();
  // Base64 gives 4 characters for every 3 bytes begun; GLib's encoder asks for
  // a group and 4 bytes of room beyond that while it works. Each of the (at
  // most two) pad characters grows by two when escaped.
  const size_t room = (png.size() / 3 + 1) * 4 + 4;
  std::string reply;
  reply.reserve(prefix + room + 4 + tail.size());
  reply.append(head);
  reply.resize(prefix + room);
  gint state = 0, save = 0;
  char* out = reply.data() + prefix;
  size_t written = g_base64_encode_step(png.data(), png.size(), FALSE, out, &state, &save);
  written += g_base64_encode_close(FALSE, out + written, &state, &save);
  reply.resize(prefix + written);
  size_t pads = 0;  // padding stands only at the end
  while (pads < 2 && reply.size() > prefix && reply.back() == '=') {
    reply.pop_back();
    ++pads;
  }
  for (size_t i = 0; i < pads; ++i) reply.append(kEscapedPad);
  reply.append(tail);
  return reply;
}

}  // namespace preview
