#pragma once

// The picture of a getPreviewImage reply: its data value ("%3D" back to "=",
// then Base64) checked as a PNG and written to a file.

#include <cstdint>
#include <string>
#include <vector>

namespace remote_client {

// The bytes of the data value; false when it is not strict Base64.
bool DecodeSnapshotData(const std::string& data, std::vector<std::uint8_t>& png);

// Width and height from the PNG's header; false when the bytes are no PNG.
bool PngSize(const std::vector<std::uint8_t>& png, std::uint32_t& width, std::uint32_t& height);

// Writes the bytes to a temporary file beside the path and renames it into
// place, so that the path never holds half a picture. Empty on success, else why.
std::string WriteFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace remote_client
