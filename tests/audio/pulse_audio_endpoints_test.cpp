// The playback endpoints against a real PulseAudio server with null sinks.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyer/output/audio_endpoints.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/audio/silent_listener.h"

void PrintTo(const AudioEndpoint& e, std::ostream* os) { *os << "{" << e.id << ", " << e.friendlyName << "}"; }

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Short, so that the tests of a missing server are quick.
constexpr std::chrono::milliseconds kTimeout = 500ms;
// No answer ever takes this long unless something waits without a time-out;
// generous, as the tests run on loaded machines.
constexpr auto kNoHang = 10s;

// Four sinks: two share a description, one is outside ASCII.
const std::vector<AudioEndpoint> kSinks = {
    {"studio_a", "Studio A"},
    {"twin_left", "Twin"},
    {"twin_right", "Twin"},
    {"regie_2", "R\u00e9gie 2 \u2013 \u00dc"},
};

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

class PulseAudioEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server for the test: " << server.failure();
  }
  void addSinks() {
    for (const AudioEndpoint& sink : kSinks) ASSERT_TRUE(server.addNullSink(sink.id, sink.friendlyName)) << sink.id;
  }

  testsupport::PrivatePulseServer server;
};

TEST_F(PulseAudioEndpointsTest, ListsEverySinkInTheServersOrderWithItsDescription) {
  addSinks();
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  EXPECT_TRUE(endpoints->connected());
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray(kSinks));
}

TEST_F(PulseAudioEndpointsTest, TheDefaultEndpointIsTheServersDefaultSink) {
  addSinks();
  ASSERT_TRUE(server.pactl({"set-default-sink", "twin_right"}));
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  AudioEndpoint endpoint;
  ASSERT_TRUE(endpoints->defaultEndpoint(&endpoint));
  EXPECT_EQ(endpoint, (AudioEndpoint{"twin_right", "Twin"}));
}

TEST_F(PulseAudioEndpointsTest, AServerWithoutSinksHasNoEndpointsAndNoDefault) {
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  EXPECT_THAT(endpoints->activeEndpoints(), IsEmpty());
  AudioEndpoint endpoint;
  EXPECT_FALSE(endpoints->defaultEndpoint(&endpoint));
}

TEST_F(PulseAudioEndpointsTest, SettingTheDefaultForAnyRoleSetsTheServersOneDefault) {
  addSinks();
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  const struct {
    int role;
    const char* sink;
  } cases[] = {{0, "regie_2"}, {1, "twin_left"}, {2, "studio_a"}, {0, "twin_right"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    EXPECT_TRUE(endpoints->setDefaultEndpoint(c.sink, c.role));
    EXPECT_EQ(server.defaultSink(), c.sink);
  }
}

TEST_F(PulseAudioEndpointsTest, AnUnknownEndpointIsRefusedAndTheDefaultStays) {
  addSinks();
  ASSERT_TRUE(server.pactl({"set-default-sink", "studio_a"}));
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  for (const char* id : {"no_such_sink", "", "studio_a.monitor", "Studio A"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(endpoints->setDefaultEndpoint(id, 0));
    EXPECT_EQ(server.defaultSink(), "studio_a");
    EXPECT_TRUE(endpoints->connected());
  }
}

TEST_F(PulseAudioEndpointsTest, AMissingOrSilentServerGivesNoConnectionWithinTheTimeout) {
  testsupport::SilentListener silent;
  const struct {
    const char* name;
    std::string address;  // empty: this test's own server, frozen
  } cases[] = {
      {"no socket", "unix:/nonexistent/korvane/native"},
      {"accepts and never answers", silent.pulseAddress()},
      {"frozen server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.address.empty()) server.pause(); else setenv("PULSE_SERVER", c.address.c_str(), 1);
    std::unique_ptr<AudioEndpoints> endpoints;
    EXPECT_LT(timed([&] { endpoints = AudioEndpoints::connect(kTimeout); }), kNoHang);
    EXPECT_FALSE(endpoints);
    server.resume();
    setenv("PULSE_SERVER", server.address().c_str(), 1);
  }
}

TEST_F(PulseAudioEndpointsTest, RequestsGiveUpWhenTheServerFreezesOrGoesAndConnectAgainLater) {
  addSinks();
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  AudioEndpoint endpoint;

  server.pause();
  EXPECT_LT(timed([&] { EXPECT_THAT(endpoints->activeEndpoints(), IsEmpty()); }), kNoHang);
  EXPECT_FALSE(endpoints->connected());
  EXPECT_LT(timed([&] { EXPECT_FALSE(endpoints->setDefaultEndpoint("studio_a", 0)); }), kNoHang);
  server.resume();
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray(kSinks));

  server.stop();
  EXPECT_LT(timed([&] {
              EXPECT_THAT(endpoints->activeEndpoints(), IsEmpty());
              EXPECT_FALSE(endpoints->defaultEndpoint(&endpoint));
              EXPECT_FALSE(endpoints->setDefaultEndpoint("studio_a", 1));
            }),
            kNoHang);
  EXPECT_FALSE(endpoints->connected());

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.addNullSink("after_restart", "After Restart"));
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray({AudioEndpoint{"after_restart", "After Restart"}}));
  EXPECT_TRUE(endpoints->setDefaultEndpoint("after_restart", 2));
  EXPECT_EQ(server.defaultSink(), "after_restart");
}

}  // namespace
