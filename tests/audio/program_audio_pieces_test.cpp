// The pure pieces of the program sound's path: the ring between the capture
// and the card, the rate correction that keeps its fill level steady, and the
// fill target that follows the server's lateness.

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/output/audio_ring_buffer.h"
#include "keyer/output/capture_fill_target.h"
#include "keyer/output/capture_rate_controller.h"

namespace {

std::vector<std::int16_t> counting(std::size_t frames, std::int16_t from) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(static_cast<std::int16_t>(from + i));
    out.push_back(static_cast<std::int16_t>(-(from + i)));
  }
  return out;
}

TEST(AudioRingBufferTest, KeepsOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
  AudioRingBuffer ring(10);
  std::vector<std::int16_t> out(2 * 10);
  EXPECT_EQ(ring.write(counting(7, 0).data(), 7), 7u);
  EXPECT_EQ(ring.read(out.data(), 5), 5u);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 10), counting(5, 0));
  // 2 left; 8 more fit, the ninth does not.
  EXPECT_EQ(ring.write(counting(9, 7).data(), 9), 8u);
  EXPECT_EQ(ring.available(), 10u);
  EXPECT_EQ(ring.read(out.data(), 20), 10u);
  EXPECT_EQ(out, counting(10, 5));
  EXPECT_EQ(ring.read(out.data(), 1), 0u);
}

TEST(AudioRingBufferTest, SilenceAndDiscardAreFramesLikeAnyOther) {
  AudioRingBuffer ring(8);
  ring.write(counting(3, 1).data(), 3);
  EXPECT_EQ(ring.writeSilence(3), 3u);
  EXPECT_EQ(ring.discard(2), 2u);
  std::vector<std::int16_t> out(2 * 4);
  EXPECT_EQ(ring.read(out.data(), 4), 4u);
  EXPECT_EQ(out, (std::vector<std::int16_t>{3, -3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ring.discard(5), 0u);
}

TEST(AudioRingBufferTest, AProducerAndAConsumerThreadSeeEveryFrameOnceInOrder) {
  AudioRingBuffer ring(480 * 4);
  constexpr std::size_t kTotal = 2000000;
  std::thread producer([&] {
    std::size_t sent = 0;
    while (sent < kTotal) {
      const std::vector<std::int16_t> block = counting(std::min<std::size_t>(333, kTotal - sent), std::int16_t(sent));
      std::size_t done = 0;
      while (done < block.size() / 2) done += ring.write(block.data() + 2 * done, block.size() / 2 - done);
      sent += block.size() / 2;
    }
  });
  std::vector<std::int16_t> out(2 * 480);
  std::size_t got = 0;
  bool inOrder = true;
  while (got < kTotal) {
    const std::size_t n = ring.read(out.data(), 480);
    for (std::size_t i = 0; i < n && inOrder; ++i) {
      const auto expected = static_cast<std::int16_t>(got + i);
      inOrder = out[2 * i] == expected && out[2 * i + 1] == static_cast<std::int16_t>(-expected);
    }
    got += n;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.available(), 0u);
}

// A capture whose clock runs `ppm` apart from the card's: the card drains
// 480 frames every 10 ms, the capture delivers 10 ms fragments at the rate
// the controller asks, measured before each fragment.
struct DriftRun {
  double meanFillLastMinute = 0;
  double worstFillLastMinute = 0;  // largest distance from the target
  std::uint32_t lowestRate = UINT32_MAX;
  std::uint32_t highestRate = 0;
};

// retargetTo: a new target (retarget()) from halfway through the run; 0: none.
DriftRun simulate(double ppm, double seconds, double startFill, double retargetTo = 0) {
  CaptureRateController controller(1920, 48000);
  const double finalTarget = retargetTo > 0 ? retargetTo : 1920;
  const double card = 48000 * (1 + ppm * 1e-6);  // frames the card takes per second of the capture's clock
  double fill = startFill;
  double carried = 0;
  DriftRun run;
  double sum = 0;
  int samples = 0;
  std::uint32_t rate = 48000;
  const double step = 0.01;
  for (double t = 0; t < seconds; t += step) {
    // The rate is applied once a second, as the capture does.
    if (retargetTo > 0 && t >= seconds / 2 && controller.targetFrames() != retargetTo) controller.retarget(retargetTo);
    if (std::fmod(t, 1.0) < step) rate = controller.rate();
    run.lowestRate = std::min(run.lowestRate, rate);
    run.highestRate = std::max(run.highestRate, rate);
    fill -= card * step;
    controller.observe(fill, step);
    // Measured where the controller measures: the low point before a fragment.
    if (t > seconds - 60) {
      sum += fill;
      ++samples;
      run.worstFillLastMinute = std::max(run.worstFillLastMinute, std::fabs(fill - finalTarget));
    }
    carried += rate * step;
    const double delivered = std::floor(carried);
    carried -= delivered;
    fill += delivered;
  }
  run.meanFillLastMinute = sum / samples;
  return run;
}

TEST(CaptureRateControllerTest, HoldsTheFillAtTheTargetAgainstEveryRealisticClockDifference) {
  const double limit = 48000 * CaptureRateController::kMaxCorrection;
  for (double ppm : {-500.0, -100.0, -20.0, 0.0, 20.0, 100.0, 500.0}) {
    for (double start : {1920.0, 480.0, 6000.0}) {
      SCOPED_TRACE(testing::Message() << ppm << " ppm from " << start);
      const DriftRun run = simulate(ppm, 900, start);
      // Within a quarter of a 10 ms block of the target on average, within a block at worst.
      EXPECT_NEAR(run.meanFillLastMinute, 1920, 120);
      EXPECT_LT(run.worstFillLastMinute, 480);
      EXPECT_GE(run.lowestRate, 48000 - limit);
      EXPECT_LE(run.highestRate, 48000 + limit);
    }
  }
}

TEST(CaptureRateControllerTest, ANewTargetIsReachedByTheBoundedCorrectionAlone) {
  const double limit = 48000 * CaptureRateController::kMaxCorrection;
  for (double ppm : {-100.0, 0.0, 100.0}) {
    for (double target : {960.0, 3840.0}) {
      SCOPED_TRACE(testing::Message() << ppm << " ppm, to " << target);
      const DriftRun run = simulate(ppm, 1200, 1920, target);
      EXPECT_NEAR(run.meanFillLastMinute, target, 120);
      EXPECT_LT(run.worstFillLastMinute, 480);
      EXPECT_GE(run.lowestRate, 48000 - limit);
      EXPECT_LE(run.highestRate, 48000 + limit);
    }
  }
}

// The fill target's steps over time: events at given seconds, the target
// looked at after them.
TEST(CaptureFillTargetTest, GrowsAfterLateDeliveriesOnceASecondAndShrinksBackWhenCalm) {
  constexpr std::size_t kLeast = 960, kMost = 3840;
  enum Event { kUnderrun, kDry, kNothing };
  struct Step {
    double at;  // seconds from the start
    Event event;
    std::size_t target;
  };
  const std::vector<Step> steps = {
      {0, kNothing, 960},      // starts at the least
      {0, kUnderrun, 1920},    // a gap: 20 ms more, at once
      {0.5, kUnderrun, 1920},  // the same stall seen again within the second
      {2, kDry, 2400},         // a near gap: 10 ms more
      {4, kUnderrun, 3360},
      {6, kUnderrun, 3840},    // never beyond the most
      {65, kNothing, 3840},    // calm for 59 s: held
      {66, kNothing, 3360},    // calm for a minute: 10 ms less
      {95, kNothing, 3360},
      {96, kNothing, 2880},    // and 10 ms less every 30 s after
      {216, kNothing, 960},    // back to the least, and no lower
      {300, kNothing, 960},
      {300, kDry, 1440},       // and grows again
  };
  CaptureFillTarget target(kLeast, kMost);
  double now = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "at " << step.at << " s");
    // Time passes in the capture's one-second steps.
    while (now + 1 <= step.at) {
      now += 1;
      target.elapse(1);
    }
    if (step.at > now) {
      target.elapse(step.at - now);
      now = step.at;
    }
    if (step.event == kUnderrun) target.underrun();
    if (step.event == kDry) target.dry();
    EXPECT_EQ(target.target(), step.target);
  }
}

TEST(CaptureRateControllerTest, TheCorrectionIsBoundedAndAResetStartsAfresh) {
  CaptureRateController controller(1920, 48000);
  // A ring far too full for minutes: the rate goes no lower than the bound.
  for (int i = 0; i < 100000; ++i) controller.observe(96000, 0.01);
  EXPECT_EQ(controller.rate(), 48000 - 48u);
  // An empty ring, the other way.
  for (int i = 0; i < 100000; ++i) controller.observe(0, 0.01);
  EXPECT_EQ(controller.rate(), 48000 + 48u);
  controller.reset();
  EXPECT_EQ(controller.rate(), 48000u);
  // At the target, one step off the nominal rate (never a 1:1 ratio).
  EXPECT_EQ(controller.observe(1920, 0.01), 48001u);
  EXPECT_EQ(controller.observe(1921, 0.01), 47999u);
  // Nonsense observations change nothing.
  EXPECT_EQ(controller.observe(NAN, 0.01), 47999u);
  EXPECT_EQ(controller.observe(99999, 0), 47999u);
  EXPECT_EQ(controller.observe(99999, -1), 47999u);
}

}  // namespace
