// The remote request path over any message text: parsing, the authentication
// gate and the dispatch to a command, against a fake controller, once for a
// connection that has not authenticated and once for one that has.
//
// What must hold for every input:
//   1. Nothing crashes, leaks or reads outside the text (the sanitizers).
//   2. At most one reply per request, to the request's connection; each is
//      valid UTF-8, one JSON object of type "response" with a string id,
//      beginning with the response prefix.
//   3. Before authentication nothing but the credentials check runs, and the
//      only replies are the two authClient ones.
//   4. The connection becomes authenticated only when the request's own
//      username and password members, read whole, are the stored digests.
//   5. No URL over 64 KiB reaches the page or the bookmarks, and no text
//      handed to an action carries a zero byte or invalid UTF-8.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>

#include "keyer/app/remote_command_target.h"
#include "keyer/app/remote_commands.h"
#include "keyer/protocol/response_prefix.h"
#include "platform/text.h"

namespace {

constexpr std::uint64_t kConnection = 41;
constexpr std::size_t kMaxUrlBytes = 64 * 1024;
// MD5 of "User" and of the empty text, as the editor's defaults.
constexpr const char kUserDigest[] = "8F9BFE9D1345237CB3B2B205864DA075";
constexpr const char kPasswordDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

void check(bool condition) {
  if (!condition) std::abort();
}

bool ValidUtf8(const std::string& text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::StringBuffer sink;
  while (in.Tell() < text.size())
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  return true;
}

// A text an action may get: whole UTF-8, no zero byte.
void checkArgument(const std::string& text) {
  check(text.find('\0') == std::string::npos);
  check(ValidUtf8(text));
}

class FakeKeyer : public RemoteCommandTarget {
 public:
  explicit FakeKeyer(bool authenticated) : m_authenticated(authenticated) {
    m_state.url = "http://127.0.0.1:8/lower \"third\"\\caf\xc3\xa9";
    m_state.hasCard = true;
    m_state.cardName = "Software Card 1";
    m_state.cards = {{"Software Card 1", "Inside \"Keyer\" Card"}, 0};
    m_state.videoModes = {{"1080i50", "1080i59.94", "PAL"}, 1};
    m_state.checkedKeyingButton = control_id::kInternalKeyingButton;
    m_state.keyLevel = 200;
    m_state.zoom = {{"100", "25", "50", "75"}, 2};
    m_state.previewShown = true;
    m_state.audioEndpointNames = {"Built-in Audio", "Desk \xe2\x80\x94 left"};
    m_state.currentAudioDevice = "Built-in Audio";
    m_bookmarks = {{1, "http://a/1"}, {4294967297LL, "http://a/\"big\""}};
  }

  void QueueReply(const std::string& text, std::uint64_t connection) override {
    check(connection == kConnection);
    replies.push_back(text);
  }
  bool IsAuthenticated(std::uint64_t connection) const override {
    return connection == kConnection && m_authenticated;
  }
  void SetAuthenticated(std::uint64_t connection) override {
    check(connection == kConnection);
    check(credentialsAccepted);
    m_authenticated = true;
    becameAuthenticated = true;
  }
  bool CheckClientCredentials(const std::string& passwordDigest, const std::string& userDigest) override {
    checkArgument(passwordDigest);
    checkArgument(userDigest);
    credentialsAccepted =
        platform::equalsNoCase(userDigest, kUserDigest) && platform::equalsNoCase(passwordDigest, kPasswordDigest);
    return credentialsAccepted;
  }

  KeyerState State() const override { return m_state; }
  std::vector<protocol::BookmarkEntry> Bookmarks() const override { return m_bookmarks; }

  void LoadUrlFromRemote(const std::string& url, std::uint64_t) override {
    action(url);
    check(url.size() <= kMaxUrlBytes);
  }
  bool SelectCardByPrefix(const std::string& name) override {
    action(name);
    return FindEntryByPrefix(m_state.cards.entries, name) >= 0;
  }
  bool SelectVideoModeByPrefix(const std::string& name) override {
    action(name);
    return FindEntryByPrefix(m_state.videoModes.entries, name) >= 0;
  }
  bool SetKeyMode(const std::string& name) override {
    action(name);
    return KeyModeByName(name).has_value();
  }
  void SetKeyLevel(int) override { action(""); }
  std::int64_t SaveBookmark(const std::string& url) override {
    action(url);
    check(url.size() <= kMaxUrlBytes);
    return 4294967298LL;
  }
  bool DeleteBookmark(std::int64_t id) override {
    action("");
    check(id >= 1);
    return id == 1 || id == 4294967297LL;
  }
  bool SelectAudioDevice(const std::string& name, std::function<void(bool)> answered) override {
    action(name);
    if (name != "Built-in Audio") return false;
    answered(true);
    return true;
  }
  bool SelectZoomByPrefix(const std::string& zoom) override {
    action(zoom);
    return FindEntryByPrefix(m_state.zoom.entries, zoom) >= 0;
  }
  void TogglePreview() override { action(""); }
  void ExecuteJavascript(const std::string& script) override { action(script); }
  void RequestPreviewSnapshot(std::uint64_t) override { action(""); }

  std::vector<std::string> replies;
  int actions = 0;
  bool credentialsAccepted = false;
  bool becameAuthenticated = false;

 private:
  void action(const std::string& argument) {
    check(m_authenticated);  // no action before authentication
    checkArgument(argument);
    ++actions;
  }

  bool m_authenticated;
  KeyerState m_state;
  std::vector<protocol::BookmarkEntry> m_bookmarks;
};

void checkReply(const std::string& reply) {
  check(reply.compare(0, sizeof(kResponsePrefix) - 1, kResponsePrefix) == 0);
  check(ValidUtf8(reply));
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(reply.data(), reply.size());
  check(!document.HasParseError());
  check(document.IsObject());
  auto type = document.FindMember("type");
  check(type != document.MemberEnd() && type->value.IsString() && std::string(type->value.GetString()) == "response");
  auto id = document.FindMember("id");
  check(id != document.MemberEnd() && id->value.IsString());
}

// The request's own digests, read whole from the text up to its first zero
// byte, independently of the dispatcher.
bool CarriesTheStoredDigests(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), std::min(text.find('\0'), text.size()));
  if (document.HasParseError() || !document.IsObject()) return false;
  auto data = document.FindMember("data");
  if (data == document.MemberEnd() || !data->value.IsObject()) return false;
  auto whole = [&](const char* name, const char* expected) {
    auto member = data->value.FindMember(name);
    if (member == data->value.MemberEnd() || !member->value.IsString()) return false;
    const std::string value(member->value.GetString(), member->value.GetStringLength());
    return platform::equalsNoCase(value, expected);
  };
  return whole("username", kUserDigest) && whole("password", kPasswordDigest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the bytes as a heap block of their own, so that a read past the
  // text is a read past the block.
  const std::string text(reinterpret_cast<const char*>(data), size);

  {
    FakeKeyer keyer(false);
    RemoteCommands commands(keyer);
    commands.Handle(text, kConnection);
    check(keyer.replies.size() <= 1);
    check(keyer.actions == 0);
    for (const std::string& reply : keyer.replies) {
      checkReply(reply);
      check(reply == protocol::AuthClientFailed() || reply == protocol::AuthClientSucceeded());
      check((reply == protocol::AuthClientSucceeded()) == keyer.becameAuthenticated);
    }
    if (keyer.becameAuthenticated) check(CarriesTheStoredDigests(text));
  }
  {
    FakeKeyer keyer(true);
    RemoteCommands commands(keyer);
    commands.Handle(text, kConnection);
    check(keyer.replies.size() <= 1);
    for (const std::string& reply : keyer.replies) checkReply(reply);
  }
  return 0;
}
