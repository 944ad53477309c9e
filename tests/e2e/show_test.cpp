// A whole show against the real keyer program: a remote client authenticates,
// loads a page, drives cards, formats, keying, bookmarks, audio and the
// preview, fetches snapshots, runs a script, and the operator then closes the
// window; the last settings are what the show left.

#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/cppsqlite3.h"
#include "db/settings_records.h"
#include "platform/data_folder.h"
#include "platform/decimal.h"
#include "tests/remote/web_socket_test_client.h"
#include "tests/support/http_server.h"
#include "tests/support/snapshot_decoder.h"
#include "tests/support/last_settings.h"
#include "tests/support/temp_data_folder.h"
#include "tests/e2e/window_manager_close.h"

using namespace std::chrono_literals;

namespace {

constexpr const char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";
constexpr const char kUserDigest[] = "8F9BFE9D1345237CB3B2B205864DA075";  // MD5 of "User"
// The start shared by the expected replies, up to the opening quote of the id. Replies are
// compared as whole strings, so every space in them counts.
constexpr const char kPrefix[] = "{\"type\" : \"response\", \"id\" : \"";

// dataJson is pasted in as it is, so the caller supplies finished JSON: "\"software\"" for a
// string, 128 for a number. With "setKeyLevel" and "128" the result is
// {"type":"request","id":"setKeyLevel","data":128}. An empty dataJson leaves the data member out.
std::string request(const std::string& id, const std::string& dataJson = "") {
  std::string text = "{\"type\":\"request\",\"id\":\"" + id + "\"";
  if (!dataJson.empty()) text += ",\"data\":" + dataJson;
  return text + "}";
}

using Picture = testsupport::DecodedPng;

// The picture of a getPreviewImage reply; a reply without it decodes to none.
Picture decodeSnapshot(const std::string& reply) {
  rapidjson::Document doc;
  doc.Parse(reply.c_str());
  Picture picture;
  // Checked step by step, since rapidjson requires an object for HasMember, an existing member for
  // operator[] and a string for GetString.
  const bool hasData = doc.IsObject() && doc.HasMember("data") && doc["data"].IsString();
  EXPECT_TRUE(hasData) << reply.substr(0, 200);
  if (!hasData) return picture;
  const std::string data = doc["data"].GetString();
  // The base64 text is expected without padding and without line breaks.
  EXPECT_EQ(data.find('='), std::string::npos);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  // A failed decode may have filled part of the picture, so it is replaced by an empty one.
  if (!testsupport::DecodeSnapshot(data, &picture)) picture = Picture();
  return picture;
}

class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip ends SetUp() and the test body does not run, but TearDown() still does; keyer is
    // then 0 and nothing is killed.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    // Both the stored settings and the test's client use this port, so it has to be in the
    // database before startKeyer() runs.
    port = testsupport::FreeTcpPort();
    // The editor's first run, then its Change with the default user and password and our port.
    CppSQLite3DB db;
    settings::OpenEditorDatabase(db, kEmptyDigest);
    settings::SaveUsers(db, "User", kEmptyDigest, std::to_string(port));
  }

  void TearDown() override {
    // Only a positive pid may reach kill(): 0 would signal the test's own process group. This
    // branch runs when a test stops before the keyer has ended.
    if (keyer > 0) {
      kill(keyer, SIGKILL);
      waitpid(keyer, nullptr, 0);
    }
  }

  void startKeyer() {
    keyer = fork();
    ASSERT_GE(keyer, 0);
    if (keyer == 0) {
      // Done in the child only, so a value in the test's environment does not reach the keyer and
      // the test's own environment stays as it was.
      unsetenv("KORVANE_SOFTCARD_CONFIG");
      execl(HALVORN_BINARY, HALVORN_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Polls every 50 ms, because waitpid() has no timeout of its own. On true the child is reaped
  // and status is filled in; on false the keyer is still running and is left to TearDown().
  bool waitForExit(std::chrono::seconds timeout, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(keyer, status, WNOHANG) == keyer) {
        // The pid is free for reuse once the child is reaped, so TearDown() must not signal it.
        keyer = 0;
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int lastSetting(const char* name) { return testsupport::readLastSetting(folder.database(), name); }

  testsupport::TempDataFolder folder;
  testsupport::HttpServer http;
  int port = 0;
  pid_t keyer = 0;
};

}  // namespace

TEST_F(ShowTest, AWholeShow) {
  // The left half is opaque green and the right half stays transparent. In a picture 1280 wide the
  // box covers x from 0 to 639, so the checks at x = 100 fall inside it and those at x = 1000
  // outside.
  http.addPage("/show.html",
               "<html><head><title>Show</title></head>"
               "<body style='margin:0;background:transparent'>"
               "<div id='box' style='position:absolute;left:0;top:0;width:50%;height:100%;background:rgb(0,200,0)'></div>"
               "</body></html>");
  startKeyer();

  // The service comes up with the window.
  std::unique_ptr<testsupport::WebSocketTestClient> client;
  // Each attempt uses a new client and waits up to 2 s for the connection. A failed one is reset,
  // so a null client after the loop means that no attempt succeeded.
  for (int attempt = 0; attempt < 100; ++attempt) {
    client = std::make_unique<testsupport::WebSocketTestClient>(port);
    if (client->waitConnected(2s)) break;
    client.reset();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(client) << "the keyer's remote control did not come up on port " << port;

  // Before authentication a request is refused under the id authClient, not under its own id.
  EXPECT_EQ(client->request(request("getCurrentUrl")),
            std::string(kPrefix) + "authClient\", \"succeed\" : false, \"error\" : \"Authentication failed\"}");
  // Both fields carry digests: the name as the digest of the stored "User", the password as the
  // same digest string that SetUp() saved.
  EXPECT_EQ(client->request(request("authClient", std::string("{\"username\":\"") + kUserDigest +
                                                      "\",\"password\":\"" + kEmptyDigest + "\"}")),
            std::string(kPrefix) + "authClient\", \"succeed\" : true}");

  // The card and its format first: choosing a card stops the output.
  EXPECT_EQ(client->request(request("getCaptureDeviceList")),
            std::string(kPrefix) + "getCaptureDeviceList\" , \"succeed\" : true , \"data\" : [\"Software Card 1\"]}");
  EXPECT_EQ(client->request(request("setCaptureDevice", "\"software\"")),
            std::string(kPrefix) + "setCaptureDevice\" , \"succeed\" : true}");
  auto modes = client->request(request("getVideoModeList"));
  ASSERT_TRUE(modes);
  EXPECT_NE(modes->find("\"720p50\""), std::string::npos) << *modes;
  // The shortened name "720p5" is accepted, and the mode reported next is the full "720p50".
  EXPECT_EQ(client->request(request("setVideoMode", "\"720p5\"")),
            std::string(kPrefix) + "setVideoMode\" , \"succeed\" : true}");
  EXPECT_EQ(client->request(request("getCurrentVideoMode")),
            std::string(kPrefix) + "getCurrentVideoMode\" , \"succeed\" : true , \"data\" : \"720p50\"}");
  // Load a page: "loading", then "loaded".
  const std::string url = http.url("/show.html");
  // Sent without request() because two messages answer it; each is fetched with its own timeout,
  // and they must arrive in this order.
  client->send(request("loadUrl", "\"" + url + "\""));
  EXPECT_EQ(client->next(20s), std::string(kPrefix) + "loadUrl\" , \"data\" : \"loading\"}");
  EXPECT_EQ(client->next(30s), std::string(kPrefix) + "loadUrl\" , \"data\" : \"loaded\"}");
  EXPECT_EQ(client->request(request("getCurrentUrl")),
            std::string(kPrefix) + "getCurrentUrl\" , \"succeed\" : true , \"data\" : \"" + url + "\"}");

  // Keying and level while on air.
  EXPECT_EQ(client->request(request("setKeyMode", "\"externalKeying\"")),
            std::string(kPrefix) + "setKeyMode\" , \"succeed\" : true}");
  EXPECT_EQ(client->request(request("getKeyMode")),
            std::string(kPrefix) + "getKeyMode\" , \"succeed\" : true, \"data\" : \"externalKeying\"}");
  // The level goes out as a JSON number and comes back below as the string "128".
  EXPECT_EQ(client->request(request("setKeyLevel", "128")),
            std::string(kPrefix) + "setKeyLevel\" , \"succeed\" : true}");
  EXPECT_EQ(client->request(request("getKeyLevel")),
            std::string(kPrefix) + "getKeyLevel\" , \"succeed\" : true, \"data\" : \"128\"}");

  // Bookmarks: save, list, delete.
  auto saved = client->request(request("saveBookmark", "\"" + url + "\""));
  ASSERT_TRUE(saved);
  rapidjson::Document doc;
  doc.Parse(saved->c_str());
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("data") && doc["data"].IsObject()) << *saved;
  // The keyer assigns the id, so it is taken from the reply and then built into the expected texts
  // of the list and the delete.
  const std::string id = doc["data"]["id"].GetString();
  EXPECT_EQ(*saved, std::string(kPrefix) + "saveBookmark\" , \"succeed\" : true , \"data\" : { \"id\" : \"" + id +
                        "\", \"url\" : \"" + url + "\"}}");
  EXPECT_EQ(client->request(request("getBookmarkList")),
            std::string(kPrefix) + "getBookmarkList\" , \"succeed\" : true , \"data\" : [{\"id\" : \"" + id +
                "\", \"url\" : \"" + url + "\"}]}");
  EXPECT_EQ(client->request(request("deleteBookmark", "\"" + id + "\"")),
            std::string(kPrefix) + "deleteBookmark\" , \"succeed\" : true, \"data\" : \"" + id + "\"}");
  EXPECT_EQ(client->request(request("getBookmarkList")),
            std::string(kPrefix) + "getBookmarkList\" , \"succeed\" : true , \"data\" : []}");

  // Audio: the test server's sink is listed and can be chosen.
  auto devices = client->request(request("getAudioDeviceList"));
  ASSERT_TRUE(devices);
  // Without a PulseAudio server named in the environment, only the arrival of a reply is checked.
  // The status check further down uses the same condition to choose the expected device name.
  if (std::getenv("PULSE_SERVER")) {
    EXPECT_NE(devices->find("\"Test-Default\""), std::string::npos) << *devices;
    EXPECT_EQ(client->request(request("setAudioDevice", "\"Test-Default\"")),
              std::string(kPrefix) + "setAudioDevice\" , \"succeed\" : true}");
    EXPECT_EQ(client->request(request("getCurrentAudioDevice")),
              std::string(kPrefix) + "getCurrentAudioDevice\" , \"succeed\" : true , \"data\" : \"Test-Default\"}");
  }

  // The preview on, then a snapshot that shows the page.
  EXPECT_EQ(client->request(request("toggleLocalPreviewStatus")),
            std::string(kPrefix) + "toggleLocalPreviewZoom\" , \"succeed\" : true}");
  EXPECT_EQ(client->request(request("getLocalPreviewStatus")),
            std::string(kPrefix) + "getLocalPreviewStatus\" , \"succeed\" : true, \"data\" : true}");
  const std::string snapshotRequest = request("getPreviewImage", "{\"encoding\":\"base64\",\"imageFormat\":\"png\"}");
  // The page paints shortly after it has loaded: take snapshots until one shows it.
  auto snapshotUntil = [&](const std::function<bool(const Picture&)>& shows) {
    Picture picture;
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto reply = client->request(snapshotRequest, 20s);
      EXPECT_TRUE(reply);
      if (!reply) break;
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(reply->rfind(std::string(kPrefix) + "getPreviewImage", 0), 0u) << reply->substr(0, 120);
      picture = decodeSnapshot(*reply);
      // The width is tested first, so the predicate is never asked about pixels of an empty
      // picture.
      if (picture.width > 0 && shows(picture)) break;
      std::this_thread::sleep_for(100ms);
    }
    return picture;
  };
  // Channel 3 is alpha: it reaches 255 at this point once the green box is painted.
  Picture first = snapshotUntil([](const Picture& p) { return p.at(100, 360)[3] == 255; });
  // The size has to match the 720p mode before fixed coordinates such as (1000, 360) are read.
  ASSERT_EQ(first.width, 1280u);
  ASSERT_EQ(first.height, 720u);
  const unsigned char* box = first.at(100, 360);
  EXPECT_EQ(box[0], 0);
  EXPECT_EQ(box[1], 200);
  EXPECT_EQ(box[2], 0);
  EXPECT_EQ(box[3], 255);
  EXPECT_EQ(first.at(1000, 360)[3], 0);  // the transparent half

  // One reply gathers what the earlier requests set. Level and preview state are strings here,
  // "128" and "true", while getLocalPreviewStatus answers with a bare true.
  auto status = client->request(request("trevalonStatus"));
  EXPECT_EQ(status, std::string(kPrefix) +
                        "trevalonStatus\" , \"succeed\" : true, \"data\" : {\"currentStatus\" : \"OK\", \"currentUrl\": \"" +
                        url +
                        "\", \"currentVideoCaptureDevice\" : \"Software Card 1\", \"currentVideoMode\" : \"720p50\", "
                        "\"currentKeyingMode\" : \"externalKeying\", \"currentKeyLevel\" : \"128\", "
                        "\"currentLocalPreviewZoom\" : \"100\", \"currentLocalPreviewStatus\" : \"true\", "
                        "\"currentAudioDevice\" : \"" +
                        (std::getenv("PULSE_SERVER") ? std::string("Test-Default") : std::string()) + "\"}}");

  // A script changes the page; the next snapshot shows it.
  EXPECT_EQ(client->request(request("executeJavascript",
                                    "\"document.getElementById('box').style.background='rgb(200,0,0)';\"")),
            std::string(kPrefix) + "executeJavascript\" , \"succeed\" : true}");
  // Waits for red 200 in place of green, since the snapshot right after the script may still show
  // the old colour. The checks below then confirm it on the returned picture.
  Picture second = snapshotUntil([](const Picture& p) { return p.at(100, 360)[0] == 200; });
  ASSERT_EQ(second.width, 1280u);
  EXPECT_EQ(second.at(100, 360)[0], 200);
  EXPECT_EQ(second.at(100, 360)[1], 0);

  // The operator closes the window; the settings are what the show left.
  client.reset();
  ASSERT_TRUE(closeWindowNamed("Korvane Trevalon", keyer));
  int exitStatus = 0;
  // The settings are read only after the process has ended, so what is checked is the state it
  // left in the file. If the wait fails, the test stops here and TearDown() kills the keyer.
  ASSERT_TRUE(waitForExit(30s, &exitStatus)) << "the keyer did not end after its window was closed";
  EXPECT_TRUE(WIFEXITED(exitStatus));
  // External keying is stored as a flag per mode: extKey becomes 1 and intKey drops from its
  // default 1 to 0.
  EXPECT_EQ(lastSetting("extKey"), 1);
  EXPECT_EQ(lastSetting("intKey"), 0);
  EXPECT_EQ(lastSetting("keylevel"), 128);
  EXPECT_EQ(lastSetting("VideoOutput"), 0);
  EXPECT_EQ(lastSetting("ShowPreview"), 1);
  EXPECT_EQ(lastSetting("Zoom"), 0);
  // Only a lower bound is checked, so the test does not depend on which number stands for 720p50.
  EXPECT_GE(lastSetting("VideoFormat"), 0);
}
