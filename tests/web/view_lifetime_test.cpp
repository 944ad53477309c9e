// Views made and destroyed one after another, as each page load of the keyer
// does: what the engine opened for a view (its page process, that process's
// connection with its thread and descriptors) goes with it.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/child_processes.h"
#include "tests/web/web_engine_fixture.h"

namespace webtest {
namespace {

int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// Open descriptors, without the files under /proc and /sys: the engine's
// memory-pressure monitor opens those once, some time after its first page,
// and keeps them.
int descriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0) continue;
      ++count;
    }
    closedir(dir);
  }
  return count;
}

struct Usage {
  int threads;
  int descriptors;
  int pageProcesses;
};

Usage usageNow() {
  return {threadCount(), descriptorCount(),
          static_cast<int>(testsupport::ChildProcessesNamed("WebKitWebProcess").size())};
}

// An animated page, as a lower third is: the engine keeps painting it.
const char kAnimatedPage[] =
    "<html><body style='margin:0'><div id=d style='width:50px;height:50px;background:red'></div><script>"
    "var n=0;(function f(){n++;document.getElementById('d').style.marginLeft=(n%100)+'px';"
    "requestAnimationFrame(f)})()</script></body></html>";

class ViewLifetimeTest : public WebEngineTest {
 protected:
  // One page load of the keyer: a new view of the output's size, its page
  // loaded and shown for a few pictures of its clock, then destroyed with
  // pictures still owed.
  void loadOnce(int round) {
    WebView* view = openPage("/page", kAnimatedPage, 1920, 1080);
    ASSERT_TRUE(view);
    ASSERT_TRUE(loaded(view)) << "round " << round;
    std::int64_t pageTime = 0;
    int pictures = 0;
    ASSERT_TRUE(updateUntil([&] {
      if (view->requestPicture(pageTime)) {
        pageTime += 20000;
        ++pictures;
      }
      view->renderAt(pageTime);
      return pictures >= 10;
    })) << "round " << round;
    destroyView(view);
    listener.calls.clear();
  }

  // The usage once the engine has had time to end what it ends after a view.
  Usage settled() {
    updateFor(std::chrono::seconds(3));
    return usageNow();
  }
};

TEST_F(ViewLifetimeTest, ManyPageLoadsLeaveThreadsDescriptorsAndProcessesFlat) {
  // The first loads start what the engine keeps for good (its network
  // process, worker pools, the memory-pressure monitor's files); the count
  // is taken after them.
  for (int round = 0; round < 5; ++round) ASSERT_NO_FATAL_FAILURE(loadOnce(round));
  const Usage before = settled();
  constexpr int kLoads = 100;
  for (int round = 0; round < kLoads; ++round) ASSERT_NO_FATAL_FAILURE(loadOnce(round));
  const Usage after = settled();
  std::printf("before %d loads: %d threads, %d descriptors, %d page processes; after: %d, %d, %d\n", kLoads,
              before.threads, before.descriptors, before.pageProcesses, after.threads, after.descriptors,
              after.pageProcesses);
  // The fault this guards against left one thread and two descriptors (an
  // event and a shared-memory one) now and then, 1 to 6 times in 100 loads
  // as measured; one thread or descriptor coming or going (a pool's worker,
  // a page request's socket still closing) is allowed for.
  EXPECT_LE(after.threads, before.threads + 1);
  EXPECT_LE(after.descriptors, before.descriptors + 1);
  EXPECT_LE(after.pageProcesses, before.pageProcesses);
}

}  // namespace
}  // namespace webtest
