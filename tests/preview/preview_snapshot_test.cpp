// Snapshot encoding: the PNG a client decodes, and the reply that carries it.

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <spng.h>

#include "keyer/preview/preview_snapshot.h"
#include "keyer/protocol/response_prefix.h"
#include "tests/support/snapshot_decoder.h"

namespace {

using testsupport::DecodedPng;
using testsupport::DecodePng;

// Fills the whole frame with one BGRA pixel, rows packed without padding. A size of 0 x 0 still
// allocates an array, so the pixel pointer is not null there; the empty-size case below relies on
// that.
PreviewSnapshot MakeSnapshot(std::uint32_t width, std::uint32_t height, const std::uint8_t bgra[4]) {
  PreviewSnapshot snapshot;
  snapshot.width = width;
  snapshot.height = height;
  // The cast makes the whole product a size_t; two 32-bit factors alone could wrap.
  snapshot.pixels.reset(new std::uint8_t[static_cast<size_t>(width) * height * 4]);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) std::memcpy(&snapshot.pixels[i * 4], bgra, 4);
  return snapshot;
}

// What a client does with the data value: "%3D" back to "=", then Base64.
std::vector<std::uint8_t> ClientDecode(const std::string& data) { return testsupport::SnapshotPngBytes(data); }

}  // namespace

TEST(PreviewSnapshot, PngHasTheFrameSizeAndStraightAlpha) {
  struct PixelCase {
    std::uint8_t bgra[4];  // premultiplied, as rendered
    std::uint8_t rgba[4];  // what the client decodes
  };
  // Un-premultiplying is colour * 255 / alpha, rounded to nearest. In the second row blue 0x40
  // gives 64 * 255 / 128 = 127.5, so 128, and green 0x20 gives 63.75, so 64. In the last row 200 *
  // 255 / 100 = 510 is held at 255.
  const PixelCase cases[] = {
      {{10, 20, 30, 255}, {30, 20, 10, 255}},        // opaque: the colours unchanged
      {{0x40, 0x20, 0x80, 0x80}, {255, 64, 128, 0x80}},  // half transparent: not darkened
      {{1, 1, 1, 1}, {255, 255, 255, 1}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},                  // transparent
      {{200, 0, 0, 100}, {0, 0, 255, 100}},          // a colour above its alpha is clipped
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "alpha " << int(c.bgra[3]) << " blue " << int(c.bgra[0]));
    const PreviewSnapshot snapshot = MakeSnapshot(720, 486, c.bgra);
    DecodedPng decoded;
    // Stops the test on failure, since the checks below index into the decoded pixels.
    ASSERT_TRUE(DecodePng(preview::EncodeSnapshotPng(snapshot), &decoded));
    EXPECT_EQ(decoded.width, 720u);
    EXPECT_EQ(decoded.height, 486u);
    EXPECT_EQ(decoded.colorType, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(decoded.bitDepth, 8);
    // The frame is one colour, so its first and last pixels stand for the rest.
    for (size_t at : {size_t{0}, decoded.rgba.size() - 4})
      EXPECT_EQ(0, std::memcmp(&decoded.rgba[at], c.rgba, 4)) << "pixel at byte " << at;
  }
}

// Covers both ways to be empty: a size without pixels, and pixels without a size.
TEST(PreviewSnapshot, NothingToEncodeGivesNoPng) {
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  PreviewSnapshot noPixels;
  noPixels.width = 4;
  noPixels.height = 4;
  EXPECT_TRUE(preview::EncodeSnapshotPng(noPixels).empty());
  EXPECT_TRUE(preview::EncodeSnapshotPng(MakeSnapshot(0, 0, pixel)).empty());
}

TEST(PreviewSnapshot, ReplyCarriesThePngOnOneLineWithoutPadCharacters) {
  const std::string head = std::string(kResponsePrefix) + "getPreviewImage\" , \"succeed\" : true, \"data\" : \"";
  struct ReplyCase {
    std::string bytes;
    std::string data;  // the data value as sent
  };
  // Lengths 0 to 3 give every padding case: one byte leaves two pads, two bytes leave one, each
  // sent as "%3D". The last row encodes to the 6-bit values 62, 63, 63, 62, showing that "+" and
  // "/" go out unescaped.
  const ReplyCase cases[] = {
      {"", ""},
      {"a", "YQ%3D%3D"},
      {"ab", "YWI%3D"},
      {"abc", "YWJj"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.data);
    const std::vector<std::uint8_t> png(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(preview::BuildPreviewImageReply(png), head + c.data + "\"}");
  }

  // A real picture: well-formed JSON, no line break or "=", the bytes come back.
  const std::uint8_t pixel[4] = {0x11, 0x22, 0x33, 0x80};
  const std::vector<std::uint8_t> png = preview::EncodeSnapshotPng(MakeSnapshot(200, 100, pixel));
  // An empty PNG would pass the round trip below without proving anything.
  ASSERT_FALSE(png.empty());
  const std::string reply = preview::BuildPreviewImageReply(png);
  rapidjson::Document document;
  document.Parse(reply.c_str());
  ASSERT_FALSE(document.HasParseError());
  ASSERT_TRUE(document.IsObject() && document["data"].IsString());
  const std::string data = document["data"].GetString();
  // Searching the parsed value also catches a line break sent as a JSON escape.
  EXPECT_EQ(data.find_first_of("=\r\n"), std::string::npos);
  EXPECT_TRUE(document["succeed"].GetBool());
  EXPECT_STREQ(document["id"].GetString(), "getPreviewImage");
  EXPECT_EQ(ClientDecode(data), png);
}
