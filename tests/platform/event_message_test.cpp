// The thread and message layer under load: events, posted and sent window
// messages, and the timer queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/timer_queue.h"
#include "platform/window_message.h"
#include "tests/support/main_loop.h"

using namespace std::chrono_literals;
using platform::Event;

// A successful wait on the auto-reset event also clears it, so the second tryWait fails. The
// manual one passes both tryWait and a timed wait, and only reset() makes the next wait run into
// its time-out.
TEST(Event, AutoResetReleasesOneWaitManualStaysSet) {
  Event autoEvent(Event::Reset::Auto);
  Event manual(Event::Reset::Manual);
  EXPECT_FALSE(autoEvent.tryWait());
  autoEvent.set();
  EXPECT_TRUE(autoEvent.tryWait());
  EXPECT_FALSE(autoEvent.tryWait());

  manual.set();
  EXPECT_TRUE(manual.tryWait());
  EXPECT_TRUE(manual.wait(0ms));
  manual.reset();
  EXPECT_FALSE(manual.wait(20ms));
}

// waitAny returns the index of the event that ended the wait, or -1 on time-out. With both set,
// index 0 wins and the auto-reset event must keep its signal, otherwise the third call could not
// return 1. That third call takes the signal, so the fourth finds nothing set.
TEST(Event, WaitAnyFirstListedWinsAndOnlyItIsConsumed) {
  Event stop(Event::Reset::Manual);
  Event ready(Event::Reset::Auto);
  stop.set();
  ready.set();
  EXPECT_EQ(Event::waitAny({&stop, &ready}, 0ms), 0);
  EXPECT_EQ(Event::waitAny({&stop, &ready}, 0ms), 0);  // manual stays set
  stop.reset();
  EXPECT_EQ(Event::waitAny({&stop, &ready}, 0ms), 1);  // the auto one was not consumed
  EXPECT_EQ(Event::waitAny({&stop, &ready}, 30ms), -1);
}

TEST(Event, WaitWithoutTimeoutWakesOnSetFromAnotherThread) {
  Event event(Event::Reset::Auto);
  std::thread setter([&] {
    // Gives the main thread time to be blocked in wait() before the set. If the set comes first
    // after all, the auto-reset event keeps it and the wait still returns.
    std::this_thread::sleep_for(20ms);
    event.set();
  });
  EXPECT_TRUE(event.wait());
  setter.join();
}

namespace {

// Notes each message it handles. The vector and the thread id have no lock: they are written where
// the handler runs, so a test reads them on that same thread or after joining it.
class RecordingWindow : public platform::MessageWindow {
 public:
  using MessageWindow::MessageWindow;
  std::vector<std::pair<unsigned, platform::WPARAM>> received;
  std::thread::id handledOn;
  std::atomic<int> slowHandled{0};

  void close() { closeMessageQueue(); }
  using MessageWindow::adoptCurrentThread;

 protected:
  // The usual result is wParam + 1, so a sender can tell that its own argument made the trip:
  // send(5, 9) gives 10. Message 2000 is the slow one with a fixed result of 42, and 3000 carries
  // a heap string that the handler owns and deletes.
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam) override {
    handledOn = std::this_thread::get_id();
    received.emplace_back(msg, wParam);
    if (msg == 2000) {
      std::this_thread::sleep_for(50ms);
      ++slowHandled;
      return 42;
    }
    if (msg == 3000) delete reinterpret_cast<std::string*>(lParam);
    return static_cast<platform::LRESULT>(wParam) + 1;
  }
};

}  // namespace

// The message number tells the sender and wParam its position in that sender's sequence. Messages
// of different senders may interleave freely; only the order within one sender is checked, by
// next[t], the number due from sender t.
TEST(WindowMessage, PostsFromManyThreadsArriveInEachSendersOrderOnTheOwnerThread) {
  RecordingWindow window;
  platform::WindowHandle handle = window.handle();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) handle.post(platform::WM_USER + t, static_cast<platform::WPARAM>(i));
    });
  // All senders finish before the loop is pumped, so the 8000 messages pile up in the queue and
  // post must not wait for its message to be handled.
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(testsupport::pumpUntil([&] { return window.received.size() == kThreads * kPerThread; }));
  std::vector<platform::WPARAM> next(kThreads, 0);
  for (auto& [msg, wParam] : window.received) {
    int t = static_cast<int>(msg - platform::WM_USER);
    ASSERT_EQ(wParam, next[t]) << "out of order from sender " << t;
    ++next[t];
  }
  EXPECT_EQ(window.handledOn, std::this_thread::get_id());
}

TEST(WindowMessage, SendBlocksUntilHandledAndReturnsTheResult) {
  RecordingWindow window;
  platform::WindowHandle handle = window.handle();
  std::atomic<platform::LRESULT> result{0};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    result = handle.send(2000);
    returned = true;
  });
  testsupport::pumpFor(20ms);
  // The handler runs on this thread, so it has to pump while the sender is blocked; joining first
  // would wait forever.
  ASSERT_TRUE(testsupport::pumpUntil([&] { return window.slowHandled == 1; }));
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(result, 42);
  // On the owner thread a send is a direct call.
  EXPECT_EQ(handle.send(5, 9), 10);
}

TEST(WindowMessage, HighPriorityPostsOvertakeQueuedNormalOnesAndKeepTheirOwnOrder) {
  RecordingWindow window;
  platform::WindowHandle handle = window.handle();
  using Priority = platform::WindowHandle::Priority;
  // Queued before the loop runs: three ticks, then two requests.
  for (platform::WPARAM i = 0; i < 3; ++i) handle.post(platform::WM_USER + 1, i);
  handle.post(platform::WM_USER + 2, 0, 0, Priority::High);
  handle.post(platform::WM_USER + 2, 1, 0, Priority::High);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return window.received.size() == 5; }));
  const std::vector<std::pair<unsigned, platform::WPARAM>> expected = {
      {platform::WM_USER + 2, 0}, {platform::WM_USER + 2, 1}, {platform::WM_USER + 1, 0},
      {platform::WM_USER + 1, 1}, {platform::WM_USER + 1, 2}};
  EXPECT_EQ(window.received, expected);
}

TEST(WindowMessage, ABurstOfHighPriorityPostsLetsNormalOnesAndOtherSourcesThrough) {
  RecordingWindow window;
  platform::WindowHandle handle = window.handle();
  using Priority = platform::WindowHandle::Priority;
  // Another source of default priority, as the toolkit's input is.
  int otherRuns = 0;
  size_t otherAt = 0;
  // An idle source normally has a lower priority; raising it to the default makes it compete like
  // ordinary input. It removes itself after one run, so otherRuns ends at exactly 1.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &otherRuns, nullptr);
  handle.post(platform::WM_USER + 1, 0);
  constexpr platform::WPARAM kBurst = 200;
  for (platform::WPARAM i = 0; i < kBurst; ++i) handle.post(platform::WM_USER + 2, i, 0, Priority::High);
  size_t normalAt = 0;
  ASSERT_TRUE(testsupport::pumpUntil([&] {
    // Stores the count plus one, so that 0 keeps meaning "not seen yet" even if the source ran
    // before any message arrived.
    if (otherRuns && !otherAt) otherAt = window.received.size() + 1;
    return window.received.size() == kBurst + 1;
  }));
  platform::WPARAM next = 0;
  for (size_t i = 0; i < window.received.size(); ++i) {
    if (window.received[i].first == platform::WM_USER + 1) {
      // The index equals the number of High messages handled before the normal one, as it is the
      // only normal one among the 201. It was posted first, yet must land between 1 and 19:
      // overtaken, but not starved.
      normalAt = i;
      continue;
    }
    ASSERT_EQ(window.received[i].second, next++) << "High posts out of order";
  }
  // Well before the burst is over: after a handful of requests, not after all of them.
  EXPECT_GT(normalAt, 0u);
  EXPECT_LT(normalAt, 20u);
  EXPECT_EQ(otherRuns, 1);
  EXPECT_GT(otherAt, 0u);
  EXPECT_LT(otherAt, 20u);
}

namespace {

// A window whose first message runs a nested main loop, as a modal box does,
// until the second message has been handled (or a generous time-out passes).
class ModalWindow : public platform::MessageWindow {
 public:
  std::vector<unsigned> handled;
  bool secondInsideFirst = false;
  std::function<void()> whileModal;  // runs once the nested loop is up

 protected:
  // Re-entered while message 1 is still on the stack: the nested loop dispatches message 2, which
  // quits that loop. Each call adds its number to handled as it ends, so the inner message is
  // listed before the outer one.
  platform::LRESULT windowProc(unsigned msg, platform::WPARAM, platform::LPARAM) override {
    if (msg == 1) {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      nested = loop;
      if (whileModal) whileModal();
      // A fallback that ends the nested loop if message 2 never gets through, so the test fails on
      // secondInsideFirst instead of hanging.
      GSource* timeout = g_timeout_source_new_seconds(10);
      g_source_set_callback(
          timeout, [](gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); return G_SOURCE_REMOVE; },
          loop, nullptr);
      g_source_attach(timeout, nullptr);
      g_main_loop_run(loop);
      g_source_destroy(timeout);  // no-op once it has fired
      g_source_unref(timeout);
      // Cleared before the loop is released, so a message 2 that comes late neither quits a dead
      // loop nor counts as handled inside the first.
      nested = nullptr;
      g_main_loop_unref(loop);
    } else if (msg == 2 && nested) {
      secondInsideFirst = true;
      g_main_loop_quit(nested);
    }
    handled.push_back(msg);
    return 0;
  }

 private:
  GMainLoop* nested = nullptr;
};

}  // namespace

TEST(WindowMessage, ANestedMainLoopInAHandlerKeepsDispatchingMessages) {
  struct Case {
    const char* name;
    bool postSecondFromAnotherThreadWhileModal;  // else queued behind the first
  };
  for (const Case& c : {Case{"queued before", false}, Case{"posted while modal", true}}) {
    SCOPED_TRACE(c.name);
    ModalWindow window;
    platform::WindowHandle handle = window.handle();
    std::thread poster;
    if (c.postSecondFromAnotherThreadWhileModal)
      window.whileModal = [&] { poster = std::thread([handle] { handle.post(2); }); };
    ASSERT_TRUE(handle.post(1));
    if (!c.postSecondFromAnotherThreadWhileModal) {
      ASSERT_TRUE(handle.post(2));
    }
    // Longer than the nested loop's own 10 seconds, so a message held up by that loop is still
    // handled and reported by the secondInsideFirst check.
    const bool bothHandled = testsupport::pumpUntil([&] { return window.handled.size() == 2; }, 30s);
    // Comes before the assertion, which returns on failure: destroying a thread that is still
    // joinable would terminate the program.
    if (poster.joinable()) poster.join();
    ASSERT_TRUE(bothHandled);
    EXPECT_TRUE(window.secondInsideFirst) << "the second message waited for the modal loop to end";
    EXPECT_EQ(window.handled, (std::vector<unsigned>{2, 1}));
  }
}

TEST(WindowMessage, AClosedWindowRefusesPostsFreesRecordsAndReleasesSenders) {
  RecordingWindow window;
  platform::WindowHandle handle = window.handle();
  auto record = std::make_unique<std::string>("queued");
  // Nothing is pumped between this post and the close, so the handler that would delete the string
  // never gets it.
  ASSERT_TRUE(handle.postRecord(3000, 0, std::move(record)));
  window.close();
  EXPECT_FALSE(handle.isWindow());
  EXPECT_FALSE(handle.post(1));
  EXPECT_FALSE(handle.postRecord(3000, 0, std::make_unique<std::string>("late")));
  // The send has to return 0 by itself, not the handler's 42: this thread goes straight to join
  // and pumps nothing meanwhile.
  std::thread sender([&] { EXPECT_EQ(handle.send(2000), 0); });
  sender.join();
  // Gives anything left in the queue a chance to be delivered before the check that nothing was.
  testsupport::pumpFor(20ms);
  EXPECT_TRUE(window.received.empty());
}

TEST(WindowMessage, AWindowOnItsOwnThreadAndContext) {
  GMainContext* context = g_main_context_new();
  RecordingWindow window(context);
  std::atomic<bool> stop{false};
  std::thread::id loopThread;
  std::thread loop([&] {
    loopThread = std::this_thread::get_id();
    g_main_context_push_thread_default(context);
    window.adoptCurrentThread();
    while (!stop) g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(1ms);
    g_main_context_pop_thread_default(context);
  });
  // Sends made before the thread adopts the window still reach its context.
  EXPECT_EQ(window.handle().send(7, 1), 2);
  stop = true;
  // After the join the plain thread ids written by the loop thread can be read here.
  loop.join();
  EXPECT_EQ(window.handledOn, loopThread);
  g_main_context_unref(context);
}

TEST(TimerQueue, PeriodicTimerCallsBackOnItsOwnThreadAndNeverAfterDeletion) {
  platform::TimerQueue queue;
  std::atomic<int> calls{0};
  std::thread::id callbackThread;
  auto id = queue.createTimer(
      [&] {
        callbackThread = std::this_thread::get_id();
        // The count goes up only after this pause, so a deletion that did not wait for a running
        // callback could show up as a later change of calls.
        std::this_thread::sleep_for(2ms);
        ++calls;
      },
      5ms, 5ms);
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(queue.deleteTimer(id, true));
  int atDeletion = calls;
  // About twenty calls fit into the 100 ms, but one is enough, so a loaded machine passes too.
  EXPECT_GE(atDeletion, 1);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls, atDeletion);
  EXPECT_NE(callbackThread, std::this_thread::get_id());
  EXPECT_FALSE(queue.deleteTimer(id, true));
}

// The deletion starts once the callback is known to be inside its 80 ms sleep. Since finished is
// set only after that sleep, it is true here only if deleteTimer waited for the callback to end.
TEST(TimerQueue, DeleteAndWaitWaitsForARunningCallback) {
  platform::TimerQueue queue;
  std::atomic<bool> inside{false}, finished{false};
  auto id = queue.createTimer(
      [&] {
        inside = true;
        std::this_thread::sleep_for(80ms);
        finished = true;
      },
      0ms, 1000ms);
  while (!inside) std::this_thread::sleep_for(1ms);
  queue.deleteTimer(id, true);
  EXPECT_TRUE(finished);
}

TEST(TimerQueue, ATimerDeletedWhileTheQueueWaitsForItIsForgottenAndOthersStillRun) {
  platform::TimerQueue queue;
  std::atomic<bool> farCalled{false};
  // Due in an hour, so within this test it can only be waited for, never run.
  auto far = queue.createTimer([&] { farCalled = true; }, std::chrono::hours(1), 0ms);
  ASSERT_NE(far, 0u);
  // Once the short timer's callback has returned and its deletion has waited
  // for that, the queue's thread holds the lock until it waits for the far timer.
  Event started(Event::Reset::Manual);
  auto once = queue.createTimer([&] { started.set(); }, 0ms, 0ms);
  ASSERT_NE(once, 0u);
  ASSERT_TRUE(started.wait(10s));
  queue.deleteTimer(once, true);
  EXPECT_TRUE(queue.deleteTimer(far, false));

  Event later(Event::Reset::Manual);
  // A queue still sleeping towards the deleted timer's hour would miss the 10 second limit below.
  ASSERT_NE(queue.createTimer([&] { later.set(); }, 1ms, 0ms), 0u);
  EXPECT_TRUE(later.wait(10s));
  EXPECT_FALSE(farCalled);
}
