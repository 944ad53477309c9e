#include <string>

#include <gtest/gtest.h>

#include "keyer/remote/c_md5.h"

namespace {

std::string Digest(const std::string& bytes) {
  cMD5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.HexDigest();
}

TEST(cMD5Test, ReproducesTheStandardDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      // The test suite of RFC 1321, in uppercase as the keyer writes it.
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
      // The lengths at which finishing needs one or two more blocks.
      {std::string(55, 'a'), "EF1772B6DFF9A122358552954AD0DF65"},
      {std::string(56, 'a'), "3B0C8AC703F828B04C6C197006D17218"},
      {std::string(63, 'a'), "B06521F39153D618550606BE297466D5"},
      {std::string(64, 'a'), "014842D480B571495A4A0363793F7367"},
      {std::string(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21"},
      // The default user name of a fresh installation.
      {"User", "8F9BFE9D1345237CB3B2B205864DA075"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Digest(c.input), c.digest);
  }
}

TEST(cMD5Test, PiecesGiveTheSameDigestAsTheWhole) {
  const std::string text(200, 'a');
  // Split points on and around the 64-byte block boundaries.
  for (size_t split : {0u, 1u, 55u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    SCOPED_TRACE(split);
    cMD5 md5;
    md5.Update(text.data(), split);
    md5.Update(text.data() + split, text.size() - split);
    EXPECT_EQ(std::string(md5.HexDigest()), Digest(text));
  }
  cMD5 byByte;
  for (char c : text) byByte.Update(&c, 1);
  EXPECT_EQ(std::string(byByte.HexDigest()), Digest(text));
}

}  // namespace
