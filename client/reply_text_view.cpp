/*
 * Reads one JSON message into a KeyerMessage and renders parsed JSON values as plain text.
 * ParseKeyerMessage fills the struct, and the other functions turn a value, such as the one its
 * data member points to, into lines. The two labelled views share one template and differ only in
 * their label tables, while ScriptValueText supplies the text of single values. Nothing is kept
 * between calls, but message.data points into message.document, so it is good only while that
 * document lives and is not parsed again.
 */
#include "client/reply_text_view.h"

#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace remote_client {

namespace {

struct Label {
  const char* member;
  const char* label;
  const char* unit;  // appended after the value, or null
};

// The order here does not affect the output, which follows the members of the reply. A table only
// supplies labels and units.
constexpr Label kStatusLabels[] = {
    {"currentStatus", "Status", nullptr},
    {"onAir", "On air", nullptr},
    {"currentUrl", "URL", nullptr},
    {"currentVideoCaptureDevice", "Card", nullptr},
    {"currentVideoMode", "Video mode", nullptr},
    {"currentKeyingMode", "Keying", nullptr},
    {"currentKeyLevel", "Key level", nullptr},
    {"currentLocalPreviewZoom", "Preview zoom", " %"},
    {"currentLocalPreviewStatus", "Preview shown", nullptr},
    {"currentAudioDevice", "Audio device", nullptr},
};

constexpr Label kStatisticsLabels[] = {
    {"videoMode", "Video mode", nullptr},
    {"framesPerSecond", "Frames per second", nullptr},
    {"secondsRunning", "Seconds running", nullptr},
    {"framesDisplayed", "Frames displayed", nullptr},
    {"framesLate", "Frames late", nullptr},
    {"framesDropped", "Frames dropped", nullptr},
    {"picturesLate", "Pictures late", nullptr},
    {"latencyFields", "Latency in fields", nullptr},
    {"pageClock", "Page clock", nullptr},
};

// Strings come out quoted and escaped here, unlike in ScriptValueText.
std::string CompactJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Two passes: the first finds the longest label, the second pads each line to it. With the labels
// "Status" and "Video mode" the width is 10, so values start at column 12 and "Status:" is
// followed by five spaces.
template <size_t N>
std::string LabelledLines(const rapidjson::Value& data, const Label (&labels)[N]) {
  if (!data.IsObject()) return ScriptValueText(data) + "\n";
  size_t width = 0;
  auto labelOf = [&labels](std::string_view member) -> std::string {
    for (const Label& label : labels)
      if (member == label.member) return label.label;
    // A member without a table entry is shown under its own name rather than dropped.
    return std::string(member);
  };
  for (auto m = data.MemberBegin(); m != data.MemberEnd(); ++m)
    width = std::max(width, labelOf(m->name.GetString()).size());
  std::string text;
  for (auto m = data.MemberBegin(); m != data.MemberEnd(); ++m) {
    std::string line = labelOf(m->name.GetString()) + ":";
    line.resize(width + 2, ' ');
    line += ScriptValueText(m->value);
    for (const Label& label : labels)
      if (label.unit && std::string_view(m->name.GetString()) == label.member && !ScriptValueText(m->value).empty())
        line += label.unit;
    text += line + "\n";
  }
  return text;
}

}  // namespace

void ParseKeyerMessage(const std::string& text, KeyerMessage& message, bool numbersAsWritten) {
  // RapidJSON stores such numbers as strings in the document, so IsString is true for them and
  // CompactJson would put them in quotes.
  if (numbersAsWritten) message.document.Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str(), text.size());
  else message.document.Parse(text.c_str(), text.size());
  // The fields are reset before the first early return, so a message used again carries nothing
  // over from the previous text.
  message.valid = false;
  message.id.clear();
  message.succeed.reset();
  message.data = nullptr;
  message.error.clear();
  const rapidjson::Document& doc = message.document;
  if (doc.HasParseError() || !doc.IsObject()) return;
  auto id = doc.FindMember("id");
  if (id == doc.MemberEnd() || !id->value.IsString()) return;
  message.valid = true;
  message.id = id->value.GetString();
  auto succeed = doc.FindMember("succeed");
  // A succeed member that is not a boolean is treated like an absent one.
  if (succeed != doc.MemberEnd() && succeed->value.IsBool()) message.succeed = succeed->value.GetBool();
  auto data = doc.FindMember("data");
  // A JSON null still gives a pointer here, to a null value; only a missing member leaves data
  // null.
  if (data != doc.MemberEnd()) message.data = &data->value;
  auto error = doc.FindMember("error");
  if (error != doc.MemberEnd()) message.error = ScriptValueText(error->value);
}

std::string StatusLines(const rapidjson::Value& data) { return LabelledLines(data, kStatusLabels); }

std::string StatisticsLines(const rapidjson::Value& data) { return LabelledLines(data, kStatisticsLabels); }

// For onAir true and currentVideoMode "PAL" the line is: ON AIR currentVideoMode="PAL". Unlike the
// labelled views, it ends without a newline.
std::string StatusChangeLine(const rapidjson::Value& data) {
  if (!data.IsObject()) return ScriptValueText(data);
  std::string line;
  auto onAir = data.FindMember("onAir");
  if (onAir != data.MemberEnd() && onAir->value.IsBool()) line = onAir->value.GetBool() ? "ON AIR" : "OFF AIR";
  for (auto m = data.MemberBegin(); m != data.MemberEnd(); ++m) {
    const std::string_view name = m->name.GetString();
    if (name == "onAir" || name == "currentStatus") continue;
    if (!line.empty()) line += ' ';
    // Strings keep their quotes so that a space inside a value does not look like the gap between
    // two members.
    line += std::string(name) + "=" + (m->value.IsString() ? CompactJson(m->value) : ScriptValueText(m->value));
  }
  return line;
}

std::string ScriptValueText(const rapidjson::Value& value) {
  // The explicit length keeps text that follows an embedded null character.
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  return CompactJson(value);
}

std::string BookmarkLines(const rapidjson::Value& data) {
  std::string text;
  if (!data.IsArray()) return text;
  for (const rapidjson::Value& item : data.GetArray()) {
    // Items that are not objects are skipped, but an object lacking id or url still gets its line,
    // with that field empty and the tab in place.
    if (!item.IsObject()) continue;
    auto id = item.FindMember("id");
    auto url = item.FindMember("url");
    text += (id != item.MemberEnd() ? ScriptValueText(id->value) : std::string()) + "\t" +
            (url != item.MemberEnd() ? ScriptValueText(url->value) : std::string()) + "\n";
  }
  return text;
}

}  // namespace remote_client
