// The remote command protocol: one JSON request per WM_REMOTE_REQUEST, run
// through the same actions as the window's controls, answered with the
// protocol's reply templates.

#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/preview/preview_thread.h"
#include "keyer/protocol/reply_text.h"
#include "keyer/protocol/response_prefix.h"
#include "platform/debug_output.h"
#include "platform/decimal.h"
#include "platform/text.h"

namespace {

using reply_text::FormatReply;
using reply_text::JsonStringContent;
using reply_text::ListReply;

// Key-mode names by index 1 to 3; index i belongs to radio button 1012 + i
// and to KeyingMode i - 1.
constexpr const char* kKeyModeNames[] = {"noKeying", "internalKeying", "externalKeying"};
constexpr int kFirstKeyingButton = 1013;

constexpr const char kNoData[] = "No data\n";
constexpr const char kNotString[] = "data is not string\n";
constexpr const char kTrueTail[] = "true}";
constexpr const char kFalseTail[] = "false}";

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

// What one command works with.
struct Command {
  CHalvornDlg& dlg;
  const rapidjson::Value* data;  // null when the request has none
  std::uint64_t connection;

  void reply(const std::string& text) const { dlg.m_service.QueueReply(text, connection); }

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

std::string Quoted(const std::string& text) { return "\"" + JsonStringContent(text) + "\""; }

// The list's entry texts, top to bottom.
std::vector<std::string> EntryTexts(Gtk::ComboBoxText* combo) {
  std::vector<std::string> texts;
  for (const Gtk::TreeRow& row : combo->get_model()->children()) {
    Glib::ustring text;
    row.get_value(0, text);
    texts.push_back(text.raw());
  }
  return texts;
}

// The list's select-by-prefix search from the top: the first entry that
// begins with the text, ignoring case; -1 when none does.
int FindEntryByPrefix(Gtk::ComboBoxText* combo, std::string_view prefix) {
  const std::vector<std::string> texts = EntryTexts(combo);
  for (size_t i = 0; i < texts.size(); ++i)
    if (platform::startsWithNoCase(texts[i], prefix)) return static_cast<int>(i);
  return -1;
}

// Selects the entry as the program, not the operator: no change signal runs.
void SelectEntry(CHalvornDlg& dlg, Gtk::ComboBoxText* combo, int index) {
  CHalvornDlg::SilentUpdate silent(dlg);
  combo->set_active(index);
}

std::string SelectedText(Gtk::ComboBoxText* combo) {
  return combo->get_active_row_number() < 0 ? std::string() : combo->get_active_text().raw();
}

// The key-mode name of the checked keying button; empty when none is checked.
std::string CheckedKeyModeName(const CHalvornDlg& dlg) {
  const int button = dlg.CheckedKeyingButton();
  if (button < kFirstKeyingButton || button > kFirstKeyingButton + 2) return std::string();
  return kKeyModeNames[button - kFirstKeyingButton];
}

bool PreviewShown(const CHalvornDlg& dlg) { return dlg.m_bShowPreview != 0; }

// ---- The commands, in the order they are looked up ----

void LoadUrl(const Command& c) {
  std::string url;
  if (!c.data || !c.data->IsString()) {
    platform::debugOutput(kNoData);
    return;
  }
  url.assign(c.data->GetString());
  {
    CHalvornDlg::SilentUpdate silent(c.dlg);
    c.dlg.m_editUrl->set_text(url);
  }
  // The page loading sends "loading" and "loaded" instead of a reply.
  c.dlg.m_nLoadUrlNotify = 1;
  c.dlg.GoToUrl();
}

void GetCurrentUrl(const Command& c) {
  static constexpr const char kReply[] = "%sgetCurrentUrl\" , \"succeed\" : true , \"data\" : \"%s\"}";
  c.reply(FormatReply(kReply, {kResponsePrefix, JsonStringContent(c.dlg.m_editUrl->get_text().raw())}));
}

void GetCurrentCaptureDevice(const Command& c) {
  static constexpr const char kReply[] = "%sgetCurrentCaptureDevice\" , \"succeed\" : true , \"data\" : \"%s\"}";
  const std::string name = c.dlg.m_pCurrentDevice ? c.dlg.m_pCurrentDevice->modelName : std::string();
  c.reply(FormatReply(kReply, {kResponsePrefix, JsonStringContent(name)}));
}

void GetCaptureDeviceList(const Command& c) {
  static constexpr const char kHead[] = "%sgetCaptureDeviceList\" , \"succeed\" : true , \"data\" : [";
  std::vector<std::string> items;
  for (const auto& record : c.dlg.m_deviceRecords) items.push_back(Quoted(record->modelName));
  c.reply(ListReply(FormatReply(kHead, {kResponsePrefix}), items));
}

void SetCaptureDevice(const Command& c) {
  static constexpr const char kHead[] = "%ssetCaptureDevice\" , \"succeed\" : ";
  std::string name;
  if (!c.stringData(name)) return;
  const int index = FindEntryByPrefix(c.dlg.m_cmbCards, name);
  if (index >= 0) SelectEntry(c.dlg, c.dlg.m_cmbCards, index);
  // The card list's selection action runs in any case, on the unchanged
  // selection when nothing matched.
  c.dlg.OnCardSelChange();
  c.reply(FormatReply(kHead, {kResponsePrefix}) + (index >= 0 ? kTrueTail : kFalseTail));
}

void GetCurrentVideoMode(const Command& c) {
  static constexpr const char kReply[] = "%sgetCurrentVideoMode\" , \"succeed\" : true , \"data\" : \"%s\"}";
  const std::string mode = c.dlg.m_pCurrentDevice ? SelectedText(c.dlg.m_cmbFormats) : std::string();
  c.reply(FormatReply(kReply, {kResponsePrefix, JsonStringContent(mode)}));
}

void GetVideoModeList(const Command& c) {
  static constexpr const char kHead[] = "%sgetVideoModeList\" , \"succeed\" : true , \"data\" : [";
  std::vector<std::string> items;
  if (c.dlg.m_pCurrentDevice)
    for (const auto& [name, mode] : c.dlg.m_pCurrentDevice->modes) items.push_back(Quoted(name));
  c.reply(ListReply(FormatReply(kHead, {kResponsePrefix}), items));
}

void SetVideoMode(const Command& c) {
  static constexpr const char kHead[] = "%ssetVideoMode\" , \"succeed\" : ";
  std::string mode;
  if (!c.stringData(mode)) return;
  const int index = FindEntryByPrefix(c.dlg.m_cmbFormats, mode);
  if (index >= 0) SelectEntry(c.dlg, c.dlg.m_cmbFormats, index);
  c.dlg.OnFormatSelChange();
  c.reply(FormatReply(kHead, {kResponsePrefix}) + (index >= 0 ? kTrueTail : kFalseTail));
}

void GetKeyMode(const Command& c) {
  static constexpr const char kHead[] = "%sgetKeyMode\" , \"succeed\" : ";
  static constexpr const char kSuccessTail[] = "true, \"data\" : \"%s\"}";
  const std::string name = CheckedKeyModeName(c.dlg);
  std::string text = FormatReply(kHead, {kResponsePrefix});
  if (!c.dlg.m_pCurrentDevice || name.empty()) text += kFalseTail;
  else text += FormatReply(kSuccessTail, {JsonStringContent(name)});
  c.reply(text);
}

void SetKeyMode(const Command& c) {
  static constexpr const char kHead[] = "%ssetKeyMode\" , \"succeed\" : ";
  std::string name;
  if (!c.stringData(name)) return;
  const bool selected = c.dlg.SetKeyModeByName(name) != 0;
  c.reply(FormatReply(kHead, {kResponsePrefix}) + (selected ? kTrueTail : kFalseTail));
}

void GetKeyLevel(const Command& c) {
  static constexpr const char kHead[] = "%sgetKeyLevel\" , \"succeed\" : ";
  static constexpr const char kSuccessTail[] = "true, \"data\" : \"%d\"}";
  std::string text = FormatReply(kHead, {kResponsePrefix});
  if (!c.dlg.m_pCurrentDevice) text += kFalseTail;
  else text += FormatReply(kSuccessTail, {std::to_string(c.dlg.m_nKeyLevel)});
  c.reply(text);
}

void SetKeyLevel(const Command& c) {
  static constexpr const char kReply[] = "%ssetKeyLevel\" , \"succeed\" : true}";
  if (!c.data) {
    platform::debugOutput(kNoData);
    return;
  }
  // A JSON integer that fits 32 bits; 12.5 and "12" are not.
  if (!c.data->IsInt()) {
    platform::debugOutput(kNotString);
    return;
  }
  {
    CHalvornDlg::SilentUpdate silent(c.dlg);
    c.dlg.m_sldKeyLevel->set_value(c.data->GetInt());  // the slider keeps it within 0 to 255
  }
  c.dlg.OnKeyLevelScroll();
  c.reply(FormatReply(kReply, {kResponsePrefix}));
}

void GetBookmarkList(const Command& c) {
  static constexpr const char kHead[] = "%sgetBookmarkList\" , \"succeed\" : true , \"data\" : [";
  static constexpr const char kItem[] = "{\"id\" : \"%d\", \"url\" : \"%s\"}";
  std::vector<std::string> items;
  for (const CHalvornDlg::BookmarkItem& bookmark : c.dlg.GetBookmarkList())
    items.push_back(FormatReply(kItem, {std::to_string(bookmark.id), JsonStringContent(bookmark.url)}));
  c.reply(ListReply(FormatReply(kHead, {kResponsePrefix}), items));
}

void SaveBookmark(const Command& c) {
  static constexpr const char kReply[] =
      "%ssaveBookmark\" , \"succeed\" : true , \"data\" : { \"id\" : \"%d\", \"url\" : \"%s\"}}";
  std::string url;
  if (!c.stringDataQuiet(url)) return;
  const int id = c.dlg.AddBookmark(url);
  // A bookmark the table refused is reported by AddBookmark; it has no id to
  // answer with, and saying "succeed" would be untrue.
  if (id <= 0) return;
  c.reply(FormatReply(kReply, {kResponsePrefix, std::to_string(id), JsonStringContent(url)}));
}

void DeleteBookmark(const Command& c) {
  static constexpr const char kReply[] = "%sdeleteBookmark\" , \"succeed\" : true, \"data\" : \"%d\"}";
  static constexpr const char kSelectTitle[] = "select Title from Bookmarks where BookmarkId = %d;";
  static constexpr const char kDelete[] = "delete from Bookmarks where BookmarkId = %d;";
  std::string text;
  if (!c.stringDataQuiet(text)) return;
  const int id = platform::readDecimal(text);
  if (id < 1) return;
  std::string title;
  try {
    CppSQLite3SqlText statement;
    CppSQLite3Table table = c.dlg.m_db.loadTable(statement.format(kSelectTitle, id));
    if (table.rowCount() == 0) return;
    table.selectRow(0);
    title = table.cellOrEmpty(0);
    c.dlg.m_db.runStatement(statement.format(kDelete, id));
  } catch (const CppSQLite3Exception& e) {
    // The list keeps its row; the client gets no reply.
    c.dlg.ReportRemoteDatabaseError(e.errorMessage());
    return;
  }
  c.dlg.RemoveBookmarkRowByTitle(platform::fromAnsi(title));
  c.reply(FormatReply(kReply, {kResponsePrefix, std::to_string(id)}));
}

void GetAudioDeviceList(const Command& c) {
  static constexpr const char kHead[] = "%sgetAudioDeviceList\" , \"succeed\" : true , \"data\" : [";
  std::vector<std::string> items;
  for (const auto& [name, id] : c.dlg.m_audioEndpoints) items.push_back(Quoted(name));
  c.reply(ListReply(FormatReply(kHead, {kResponsePrefix}), items));
}

void GetCurrentAudioDevice(const Command& c) {
  static constexpr const char kReply[] = "%sgetCurrentAudioDevice\" , \"succeed\" : true , \"data\" : \"%s\"}";
  c.reply(FormatReply(kReply, {kResponsePrefix, JsonStringContent(c.dlg.m_strCurrentAudioDevice)}));
}

void SetAudioDevice(const Command& c) {
  static constexpr const char kReply[] = "%ssetAudioDevice\" , \"succeed\" : true}";
  std::string name;
  if (!c.stringDataQuiet(name)) return;
  platform::debugPrintf("Audio device : %s\n", name.c_str());
  auto endpoint = c.dlg.m_audioEndpoints.find(name);
  if (endpoint == c.dlg.m_audioEndpoints.end()) return;
  platform::debugPrintf("Audio device found : %s (%s -> %s\n", name.c_str(), endpoint->first.c_str(),
                        endpoint->second.c_str());
  // The entry of exactly that name; a prefix search alone could pick another
  // device whose name merely begins with it.
  const std::vector<std::string> entries = EntryTexts(c.dlg.m_cmbAudio);
  int index = -1;
  for (size_t i = 0; i < entries.size() && index < 0; ++i)
    if (entries[i] == name) index = static_cast<int>(i);
  if (index < 0) index = FindEntryByPrefix(c.dlg.m_cmbAudio, name);
  if (index >= 0) SelectEntry(c.dlg, c.dlg.m_cmbAudio, index);
  c.dlg.SetOutputAudioDevice();
  c.reply(FormatReply(kReply, {kResponsePrefix}));
}

void GetLocalPreviewStatus(const Command& c) {
  static constexpr const char kReply[] = "%sgetLocalPreviewStatus\" , \"succeed\" : true, \"data\" : %s}";
  c.reply(FormatReply(kReply, {kResponsePrefix, PreviewShown(c.dlg) ? "true" : "false"}));
}

void GetLocalPreviewZoom(const Command& c) {
  static constexpr const char kReply[] = "%sgetLocalPreviewZoom\" , \"succeed\" : true, \"data\" : %s}";
  // The entry's text stands as a JSON number; with no entry selected there is
  // no number to give, and null keeps the reply valid JSON.
  std::string zoom = SelectedText(c.dlg.m_cmbZoom);
  if (zoom.empty()) zoom = "null";
  c.reply(FormatReply(kReply, {kResponsePrefix, zoom}));
}

void SetLocalPreviewZoom(const Command& c) {
  static constexpr const char kReply[] = "%ssetLocalPreviewZoom\" , \"succeed\" : true}";
  std::string zoom;
  if (!c.stringDataQuiet(zoom)) return;
  const int index = FindEntryByPrefix(c.dlg.m_cmbZoom, zoom);
  if (index < 0) return;
  SelectEntry(c.dlg, c.dlg.m_cmbZoom, index);
  c.dlg.OnZoomSelChange();
  c.reply(FormatReply(kReply, {kResponsePrefix}));
}

void ToggleLocalPreviewStatus(const Command& c) {
  // Answered under the id toggleLocalPreviewZoom, as clients of the protocol expect.
  static constexpr const char kReply[] = "%stoggleLocalPreviewZoom\" , \"succeed\" : true}";
  {
    CHalvornDlg::SilentUpdate silent(c.dlg);
    c.dlg.m_chkShowPreview->set_active(!PreviewShown(c.dlg));
  }
  c.dlg.OnShowPreviewClicked();
  c.reply(FormatReply(kReply, {kResponsePrefix}));
}

void ExecuteJavascript(const Command& c) {
  static constexpr const char kReply[] = "%sexecuteJavascript\" , \"succeed\" : true}";
  std::string script;
  if (!c.stringDataQuiet(script)) return;
  c.dlg.ExecuteJavascript(script);
  c.reply(FormatReply(kReply, {kResponsePrefix}));
}

void GetPreviewImage(const Command& c) {
  std::string encoding;
  std::string imageFormat;
  if (!c.data || !GetStringMember(*c.data, "encoding", encoding) ||
      !GetStringMember(*c.data, "imageFormat", imageFormat))
    return;
  if (!platform::equalsNoCase(encoding, "base64") || !platform::equalsNoCase(imageFormat, "png")) return;
  // The preview window answers with the next frame it shows.
  if (c.dlg.m_pPreviewThread) c.dlg.m_pPreviewThread->m_wndPreview.m_bCopyPreview = 1;
}

void TrevalonStatus(const Command& c) {
  static constexpr const char kReply[] =
      "%strevalonStatus\" , \"succeed\" : true, \"data\" : {\"currentStatus\" : \"OK\", \"currentUrl\": \"%s\", "
      "\"currentVideoCaptureDevice\" : \"%s\", \"currentVideoMode\" : \"%s\", \"currentKeyingMode\" : \"%s\", "
      "\"currentKeyLevel\" : \"%s\", \"currentLocalPreviewZoom\" : \"%s\", \"currentLocalPreviewStatus\" : \"%s\", "
      "\"currentAudioDevice\" : \"%s\"}}";
  CHalvornDlg& dlg = c.dlg;
  std::string device, mode, keyMode, keyLevel;
  if (dlg.m_pCurrentDevice) {
    device = dlg.m_pCurrentDevice->modelName;
    mode = SelectedText(dlg.m_cmbFormats);
    keyMode = CheckedKeyModeName(dlg);
    keyLevel = std::to_string(dlg.m_nKeyLevel);
  }
  c.reply(FormatReply(kReply, {kResponsePrefix, JsonStringContent(dlg.m_editUrl->get_text().raw()),
                               JsonStringContent(device), JsonStringContent(mode), JsonStringContent(keyMode),
                               keyLevel, JsonStringContent(SelectedText(dlg.m_cmbZoom)),
                               PreviewShown(dlg) ? "true" : "false",
                               JsonStringContent(dlg.m_strCurrentAudioDevice)}));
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
};

void AuthClient(CHalvornDlg& dlg, const rapidjson::Value* data, std::uint64_t connection) {
  static constexpr const char kSucceeded[] = "%sauthClient\", \"succeed\" : true}";
  static constexpr const char kFailed[] = "%sauthClient\", \"succeed\" : false, \"error\" : \"Authentication failed\"}";
  std::string userDigest;
  std::string passwordDigest;
  if (data && GetStringMember(*data, "username", userDigest) && GetStringMember(*data, "password", passwordDigest) &&
      dlg.CheckClientCredentials(passwordDigest, userDigest)) {
    dlg.m_service.SetAuthenticated(connection);
    dlg.m_service.QueueReply(FormatReply(kSucceeded, {kResponsePrefix}), connection);
    return;
  }
  // A failed attempt never takes an earlier success away, and is not answered then.
  if (!dlg.m_service.IsAuthenticated(connection))
    dlg.m_service.QueueReply(FormatReply(kFailed, {kResponsePrefix}), connection);
}

}  // namespace

platform::LRESULT CHalvornDlg::OnRemoteRequest() {
  static constexpr const char kAuthClient[] = "authClient";
  CWebSocketService::Request request;
  m_service.TakeRequest(request);

  // UTF-8 is checked, so that no invalid text reaches a control or a reply;
  // the parser keeps its own stack, so that deep nesting cannot exhaust ours.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(request.text.c_str());
  if (document.HasParseError()) return 0;

  std::string id;
  const bool hasId = GetStringMember(document, "id", id);
  // The credentials stay out of the debug output.
  if (!(hasId && platform::equalsNoCase(id, kAuthClient))) platform::debugPrintf("%s\n", request.text.c_str());

  if (!document.IsObject()) {
    platform::debugOutput("No type\n");
    return 0;
  }
  auto type = document.FindMember("type");
  if (type == document.MemberEnd() || !type->value.IsString()) {
    platform::debugOutput("No type\n");
    return 0;
  }
  if (!platform::equalsNoCase(type->value.GetString(), "request")) {
    platform::debugOutput("Type is not request\n");
    return 0;
  }
  if (!hasId) {
    platform::debugOutput("No Id\n");
    return 0;
  }
  auto dataMember = document.FindMember("data");
  const rapidjson::Value* data = dataMember == document.MemberEnd() ? nullptr : &dataMember->value;

  if (platform::equalsNoCase(id, kAuthClient)) {
    AuthClient(*this, data, request.connectionSerial);
    return 0;
  }
  if (!m_service.IsAuthenticated(request.connectionSerial)) {
    // Until the client has authenticated, every command gets the failure reply.
    AuthClient(*this, nullptr, request.connectionSerial);
    return 0;
  }
  for (const CommandEntry& entry : kCommands) {
    if (platform::equalsNoCase(id, entry.name)) {
      entry.run(Command{*this, data, request.connectionSerial});
      break;
    }
  }
  return 0;
}

int CHalvornDlg::SetKeyModeByName(const std::string& name) {
  int index = 0;
  for (int i = 1; i <= 3 && index == 0; ++i)
    if (platform::equalsNoCase(name, kKeyModeNames[i - 1])) index = i;
  if (index == 0) return 0;
  // A card must support the keying it is asked for: bit 0 internal, bit 1
  // external. No keying is always allowed, and every mode without a card.
  if (m_pCurrentDevice && index >= 2 && !(m_pCurrentDevice->keyingCaps & (1u << (index - 2)))) return 0;
  CheckKeyingButton(1012 + index);
  OnKeyingClicked(index - 1);
  return index;
}
