#pragma once

// The keyer's replies as an operator reads them. Pure functions over parsed
// replies: nothing here talks to the keyer.

#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace remote_client {

// One message of the keyer, parsed.
struct KeyerMessage {
  rapidjson::Document document;
  bool valid = false;                // a JSON object with a string id
  std::string id;
  std::optional<bool> succeed;       // none in notifications
  const rapidjson::Value* data = nullptr;  // null when absent
  std::string error;                 // the error member's text, if any
};

// Parses one message; a text that is not such an object gives valid false.
// numbersAsWritten keeps each number as the text of its digits (29.970 stays
// 29.970), for replies that are only shown, never computed with.
void ParseKeyerMessage(const std::string& text, KeyerMessage& message, bool numbersAsWritten = false);

// trevalonStatus data, one "Label: value" line per member.
std::string StatusLines(const rapidjson::Value& data);

// getOutputStatistics data, one "Label: value" line per member.
std::string StatisticsLines(const rapidjson::Value& data);

// A statusChanged notification's data on one line: ON AIR or OFF AIR first,
// then the other members as name=value.
std::string StatusChangeLine(const rapidjson::Value& data);

// A script's value: a string as its text, anything else as compact JSON.
std::string ScriptValueText(const rapidjson::Value& value);

// getBookmarkList data: "id<TAB>url" a line.
std::string BookmarkLines(const rapidjson::Value& data);

}  // namespace remote_client
