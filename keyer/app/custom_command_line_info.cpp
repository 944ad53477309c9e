#include "keyer/app/custom_command_line_info.h"

#include <cstdio>

#include "platform/decimal.h"
#include "platform/message_box.h"

namespace {

constexpr const char kUsageText[] =
    "url=[http://www.example.com/lower-third.html]\n"
    "mode=[0,1,2...]\n"
    "zoom=[0(100%),1(25%),2(50%),3(75%)]\n"
    "preview=[0,1]\n"
    "keying=[0(no keying),1(internal keying),2(external keying)]\n"
    "keylevel=[0-255]\n";

// Removes every occurrence of name from text.
std::string removeAll(std::string text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) text.erase(at, name.size());
  return text;
}

}  // namespace

void CCustomCommandLineInfo::ParseCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string param = argv[i] ? argv[i] : "";
    bool flag = !param.empty() && (param[0] == '-' || param[0] == '/');
    if (flag) param.erase(0, 1);
    ParseParam(param, flag, i == argc - 1);
  }
}

void CCustomCommandLineInfo::ParseParam(const std::string& param, bool, bool) {
  auto has = [&](const char* name) { return param.find(name) != std::string::npos; };
  auto value = [&](const char* name) { return removeAll(param, name); };

  if (has("url=")) {
    // An address may itself carry "url=" (a query such as ?returnurl=...), so
    // the value is everything after the first "url=", exactly as given.
    m_strUrlArg = param.substr(param.find("url=") + 4);
    m_bUrlArg = true;
  } else if (has("mode=")) {
    m_strModeArg = value("mode=");
  } else if (has("zoom=")) {
    m_nZoomArg = platform::readDecimal(value("zoom="));
  } else if (has("preview=")) {
    m_nPreviewArg = platform::readDecimal(value("preview="));
  } else if (has("keying=")) {
    m_nKeyingArg = platform::readDecimal(value("keying="));
  } else if (has("keylevel=")) {
    m_nKeyLevelArg = platform::readDecimal(value("keylevel="));
  } else if (has("?")) {
    // Also on standard output, for a shell or a keyer without a screen.
    std::fputs(kUsageText, stdout);
    std::fflush(stdout);
    platform::messageBox(nullptr, kUsageText, "Help", platform::MessageBoxButtons::Ok);
    m_bHelpShown = 1;
  }
}
