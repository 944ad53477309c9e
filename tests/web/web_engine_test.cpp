// The web engine on WebKitGTK under Xvfb, with pages from a loopback server.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/web/web_engine_fixture.h"

namespace webtest {
namespace {

using platform::WM_CHAR;
using platform::WM_KEYDOWN;
using platform::WM_KEYUP;

// ---- Pictures ----

struct PixelAt {
  // Counted from the top-left corner: pixelAt moves down y rows of rowSpan bytes, then x pixels of
  // four bytes.
  int x, y;
  // Blue, green, red, alpha, with the colours already multiplied by alpha: opaque red is {0, 0,
  // 255, 255}, red at half alpha {0, 0, 128, 128}.
  Bgra value;
};

struct PictureCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from the other cases' names.
  const char* name;
  const char* body;  // the page's body, on a transparent page 320 x 240
  PixelAt first;     // shown first: the page has painted
  PixelAt settled;   // shown then, and from then on
};

// Covers rows 100 to 139 across the whole width. Its alpha of 0.5 is stored as 128, and red 255 is
// scaled by it to 128, so (10, 120) reads {0, 0, 128, 128} while (10, 20), above the bar, stays
// zero.
const char kHalfRedBar[] =
    "<div style='position:absolute;top:100px;height:40px;width:100%;background:rgba(255,0,0,0.5)'></div>";

// Half-transparent parts keep their exact alpha, also after they have changed:
// each render is a picture of the page as it is, not of what it has been.
const PictureCase kPictureCases[] = {
    {"TransparentBackground", kHalfRedBar, {10, 120, {0, 0, 128, 128}}, {10, 20, {0, 0, 0, 0}}},
    {"HalfTransparentBar", kHalfRedBar, {10, 120, {0, 0, 128, 128}}, {10, 120, {0, 0, 128, 128}}},
    {"BarAfterItsColourChangedRepeatedly",
     "<div id=b style='position:absolute;top:100px;height:40px;width:100%;background:rgba(255,0,0,0.5)'></div>"
     "<script>var n=0;function f(){var b=document.getElementById('b');"
     "b.style.background=(n++%2)?'rgba(255,0,0,0.5)':'rgba(0,0,255,0.25)';if(n<40)requestAnimationFrame(f);"
     "else b.style.background='rgba(0,0,255,0.25)'}"
     "setTimeout(f,300)</script>",
     {10, 120, {0, 0, 128, 128}}, {10, 120, {64, 0, 0, 64}}},
    {"BarAfterFadingOut",
     "<div id=b style='position:absolute;top:100px;height:40px;width:100%;background:red;transition:opacity 0.3s linear'>"
     "</div><script>setTimeout(function(){document.getElementById('b').style.opacity=0},500)</script>",
     {10, 120, {0, 0, 255, 255}}, {10, 120, {0, 0, 0, 0}}},
};

// Each case gets a fixture of its own, with a new engine and server, so no picture carries over
// from one case to the next.
class PictureTest : public WebEngineTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureTest, RenderShowsThePixel) {
  const PictureCase& c = GetParam();
  WebView* view = openPage("/picture", std::string("<html><body style='margin:0'>") + c.body + "</body></html>");
  ASSERT_TRUE(view);
  // This wait proves that the page has painted. Without it, a case that settles on {0, 0, 0, 0}
  // would pass on a picture that is still empty.
  ASSERT_TRUE(renderShows(view, c.first.x, c.first.y, c.first.value))
      << "last: " << pixelAt(*view->render(), c.first.x, c.first.y);
  // Returns at the first match, which for the bar that alternates its colours may come while it is
  // still changing; hence the second look after the wait below. Blue at 0.25 gives {64, 0, 0, 64};
  // remains of earlier colours under it would raise the alpha above 64.
  EXPECT_TRUE(renderShows(view, c.settled.x, c.settled.y, c.settled.value))
      << "last: " << pixelAt(*view->render(), c.settled.x, c.settled.y);
  // A settled page stays as it is.
  updateFor(std::chrono::milliseconds(700));
  // Compared once, without polling, so a pixel that matched only for a moment fails here.
  EXPECT_EQ(pixelAt(*view->render(), c.settled.x, c.settled.y), c.settled.value);
}

// Names each run after its case, as in Web/PictureTest.RenderShowsThePixel/HalfTransparentBar,
// instead of by its index.
INSTANTIATE_TEST_SUITE_P(Web, PictureTest, ::testing::ValuesIn(kPictureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebEngineTest, RenderIsTheViewSizeInBgraRows) {
  WebView* view = openPage("/size", "<html><body style='margin:0;background:rgb(0,0,255)'></body></html>", 720, 486);
  ASSERT_TRUE(view);
  // The last pixel of the last row: a picture smaller than the view would not reach it. Pure blue
  // also shows the byte order, as red first would read {0, 0, 255, 255}.
  ASSERT_TRUE(renderShows(view, 719, 485, {255, 0, 0, 255}));
  const RenderBuffer* render = view->render();
  EXPECT_EQ(render->width, 720);
  EXPECT_EQ(render->height, 486);
  // rowSpan is in bytes, 2880 at least for 720 pixels. Rows may be padded beyond that, so code
  // that walks the picture must step by rowSpan and not by width * 4.
  EXPECT_GE(render->rowSpan, 720 * 4);
  EXPECT_EQ(pixelAt(*render, 0, 0), (Bgra{255, 0, 0, 255}));
}

TEST_F(WebEngineTest, MostlyTransparentPictureReadsExactlyEverywhere) {
  // A strap over a transparent 1920 x 1080 page: most of the picture is
  // memory the engine never wrote, which must read as transparent.
  WebView* view = openPage("/strap",
                           "<html><body style='margin:0'><div style='position:absolute;left:100px;top:900px;"
                           "width:1200px;height:120px;background:rgba(0,0,255,0.5)'></div></body></html>",
                           1920, 1080);
  ASSERT_TRUE(view);
  const Bgra strap{128, 0, 0, 128}, clear{0, 0, 0, 0};
  // A pixel inside the strap, since a clear one would match before anything was painted.
  ASSERT_TRUE(renderShows(view, 150, 950, strap));
  updateFor(std::chrono::milliseconds(300));
  // Fetched after the last update and read with no update in between, so the whole scan sees one
  // picture.
  const RenderBuffer* render = view->render();
  // Mismatches are counted and checked once: an expectation for each of the 2,073,600 pixels could
  // flood the log.
  int wrong = 0;
  for (int y = 0; y < render->height; ++y)
    for (int x = 0; x < render->width; ++x) {
      // The ends are exclusive: left 100 plus width 1200 gives columns 100 to 1299, top 900 plus
      // height 120 gives rows 900 to 1019. An edge off by one pixel therefore counts as wrong.
      const bool inStrap = x >= 100 && x < 1300 && y >= 900 && y < 1020;
      wrong += !(pixelAt(*render, x, y) == (inStrap ? strap : clear));
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(WebEngineTest, ViewsOfNoPictureSizeAreRefused) {
  // Zero and negative sides, and a height far too large. The refusal is a null pointer, so there
  // is no view to add to views or to destroy.
  const int sizes[][2] = {{0, 480}, {720, 0}, {-1, 480}, {720, 100000}};
  for (const auto& size : sizes) EXPECT_EQ(core->createWebView(size[0], size[1], false), nullptr) << size[0] << " x " << size[1];
}

TEST_F(WebEngineTest, ScriptChangesShowInTheNextRenders) {
  WebView* view = openPage("/script", "<html><body style='margin:0'></body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  // openPage makes the view transparent, so a body without a background reads as zeros. This is
  // the state that the last step must get back to.
  ASSERT_TRUE(renderShows(view, 50, 50, {0, 0, 0, 0}));
  view->executeJavascript("document.body.style.background='rgb(0,255,0)'", "");
  EXPECT_TRUE(renderShows(view, 50, 50, {0, 255, 0, 255}));
  // Going back to clear checks that the green pixels are really erased; drawing a transparent
  // background over them would leave them standing.
  view->executeJavascript("document.body.style.background='rgba(0,0,0,0)'", "");
  EXPECT_TRUE(renderShows(view, 50, 50, {0, 0, 0, 0}));
}

// The processes this one has started whose name begins with prefix.
std::vector<pid_t> ChildProcesses(const std::string& prefix) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the directories named by a process id are wanted; entries such as /proc/self or
    // /proc/meminfo hold other characters and are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, no parenthesis
    // is found, and the entry is skipped below.
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads "id (name) state parent ...". The name may itself hold spaces or parentheses,
    // so it ends at the last closing one, not the first.
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // Skips the parenthesis and the space after it: "1234 (WebKitWebProces) S 1200 ..." leaves "S
    // 1200 ...", so state is "S" and parent is 1200.
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Direct children only: a process started by a child has another parent and is not found.
    if (parent == getpid() && text.compare(open + 1, prefix.size(), prefix) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(WebEngineTest, ThePagesProcessRunsAtTheBackgroundPolicyAndThisThreadStaysOrdinary) {
  // Its wake-ups then do not take the user-interface thread's core in the
  // middle of a tick.
  WebView* view = openPage("/policy", "<html><body>policy</body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  // One letter short on purpose: the kernel keeps only the first 15 characters of a process name
  // in stat, so the full name, with 16, would match nothing.
  const std::vector<pid_t> pages = ChildProcesses("WebKitWebProces");
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(pages.empty());
  for (pid_t page : pages) EXPECT_EQ(SCHED_BATCH, sched_getscheduler(page)) << "process " << page;
  // Zero means the calling thread. The background policy belongs to the page's process and must
  // not spread to the thread that runs the engine's update.
  EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
}

// A loopback port nothing listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still zero, so the system picks a free one, which getsockname then
  // reads back. As listen is not called on the socket, connections to that port are refused.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // The port is stored in network byte order and is turned into the host's order for use in the
  // URL.
  return ntohs(address.sin_port);
}

TEST_F(WebEngineTest, FailedLoadLeavesThePictureEmpty) {
  // The connection is refused: the load fails. No error page goes on air.
  WebView* view = core->createWebView(320, 240, false);
  ASSERT_TRUE(view);
  // Made without openPage, which would load from the running server; the view must be added here
  // by hand so that TearDown destroys it before the engine goes.
  views.push_back(view);
  view->setTransparent(true);
  view->setListener(&listener);
  view->loadURL("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "", "", "");
  // A failed load reports LoadingFinished as well, so the same wait serves here.
  ASSERT_TRUE(loaded(view));
  // Time for an error page to be painted, if the engine were to show one.
  updateFor(std::chrono::milliseconds(1000));
  const RenderBuffer* render = view->render();
  ASSERT_TRUE(render);
  int covered = 0;
  for (int y = 0; y < render->height; ++y)
    for (int x = 0; x < render->width; ++x) covered += pixelAt(*render, x, y).a != 0;
  EXPECT_EQ(covered, 0) << "pixels with alpha";
}

// ---- Notifications ----

TEST_F(WebEngineTest, LoadReportsStartTitleAndFinishFromInsideUpdate) {
  WebView* view = openPage("/news", "<html><head><title>News</title></head><body>story</body></html>");
  ASSERT_TRUE(view);
  // Nothing arrives outside update, however long the main loop runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Runs the pending GLib events without blocking and sleeps for a millisecond when there were
  // none. core->update() is deliberately not called: the load may progress, but its reports must
  // wait.
  while (std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  EXPECT_TRUE(listener.calls.empty());

  ASSERT_TRUE(loaded(view));
  EXPECT_FALSE(view->isLoadingPage());
  ASSERT_FALSE(listener.calls.empty());
  // Order matters to the listener: the start of the navigation comes before the other reports,
  // with the full URL.
  EXPECT_EQ(listener.calls.front().kind, Callback::NavigationStarted);
  EXPECT_EQ(listener.calls.front().text, server.url("/news"));
  // The title may be reported just after the load has finished.
  EXPECT_TRUE(updateUntil([&] { return listener.has(Callback::TitleReceived, "News"); }));
  for (const Callback& call : listener.calls) EXPECT_EQ(call.view, view);
}

TEST_F(WebEngineTest, DestroyedViewReportsNothingMore) {
  WebView* first = openPage("/first", "<html><head><title>First</title></head></html>");
  ASSERT_TRUE(first);
  // Destroyed before the first update, so whatever its load has already caused is still
  // undelivered and must be dropped. destroyView also takes it off views, or TearDown would
  // destroy it a second time.
  destroyView(first);
  WebView* second = openPage("/second", "<html><head><title>Second</title></head></html>");
  ASSERT_TRUE(second);
  ASSERT_TRUE(loaded(second));
  // Gives late reports of the first view time to turn up after the second has loaded.
  updateFor(std::chrono::milliseconds(300));
  for (const Callback& call : listener.calls) EXPECT_EQ(call.view, second) << call.text;
  EXPECT_TRUE(listener.has(Callback::TitleReceived, "Second"));
}

TEST_F(WebEngineTest, ViewDestroyedByItsListenerStopsAtOnce) {
  // The keyer replaces its view from inside a callback (a remote load during
  // the tick); the rest of the old view's notifications must not arrive.
  struct Replacing : RecordingListener {
    WebEngineTest* test = nullptr;
    void onNavigationStarted(WebView* caller, const std::string& url, const std::string& frame) override {
      // Recorded before the view is destroyed; caller must not be used after the next line.
      RecordingListener::onNavigationStarted(caller, url, frame);
      test->destroyView(caller);
    }
  } replacing;
  replacing.test = this;
  WebView* view = openPage("/gone", "<html><head><title>Gone</title></head></html>");
  ASSERT_TRUE(view);
  // Reports arrive only inside update, and none has run since openPage, so the fixture's own
  // listener has missed nothing and this one gets the first report.
  view->setListener(&replacing);
  ASSERT_TRUE(updateUntil([&] { return !replacing.calls.empty(); }));
  updateFor(std::chrono::milliseconds(500));
  // Just the start of the navigation: the title and the end of the load, due for this page, must
  // not follow once the view is gone.
  ASSERT_EQ(replacing.calls.size(), 1u);
  EXPECT_EQ(replacing.calls[0].kind, Callback::NavigationStarted);
}

// ---- Requests ----

TEST_F(WebEngineTest, ServerSeesTheKeyersUserAgent) {
  WebView* view = openPage("/agent", "<html></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().headers.at("user-agent"),
            "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535.7 (KHTML, like Gecko)  Chrome/12.0.702.0 Safari533.3 "
            "KorvaneTrevalon/4");
}

TEST_F(WebEngineTest, CookiesOutliveTheEngineInTheDataFolder) {
  // max-age makes the cookie a lasting one. Without it, it would be a session cookie, which is not
  // kept once the engine closes.
  WebView* view = openPage("/set", "<html><script>document.cookie='show=evening; max-age=3600; path=/'</script></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  // The view goes before the engine, in the same order as in TearDown.
  destroyView(view);
  core.reset();  // the engine closes its cookie store
  EXPECT_TRUE(std::filesystem::exists(data.korvane() + "/WebData/cookies.sqlite"));

  // The same data folder again, so the new engine can know the cookie only from the file. The
  // server has run on, so the host matches too.
  core = WebCore::create(KeyerWebCoreConfig(data.korvane()));
  ASSERT_TRUE(core);
  view = openPage("/get", "<html></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The server's list still holds the requests of the first engine; the last one belongs to the
  // new view.
  const auto& last = requests.back();
  EXPECT_EQ(last.path, "/get");
  ASSERT_TRUE(last.headers.count("cookie"));
  EXPECT_EQ(last.headers.at("cookie"), "show=evening");
}

TEST_F(WebEngineTest, AlertIsAnsweredAndThePageRunsOn) {
  // A dialog would wait for an answer no one can give and stop the page.
  WebView* view = openPage("/alert",
                           "<html><body><script>alert('hello');document.title=confirm('sure?')?'yes':'no'</script>"
                           "</body></html>");
  ASSERT_TRUE(view);
  // The title is set only after both dialogs have returned, and "no" shows that confirm was
  // answered as if cancelled.
  EXPECT_TRUE(updateUntil([&] { return listener.has(Callback::TitleReceived, "no"); }));
}

// ---- Input ----

TEST_F(WebEngineTest, ClickOnAButtonChangesThePage) {
  WebView* view = openPage("/button",
                           "<html><body style='margin:0'><button style='position:absolute;left:20px;top:20px;"
                           "width:120px;height:60px' onclick=\"document.body.style.background='rgb(0,255,0)'\">"
                           "Go</button></body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  // As the controller injects a left click: focus, move, focus, press, focus, release.
  view->focus();
  // The presses below carry no position, so they land where the last move went. The button spans
  // 20 to 140 across and 20 to 80 down, which makes (80, 50) its centre.
  view->injectMouseMove(80, 50);
  view->focus();
  view->injectMouseDown(LEFT_MOUSE_BTN);
  view->focus();
  view->injectMouseUp(LEFT_MOUSE_BTN);
  // Looks at a pixel outside the button, where the page's own background shows.
  EXPECT_TRUE(renderShows(view, 300, 200, {0, 255, 0, 255}));
}

TEST_F(WebEngineTest, TypedTextFillsTheFocusedInput) {
  WebView* view = openPage("/input",
                           "<html><body><input id=i autofocus oninput=\"document.title='['+this.value+']'\">"
                           "</body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  // The page needs the keyboard focus before the first key, or the keys would not reach the input.
  view->focus();
  // "Hi!é" as the preview window forwards it, Shift held for H and for !.
  const struct {
    unsigned msg;
    platform::WPARAM wParam;
    platform::LPARAM lParam;
  } messages[] = {
      {WM_KEYDOWN, 0x10, keyData(0x2A)}, {WM_KEYDOWN, 'H', keyData(0x23)}, {WM_CHAR, 'H', keyData(0x23)},
      {WM_KEYUP, 'H', keyData(0x23, true)}, {WM_KEYUP, 0x10, keyData(0x2A, true)},
      {WM_KEYDOWN, 'I', keyData(0x17)}, {WM_CHAR, 'i', keyData(0x17)}, {WM_KEYUP, 'I', keyData(0x17, true)},
      {WM_KEYDOWN, 0x10, keyData(0x2A)}, {WM_KEYDOWN, '1', keyData(0x02)}, {WM_CHAR, '!', keyData(0x02)},
      {WM_KEYUP, '1', keyData(0x02, true)}, {WM_KEYUP, 0x10, keyData(0x2A, true)},
      // An accent on its dead key, then the letter it goes on.
      {WM_KEYDOWN, 0xDE, keyData(0x28)}, {platform::WM_DEADCHAR, 0xB4, keyData(0x28)},
      {WM_KEYUP, 0xDE, keyData(0x28, true)}, {WM_KEYDOWN, 'E', keyData(0x12)}, {WM_CHAR, 0xE9, keyData(0x12)},
      {WM_KEYUP, 'E', keyData(0x12, true)},
  };
  // The order of the table is the order of typing. Key downs and characters are separate messages,
  // and a letter must enter the input once, not once for each.
  for (const auto& m : messages) view->injectKeyboardEvent(WebKeyboardEvent(m.msg, m.wParam, m.lParam));
  // The page rewrites its title on each input, so earlier titles such as "[H]" are passed over
  // until the whole text matches. The accent and its letter must arrive as the single character é,
  // here in UTF-8.
  EXPECT_TRUE(updateUntil([&] { return listener.has(Callback::TitleReceived, "[Hi!\xC3\xA9]"); }))
      << "last title: " << (listener.calls.empty() ? "" : listener.calls.back().text);
}

struct KeyCase {
  const char* name;
  // Sent as the character code too. That works for Enter and Escape, whose key and character codes
  // are equal; a letter would need two values, as 'I' and 'i' in the test above.
  int virtualKey;
  int scanCode;
  // Compared with the whole title, so the events must come in this order with none missing or
  // added in between.
  const char* expected;  // the page's record of its key events
};

const KeyCase kKeyCases[] = {
    {"Enter", 13, 0x1C, "down:Enter press:Enter up:Enter"},
    {"Escape", 27, 0x01, "down:Escape press:Escape up:Escape"},
};

class KeySequenceTest : public WebEngineTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeySequenceTest, PageGetsKeyDownCharacterAndKeyUp) {
  const KeyCase& c = GetParam();
  WebView* view = openPage("/keys",
                           "<html><body><script>var log=[];function rec(t){return function(e){log.push(t+':'+e.key);"
                           "document.title=log.join(' ')}}addEventListener('keydown',rec('down'));"
                           "addEventListener('keypress',rec('press'));addEventListener('keyup',rec('up'))</script>"
                           "</body></html>");
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view));
  view->focus();
  // What the preview window posts for the key: key down, its character, key up.
  view->injectKeyboardEvent(WebKeyboardEvent(WM_KEYDOWN, c.virtualKey, keyData(c.scanCode)));
  view->injectKeyboardEvent(WebKeyboardEvent(WM_CHAR, c.virtualKey, keyData(c.scanCode)));
  view->injectKeyboardEvent(WebKeyboardEvent(WM_KEYUP, c.virtualKey, keyData(c.scanCode, true)));
  // The title grows with each event, and "down:Enter" alone does not match; the wait ends when the
  // key up has been recorded.
  EXPECT_TRUE(updateUntil([&] { return listener.has(Callback::TitleReceived, c.expected); }))
      << "last title: " << (listener.calls.empty() ? "" : listener.calls.back().text);
}

INSTANTIATE_TEST_SUITE_P(Web, KeySequenceTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webtest
