// The playback endpoints against a real PulseAudio server with null sinks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyer/output/audio_endpoints.h"
#include "keyer/output/audio_endpoints_worker.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/audio/silent_listener.h"

// Exercises listing playback endpoints and setting the default, first directly through
// AudioEndpoints and then through AudioEndpointsWorker, against a PulseAudio server that the test
// fixture owns. A test usually adds null sinks, makes a request, and compares the answer with the
// server's own state, so a return value and its real effect are checked separately. Pausing,
// stopping and restarting the server produce the time-outs and broken connections. Elapsed time is
// measured around the calls that could hang, and the worker's answers are collected across threads
// before the test checks them.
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

// Discards whatever f returns, so callers hand results out through captured references. The steady
// clock keeps the measurement unaffected by changes to the system time.
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// GoogleTest builds a new fixture for each test, so sinks and defaults set in one test do not
// carry over to the next.
class PulseAudioEndpointsTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so a machine that cannot start the server
  // reports a skip and not a failure.
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server for the test: " << server.failure();
  }
  // The order of kSinks matters, because the listing tests compare element by element. A failed
  // ASSERT leaves only this helper, not the calling test.
  void addSinks() {
    for (const AudioEndpoint& sink : kSinks) ASSERT_TRUE(server.addNullSink(sink.id, sink.friendlyName)) << sink.id;
  }

  // As a fixture member it outlives the locals of a test body, so connections and workers are
  // destroyed before the server is.
  testsupport::PrivatePulseServer server;
};

TEST_F(PulseAudioEndpointsTest, ListsEverySinkInTheServersOrderWithItsDescription) {
  addSinks();
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  EXPECT_TRUE(endpoints->connected());
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray(kSinks));
}

// twin_right shares its description with twin_left, so only the id shows that the right one of the
// two was returned.
TEST_F(PulseAudioEndpointsTest, TheDefaultEndpointIsTheServersDefaultSink) {
  addSinks();
  ASSERT_TRUE(server.pactl({"set-default-sink", "twin_right"}));
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  AudioEndpoint endpoint;
  ASSERT_TRUE(endpoints->defaultEndpoint(&endpoint));
  EXPECT_EQ(endpoint, (AudioEndpoint{"twin_right", "Twin"}));
}

// The connection itself succeeds here; having no sinks is a valid answer and not a failure to
// connect.
TEST_F(PulseAudioEndpointsTest, AServerWithoutSinksHasNoEndpointsAndNoDefault) {
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  EXPECT_THAT(endpoints->activeEndpoints(), IsEmpty());
  AudioEndpoint endpoint;
  EXPECT_FALSE(endpoints->defaultEndpoint(&endpoint));
}

// Each case names a different sink from the one before, so a call that changed nothing would show
// up in the server's default. Role 0 appears twice with different sinks.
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
  // Among these are a sink's monitor, which is a source and not a sink, and a description given
  // where the id belongs.
  for (const char* id : {"no_such_sink", "", "studio_a.monitor", "Studio A"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(endpoints->setDefaultEndpoint(id, 0));
    EXPECT_EQ(server.defaultSink(), "studio_a");
    // A refusal is an answer from the server, so it must not cost the connection.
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
    // The PulseAudio client library takes its server address from PULSE_SERVER, so changing the
    // variable redirects the next connect.
    if (c.address.empty()) server.pause(); else setenv("PULSE_SERVER", c.address.c_str(), 1);
    std::unique_ptr<AudioEndpoints> endpoints;
    EXPECT_LT(timed([&] { endpoints = AudioEndpoints::connect(kTimeout); }), kNoHang);
    EXPECT_FALSE(endpoints);
    // Undoes either kind of case. The frozen case comes last and depends on the address being back
    // on this test's own server.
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
  // An empty list is also what a server without sinks gives, so the connection state is what tells
  // the two apart.
  EXPECT_FALSE(endpoints->connected());
  EXPECT_LT(timed([&] { EXPECT_FALSE(endpoints->setDefaultEndpoint("studio_a", 0)); }), kNoHang);
  server.resume();
  // The same object recovers by itself; the sinks are still there because the server was paused,
  // not restarted.
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray(kSinks));

  server.stop();
  // The three requests share one limit, so their time-outs together must stay below kNoHang.
  EXPECT_LT(timed([&] {
              EXPECT_THAT(endpoints->activeEndpoints(), IsEmpty());
              EXPECT_FALSE(endpoints->defaultEndpoint(&endpoint));
              EXPECT_FALSE(endpoints->setDefaultEndpoint("studio_a", 1));
            }),
            kNoHang);
  EXPECT_FALSE(endpoints->connected());

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.addNullSink("after_restart", "After Restart"));
  // The earlier four sinks went with the old server process, so a list holding just the new one
  // proves that it was read from the restarted server.
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray({AudioEndpoint{"after_restart", "After Restart"}}));
  EXPECT_TRUE(endpoints->setDefaultEndpoint("after_restart", 2));
  EXPECT_EQ(server.defaultSink(), "after_restart");
}

TEST_F(PulseAudioEndpointsTest, AfterTheServerRestartedUnseenTheNextRequestConnectsAgainAndIsAnswered) {
  addSinks();
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  ASSERT_THAT(endpoints->activeEndpoints(), ElementsAreArray(kSinks));
  // Restarted between two uses: nothing told the connection it broke.
  server.stop();
  ASSERT_TRUE(server.start());
  addSinks();
  const struct {
    const char* name;
    std::function<bool()> request;
  } cases[] = {
      {"set the default", [&] { return endpoints->setDefaultEndpoint("regie_2", 0); }},
      {"read the default", [&] { AudioEndpoint e; return endpoints->defaultEndpoint(&e) && e.id == "regie_2"; }},
      {"list", [&] { return endpoints->activeEndpoints().size() == kSinks.size(); }},
  };
  // Every kind of request gets its turn as the first one after a restart, since each must notice
  // the broken connection and reconnect on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.request());
    EXPECT_TRUE(endpoints->connected());
    // Breaks the connection again for the next case. Sinks and default are put back because
    // reading the default expects regie_2 and listing expects all of kSinks.
    server.stop();
    ASSERT_TRUE(server.start());
    addSinks();
    ASSERT_TRUE(server.pactl({"set-default-sink", "regie_2"}));
  }
  EXPECT_EQ(server.defaultSink(), "regie_2");
}

TEST_F(PulseAudioEndpointsTest, TheKeyersProgramSinksAreNoEndpoints) {
  addSinks();
  ASSERT_TRUE(server.addNullSink("halvorn_program_4242", "Halvorn program"));
  ASSERT_TRUE(server.pactl({"set-default-sink", "halvorn_program_4242"}));
  auto endpoints = AudioEndpoints::connect(kTimeout);
  ASSERT_TRUE(endpoints);
  EXPECT_THAT(endpoints->activeEndpoints(), ElementsAreArray(kSinks));
  AudioEndpoint endpoint;
  // With a program sink as the server's default, the answer is no default at all, not some other
  // sink in its place.
  EXPECT_FALSE(endpoints->defaultEndpoint(&endpoint));
  // Moves the default away first, so that a wrongly accepted request would be visible in the final
  // check.
  ASSERT_TRUE(server.pactl({"set-default-sink", "studio_a"}));
  EXPECT_FALSE(endpoints->setDefaultEndpoint("halvorn_program_4242", 0));
  EXPECT_EQ(server.defaultSink(), "studio_a");
}

// Completions arrive on the worker's thread; the test waits for them here.
template <class T>
class Completion {
 public:
  // The callback keeps a pointer to this object, which therefore has to stay alive until the
  // callback has run or can no longer run.
  std::function<void(T)> callback() {
    return [this](T value) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_value = std::move(value);
      m_thread = std::this_thread::get_id();
      m_done.notify_all();
    };
  }
  // The predicate covers an answer that arrived before the wait began as well as spurious
  // wake-ups. A time-out returns an empty optional, which differs from an answer of false.
  std::optional<T> wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_done.wait_for(guard, timeout, [this] { return m_value.has_value(); });
    return m_value;
  }
  // Meaningful after wait has returned a value; before that it is the default id, which belongs to
  // no thread.
  std::thread::id thread() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_thread;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  std::optional<T> m_value;
  std::thread::id m_thread;
};

// The worker waits this long for the server; the caller never waits for it.
constexpr std::chrono::milliseconds kWorkerTimeout = 2000ms;
// A quarter of kWorkerTimeout: a caller held until the worker's 2000 ms ran out would clearly
// exceed these 500 ms.
constexpr auto kNoWait = 500ms;

TEST_F(PulseAudioEndpointsTest, TheWorkerAnswersOnItsOwnThreadAndAFrozenServerNeverHoldsTheCaller) {
  addSinks();
  AudioEndpointsWorker worker(kWorkerTimeout);
  Completion<AudioEndpointList> listed;
  ASSERT_TRUE(worker.list(listed.callback()));
  const auto list = listed.wait(kNoHang);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->reached);
  EXPECT_THAT(list->endpoints, ElementsAreArray(kSinks));
  EXPECT_NE(listed.thread(), std::this_thread::get_id());

  Completion<bool> set;
  ASSERT_TRUE(worker.setDefault("twin_left", set.callback()));
  EXPECT_EQ(set.wait(kNoHang), std::optional<bool>(true));
  EXPECT_EQ(server.defaultSink(), "twin_left");
  Completion<bool> refused;
  ASSERT_TRUE(worker.setDefault("no_such_sink", refused.callback()));
  EXPECT_EQ(refused.wait(kNoHang), std::optional<bool>(false));

  server.pause();
  Completion<bool> frozen;
  // Only handing over the request is timed. Its failure arrives later through the callback, once
  // the worker has given up on the server.
  EXPECT_LT(timed([&] { EXPECT_TRUE(worker.setDefault("studio_a", frozen.callback())); }), kNoWait);
  EXPECT_EQ(frozen.wait(kNoHang), std::optional<bool>(false));
  server.resume();
  Completion<bool> again;
  ASSERT_TRUE(worker.setDefault("studio_a", again.callback()));
  EXPECT_EQ(again.wait(kNoHang), std::optional<bool>(true));
  EXPECT_EQ(server.defaultSink(), "studio_a");
}

TEST_F(PulseAudioEndpointsTest, TheWorkerRefusesAFloodAndEndsWithoutCallingWhatItDropped) {
  addSinks();
  // Atomic because the callbacks count on the worker's thread, and declared outside the block so
  // that it outlives the worker.
  std::atomic<int> called{0};
  {
    auto worker = std::make_unique<AudioEndpointsWorker>(kWorkerTimeout);
    server.pause();
    int accepted = 0;
    const auto flood = timed([&] {
      // Offers four times what the queue holds while the paused server keeps it from draining, so
      // most requests have to be refused.
      for (std::size_t i = 0; i < AudioEndpointsWorker::kMaxQueued * 4; ++i)
        if (worker->setDefault("studio_a", [&](bool) { ++called; })) ++accepted;
    });
    EXPECT_LT(flood, kNoWait);
    // The queue and the one request the worker may already have taken.
    EXPECT_GE(accepted, int(AudioEndpointsWorker::kMaxQueued));
    EXPECT_LE(accepted, int(AudioEndpointsWorker::kMaxQueued) + 1);
    // Ending waits for the one request under way (one time-out), not for all.
    const auto end = timed([&] { worker.reset(); });
    // The limit comes to 2 × 2000 ms + 5 s = 9 s, leaving slack for a loaded machine.
    EXPECT_LT(end, kWorkerTimeout * 2 + kNoHang / 2);
    // Only the request under way may still report; those left in the queue are dropped without
    // their callbacks being run.
    EXPECT_LE(called.load(), 1);
    server.resume();
  }
}

}  // namespace
