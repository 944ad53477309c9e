#pragma once

// A main window with software cards and a sound server of the test's own,
// whose remote control listens on a free port named in its Users table, and a
// WebSocket client on loopback to drive it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyer/protocol/response_prefix.h"
#include "tests/app/main_window_fixture.h"
#include "tests/audio/private_pulse_server.h"
#include "tests/output/soft_card_config_file.h"
#include "tests/remote/web_socket_test_client.h"

// MD5 of "User" and of the empty text: the credentials of a fresh installation.
constexpr const char kUserDigest[] = "8F9BFE9D1345237CB3B2B205864DA075";
constexpr const char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

inline std::string Reply(const std::string& rest) { return kResponsePrefix + rest; }

inline std::string Request(const std::string& id, const std::optional<std::string>& data = std::nullopt) {
  std::string text = "{\"type\" : \"request\", \"id\" : \"" + id + "\"";
  if (data) text += ", \"data\" : " + *data;
  return text + "}";
}

inline std::string AuthRequest(const std::string& user, const std::string& password) {
  return Request("authClient", "{\"username\" : \"" + user + "\", \"password\" : \"" + password + "\"}");
}

const std::string kAuthFailed = Reply(R"(authClient", "succeed" : false, "error" : "Authentication failed"})");
const std::string kAuthSucceeded = Reply(R"(authClient", "succeed" : true})");

class RemoteWindowTest : public MainWindowTest {
 protected:
  // Two cards: one with both keyings and three formats, one with internal keying only.
  static constexpr const char* kTwoCards =
      R"({"driverVersion": "10.0.0.0", "cards": [)"
      R"({"modelName": "Software Card 1", "internalKeying": true, "externalKeying": true,)"
      R"( "modes": ["PAL", "1080i50", "1080i59.94"]},)"
      R"({"modelName": "Inside \"Keyer\" Card", "internalKeying": true, "externalKeying": false, "modes": ["NTSC"]}]})";
  static constexpr const char* kNoCards = R"({"driverVersion": "10.0.0.0", "cards": []})";

  // The Users table as the editor makes it, with the port to listen on.
  void prepareUsers(const std::string& portText) {
    const std::string port = "insert into Users (Name, Auth) values ('Port', '" + portText + "');";
    const std::string password = std::string("insert into Users (Name, Auth) values ('Password', '") + kEmptyDigest + "');";
    prepareDatabase({"create table Users(UserId integer primary key, Name char(255), Auth char(128));",
                     "insert into Users (Name, Auth) values ('User', 'User');", password.c_str(), port.c_str()});
  }

  // Opens the window with the cards and a listening service.
  CHalvornDlg& openRemote(const char* cards = kTwoCards, bool withUsers = true, std::vector<const char*> args = {}) {
    cardConfig = std::make_unique<testsupport::SoftCardConfigFile>(std::string(cards));
    port = testsupport::FreeTcpPort();
    if (withUsers) prepareUsers(std::to_string(port));
    CHalvornDlg& w = open(std::move(args));
    if (withUsers) {
      EXPECT_TRUE(w.m_service.WaitUntilStarted(std::chrono::seconds(10)));
    }
    return w;
  }

  // A new client; the one before it must have gone.
  testsupport::WebSocketTestClient& connect() {
    disconnect();
    client = std::make_unique<testsupport::WebSocketTestClient>(port);
    EXPECT_TRUE(client->waitConnected());
    return *client;
  }

  void disconnect() {
    if (!client) return;
    const std::uint64_t serial = dlg->m_service.ConnectionSerial();
    client->close();
    EXPECT_TRUE(client->waitClosed());
    EXPECT_TRUE(testsupport::pumpUntil([&] { return !dlg->m_service.IsCurrentConnection(serial); }));
    client.reset();
  }

  testsupport::WebSocketTestClient& connectAuthenticated() {
    connect();
    EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthSucceeded);
    return *client;
  }

  // The replies to one request, in order: after it, a request whose reply is
  // known to come last marks the end, so silence needs no waiting. The page
  // loading's notifications are not replies and are left out.
  std::vector<std::string> replies(const std::string& request) {
    static const std::string kMarkRequest = Request("trevalonStatus");
    static const std::string kMarkReply = Reply("trevalonStatus\"");
    static const std::string kNotification = Reply("loadUrl\" , \"data\" : ");
    client->send(request);
    client->send(kMarkRequest);
    std::vector<std::string> received;
    for (;;) {
      std::optional<std::string> message = client->next();
      if (!message) {
        ADD_FAILURE() << "no reply to the end mark";
        return received;
      }
      if (message->rfind(kMarkReply, 0) == 0) return received;
      if (message->rfind(kNotification, 0) == 0) continue;
      received.push_back(*message);
    }
  }

  void TearDown() override {
    client.reset();
    MainWindowTest::TearDown();
    cardConfig.reset();
  }

  testsupport::PrivatePulseServer sound;
  std::unique_ptr<testsupport::SoftCardConfigFile> cardConfig;
  std::unique_ptr<testsupport::WebSocketTestClient> client;
  int port = 0;
};
