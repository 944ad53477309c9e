/*
 * Decodes Base64 text into bytes, reads a PNG's dimensions from its header and writes bytes to
 * disk through a temporary file. The three functions share no state; the vector filled by the
 * first can be handed to the other two. PngSize looks at the header alone and checks no checksum
 * or image data.
 */
#include "client/snapshot_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote_client {

namespace {

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each byte is widened to unsigned before shifting, because a high byte shifted by 24 as an int
// would reach the sign bit.
std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

bool DecodeSnapshotData(const std::string& data, std::vector<std::uint8_t>& png) {
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data.compare(i, 3, "%3D") == 0) {
      text += '=';
      // The loop's own increment skips the third character of "%3D".
      i += 2;
    } else {
      text += data[i];
    }
  }
  png.clear();
  // Empty input passes and gives an empty vector. When a later group fails, png keeps the bytes
  // decoded so far.
  if (text.size() % 4 != 0) return false;
  png.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int digits[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere "=" fails as a
      // digit. "TQ==" gives the digits 19, 16, 0, 0, hence the single byte 0x4D.
      if (c == '=' && last && k >= 2) {
        ++padding;
        digits[k] = 0;
        continue;
      }
      if (padding > 0) return false;  // a digit after padding
      digits[k] = Base64Digit(c);
      if (digits[k] < 0) return false;
    }
    const std::uint32_t group = digits[0] << 18 | digits[1] << 12 | digits[2] << 6 | digits[3];
    png.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) png.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) png.push_back(static_cast<std::uint8_t>(group));
  }
  return true;
}

bool PngSize(const std::vector<std::uint8_t>& png, std::uint32_t& width, std::uint32_t& height) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 8 + 8 + 13 + 4 || std::memcmp(png.data(), kSignature, 8) != 0) return false;
  if (BigEndian32(&png[8]) != 13 || std::memcmp(&png[12], "IHDR", 4) != 0) return false;
  width = BigEndian32(&png[16]);
  height = BigEndian32(&png[20]);
  return width > 0 && height > 0;
}

std::string WriteFileWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the X characters in temp itself, so the later unlink and rename use the real
  // name.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return std::string("cannot create a file beside ") + path + ": " + std::strerror(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved first, since close and unlink may change errno.
      const std::string why = std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      return "cannot write " + path + ": " + why;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    written += static_cast<size_t>(n);
  }
  // mkstemp makes the file private; a picture gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  // A umask of 022, for example, gives mode 0644.
  fchmod(fd, 0666 & ~mask);
  // The data is flushed before the rename, so that the final name is not given to contents still
  // waiting to be written.
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!synced || !closed) {
    const std::string why = std::strerror(errno);
    unlink(temp.c_str());
    return "cannot write " + path + ": " + why;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(temp.c_str());
    return "cannot write " + path + ": " + why;
  }
  return "";
}

}  // namespace remote_client
