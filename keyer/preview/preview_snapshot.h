#pragma once

// A snapshot of one preview frame for a remote client, and its encoding: a
// PNG with straight alpha, sent as Base64 text in the getPreviewImage reply.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Handed from UpdateBitmap (controller's thread) to the preview thread with
// WM_PREVIEW_SNAPSHOT; the receiver owns it.
struct PreviewSnapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width x height pixels, 4 bytes each (blue, green, red, alpha with the
  // colours premultiplied, as the page renders), rows packed width x 4 apart.
  std::unique_ptr<std::uint8_t[]> pixels;
  // The remote connection that asked for it; the reply goes there only.
  std::uint64_t connection = 0;
};

namespace preview {

// The snapshot as a PNG file: 8-bit RGBA with straight alpha, so that a client
// decodes the colours of the page as rendered. Empty when it cannot be encoded.
std::vector<std::uint8_t> EncodeSnapshotPng(const PreviewSnapshot& snapshot);

// The getPreviewImage reply that carries the PNG: Base64 text on one line, each
// "=" sent as "%3D". An empty PNG gives an empty data value.
std::string BuildPreviewImageReply(const std::vector<std::uint8_t>& png);

}  // namespace preview
