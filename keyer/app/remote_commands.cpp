#include "keyer/app/remote_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>

#include "keyer/app/remote_command_target.h"
#include "keyer/app/status_events.h"
#include "keyer/protocol/protocol_replies.h"
#include "platform/debug_output.h"
#include "platform/decimal.h"
#include "platform/text.h"

namespace {

constexpr const char kNoData[] = "No data\n";
constexpr const char kNotString[] = "data is not string\n";

// The longest URL a client may load or bookmark (and the longest bookmark
// title it may give), in bytes. A page address is far shorter; a longer one
// would be kept in the URL field, the table and every bookmark list reply.
constexpr std::size_t kMaxRemoteUrlBytes = 64 * 1024;

// The member's text when the value is an object with a string member of that
// name (the first one when the name occurs twice); the text ends at its first
// zero byte, as every text of the protocol does.
bool GetStringMember(const rapidjson::Value& value, const char* name, std::string& text) {
  if (!value.IsObject()) return false;
  auto member = value.FindMember(name);
  if (member == value.MemberEnd() || !member->value.IsString()) return false;
  text.assign(member->value.GetString());
  return true;
}

bool IsUtf8(const char* text, std::size_t length) {
  rapidjson::MemoryStream in(text, length);
  rapidjson::StringBuffer ignored;
  while (in.Tell() < length) {
    ignored.Clear();
    if (!rapidjson::UTF8<>::Validate(in, ignored)) return false;
  }
  return true;
}

// Whether every string and member name of the document is valid UTF-8 once
// unescaped. The parser checks the bytes of the text, but lets an escaped
// lone low surrogate ("\udc00") through, which would reach a control, the
// database and the replies as invalid UTF-8. Walked with a stack of its own,
// as deep as the parser's.
bool AllTextIsUtf8(const rapidjson::Value& root) {
  std::vector<const rapidjson::Value*> pending{&root};
  while (!pending.empty()) {
    const rapidjson::Value& value = *pending.back();
    pending.pop_back();
    if (value.IsString()) {
      if (!IsUtf8(value.GetString(), value.GetStringLength())) return false;
    } else if (value.IsArray()) {
      for (const rapidjson::Value& item : value.GetArray()) pending.push_back(&item);
    } else if (value.IsObject()) {
      for (const auto& member : value.GetObject()) {
        if (!IsUtf8(member.name.GetString(), member.name.GetStringLength())) return false;
        pending.push_back(&member.value);
      }
    }
  }
  return true;
}

// What one command works with.
struct Command {
  RemoteCommandTarget& target;
  const rapidjson::Value* data;  // null when the request has none
  std::uint64_t connection;

  void reply(const std::string& text) const { target.QueueReply(text, connection); }

  // The data as a string; otherwise the debug texts of the checked commands.
  bool stringData(std::string& text) const {
    if (!data) {
      platform::debugOutput(kNoData);
      return false;
    }
    if (!data->IsString()) {
      platform::debugOutput(kNotString);
      return false;
    }
    text.assign(data->GetString());
    return true;
  }
  // The same without debug texts, for the commands that drop bad data silently.
  bool stringDataQuiet(std::string& text) const {
    if (!data || !data->IsString()) return false;
    text.assign(data->GetString());
    return true;
  }
};

// ---- The commands, in the order they are looked up ----

void LoadUrl(const Command& c) {
  if (!c.data || !c.data->IsString()) {
    platform::debugOutput(kNoData);
    return;
  }
  std::string url(c.data->GetString());
  if (url.size() > kMaxRemoteUrlBytes) {
    platform::debugPrintf("loadUrl: a URL of %zu bytes is refused\n", url.size());
    c.reply(protocol::LoadUrlRefusedReply());
    return;
  }
  // The page loading sends "loading" and "loaded" instead of a reply.
  c.target.LoadUrlFromRemote(url, c.connection);
}

void GetCurrentUrl(const Command& c) { c.reply(protocol::GetCurrentUrlReply(c.target.State().url)); }

void GetCurrentCaptureDevice(const Command& c) {
  c.reply(protocol::GetCurrentCaptureDeviceReply(c.target.State().cardName));
}

void GetCaptureDeviceList(const Command& c) {
  c.reply(protocol::GetCaptureDeviceListReply(c.target.State().cards.entries));
}

void SetCaptureDevice(const Command& c) {
  std::string name;
  if (!c.stringData(name)) return;
  c.reply(protocol::SetCaptureDeviceReply(c.target.SelectCardByPrefix(name)));
}

void GetCurrentVideoMode(const Command& c) {
  const KeyerState state = c.target.State();
  c.reply(protocol::GetCurrentVideoModeReply(state.hasCard ? state.videoModes.selectedText() : std::string()));
}

void GetVideoModeList(const Command& c) {
  const KeyerState state = c.target.State();
  c.reply(protocol::GetVideoModeListReply(state.hasCard ? state.videoModes.entries : std::vector<std::string>()));
}

void SetVideoMode(const Command& c) {
  std::string mode;
  if (!c.stringData(mode)) return;
  c.reply(protocol::SetVideoModeReply(c.target.SelectVideoModeByPrefix(mode)));
}

void GetKeyMode(const Command& c) {
  const KeyerState state = c.target.State();
  c.reply(protocol::GetKeyModeReply(state.hasCard ? state.checkedKeyModeName() : std::nullopt));
}

void SetKeyMode(const Command& c) {
  std::string name;
  if (!c.stringData(name)) return;
  c.reply(protocol::SetKeyModeReply(c.target.SetKeyMode(name)));
}

void GetKeyLevel(const Command& c) {
  const KeyerState state = c.target.State();
  c.reply(protocol::GetKeyLevelReply(state.hasCard ? std::optional<int>(state.keyLevel) : std::nullopt));
}

void SetKeyLevel(const Command& c) {
  if (!c.data) {
    platform::debugOutput(kNoData);
    return;
  }
  // A JSON integer that fits 32 bits; 12.5 and "12" are not.
  if (!c.data->IsInt()) {
    platform::debugOutput(kNotString);
    return;
  }
  c.target.SetKeyLevel(c.data->GetInt());
  c.reply(protocol::SetKeyLevelReply());
}

void GetBookmarkList(const Command& c) { c.reply(protocol::GetBookmarkListReply(c.target.Bookmarks())); }

void SaveBookmark(const Command& c) {
  std::string url;
  if (!c.stringDataQuiet(url)) return;
  if (url.size() > kMaxRemoteUrlBytes) {
    platform::debugPrintf("saveBookmark: a URL of %zu bytes is refused\n", url.size());
    c.reply(protocol::SaveBookmarkRefusedReply());
    return;
  }
  const std::int64_t id = c.target.SaveBookmark(url);
  // A bookmark the table refused has no id to answer with, and saying
  // "succeed" would be untrue; the controller has reported it.
  if (id <= 0) return;
  c.reply(protocol::SaveBookmarkReply(id, url));
}

// A command of its own: the Part's saveBookmark always takes the page's title.
void AddBookmark(const Command& c) {
  std::string url, title;
  if (!c.data || !GetStringMember(*c.data, "url", url) || !GetStringMember(*c.data, "title", title)) return;
  if (url.size() > kMaxRemoteUrlBytes || title.size() > kMaxRemoteUrlBytes) {
    platform::debugPrintf("addBookmark: a URL of %zu bytes or a title of %zu bytes is refused\n", url.size(),
                          title.size());
    c.reply(protocol::AddBookmarkRefusedReply());
    return;
  }
  const std::int64_t id = c.target.SaveBookmarkTitled(url, title);
  if (id <= 0) {
    c.reply(protocol::AddBookmarkRefusedReply());
    return;
  }
  c.reply(protocol::AddBookmarkReply(id, url, title));
}

void DeleteBookmark(const Command& c) {
  std::string text;
  if (!c.stringDataQuiet(text)) return;
  const std::int64_t id = platform::readDecimal64(text);
  if (id < 1) return;
  // An unknown id or a failed delete gets no reply.
  if (!c.target.DeleteBookmark(id)) return;
  c.reply(protocol::DeleteBookmarkReply(id));
}

void GetAudioDeviceList(const Command& c) {
  c.reply(protocol::GetAudioDeviceListReply(c.target.State().audioEndpointNames));
}

void GetCurrentAudioDevice(const Command& c) {
  c.reply(protocol::GetCurrentAudioDeviceReply(c.target.State().currentAudioDevice));
}

void SetAudioDevice(const Command& c) {
  std::string name;
  if (!c.stringDataQuiet(name)) return;
  platform::debugPrintf("Audio device : %s\n", name.c_str());
  // The reply waits for the sound server's answer; an unknown name gets none.
  RemoteCommandTarget* target = &c.target;
  const std::uint64_t connection = c.connection;
  c.target.SelectAudioDevice(name, [target, connection](bool taken) {
    target->QueueReply(protocol::SetAudioDeviceReply(taken), connection);
  });
}

void GetLocalPreviewStatus(const Command& c) {
  c.reply(protocol::GetLocalPreviewStatusReply(c.target.State().previewShown));
}

void GetLocalPreviewZoom(const Command& c) {
  c.reply(protocol::GetLocalPreviewZoomReply(c.target.State().zoom.selectedText()));
}

void SetLocalPreviewZoom(const Command& c) {
  std::string zoom;
  if (!c.stringDataQuiet(zoom)) return;
  if (!c.target.SelectZoomByPrefix(zoom)) return;
  c.reply(protocol::SetLocalPreviewZoomReply());
}

void ToggleLocalPreviewStatus(const Command& c) {
  c.target.TogglePreview();
  c.reply(protocol::ToggleLocalPreviewStatusReply());
}

void ExecuteJavascript(const Command& c) {
  std::string script;
  if (!c.stringDataQuiet(script)) return;
  c.target.ExecuteJavascript(script);
  c.reply(protocol::ExecuteJavascriptReply());
}

void GetPreviewImage(const Command& c) {
  std::string encoding;
  std::string imageFormat;
  if (!c.data || !GetStringMember(*c.data, "encoding", encoding) ||
      !GetStringMember(*c.data, "imageFormat", imageFormat))
    return;
  if (!platform::equalsNoCase(encoding, "base64") || !platform::equalsNoCase(imageFormat, "png")) return;
  // The preview window answers with the next frame it shows.
  c.target.RequestPreviewSnapshot(c.connection);
}

void TrevalonStatus(const Command& c) { c.reply(protocol::TrevalonStatusReply(StatusFieldsOf(c.target.State()))); }

// A script still running after this long is answered with the time-out.
constexpr int kEvaluateTimeoutMs = 5000;

void EvaluateJavascript(const Command& c) {
  std::string script;
  if (!c.stringDataQuiet(script)) return;
  // The answer comes when the script's value has settled, to this connection
  // only; the target outlives every script it runs.
  RemoteCommandTarget& target = c.target;
  const std::uint64_t connection = c.connection;
  target.EvaluateJavascript(script, kEvaluateTimeoutMs, [&target, connection](const ScriptResult& result) {
    target.QueueReply(result.succeeded ? protocol::EvaluateJavascriptSucceeded(result.text)
                                       : protocol::EvaluateJavascriptFailed(result.text),
                      connection);
  });
}

void SubscribeStatus(const Command& c) {
  if (!c.data || !c.data->IsBool()) return;
  // The reply first: the first event follows it, after this turn.
  c.reply(protocol::SubscribeStatusReply());
  c.target.SubscribeStatus(c.connection, c.data->GetBool());
}

void GetOutputStatistics(const Command& c) {
  c.reply(protocol::GetOutputStatisticsReply(c.target.OutputStatistics()));
}

struct CommandEntry {
  const char* name;
  void (*run)(const Command&);
};

// Looked up in this order, by whole name, ignoring case.
constexpr CommandEntry kCommands[] = {
    {"loadUrl", LoadUrl},
    {"getCurrentUrl", GetCurrentUrl},
    {"getCurrentCaptureDevice", GetCurrentCaptureDevice},
    {"getCaptureDeviceList", GetCaptureDeviceList},
    {"setCaptureDevice", SetCaptureDevice},
    {"getCurrentVideoMode", GetCurrentVideoMode},
    {"getVideoModeList", GetVideoModeList},
    {"setVideoMode", SetVideoMode},
    {"getKeyMode", GetKeyMode},
    {"setKeyMode", SetKeyMode},
    {"getKeyLevel", GetKeyLevel},
    {"setKeyLevel", SetKeyLevel},
    {"GetBookmarkList", GetBookmarkList},
    {"saveBookmark", SaveBookmark},
    {"deleteBookmark", DeleteBookmark},
    {"getAudioDeviceList", GetAudioDeviceList},
    {"getCurrentAudioDevice", GetCurrentAudioDevice},
    {"setAudioDevice", SetAudioDevice},
    {"getLocalPreviewStatus", GetLocalPreviewStatus},
    {"getLocalPreviewZoom", GetLocalPreviewZoom},
    {"setLocalPreviewZoom", SetLocalPreviewZoom},
    {"toggleLocalPreviewStatus", ToggleLocalPreviewStatus},
    {"executeJavascript", ExecuteJavascript},
    {"getPreviewImage", GetPreviewImage},
    {"trevalonStatus", TrevalonStatus},
    {"evaluateJavascript", EvaluateJavascript},
    {"subscribeStatus", SubscribeStatus},
    {"getOutputStatistics", GetOutputStatistics},
    {"addBookmark", AddBookmark},
};

// The commands that only read the keyer's state and the bookmark list, and
// may therefore be answered from a published snapshot on another thread
// (AnswerQuery). A command that changes anything, or reads anything else
// (a control, the card, the page), must not be listed here.
constexpr const char* kQueries[] = {
    "getCurrentUrl",         "getCurrentCaptureDevice", "getCaptureDeviceList", "getCurrentVideoMode",
    "getVideoModeList",      "getKeyMode",              "getKeyLevel",          "GetBookmarkList",
    "getAudioDeviceList",    "getCurrentAudioDevice",   "getLocalPreviewStatus", "getLocalPreviewZoom",
    "trevalonStatus",
};

constexpr const char kAuthClient[] = "authClient";

// The member's whole text, zero bytes included, when the value is an object
// with a string member of that name.
bool GetWholeStringMember(const rapidjson::Value& value, const char* name, std::string& text) {
  if (!value.IsObject()) return false;
  auto member = value.FindMember(name);
  if (member == value.MemberEnd() || !member->value.IsString()) return false;
  text.assign(member->value.GetString(), member->value.GetStringLength());
  return true;
}

// A digest is compared whole: one with a zero byte inside ("\u0000" in the
// JSON text) would otherwise match at the text before it.
bool IsWholeText(const std::string& text) { return text.find('\0') == std::string::npos; }

void AuthClient(RemoteCommandTarget& target, const rapidjson::Value* data, std::uint64_t connection) {
  std::string userDigest;
  std::string passwordDigest;
  if (data && GetWholeStringMember(*data, "username", userDigest) &&
      GetWholeStringMember(*data, "password", passwordDigest) && IsWholeText(userDigest) &&
      IsWholeText(passwordDigest) && target.CheckClientCredentials(passwordDigest, userDigest)) {
    target.SetAuthenticated(connection);
    target.QueueReply(protocol::AuthClientSucceeded(), connection);
    return;
  }
  // A failed attempt never takes an earlier success away, and is not answered then.
  if (!target.IsAuthenticated(connection)) target.QueueReply(protocol::AuthClientFailed(), connection);
}

}  // namespace

void RemoteCommands::Handle(const std::string& text, std::uint64_t connection) {
  // UTF-8 is checked, so that no invalid text reaches a control or a reply;
  // the parser keeps its own stack, so that deep nesting cannot exhaust ours.
  // The text ends at its first zero byte, and the parser is told its length:
  // a string cut off inside a UTF-8 sequence is then read no further than the
  // text, whatever follows it in memory.
  const std::size_t length = std::min(text.find('\0'), text.size());
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), length);
  // Text that is not UTF-8 once unescaped is as malformed as a parse error.
  if (document.HasParseError() || !AllTextIsUtf8(document)) return;

  std::string id;
  const bool hasId = GetStringMember(document, "id", id);
  // The credentials stay out of the debug output.
  if (!(hasId && platform::equalsNoCase(id, kAuthClient))) platform::debugPrintf("%s\n", text.c_str());

  if (!document.IsObject()) {
    platform::debugOutput("No type\n");
    return;
  }
  auto type = document.FindMember("type");
  if (type == document.MemberEnd() || !type->value.IsString()) {
    platform::debugOutput("No type\n");
    return;
  }
  if (!platform::equalsNoCase(type->value.GetString(), "request")) {
    platform::debugOutput("Type is not request\n");
    return;
  }
  if (!hasId) {
    platform::debugOutput("No Id\n");
    return;
  }
  auto dataMember = document.FindMember("data");
  const rapidjson::Value* data = dataMember == document.MemberEnd() ? nullptr : &dataMember->value;

  if (platform::equalsNoCase(id, kAuthClient)) {
    AuthClient(m_target, data, connection);
    return;
  }
  if (!m_target.IsAuthenticated(connection)) {
    // Until the client has authenticated, every command gets the failure reply.
    AuthClient(m_target, nullptr, connection);
    return;
  }
  for (const CommandEntry& entry : kCommands) {
    if (platform::equalsNoCase(id, entry.name)) {
      entry.run(Command{m_target, data, connection});
      return;
    }
  }
  // A name that is none of the commands: said so, with the name as it came.
  m_target.QueueReply(protocol::UnknownCommandReply(id), connection);
}

bool RemoteCommands::IsQuery(std::string_view id) {
  for (const char* name : kQueries)
    if (platform::equalsNoCase(id, name)) return true;
  return false;
}

bool RemoteCommands::AnswerQuery(const std::string& text, std::uint64_t connection) {
  // Anything short of a plain, well-formed query of an authenticated
  // connection is left to Handle, untouched and unreported. Plain: without
  // escapes, so that the parser's check of the bytes is the whole check of
  // the text, and without a zero byte (where every text of the protocol ends).
  if (text.find('\\') != std::string::npos || text.find('\0') != std::string::npos) return false;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return false;
  auto type = document.FindMember("type");
  if (type == document.MemberEnd() || !type->value.IsString() ||
      !platform::equalsNoCase(type->value.GetString(), "request"))
    return false;
  std::string id;
  if (!GetStringMember(document, "id", id) || !IsQuery(id)) return false;
  if (!m_target.IsAuthenticated(connection)) return false;
  for (const CommandEntry& entry : kCommands) {
    if (!platform::equalsNoCase(id, entry.name)) continue;
    platform::debugPrintf("%s\n", text.c_str());
    auto dataMember = document.FindMember("data");
    const rapidjson::Value* data = dataMember == document.MemberEnd() ? nullptr : &dataMember->value;
    entry.run(Command{m_target, data, connection});
    return true;
  }
  return false;
}
