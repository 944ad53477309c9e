#pragma once

// An MD5 digest (RFC 1321). Each digest uses a fresh object: HexDigest
// finishes the digest and wipes the state instead of starting over.

#include <cstddef>
#include <cstdint>

class cMD5 {
 public:
  cMD5();
  virtual ~cMD5();
  cMD5(const cMD5&) = delete;
  cMD5& operator=(const cMD5&) = delete;

  // Adds count bytes to the digest.
  void Update(const void* data, std::size_t count);
  // Finishes the digest and returns it as 32 uppercase hexadecimal digits; the
  // text lives as long as the object.
  const char* HexDigest();

 private:
  void Transform(const std::uint8_t block[64]);

  std::uint32_t m_state[4];
  std::uint32_t m_count[2];  // length so far in bits, low word first
  std::uint8_t m_buffer[64];
  char m_digest[33];
};
