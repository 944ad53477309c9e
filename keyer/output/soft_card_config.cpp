/*
 * Turns a JSON text into the description of a driver and its software cards, or supplies a
 * built-in one when no file is named. LoadSoftDriverConfig() finds and reads the file,
 * ParseSoftDriverConfig() checks the top level, and parseCard() and parseMode() take the nested
 * entries. Each level fills a local object and hands it over only when everything in it was
 * accepted, so a failed parse leaves the caller's configuration as it was. Unknown keys are
 * errors, so a misspelt one is reported instead of silently ignored. The first problem ends the
 * parse, and its reason travels up through the error pointer.
 */
#include "keyer/output/soft_card_config.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace {

constexpr const char* kConfigVariable = "KORVANE_SOFTCARD_CONFIG";
constexpr const char* kDefaultModelName = "Software Card 1";

// The array reference takes exactly four characters and the terminator, so a code of another
// length does not compile; this is why "pal " carries a space.
SoftCardModeConfig mode(const char* name, const char (&code)[5], long width, long height, BMDTimeValue duration,
                        BMDTimeScale scale, BMDFieldDominance dominance) {
  SoftCardModeConfig m;
  m.name = name;
  m.code = fourcc(code);
  m.width = width;
  m.height = height;
  m.frameDuration = duration;
  m.timeScale = scale;
  m.fieldDominance = dominance;
  return m;
}

// The step names a card's "fail" list may hold. A step added to SoftCardStep must be added here
// too, or parseCard() refuses it as unknown.
const std::set<std::string>& knownSteps() {
  static const std::set<std::string> steps = {
      SoftCardStep::kModelName,         SoftCardStep::kAttributes,         SoftCardStep::kInternalKeyingQuery,
      SoftCardStep::kExternalKeyingQuery, SoftCardStep::kKeyer,           SoftCardStep::kOutput,
      SoftCardStep::kDisplayModeIterator, SoftCardStep::kEnableVideoOutput, SoftCardStep::kConfiguration,
      SoftCardStep::kEnableAudioOutput, SoftCardStep::kCreateVideoFrame};
  return steps;
}

// Always returns false, so a check can report and leave in one statement. A null error just
// discards the reason.
bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

// A missing key is a success and leaves *out alone, so callers set the default beforehand. Only a
// value of the wrong type fails.
bool readBool(const rapidjson::Value& object, const char* key, bool* out, std::string* error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsBool()) return fail(error, std::string("\"") + key + "\" must be true or false");
  *out = it->value.GetBool();
  return true;
}

// Unlike readBool(), this treats a missing key as an error: a mode has no sensible default size or
// rate. A number written with a fraction, such as 25.0, is refused as well.
bool readInt64(const rapidjson::Value& object, const char* key, std::int64_t* out, std::string* error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsInt64())
    return fail(error, std::string("mode \"") + key + "\" must be an integer");
  *out = it->value.GetInt64();
  return true;
}

// Accepts either the name of a standard mode, matched exactly including case, or an object that
// spells out the whole mode. An object does not inherit from a standard mode, even when it uses
// the same name.
bool parseMode(const rapidjson::Value& value, SoftCardModeConfig* out, std::string* error) {
  if (value.IsString()) {
    const std::string name = value.GetString();
    for (const SoftCardModeConfig& standard : StandardSoftCardModes())
      if (standard.name == name) {
        *out = standard;
        return true;
      }
    return fail(error, "no standard mode named \"" + name + "\"");
  }
  if (!value.IsObject()) return fail(error, "a mode must be a name or an object");
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
    static const std::set<std::string> keys = {"name", "code", "width", "height", "frameDuration",
                                               "timeScale", "fieldDominance", "failName", "failFrameRate"};
    if (!keys.count(it->name.GetString())) return fail(error, std::string("unknown mode key \"") + it->name.GetString() + "\"");
  }
  SoftCardModeConfig m;
  auto name = value.FindMember("name");
  if (name == value.MemberEnd() || !name->value.IsString()) return fail(error, "a mode needs a \"name\" text");
  m.name = name->value.GetString();
  auto code = value.FindMember("code");
  // The length is counted in bytes, so a non-ASCII character takes more than one of the four.
  if (code == value.MemberEnd() || !code->value.IsString() || code->value.GetStringLength() != 4)
    return fail(error, "mode \"" + m.name + "\" needs a four-character \"code\"");
  const char* c = code->value.GetString();
  // The first character goes into the highest byte: "pal " becomes 0x70616C20. The cast to uint8_t
  // comes first because a negative char would otherwise be sign-extended over the bytes above it.
  m.code = (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
  // Read as 64 bits and narrowed only after the range check, because long has just 32 bits on
  // Windows and a huge value could wrap into the valid range.
  std::int64_t width = 0, height = 0;
  if (!readInt64(value, "width", &width, error) || !readInt64(value, "height", &height, error) ||
      !readInt64(value, "frameDuration", &m.frameDuration, error) || !readInt64(value, "timeScale", &m.timeScale, error))
    return false;
  // Bounds keep one BGRA frame of the mode well inside memory and the rates
  // meaningful (a zero duration would divide by zero in the keyer).
  if (width < 1 || width > 8192 || height < 1 || height > 8192)
    return fail(error, "mode \"" + m.name + "\" needs a width and height from 1 to 8192");
  // The frame rate is timeScale / frameDuration, so 30000 and 1001 give 29.97 frames per second.
  // Both must be positive.
  if (m.frameDuration < 1 || m.timeScale < 1 || m.timeScale > 1000000 || m.frameDuration > 1000000)
    return fail(error, "mode \"" + m.name + "\" needs a frame duration and time scale from 1 to 1000000");
  m.width = static_cast<long>(width);
  m.height = static_cast<long>(height);
  auto dominance = value.FindMember("fieldDominance");
  // Without the key, the mode keeps the dominance a new SoftCardModeConfig starts with.
  if (dominance != value.MemberEnd()) {
    if (!dominance->value.IsString()) return fail(error, "\"fieldDominance\" must be \"lowr\", \"uppr\" or \"prog\"");
    const std::string d = dominance->value.GetString();
    if (d == "lowr") m.fieldDominance = bmdLowerFieldFirst;
    else if (d == "uppr") m.fieldDominance = bmdUpperFieldFirst;
    else if (d == "prog") m.fieldDominance = bmdProgressiveFrame;
    else return fail(error, "\"fieldDominance\" must be \"lowr\", \"uppr\" or \"prog\"");
  }
  if (!readBool(value, "failName", &m.failName, error) || !readBool(value, "failFrameRate", &m.failFrameRate, error))
    return false;
  *out = m;
  return true;
}

// Every key is optional: an empty object yields the same card as DefaultSoftDriverConfig(), with
// both kinds of keying and all standard modes. Defaults are set first and then overwritten by the
// keys present.
bool parseCard(const rapidjson::Value& value, SoftCardConfig* out, std::string* error) {
  if (!value.IsObject()) return fail(error, "a card must be an object");
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
    static const std::set<std::string> keys = {"modelName", "internalKeying", "externalKeying", "fail", "modes",
                                               "monitorFile", "monitorAudioFile"};
    if (!keys.count(it->name.GetString())) return fail(error, std::string("unknown card key \"") + it->name.GetString() + "\"");
  }
  SoftCardConfig card;
  card.modelName = kDefaultModelName;
  card.internalKeying = true;
  card.externalKeying = true;
  auto name = value.FindMember("modelName");
  if (name != value.MemberEnd()) {
    if (!name->value.IsString()) return fail(error, "\"modelName\" must be a text");
    card.modelName = name->value.GetString();
  }
  if (!readBool(value, "internalKeying", &card.internalKeying, error) ||
      !readBool(value, "externalKeying", &card.externalKeying, error))
    return false;
  // Both file names obey the same rule, so one loop checks them; each pair points at the field of
  // the local card to fill. An absent key skips the field, whereas an empty name is an error.
  for (auto [key, file] : {std::pair{"monitorFile", &card.monitorFile}, std::pair{"monitorAudioFile", &card.monitorAudioFile}}) {
    auto monitor = value.FindMember(key);
    if (monitor == value.MemberEnd()) continue;
    // A name with a NUL in it would name another file than the one written.
    if (!monitor->value.IsString() || monitor->value.GetStringLength() == 0 ||
        std::strlen(monitor->value.GetString()) != monitor->value.GetStringLength())
      return fail(error, std::string("\"") + key + "\" must be a file name");
    *file = monitor->value.GetString();
  }
  auto steps = value.FindMember("fail");
  if (steps != value.MemberEnd()) {
    if (!steps->value.IsArray()) return fail(error, "\"fail\" must be a list of step names");
    for (const auto& step : steps->value.GetArray()) {
      // One unknown name rejects the whole configuration, so a misspelt step cannot pass for a
      // failure that was set up.
      if (!step.IsString() || !knownSteps().count(step.GetString()))
        return fail(error, "\"fail\" names an unknown step");
      card.failSteps.insert(step.GetString());
    }
  }
  auto modes = value.FindMember("modes");
  // Leaving out "modes" gives the standard list, but an empty list is taken literally and gives a
  // card without modes. Listed modes keep their order, and repeated names are not merged.
  if (modes == value.MemberEnd()) {
    card.modes = StandardSoftCardModes();
  } else {
    if (!modes->value.IsArray()) return fail(error, "\"modes\" must be a list");
    for (const auto& entry : modes->value.GetArray()) {
      SoftCardModeConfig m;
      if (!parseMode(entry, &m, error)) return false;
      card.modes.push_back(std::move(m));
    }
  }
  *out = std::move(card);
  return true;
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid. The
// names are what configuration files refer to through parseMode(); renaming an entry breaks files
// that use it. Durations are those of whole frames, also for interlaced modes: 1080i50 lasts
// 1000/25000 s, which is 25 frames and 50 fields per second.
const std::vector<SoftCardModeConfig>& StandardSoftCardModes() {
  static const std::vector<SoftCardModeConfig> modes = {
      mode("NTSC", "ntsc", 720, 486, 1001, 30000, bmdLowerFieldFirst),
      mode("PAL", "pal ", 720, 576, 1000, 25000, bmdUpperFieldFirst),
      mode("720p50", "hp50", 1280, 720, 1000, 50000, bmdProgressiveFrame),
      mode("720p59.94", "hp59", 1280, 720, 1001, 60000, bmdProgressiveFrame),
      mode("1080i50", "Hi50", 1920, 1080, 1000, 25000, bmdUpperFieldFirst),
      mode("1080i59.94", "Hi59", 1920, 1080, 1001, 30000, bmdUpperFieldFirst),
      mode("1080p23.98", "23ps", 1920, 1080, 1001, 24000, bmdProgressiveFrame),
      mode("1080p24", "24ps", 1920, 1080, 1000, 24000, bmdProgressiveFrame),
      mode("1080p25", "Hp25", 1920, 1080, 1000, 25000, bmdProgressiveFrame),
      mode("1080p29.97", "Hp29", 1920, 1080, 1001, 30000, bmdProgressiveFrame),
      mode("1080p30", "Hp30", 1920, 1080, 1000, 30000, bmdProgressiveFrame),
      mode("1080p50", "Hp50", 1920, 1080, 1000, 50000, bmdProgressiveFrame),
      mode("1080p59.94", "Hp59", 1920, 1080, 1001, 60000, bmdProgressiveFrame),
      mode("1080p60", "Hp60", 1920, 1080, 1000, 60000, bmdProgressiveFrame),
  };
  return modes;
}

// Equals what ParseSoftDriverConfig() makes of a "cards" list with one empty object; the defaults
// set in parseCard() have to change together with these.
SoftDriverConfig DefaultSoftDriverConfig() {
  SoftDriverConfig config;
  config.driverVersion = kSoftCardDefaultVersion;
  SoftCardConfig card;
  card.modelName = kDefaultModelName;
  card.internalKeying = true;
  card.externalKeying = true;
  card.modes = StandardSoftCardModes();
  config.cards.push_back(std::move(card));
  return config;
}

// Both pointers may be null; with a null config the text is only checked. An empty object is valid
// and gives the default version with no cards at all, unlike DefaultSoftDriverConfig(), which has
// one.
bool ParseSoftDriverConfig(std::string_view json, SoftDriverConfig* config, std::string* error) {
  rapidjson::Document doc;
  // Iterative: the nesting depth of a file must not be bounded by the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError())
    return fail(error, std::string("JSON error at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
                           rapidjson::GetParseError_En(doc.GetParseError()));
  if (!doc.IsObject()) return fail(error, "the configuration must be an object");
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    const std::string key = it->name.GetString();
    if (key != "driverVersion" && key != "cards") return fail(error, "unknown key \"" + key + "\"");
  }
  SoftDriverConfig parsed;
  parsed.driverVersion = kSoftCardDefaultVersion;
  auto version = doc.FindMember("driverVersion");
  if (version != doc.MemberEnd()) {
    // Null is not the same as a missing key: it clears the version, while a missing key keeps the
    // default set above.
    if (version->value.IsNull()) parsed.driverVersion.reset();
    else if (version->value.IsString()) parsed.driverVersion = version->value.GetString();
    else return fail(error, "\"driverVersion\" must be a text or null");
  }
  auto cards = doc.FindMember("cards");
  if (cards != doc.MemberEnd()) {
    if (!cards->value.IsArray()) return fail(error, "\"cards\" must be a list");
    for (const auto& entry : cards->value.GetArray()) {
      SoftCardConfig card;
      if (!parseCard(entry, &card, error)) return false;
      parsed.cards.push_back(std::move(card));
    }
  }
  if (config) *config = std::move(parsed);
  return true;
}

bool LoadSoftDriverConfig(SoftDriverConfig* config, std::string* error) {
  const char* path = std::getenv(kConfigVariable);
  // A variable set to an empty text counts as unset. A path that cannot be opened is an error and
  // does not fall back to the defaults.
  if (!path || !*path) {
    if (config) *config = DefaultSoftDriverConfig();
    return true;
  }
  // Binary mode keeps the bytes as they are on disk, so the offset in a JSON error matches the
  // position in the file.
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(error, std::string("cannot open ") + path);
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return fail(error, std::string("cannot read ") + path);
  // The parser's reason is collected locally so that the path can be put in front of it. An empty
  // file also ends here, as a JSON error.
  std::string reason;
  if (!ParseSoftDriverConfig(text.str(), config, &reason)) return fail(error, std::string(path) + ": " + reason);
  return true;
}
