/*
 * Undoes a snapshot's encoding in two stages, text to PNG bytes, then PNG bytes to pixels; the
 * result reports only whether the second succeeded.
 */
#include "tests/support/snapshot_decoder.h"

#include <glib.h>
#include <spng.h>

namespace testsupport {

bool DecodePng(const std::vector<std::uint8_t>& png, DecodedPng* out) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  bool ok = spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    out->width = ihdr.width;
    out->height = ihdr.height;
    // Describes the PNG as stored; rgba is 8-bit RGBA regardless, so 2 x 2 pixels take 16 bytes.
    out->colorType = ihdr.color_type;
    out->bitDepth = ihdr.bit_depth;
    out->rgba.resize(size);
    // On failure here, out keeps the header values already set.
    ok = spng_decode_image(ctx, out->rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  return ok;
}

std::vector<std::uint8_t> SnapshotPngBytes(const std::string& data) {
  std::string base64;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data.compare(i, 3, "%3D") == 0) {
      base64 += '=';
      // With the loop's ++i this passes all three characters: QQ%3D%3D becomes QQ==.
      i += 2;
    } else {
      base64 += data[i];
    }
  }
  gsize length = 0;
  guchar* png = g_base64_decode(base64.c_str(), &length);
  std::vector<std::uint8_t> bytes(png, png + length);
  g_free(png);
  return bytes;
}

bool DecodeSnapshot(const std::string& data, DecodedPng* out) { return DecodePng(SnapshotPngBytes(data), out); }

}  // namespace testsupport
