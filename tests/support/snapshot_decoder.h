#pragma once

// Reads a snapshot the way a remote client does: the data value of a
// getPreviewImage reply ("%3D" back to "=", Base64, then PNG) into RGBA bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::uint8_t colorType = 0, bitDepth = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, top row first
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};

bool DecodePng(const std::vector<std::uint8_t>& png, DecodedPng* out);

// The PNG bytes of a reply's data value, as sent.
std::vector<std::uint8_t> SnapshotPngBytes(const std::string& data);

// The picture of a reply's data value, as sent.
bool DecodeSnapshot(const std::string& data, DecodedPng* out);

}  // namespace testsupport
