/*
 * Turns the JSON settings into checked StreamDriverConfig values. LoadStreamDriverConfig finds and
 * reads the file, ParseStreamDriverConfig checks the top level and hands each list entry to
 * parseOutput, which passes a background text on to ParseStreamBackground. Every level parses into
 * a local value and writes the caller's object only on success. A failure stops at the first
 * problem, and the reason gains context on its way up, such as the output's name and the file's
 * path.
 */
#include "keyer/output/stream_output_config.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace {

constexpr const char* kConfigVariable = "KORVANE_STREAM_CONFIG";
// The limit is also written out in the error text for "queueFrames"; change both together.
constexpr int kMaxQueueFrames = 250;

// Returns false so that a caller can report and leave in one statement. A null error is allowed
// and loses only the text.
bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseOutput(const rapidjson::Value& value, StreamOutputConfig* out, std::string* error) {
  if (!value.IsObject()) return fail(error, "an output must be an object");
  // Unknown keys are refused, so a misspelt "queueFrame" gives an error instead of silently
  // leaving the default of 8. A new setting must be added here too.
  static const std::set<std::string> keys = {"name", "modes", "pipeline", "background", "queueFrames"};
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
    if (!keys.count(it->name.GetString()))
      return fail(error, std::string("unknown output key \"") + it->name.GetString() + "\"");
  StreamOutputConfig output;
  auto name = value.FindMember("name");
  // The name is checked before the other settings because their error texts quote it.
  if (name == value.MemberEnd() || !name->value.IsString() || name->value.GetStringLength() == 0)
    return fail(error, "an output needs a \"name\" text");
  output.name = name->value.GetString();
  auto pipeline = value.FindMember("pipeline");
  if (pipeline == value.MemberEnd() || !pipeline->value.IsString() || pipeline->value.GetStringLength() == 0)
    return fail(error, "output \"" + output.name + "\" needs a \"pipeline\" text");
  output.pipeline = pipeline->value.GetString();
  auto modes = value.FindMember("modes");
  if (modes == value.MemberEnd()) {
    // An absent list means every standard mode, while an empty list is refused below.
    output.modes = StandardSoftCardModes();
  } else {
    if (!modes->value.IsArray() || modes->value.Empty())
      return fail(error, "output \"" + output.name + "\": \"modes\" must be a list of mode names");
    for (const auto& entry : modes->value.GetArray()) {
      if (!entry.IsString()) return fail(error, "output \"" + output.name + "\": a mode must be a name");
      const std::string modeName = entry.GetString();
      const SoftCardModeConfig* found = nullptr;
      for (const SoftCardModeConfig& standard : StandardSoftCardModes())
        if (standard.name == modeName) found = &standard;
      if (!found) return fail(error, "output \"" + output.name + "\": no mode named \"" + modeName + "\"");
      // Modes keep the order of the list, and a name written twice is added twice.
      output.modes.push_back(*found);
    }
  }
  auto background = value.FindMember("background");
  if (background != value.MemberEnd()) {
    if (!background->value.IsString())
      return fail(error, "output \"" + output.name + "\": \"background\" must be a text");
    std::string reason;
    if (!ParseStreamBackground(background->value.GetString(), &output.background, &reason))
      return fail(error, "output \"" + output.name + "\": " + reason);
  }
  auto queue = value.FindMember("queueFrames");
  if (queue != value.MemberEnd()) {
    // IsInt must be tested before GetInt, which needs an integer value. 8.0 is refused, since
    // RapidJSON reads it as a double.
    if (!queue->value.IsInt() || queue->value.GetInt() < 1 || queue->value.GetInt() > kMaxQueueFrames)
      return fail(error, "output \"" + output.name + "\": \"queueFrames\" must be a whole number from 1 to 250");
    output.queueFrames = queue->value.GetInt();
  }
  *out = std::move(output);
  return true;
}

}  // namespace

bool ParseStreamBackground(std::string_view text, StreamBackground* background, std::string* error) {
  static constexpr std::string_view kImage = "image:";
  static constexpr std::string_view kSource = "source:";
  StreamBackground parsed;
  // Only a text of exactly seven characters is tried as a colour. "#FFF" matches no form and gets
  // the general error at the end.
  if (text.size() == 7 && text[0] == '#') {
    std::uint32_t colour = 0;
    for (std::size_t i = 1; i < 7; ++i) {
      const int digit = hexDigit(text[i]);
      if (digit < 0) return fail(error, "a background colour is written #RRGGBB");
      // Each digit shifts the earlier ones up by four bits: "#FF8000" passes through 0xFF and
      // 0xFF8 to 0xFF8000.
      colour = colour * 16 + static_cast<std::uint32_t>(digit);
    }
    parsed.kind = StreamBackground::Kind::Colour;
    parsed.colour = colour;
  } else if (text.substr(0, kImage.size()) == kImage && text.size() > kImage.size()) {
    // Something must follow the prefix, so "image:" alone is refused. The rest is kept as written;
    // whether it names a usable file is not checked here.
    parsed.kind = StreamBackground::Kind::Image;
    parsed.text = std::string(text.substr(kImage.size()));
  } else if (text.substr(0, kSource.size()) == kSource && text.size() > kSource.size()) {
    parsed.kind = StreamBackground::Kind::Source;
    parsed.text = std::string(text.substr(kSource.size()));
  } else {
    return fail(error, "a background is \"#RRGGBB\", \"image:PATH\" or \"source:DESCRIPTION\"");
  }
  if (background) *background = std::move(parsed);
  return true;
}

bool ParseStreamDriverConfig(std::string_view json, StreamDriverConfig* config, std::string* error) {
  rapidjson::Document doc;
  // Iterative: a deeply nested text must not take the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError())
    return fail(error, std::string("JSON error at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
                           rapidjson::GetParseError_En(doc.GetParseError()));
  if (!doc.IsObject()) return fail(error, "the configuration must be an object");
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
    if (std::string(it->name.GetString()) != "outputs")
      return fail(error, std::string("unknown key \"") + it->name.GetString() + "\"");
  StreamDriverConfig parsed;
  // A missing "outputs" is valid and gives an empty configuration, as an empty list does.
  auto outputs = doc.FindMember("outputs");
  if (outputs != doc.MemberEnd()) {
    if (!outputs->value.IsArray()) return fail(error, "\"outputs\" must be a list");
    std::set<std::string> names;
    for (const auto& entry : outputs->value.GetArray()) {
      StreamOutputConfig output;
      // parseOutput has already written the reason, so it is passed on unchanged.
      if (!parseOutput(entry, &output, error)) return false;
      // The keyer finds a card by its name, so two of one name would hide the second.
      if (!names.insert(output.name).second) return fail(error, "two outputs are named \"" + output.name + "\"");
      parsed.outputs.push_back(std::move(output));
    }
  }
  if (config) *config = std::move(parsed);
  return true;
}

bool LoadStreamDriverConfig(StreamDriverConfig* config, std::string* error) {
  const char* path = std::getenv(kConfigVariable);
  if (!path || !*path) {
    // Resets the caller's object, so outputs from an earlier load do not stay behind.
    if (config) *config = StreamDriverConfig{};
    return true;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(error, std::string("cannot open ") + path);
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file gets past this test and fails in the parser, because an empty text is not JSON.
  if (file.bad()) return fail(error, std::string("cannot read ") + path);
  std::string reason;
  // The reason is collected locally so that the path can be put before it.
  if (!ParseStreamDriverConfig(text.str(), config, &reason)) return fail(error, std::string(path) + ": " + reason);
  return true;
}
