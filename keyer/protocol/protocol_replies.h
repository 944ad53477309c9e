#pragma once

// Every text the keyer sends to a remote client: the replies of the commands,
// the two notifications of a remote page load and the head of the snapshot
// reply. Each is one named function that fills the protocol's template; the
// values come in as plain text (UTF-8) and are escaped here where the template
// quotes them, so a caller never formats a reply by hand.
//
// Pure text: no service, no GTK, no controller. Callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// ---- Authentication ----
std::string AuthClientSucceeded();
std::string AuthClientFailed();

// ---- Page ----
std::string GetCurrentUrlReply(std::string_view url);
// Sent instead of a reply to loadUrl: when the load starts, and when it has finished.
std::string LoadingNotification();
std::string LoadedNotification();
// A loadUrl whose URL the keyer does not take (longer than it accepts).
std::string LoadUrlRefusedReply();
std::string ExecuteJavascriptReply();
// evaluateJavascript: json is the script's value as JSON text, put in as it is;
// message is the exception's (or the time-out's) text, escaped here.
std::string EvaluateJavascriptSucceeded(std::string_view json);
std::string EvaluateJavascriptFailed(std::string_view message);

// ---- Cards and formats ----
std::string GetCurrentCaptureDeviceReply(std::string_view modelName);
std::string GetCaptureDeviceListReply(const std::vector<std::string>& modelNames);
std::string SetCaptureDeviceReply(bool matched);
std::string GetCurrentVideoModeReply(std::string_view modeName);
std::string GetVideoModeListReply(const std::vector<std::string>& modeNames);
std::string SetVideoModeReply(bool matched);

// ---- Keying ----
// No value: the failure reply (no card, or no keying button checked).
std::string GetKeyModeReply(std::optional<std::string_view> keyModeName);
std::string SetKeyModeReply(bool selected);
// No value: the failure reply (no card).
std::string GetKeyLevelReply(std::optional<int> keyLevel);
std::string SetKeyLevelReply();

// ---- Bookmarks ----
// Ids are SQLite row ids: 64-bit.
struct BookmarkEntry {
  std::int64_t id = 0;
  std::string url;
};
std::string GetBookmarkListReply(const std::vector<BookmarkEntry>& bookmarks);
std::string SaveBookmarkReply(std::int64_t id, std::string_view url);
// A saveBookmark whose URL the keyer does not take (longer than it accepts).
std::string SaveBookmarkRefusedReply();
std::string DeleteBookmarkReply(std::int64_t id);
// addBookmark: a bookmark stored with the client's own title, or refused.
std::string AddBookmarkReply(std::int64_t id, std::string_view url, std::string_view title);
std::string AddBookmarkRefusedReply();

// ---- Audio ----
std::string GetAudioDeviceListReply(const std::vector<std::string>& deviceNames);
std::string GetCurrentAudioDeviceReply(std::string_view deviceName);
// succeeded: the sound server took the new default.
std::string SetAudioDeviceReply(bool succeeded = true);

// ---- Preview ----
std::string GetLocalPreviewStatusReply(bool shown);
// zoom: the zoom entry's text, a number such as "50"; empty gives null.
std::string GetLocalPreviewZoomReply(std::string_view zoom);
std::string SetLocalPreviewZoomReply();
// The reply of toggleLocalPreviewStatus (clients know it by this id).
std::string ToggleLocalPreviewStatusReply();
// The getPreviewImage reply up to its data: the Base64 text and "\"}" follow.
std::string_view PreviewImageReplyHead();
std::string_view PreviewImageReplyTail();

// ---- Status ----
// Every value as it is shown; the card's fields are empty without a card.
struct StatusFields {
  std::string url;
  std::string captureDevice;
  std::string videoMode;
  std::string keyingMode;
  std::string keyLevel;
  std::string previewZoom;
  bool previewShown = false;
  std::string audioDevice;
};
std::string TrevalonStatusReply(const StatusFields& status);
// The status event of a subscribed connection: trevalonStatus's data members
// plus "onAir" and "pageProcessEnded". Not a response: it has a prefix of its own.
std::string StatusChangedNotification(const StatusFields& status, bool onAir, bool pageProcessEnded);
std::string SubscribeStatusReply();

// ---- Requests that name no command ----
// id: the command name as the request sent it, escaped here.
std::string UnknownCommandReply(std::string_view id);

}  // namespace protocol
