// Client authentication and the service's port, through a real main window and
// a WebSocket client on loopback.

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "tests/remote/remote_test_window.h"

namespace {

using namespace std::chrono_literals;

// Takes each character as unsigned char because std::tolower is undefined for negative values
// other than EOF, which a plain char above 0x7F can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The answer an authenticated client gets while no URL has been set. The tests use it as proof
// that commands are let through.
const std::string kUrlReply = Reply(R"(getCurrentUrl" , "succeed" : true , "data" : ""})");

using RemoteAuthenticationTest = RemoteWindowTest;

// Tries right and wrong credentials over the socket. The digests may come in either letter case,
// but they must be strings, in the right members and without anything after them. The entries with
// an escaped zero byte catch a comparison that stops at the zero and would take the digest before
// it as a match.
TEST_F(RemoteAuthenticationTest, OnlyTheDigestsOfTheStoredCredentialsPass) {
  openRemote();
  struct Case {
    const char* name;
    std::string request;
    bool accepted;
  };
  const Case cases[] = {
      {"digests in uppercase", AuthRequest(kUserDigest, kEmptyDigest), true},
      {"digests in lowercase", AuthRequest(Lower(kUserDigest), Lower(kEmptyDigest)), true},
      {"command name in capitals", Request("AUTHCLIENT", R"({"username" : ")" + std::string(kUserDigest) +
                                                             R"(", "password" : ")" + kEmptyDigest + "\"}"),
       true},
      {"plain user name and password", AuthRequest("User", ""), false},
      {"digest of another password", AuthRequest(kUserDigest, "5EF50BDFAEBA5BE9DABDC9804099A663"), false},
      {"digests swapped", AuthRequest(kEmptyDigest, kUserDigest), false},
      {"password digest followed by a zero byte and more", AuthRequest(kUserDigest, kEmptyDigest + std::string("\\u0000garbage")),
       false},
      {"user digest followed by a zero byte", AuthRequest(kUserDigest + std::string("\\u0000"), kEmptyDigest), false},
      {"password missing", Request("authClient", R"({"username" : ")" + std::string(kUserDigest) + "\"}"), false},
      {"password not a string", Request("authClient", R"({"username" : ")" + std::string(kUserDigest) +
                                                           R"(", "password" : 0})"),
       false},
      {"data not an object", Request("authClient", "\"" + std::string(kUserDigest) + "\""), false},
      {"no data", Request("authClient"), false},
  };
  // Each case gets a connection of its own, so a success in one case can't let the next one
  // through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    EXPECT_EQ(client->request(c.request), c.accepted ? kAuthSucceeded : kAuthFailed);
    // Commands are answered only after a successful authClient.
    EXPECT_EQ(client->request(Request("getCurrentUrl")), c.accepted ? kUrlReply : kAuthFailed);
  }
  // Refused credentials are the client's affair: the operator sees no box for them.
  EXPECT_TRUE(boxes.boxes().empty());
}

// Authentication is checked before the command is looked up, so an unknown name gets the same
// failure reply as a known one and not "Unknown command".
TEST_F(RemoteAuthenticationTest, EveryCommandBeforeAuthenticationGetsTheFailureReply) {
  CHalvornDlg& w = openRemote();
  connect();
  for (const std::string& request : {Request("getCurrentUrl"), Request("loadUrl", "\"http://example.com/\""),
                                     Request("TREVALONSTATUS"), Request("noSuchCommand")}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(client->request(request), kAuthFailed);
  }
  EXPECT_EQ(w.State().url, "");  // the refused loadUrl did nothing
}

// Once a connection has passed, a later authClient with wrong data is neither answered nor able to
// undo the first. The service's own state and a further command both confirm it.
TEST_F(RemoteAuthenticationTest, AWrongAttemptAfterARightOneIsIgnored) {
  CHalvornDlg& w = openRemote();
  connectAuthenticated();
  EXPECT_TRUE(replies(AuthRequest("User", "")).empty());
  EXPECT_TRUE(w.m_service.IsAuthenticated(w.m_service.ConnectionSerial()));
  EXPECT_EQ(client->request(Request("getCurrentUrl")), kUrlReply);
}

// Authentication belongs to the connection and not to the service: after a disconnect the next
// client starts refused, and passes again with the same digests.
TEST_F(RemoteAuthenticationTest, ANewClientMustAuthenticateAgain) {
  openRemote();
  connectAuthenticated();
  disconnect();
  connect();
  EXPECT_EQ(client->request(Request("getCurrentUrl")), kAuthFailed);
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthSucceeded);
  EXPECT_EQ(client->request(Request("getCurrentUrl")), kUrlReply);
}

// The credentials are read from the database at the attempt, not kept from the start of the
// window. The change is made through a second database connection while the service is already
// running.
TEST_F(RemoteAuthenticationTest, CredentialsSavedMeanwhileCountAtTheNextAttempt) {
  openRemote();
  {
    CppSQLite3DB editor;
    editor.open(folder.database());
    editor.runStatement("update Users set Auth = 'Operator' where Name = 'User';");
  }
  connect();
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);
  // The digest matching the new name 'Operator' passes, while the old user digest has just been
  // refused on the same connection. A failed attempt therefore doesn't bar a later one.
  EXPECT_EQ(client->request(AuthRequest("E1B3EC89EAD7F83A9245ED5C9CACFDBF", kEmptyDigest)), kAuthSucceeded);
}

// A row that is gone must not count as one with empty text. With the password row removed, the
// first request sends an empty password, which would match if the missing row were read as an
// empty string.
TEST_F(RemoteAuthenticationTest, AMissingRowRefusesEvenEmptyDigests) {
  struct Case {
    const char* removed;
    std::string request;
  };
  const Case cases[] = {
      {"Password", AuthRequest(kUserDigest, "")},
      {"User", AuthRequest(kEmptyDigest, kEmptyDigest)},
  };
  openRemote();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    {
      CppSQLite3DB editor;
      editor.open(folder.database());
      // Both rows as the editor writes them, then one of them gone.
      editor.runStatement("delete from Users where Name in ('User', 'Password');");
      editor.runStatement("insert into Users (Name, Auth) values ('User', 'User');");
      // One buffer serves both statements, so the insert has to run before the delete is formatted
      // into it.
      CppSQLite3SqlText statement;
      // The password row holds a digest, whereas the user row above holds the plain name.
      editor.runStatement(statement.format("insert into Users (Name, Auth) values ('Password', '%s');", kEmptyDigest));
      editor.runStatement(statement.format("delete from Users where Name = '%s';", c.removed));
    }
    connect();
    EXPECT_EQ(client->request(c.request), kAuthFailed);
  }
}

// A failing read of the credentials refuses the client and tells the operator once, until a read
// succeeds again.
TEST_F(RemoteAuthenticationTest, WithoutAUsersTableEveryClientIsRefusedAndTheWindowNeverWaits) {
  openRemote();
  {
    CppSQLite3DB editor;
    editor.open(folder.database());
    editor.runStatement("drop table Users;");
  }
  connect();
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);
  // An assertion and not an expectation, since the next line takes the first box and would read
  // past the end of an empty list.
  ASSERT_EQ(boxes.boxes().size(), 1u);
  const auto box = boxes.boxes()[0];
  // A blocking box would hold up the window, and with it the remote service, until somebody at the
  // machine closed it.
  EXPECT_FALSE(box.blocking);
  EXPECT_FALSE(box.hasOwner);
  EXPECT_EQ(box.caption, "Error");
  EXPECT_NE(box.text.find("no such table: Users"), std::string::npos) << box.text;

  // Again on the same connection, and on many new ones: refused, and the
  // operator is not told again while the table stays unreadable.
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);
  for (int i = 0; i < 20; ++i) {
    connect();
    EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);
  }
  // 22 attempts have failed by now, one at first, one more on that connection and 20 on new ones,
  // yet there is still one box.
  EXPECT_EQ(boxes.boxes().size(), 1u);

  // Once the table reads again, a later failure is a new one and is shown.
  {
    CppSQLite3DB editor;
    editor.open(folder.database());
    editor.runStatement("create table Users(UserId integer primary key, Name char(255), Auth char(128));");
  }
  connect();
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);  // no rows: refused, no box
  EXPECT_EQ(boxes.boxes().size(), 1u);
  {
    CppSQLite3DB editor;
    editor.open(folder.database());
    editor.runStatement("drop table Users;");
  }
  connect();
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);
  EXPECT_EQ(client->request(AuthRequest(kUserDigest, kEmptyDigest)), kAuthFailed);
  // The successful read in between has ended the first series of failures, so the two new failures
  // add one box: 1 + 1 = 2.
  EXPECT_EQ(boxes.boxes().size(), 2u);
}

// The service must report the port prepared for the test, and a client must be able to
// authenticate through it.
TEST_F(RemoteAuthenticationTest, ThePortRowNamesThePortListenedOn) {
  CHalvornDlg& w = openRemote();
  EXPECT_EQ(w.m_service.GetPort(), port);
  EXPECT_TRUE(w.m_service.IsListening());
  connectAuthenticated();
}

// With an empty port text the service never comes to listen and reports port 0, but its thread
// keeps running and the window stays usable.
TEST_F(RemoteAuthenticationTest, AnEmptyPortListensNowhereAndTheKeyerRunsOn) {
  // The port has to be in the database before the window opens. The card set-up is made here as
  // well, because this test calls open() directly and not openRemote().
  prepareUsers("");
  cardConfig = std::make_unique<testsupport::SoftCardConfigFile>(std::string(kTwoCards));
  CHalvornDlg& w = open();
  EXPECT_FALSE(w.m_service.WaitUntilStarted(10s));
  EXPECT_EQ(w.m_service.GetPort(), 0);
  EXPECT_TRUE(w.m_service.IsThreadRunning());
  // The window goes on working, and closes normally (TearDown).
  w.m_editUrl->set_text("http://example.com/");
  // The card is still selected, so the failed start of the service has not kept the window from
  // setting up its output side.
  EXPECT_EQ(w.m_pCurrentDevice ? w.m_pCurrentDevice->modelName : "", "Software Card 1");
  EXPECT_TRUE(boxes.boxes().empty());
}

}  // namespace
