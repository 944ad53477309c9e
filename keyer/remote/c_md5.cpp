/*
 * Computes an MD5 digest from data that arrives in pieces. Update gathers bytes in a 64-byte
 * buffer and hands each full block to Transform, which mixes it into the four state words; the bit
 * count also tells how full the buffer is. HexDigest pads the rest through Update and writes the
 * state as text, so it comes once, after the last Update.
 */
#include "keyer/remote/c_md5.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
constexpr std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }
// n has to lie between 1 and 31, as a shift by 32 is undefined; the shifts used here run from 4 to
// 23.
constexpr std::uint32_t Rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts of the four rounds and the sine-derived constants.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

}  // namespace

cMD5::cMD5() : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_count{0, 0}, m_buffer{}, m_digest{} {}

cMD5::~cMD5() = default;

void cMD5::Transform(const std::uint8_t block[64]) {
  std::uint32_t x[16];
  // Assembled lowest byte first, so the result does not depend on the machine's byte order: 01 02
  // 03 04 gives 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t(block[i * 4]) | (std::uint32_t(block[i * 4 + 1]) << 8) |
           (std::uint32_t(block[i * 4 + 2]) << 16) | (std::uint32_t(block[i * 4 + 3]) << 24);
  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    std::uint32_t mixed;
    // The odd factors make each round use all 16 words once, in an order of its own: steps 16, 17
    // and 18 take words 1, 6 and 11.
    int word;
    switch (round) {
      case 0: mixed = F(b, c, d); word = step; break;
      case 1: mixed = G(b, c, d); word = (5 * step + 1) % 16; break;
      case 2: mixed = H(b, c, d); word = (3 * step + 5) % 16; break;
      default: mixed = I(b, c, d); word = (7 * step) % 16; break;
    }
    const std::uint32_t rotated = b + Rotate(a + mixed + x[word] + kSine[step], kShift[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = rotated;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void cMD5::Update(const void* data, std::size_t count) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  // Read before the count grows: after 70 bytes it holds 560 bits, and 70 & 63 gives 6 bytes
  // waiting.
  std::size_t index = (m_count[0] >> 3) & 0x3F;
  // The bit count is 64 bits wide in two words; the low word carries into the high one.
  const std::uint64_t bits = (std::uint64_t(m_count[1]) << 32 | m_count[0]) + (std::uint64_t(count) << 3);
  m_count[0] = std::uint32_t(bits);
  m_count[1] = std::uint32_t(bits >> 32);
  std::size_t done = 0;
  const std::size_t room = 64 - index;
  if (count >= room) {
    std::memcpy(m_buffer + index, input, room);
    Transform(m_buffer);
    for (done = room; done + 64 <= count; done += 64) Transform(input + done);
    index = 0;
  }
  std::memcpy(m_buffer + index, input + done, count - done);
}

const char* cMD5::HexDigest() {
  // The length is taken before the padding, because Update counts the padding too.
  std::uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = std::uint8_t(m_count[0] >> (8 * i));
    length[i + 4] = std::uint8_t(m_count[1] >> (8 * i));
  }
  // Pad to 56 bytes modulo 64 with 0x80 and zeros, then append the length.
  static const std::uint8_t kPadding[64] = {0x80};
  const std::size_t index = (m_count[0] >> 3) & 0x3F;
  // With 3 bytes waiting, 53 more reach 56; with 60 waiting, 60 more reach 120. At least one byte
  // is added, so the 0x80 goes in even at 55.
  Update(kPadding, index < 56 ? 56 - index : 120 - index);
  Update(length, 8);
  // Each word gives its low byte first. The next pair overwrites a pair's terminator, and the last
  // one ends the text at index 32.
  for (int i = 0; i < 16; ++i)
    std::snprintf(m_digest + i * 2, 3, "%02X", unsigned((m_state[i / 4] >> (8 * (i % 4))) & 0xFF));
  std::memset(m_state, 0, sizeof m_state);
  std::memset(m_count, 0, sizeof m_count);
  std::memset(m_buffer, 0, sizeof m_buffer);
  return m_digest;
}
