// The preview's newest-frame mailbox without a window: a shared picture is
// kept by reference, copied frames never overwrite the frame the preview
// thread is drawing from, and a steady feed of copied frames reuses memory.

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/preview/preview_frame_mailbox.h"

namespace {

constexpr unsigned kWidth = 16, kHeight = 8;

// Sized as the preview thread sizes it, with a render target.
void Size(PreviewFrameMailbox& mailbox) {
  auto guard = mailbox.hold();
  PreviewFrameMailbox::Slot& slot = mailbox.slot();
  slot.width = kWidth;
  slot.height = kHeight;
  slot.hasTarget = true;
  ASSERT_TRUE(slot.makeBlackFrame());
  slot.ready = true;
}

// What a paint does: the newest frame, taken under the lock.
RenderBuffer Take(PreviewFrameMailbox& mailbox) {
  auto guard = mailbox.hold();
  return mailbox.slot().frame;
}

RenderBuffer Pixels(std::vector<std::uint8_t>& bytes) {
  RenderBuffer frame;
  frame.buffer = bytes.data();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.rowSpan = kWidth * 4;
  return frame;
}

using PutResult = PreviewFrameMailbox::PutResult;

TEST(PreviewFrameMailbox, ASharedPictureIsKeptByReference) {
  PreviewFrameMailbox mailbox;
  Size(mailbox);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size_t{kWidth} * kHeight * 4, 0x11);
  RenderBuffer picture = Pixels(*bytes);
  picture.keepAlive = bytes;
  std::weak_ptr<const void> alive = picture.keepAlive;
  EXPECT_EQ(mailbox.put(picture), PutResult::Taken);
  picture = RenderBuffer();
  bytes.reset();
  RenderBuffer drawn = Take(mailbox);
  EXPECT_EQ(drawn.buffer, static_cast<const std::vector<std::uint8_t>*>(alive.lock().get())->data());
  EXPECT_EQ(drawn.buffer[0], 0x11);
  // A newer frame replaces it: the picture waits for the preview thread to
  // let go of it, never freed by the controller's put.
  std::vector<std::uint8_t> next(size_t{kWidth} * kHeight * 4, 0x22);
  EXPECT_EQ(mailbox.put(Pixels(next)), PutResult::Taken);
  EXPECT_EQ(Take(mailbox).buffer[0], 0x22);
  drawn = RenderBuffer();
  EXPECT_FALSE(alive.expired());
  std::vector<RenderBuffer> retired;
  {
    auto guard = mailbox.hold();
    retired = mailbox.takeRetired();
  }
  EXPECT_EQ(retired.size(), 1u);
  retired.clear();
  EXPECT_TRUE(alive.expired());
}

TEST(PreviewFrameMailbox, APreviewThreadThatTakesNoRetiredPicturesHoldsOnlyAFewOfThem) {
  PreviewFrameMailbox mailbox;
  Size(mailbox);
  std::vector<std::weak_ptr<const void>> alive;
  for (int i = 0; i < 20; ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size_t{kWidth} * kHeight * 4, 0x33);
    RenderBuffer picture = Pixels(*bytes);
    picture.keepAlive = bytes;
    alive.push_back(picture.keepAlive);
    ASSERT_EQ(mailbox.put(picture), PutResult::Taken);
  }
  size_t held = 0;
  for (const auto& picture : alive) held += !picture.expired();
  EXPECT_EQ(held, PreviewFrameMailbox::kMaxRetired + 1);  // the retired ones and the newest
}

TEST(PreviewFrameMailbox, CopiedFramesNeverOverwriteTheFrameBeingDrawnAndTakeTurnsInTwoBuffers) {
  PreviewFrameMailbox mailbox;
  Size(mailbox);
  std::set<const unsigned char*> buffers;
  RenderBuffer drawing;
  for (int i = 1; i <= 40; ++i) {
    std::vector<std::uint8_t> bytes(size_t{kWidth} * kHeight * 4, static_cast<std::uint8_t>(i));
    const std::uint8_t drawnValue = drawing.buffer ? drawing.buffer[0] : 0;
    ASSERT_EQ(mailbox.put(Pixels(bytes)), PutResult::Taken);
    // The frame a paint holds keeps its pixels, whatever is put meanwhile.
    if (drawing.buffer) EXPECT_EQ(drawing.buffer[0], drawnValue) << "frame " << i;
    const RenderBuffer newest = Take(mailbox);
    EXPECT_EQ(newest.buffer[kWidth * kHeight * 4 - 1], i);
    buffers.insert(newest.buffer);
    // Every other frame the paint is still drawing when the next one comes.
    drawing = i % 2 ? newest : RenderBuffer();
  }
  EXPECT_LE(buffers.size(), 3u);  // the black frame's buffer and two that take turns
}

TEST(PreviewFrameMailbox, FramesItCannotTakeAreRefused) {
  PreviewFrameMailbox mailbox;
  std::vector<std::uint8_t> bytes(size_t{kWidth} * kHeight * 4, 1);
  EXPECT_EQ(mailbox.put(Pixels(bytes)), PutResult::NotReady);
  Size(mailbox);
  RenderBuffer shortRows = Pixels(bytes);
  shortRows.rowSpan = kWidth * 4 - 1;
  EXPECT_EQ(mailbox.put(shortRows), PutResult::ShortRows);
  {
    auto held = mailbox.hold();
    EXPECT_EQ(mailbox.put(Pixels(bytes)), PutResult::Busy);
  }
  {
    auto guard = mailbox.hold();
    mailbox.slot().hasTarget = false;
    mailbox.slot().clear();
  }
  EXPECT_EQ(mailbox.put(Pixels(bytes)), PutResult::NoPixels);
  // A smaller frame fills only its part; a larger one only the slot's.
  {
    auto guard = mailbox.hold();
    mailbox.slot().hasTarget = true;
    mailbox.slot().makeBlackFrame();
  }
  RenderBuffer small = Pixels(bytes);
  small.width = 2;
  small.height = 2;
  EXPECT_EQ(mailbox.put(small), PutResult::Taken);
  const RenderBuffer frame = Take(mailbox);
  EXPECT_EQ(frame.buffer[0], 1);
  EXPECT_EQ(frame.buffer[2 * 4], 0);  // beyond the small frame: still black
}

}  // namespace
