// The protocol's texts on their own: the templates' fixed bytes, the values
// escaped where a template quotes them and left as they are where it does not.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/protocol/protocol_replies.h"

namespace {

// Ends inside the open quote of the id, so each expected text goes on with the command's name and
// its closing quote. The load notifications carry this same head, type "response" included; the
// statusChanged event does not.
constexpr char kPrefix[] = "{\"type\" : \"response\", \"id\" : \"";

std::string Reply(const std::string& rest) { return kPrefix + rest; }

// The comparison is byte for byte, so the spacing counts: authClient has no blank before its comma
// while the other ids do. An absent key level gives succeed false, but 0 is a real level and gives
// "0". The zoom stands without quotes, so an empty one has to become null for the reply to remain
// JSON.
TEST(ProtocolReplies, FixedRepliesAndNotifications) {
  struct Case {
    std::string text;
    // The text after kPrefix, from the command's name to the last brace.
    std::string expected;
  } cases[] = {
      {protocol::AuthClientSucceeded(), R"(authClient", "succeed" : true})"},
      {protocol::AuthClientFailed(), R"(authClient", "succeed" : false, "error" : "Authentication failed"})"},
      {protocol::LoadingNotification(), R"(loadUrl" , "data" : "loading"})"},
      {protocol::LoadedNotification(), R"(loadUrl" , "data" : "loaded"})"},
      {protocol::SetKeyLevelReply(), R"(setKeyLevel" , "succeed" : true})"},
      {protocol::SetAudioDeviceReply(), R"(setAudioDevice" , "succeed" : true})"},
      {protocol::SetLocalPreviewZoomReply(), R"(setLocalPreviewZoom" , "succeed" : true})"},
      {protocol::ToggleLocalPreviewStatusReply(), R"(toggleLocalPreviewZoom" , "succeed" : true})"},
      {protocol::ExecuteJavascriptReply(), R"(executeJavascript" , "succeed" : true})"},
      {protocol::SetCaptureDeviceReply(false), R"(setCaptureDevice" , "succeed" : false})"},
      {protocol::SetVideoModeReply(true), R"(setVideoMode" , "succeed" : true})"},
      {protocol::SetKeyModeReply(true), R"(setKeyMode" , "succeed" : true})"},
      {protocol::GetKeyModeReply(std::nullopt), R"(getKeyMode" , "succeed" : false})"},
      {protocol::GetKeyLevelReply(std::nullopt), R"(getKeyLevel" , "succeed" : false})"},
      {protocol::GetKeyLevelReply(0), R"(getKeyLevel" , "succeed" : true, "data" : "0"})"},
      {protocol::DeleteBookmarkReply(12), R"(deleteBookmark" , "succeed" : true, "data" : "12"})"},
      {protocol::GetLocalPreviewStatusReply(false), R"(getLocalPreviewStatus" , "succeed" : true, "data" : false})"},
      {protocol::GetLocalPreviewZoomReply("75"), R"(getLocalPreviewZoom" , "succeed" : true, "data" : 75})"},
      {protocol::GetLocalPreviewZoomReply(""), R"(getLocalPreviewZoom" , "succeed" : true, "data" : null})"},
      {protocol::SubscribeStatusReply(), R"(subscribeStatus" , "succeed" : true})"},
      {protocol::AddBookmarkRefusedReply(), R"(addBookmark" , "succeed" : false})"},
  };
  // EXPECT rather than ASSERT, so one wrong reply does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.text, Reply(c.expected));
}

TEST(ProtocolReplies, QuotedValuesAreEscapedAndInvalidUtf8Replaced) {
  // One value with a case for each rule: a quote, a backslash, a newline, a control character, the
  // byte 0xff, which UTF-8 never contains, and a valid two-byte character.
  const std::string tricky = std::string("a\"b\\c\n\x01") + "\xff" + "\xc3\xa9";
  const std::string escaped = "a\\\"b\\\\c\\n\\u0001\xef\xbf\xbd\xc3\xa9";
  EXPECT_EQ(protocol::GetCurrentUrlReply(tricky), Reply(R"(getCurrentUrl" , "succeed" : true , "data" : ")" + escaped + "\"}"));
  // Escaping applies to each item, not to the joined list, whose own quotes and commas must stay
  // bare.
  EXPECT_EQ(protocol::GetCaptureDeviceListReply({tricky, "B"}),
            Reply(R"(getCaptureDeviceList" , "succeed" : true , "data" : [")" + escaped + R"(", "B"]})"));
  // No devices give an empty array, not null and not a failed reply.
  EXPECT_EQ(protocol::GetAudioDeviceListReply({}), Reply(R"(getAudioDeviceList" , "succeed" : true , "data" : []})"));
  // A mode that is present is quoted and escaped; std::nullopt, in the test above, yields no data
  // member at all.
  EXPECT_EQ(protocol::GetKeyModeReply(std::string_view(tricky)),
            Reply(R"(getKeyMode" , "succeed" : true, "data" : ")" + escaped + "\"}"));
  // The id is a number in the call but a quoted string in the text. The two closing braces end the
  // data object and the reply.
  EXPECT_EQ(protocol::SaveBookmarkReply(3, tricky),
            Reply(R"(saveBookmark" , "succeed" : true , "data" : { "id" : "3", "url" : ")" + escaped + "\"}}"));
  // The same value goes in twice, so a url or a title left unescaped fails here.
  EXPECT_EQ(protocol::AddBookmarkReply(4, tricky, tricky),
            Reply(R"(addBookmark" , "succeed" : true , "data" : { "id" : "4", "url" : ")" + escaped + R"(", "title" : ")" +
                  escaped + "\"}}"));
  // Entries keep the order given. Their braces have no blank inside, unlike the data object of
  // saveBookmark and addBookmark.
  EXPECT_EQ(protocol::GetBookmarkListReply({{1, "x"}, {2, tricky}}),
            Reply(R"(getBookmarkList" , "succeed" : true , "data" : [{"id" : "1", "url" : "x"}, {"id" : "2", "url" : ")" +
                  escaped + "\"}]}"));
  // A per cent sign in a value is a value, not a directive.
  EXPECT_EQ(protocol::GetCurrentAudioDeviceReply("50%s%d"),
            Reply(R"(getCurrentAudioDevice" , "succeed" : true , "data" : "50%s%d"})"));
}

TEST(ProtocolReplies, StatusAndSnapshotHead) {
  // Only three fields are set: the others must still appear, as empty strings, and not drop out of
  // the reply.
  protocol::StatusFields status;
  status.url = "u\"";
  status.keyLevel = "200";
  status.previewShown = true;
  // The preview flag comes out as the quoted "true" here, whereas getLocalPreviewStatus writes a
  // bare boolean. currentUrl alone has no blank before its colon.
  EXPECT_EQ(protocol::TrevalonStatusReply(status),
            Reply(R"(trevalonStatus" , "succeed" : true, "data" : {"currentStatus" : "OK", "currentUrl": "u\"", )"
                  R"("currentVideoCaptureDevice" : "", "currentVideoMode" : "", "currentKeyingMode" : "", )"
                  R"("currentKeyLevel" : "200", "currentLocalPreviewZoom" : "", "currentLocalPreviewStatus" : "true", )"
                  R"("currentAudioDevice" : ""}})"));
  // The head stops just after the opening quote of data and the tail starts with the closing one,
  // so whatever is put between them must already be valid inside a JSON string.
  EXPECT_EQ(std::string(protocol::PreviewImageReplyHead()), Reply(R"(getPreviewImage" , "succeed" : true, "data" : ")"));
  EXPECT_EQ(protocol::PreviewImageReplyTail(), "\"}");
}

TEST(ProtocolReplies, ScriptValuesStandAsTheyAreAndMessagesAreEscaped) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {protocol::EvaluateJavascriptSucceeded("3"), R"(evaluateJavascript" , "succeed" : true , "data" : 3})"},
      {protocol::EvaluateJavascriptSucceeded(R"({"shown":true,"a":"%s"})"),
       R"(evaluateJavascript" , "succeed" : true , "data" : {"shown":true,"a":"%s"}})"},
      {protocol::EvaluateJavascriptSucceeded("null"), R"(evaluateJavascript" , "succeed" : true , "data" : null})"},
      {protocol::EvaluateJavascriptFailed("ReferenceError: Can't find variable: nope"),
       R"(evaluateJavascript" , "succeed" : false , "error" : "ReferenceError: Can't find variable: nope"})"},
      {protocol::EvaluateJavascriptFailed("Error: \"quoted\" \\ and\nnext"),
       R"(evaluateJavascript" , "succeed" : false , "error" : "Error: \"quoted\" \\ and\nnext"})"},
      // The name as it came, in any case, escaped.
      {protocol::UnknownCommandReply("frobnicate"), R"(frobnicate" , "succeed" : false , "error" : "Unknown command"})"},
      {protocol::UnknownCommandReply("GETx\"y\\"), R"(GETx\"y\\" , "succeed" : false , "error" : "Unknown command"})"},
      {protocol::UnknownCommandReply(""), R"(" , "succeed" : false , "error" : "Unknown command"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Reply(c.expected));
}

TEST(ProtocolReplies, StatusEventsCarryTheStatusMembersAndOnAir) {
  // Every field gets a value of its own, so two members swapped in the text would show.
  protocol::StatusFields status;
  status.url = "http://a/\"b\"";
  status.captureDevice = "Software Card 1";
  status.videoMode = "1080i50";
  status.keyingMode = "internalKeying";
  status.keyLevel = "128";
  status.previewZoom = "50";
  status.previewShown = false;
  status.audioDevice = "Speakers";
  // Left without its closing brace: the event appends two more members to it, while trevalonStatus
  // closes it at once.
  const std::string members =
      R"({"currentStatus" : "OK", "currentUrl": "http://a/\"b\"", "currentVideoCaptureDevice" : "Software Card 1", )"
      R"("currentVideoMode" : "1080i50", "currentKeyingMode" : "internalKeying", "currentKeyLevel" : "128", )"
      R"("currentLocalPreviewZoom" : "50", "currentLocalPreviewStatus" : "false", "currentAudioDevice" : "Speakers")";
  // Written out in full, since Reply would give it the type "response".
  const std::string head = R"({"type" : "notification", "id" : "statusChanged", "data" : )" + members;
  // The two flags are opposite here and reversed in the next check, so mixed-up arguments or a
  // fixed value fail. Both are bare booleans.
  EXPECT_EQ(protocol::StatusChangedNotification(status, true, false),
            head + R"(, "onAir" : true, "pageProcessEnded" : false}})");
  EXPECT_EQ(protocol::StatusChangedNotification(status, false, true),
            head + R"(, "onAir" : false, "pageProcessEnded" : true}})");
  // The same members as trevalonStatus's data.
  EXPECT_EQ(protocol::TrevalonStatusReply(status),
            Reply(R"(trevalonStatus" , "succeed" : true, "data" : )" + members + "}}"));
}

}  // namespace
