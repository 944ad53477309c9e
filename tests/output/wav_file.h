/*
 * Loads a whole WAV file into memory, checks its 44-byte header against itself and the file's
 * length, then copies out the sample bytes. A failed check returns at once with problem set and
 * valid still false, so callers test valid before using data.
 */
#pragma once

// Reads a PCM WAV file as the software card's audio recorder writes it.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

struct WavFile {
  bool valid = false;
  std::string problem;
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  std::vector<std::uint8_t> data;

  // Copies the bytes in the host's byte order; an odd last byte is dropped, so 5 bytes give 2
  // samples.
  std::vector<std::int16_t> samples16() const {
    std::vector<std::int16_t> out(data.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 2);
    return out;
  }
};

// growing: the file is still being written, so its header may tell less
// than the file holds (it is brought up to date now and then).
inline WavFile readWav(const std::string& path, bool growing = false) {
  WavFile wav;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return std::uint16_t(bytes[at] | bytes[at + 1] << 8); };
  // Must come first: the header reads below index bytes without a bounds check.
  if (bytes.size() < 44) return wav.problem = "shorter than a header", wav;
  if (std::memcmp(&bytes[0], "RIFF", 4) || std::memcmp(&bytes[8], "WAVEfmt ", 8) || std::memcmp(&bytes[36], "data", 4))
    return wav.problem = "not a PCM WAV header", wav;
  const std::size_t dataSize = u32(40);
  if (u32(4) != dataSize + 36) return wav.problem = "RIFF size does not match the data size", wav;
  // With 1000 bytes after the header, a growing file may state 800 and yields just those 800; a
  // finished one must state exactly 1000.
  if (growing ? dataSize > bytes.size() - 44 : dataSize != bytes.size() - 44)
    return wav.problem = "data size " + std::to_string(dataSize) + " for a file of " + std::to_string(bytes.size()), wav;
  wav.format = u16(20);
  wav.channels = u16(22);
  wav.sampleRate = u32(24);
  wav.bitsPerSample = u16(34);
  // For 48000 Hz, 2 channels and 16 bits this wants 192000 and 4.
  if (u32(28) != wav.sampleRate * wav.channels * wav.bitsPerSample / 8 || u16(32) != wav.channels * wav.bitsPerSample / 8)
    return wav.problem = "byte rate or block align wrong", wav;
  wav.data.assign(bytes.begin() + 44, bytes.begin() + 44 + std::ptrdiff_t(dataSize));
  wav.valid = true;
  return wav;
}

}  // namespace testsupport
