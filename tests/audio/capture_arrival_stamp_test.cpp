// The stamp of the capture's newest write: a reader on another thread gets
// the count and the time of one and the same write, never a mix of two, and
// never an older write after a newer one.

#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "keyer/output/capture_arrival_stamp.h"

namespace {

TEST(CaptureArrivalStampTest, NothingPublishedIsNoStamp) {
  CaptureArrivalStamp stamp;
  CaptureArrivalStamp::Value value;
  EXPECT_FALSE(stamp.read(&value));
  stamp.publish({480, 1000});
  ASSERT_TRUE(stamp.read(&value));
  EXPECT_EQ(value.frames, 480u);
  EXPECT_EQ(value.atUs, 1000);
}

TEST(CaptureArrivalStampTest, AReaderOnAnotherThreadNeverSeesATornOrOlderStamp) {
  // Each write's time is its count times 7, so a mix of two writes shows.
  constexpr std::uint64_t kWrites = 200000;
  CaptureArrivalStamp stamp;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t n = 1; n <= kWrites; ++n) stamp.publish({n, std::int64_t(n) * 7});
    done = true;
  });
  std::uint64_t last = 0;
  std::uint64_t reads = 0;
  bool consistent = true;
  while (!done || reads == 0) {
    CaptureArrivalStamp::Value value;
    if (!stamp.read(&value)) continue;
    ++reads;
    if (value.atUs != std::int64_t(value.frames) * 7 || value.frames < last) {
      consistent = false;
      break;
    }
    last = value.frames;
  }
  writer.join();
  EXPECT_TRUE(consistent) << "after " << reads << " reads, at write " << last;
  CaptureArrivalStamp::Value value;
  ASSERT_TRUE(stamp.read(&value));
  EXPECT_EQ(value.frames, kWrites);
}

}  // namespace
