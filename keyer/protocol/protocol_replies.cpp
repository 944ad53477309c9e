#include "keyer/protocol/protocol_replies.h"

#include "keyer/protocol/reply_text.h"
#include "keyer/protocol/response_prefix.h"

namespace protocol {

namespace {

using reply_text::FormatReply;
using reply_text::JsonStringContent;
using reply_text::ListReply;

// Each tail also closes the reply's object, so the head before it must end right after "succeed"
// and its colon.
constexpr const char kTrueTail[] = "true}";
constexpr const char kFalseTail[] = "false}";

// A template whose only value is the response prefix.
std::string Fixed(std::string_view format) { return FormatReply(format, {kResponsePrefix}); }

// A template with the prefix and one value that stands between quotation marks.
std::string WithText(std::string_view format, std::string_view text) {
  return FormatReply(format, {kResponsePrefix, JsonStringContent(text)});
}

// A "succeed" head followed by true or false.
std::string Outcome(std::string_view head, bool succeeded) { return Fixed(head) + (succeeded ? kTrueTail : kFalseTail); }

// A list of names, each as a JSON string.
std::string NameList(std::string_view head, const std::vector<std::string>& names) {
  std::vector<std::string> items;
  items.reserve(names.size());
  // ListReply joins the items as they are, so each name gets its quotation marks here: A"B becomes
  // "A\"B".
  for (const std::string& name : names) items.push_back("\"" + JsonStringContent(name) + "\"");
  return ListReply(Fixed(head), items);
}

}  // namespace

std::string AuthClientSucceeded() { return Fixed("%sauthClient\", \"succeed\" : true}"); }

std::string AuthClientFailed() {
  return Fixed("%sauthClient\", \"succeed\" : false, \"error\" : \"Authentication failed\"}");
}

std::string GetCurrentUrlReply(std::string_view url) {
  return WithText("%sgetCurrentUrl\" , \"succeed\" : true , \"data\" : \"%s\"}", url);
}

// These two carry "data" but no "succeed", the refusal "succeed" but no "data"; as all three share
// the id loadUrl, the members tell them apart.
std::string LoadingNotification() { return Fixed("%sloadUrl\" , \"data\" : \"loading\"}"); }
std::string LoadedNotification() { return Fixed("%sloadUrl\" , \"data\" : \"loaded\"}"); }
std::string LoadUrlRefusedReply() { return Fixed("%sloadUrl\" , \"succeed\" : false}"); }

std::string ExecuteJavascriptReply() { return Fixed("%sexecuteJavascript\" , \"succeed\" : true}"); }

// json goes in without quotation marks, so an object such as {"a":1} arrives as an object and not
// as a string. It must not be empty, or "data" would have no value.
std::string EvaluateJavascriptSucceeded(std::string_view json) {
  return FormatReply("%sevaluateJavascript\" , \"succeed\" : true , \"data\" : %s}", {kResponsePrefix, json});
}

std::string EvaluateJavascriptFailed(std::string_view message) {
  return WithText("%sevaluateJavascript\" , \"succeed\" : false , \"error\" : \"%s\"}", message);
}

std::string GetCurrentCaptureDeviceReply(std::string_view modelName) {
  return WithText("%sgetCurrentCaptureDevice\" , \"succeed\" : true , \"data\" : \"%s\"}", modelName);
}

std::string GetCaptureDeviceListReply(const std::vector<std::string>& modelNames) {
  return NameList("%sgetCaptureDeviceList\" , \"succeed\" : true , \"data\" : [", modelNames);
}

std::string SetCaptureDeviceReply(bool matched) { return Outcome("%ssetCaptureDevice\" , \"succeed\" : ", matched); }

std::string GetCurrentVideoModeReply(std::string_view modeName) {
  return WithText("%sgetCurrentVideoMode\" , \"succeed\" : true , \"data\" : \"%s\"}", modeName);
}

std::string GetVideoModeListReply(const std::vector<std::string>& modeNames) {
  return NameList("%sgetVideoModeList\" , \"succeed\" : true , \"data\" : [", modeNames);
}

std::string SetVideoModeReply(bool matched) { return Outcome("%ssetVideoMode\" , \"succeed\" : ", matched); }

// Only the first of the two templates takes the prefix; the second continues the same object. An
// empty name still counts as a value and gives "succeed" true with empty data.
std::string GetKeyModeReply(std::optional<std::string_view> keyModeName) {
  std::string text = Fixed("%sgetKeyMode\" , \"succeed\" : ");
  if (!keyModeName) return text + kFalseTail;
  return text + FormatReply("true, \"data\" : \"%s\"}", {JsonStringContent(*keyModeName)});
}

std::string SetKeyModeReply(bool selected) { return Outcome("%ssetKeyMode\" , \"succeed\" : ", selected); }

std::string GetKeyLevelReply(std::optional<int> keyLevel) {
  std::string text = Fixed("%sgetKeyLevel\" , \"succeed\" : ");
  // The test is for presence, not for zero: level 0 succeeds with "data" : "0".
  if (!keyLevel) return text + kFalseTail;
  return text + FormatReply("true, \"data\" : \"%d\"}", {std::to_string(*keyLevel)});
}

std::string SetKeyLevelReply() { return Fixed("%ssetKeyLevel\" , \"succeed\" : true}"); }

std::string GetBookmarkListReply(const std::vector<BookmarkEntry>& bookmarks) {
  // The id stands in quotation marks, so a client receives it as a string: 7 arrives as "7".
  static constexpr const char kItem[] = "{\"id\" : \"%d\", \"url\" : \"%s\"}";
  std::vector<std::string> items;
  items.reserve(bookmarks.size());
  for (const BookmarkEntry& bookmark : bookmarks)
    items.push_back(FormatReply(kItem, {std::to_string(bookmark.id), JsonStringContent(bookmark.url)}));
  return ListReply(Fixed("%sgetBookmarkList\" , \"succeed\" : true , \"data\" : ["), items);
}

std::string SaveBookmarkReply(std::int64_t id, std::string_view url) {
  return FormatReply("%ssaveBookmark\" , \"succeed\" : true , \"data\" : { \"id\" : \"%d\", \"url\" : \"%s\"}}",
                     {kResponsePrefix, std::to_string(id), JsonStringContent(url)});
}

std::string SaveBookmarkRefusedReply() { return Fixed("%ssaveBookmark\" , \"succeed\" : false}"); }

std::string AddBookmarkReply(std::int64_t id, std::string_view url, std::string_view title) {
  return FormatReply(
      "%saddBookmark\" , \"succeed\" : true , \"data\" : { \"id\" : \"%d\", \"url\" : \"%s\", \"title\" : \"%s\"}}",
      {kResponsePrefix, std::to_string(id), JsonStringContent(url), JsonStringContent(title)});
}

std::string AddBookmarkRefusedReply() { return Fixed("%saddBookmark\" , \"succeed\" : false}"); }

std::string DeleteBookmarkReply(std::int64_t id) {
  return FormatReply("%sdeleteBookmark\" , \"succeed\" : true, \"data\" : \"%d\"}", {kResponsePrefix, std::to_string(id)});
}

std::string GetAudioDeviceListReply(const std::vector<std::string>& deviceNames) {
  return NameList("%sgetAudioDeviceList\" , \"succeed\" : true , \"data\" : [", deviceNames);
}

std::string GetCurrentAudioDeviceReply(std::string_view deviceName) {
  return WithText("%sgetCurrentAudioDevice\" , \"succeed\" : true , \"data\" : \"%s\"}", deviceName);
}

std::string SetAudioDeviceReply(bool succeeded) { return Outcome("%ssetAudioDevice\" , \"succeed\" : ", succeeded); }

// The state is a bare JSON true or false here, whereas StatusMembers puts previewShown in
// quotation marks.
std::string GetLocalPreviewStatusReply(bool shown) {
  return FormatReply("%sgetLocalPreviewStatus\" , \"succeed\" : true, \"data\" : %s}",
                     {kResponsePrefix, shown ? "true" : "false"});
}

std::string GetLocalPreviewZoomReply(std::string_view zoom) {
  // The entry's text stands as a JSON number; with no entry there is no
  // number to give, and null keeps the reply valid JSON.
  return FormatReply("%sgetLocalPreviewZoom\" , \"succeed\" : true, \"data\" : %s}",
                     {kResponsePrefix, zoom.empty() ? std::string_view("null") : zoom});
}

std::string SetLocalPreviewZoomReply() { return Fixed("%ssetLocalPreviewZoom\" , \"succeed\" : true}"); }

std::string ToggleLocalPreviewStatusReply() { return Fixed("%stoggleLocalPreviewZoom\" , \"succeed\" : true}"); }

std::string_view PreviewImageReplyHead() {
  // Built on the first call and then kept, since the returned view owns no text; the language
  // makes this initialization thread-safe. The head ends just after the opening quotation mark of
  // the data, which the tail closes.
  static const std::string head = Fixed("%sgetPreviewImage\" , \"succeed\" : true, \"data\" : \"");
  return head;
}

std::string_view PreviewImageReplyTail() { return "\"}"; }

namespace {

// trevalonStatus's data members, from the opening brace to the last value's
// closing quotation mark; the caller closes the object.
std::string StatusMembers(const StatusFields& status) {
  static constexpr const char kMembers[] =
      "{\"currentStatus\" : \"OK\", \"currentUrl\": \"%s\", \"currentVideoCaptureDevice\" : \"%s\", "
      "\"currentVideoMode\" : \"%s\", \"currentKeyingMode\" : \"%s\", \"currentKeyLevel\" : \"%s\", "
      "\"currentLocalPreviewZoom\" : \"%s\", \"currentLocalPreviewStatus\" : \"%s\", \"currentAudioDevice\" : \"%s\"";
  return FormatReply(kMembers, {JsonStringContent(status.url), JsonStringContent(status.captureDevice),
                                JsonStringContent(status.videoMode), JsonStringContent(status.keyingMode),
                                status.keyLevel, JsonStringContent(status.previewZoom),
                                status.previewShown ? "true" : "false", JsonStringContent(status.audioDevice)});
}

}  // namespace

// The members go in as a value, not as part of the format, so per cent signs in them are not read
// again: a URL with %20 or %d arrives unchanged. The first closing brace ends the object that
// StatusMembers leaves open, the second the reply.
std::string TrevalonStatusReply(const StatusFields& status) {
  return FormatReply("%strevalonStatus\" , \"succeed\" : true, \"data\" : %s}}", {kResponsePrefix, StatusMembers(status)});
}

// The two flags continue the object that StatusMembers leaves open, so they stand inside "data"
// beside the other members, as bare booleans.
std::string StatusChangedNotification(const StatusFields& status, bool onAir, bool pageProcessEnded) {
  return FormatReply(
      "{\"type\" : \"notification\", \"id\" : \"statusChanged\", \"data\" : %s, \"onAir\" : %s, "
      "\"pageProcessEnded\" : %s}}",
      {StatusMembers(status), onAir ? "true" : "false", pageProcessEnded ? "true" : "false"});
}

std::string SubscribeStatusReply() { return Fixed("%ssubscribeStatus\" , \"succeed\" : true}"); }

// The id completes the string that the prefix opened. Escaping keeps a quotation mark in it from
// ending that string early: foo"x is echoed as foo\"x.
std::string UnknownCommandReply(std::string_view id) {
  return WithText("%s%s\" , \"succeed\" : false , \"error\" : \"Unknown command\"}", id);
}

}  // namespace protocol
