// The keyer's command-line parser over any argument list: the input is split
// at line feeds into arguments (zero bytes stay inside them). Parsing never
// crashes, never shows a real box, and leaves the fields in a state start-up
// can apply.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyer/app/custom_command_line_info.h"
#include "platform/message_box.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> splitArguments(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') arguments.emplace_back();
    else arguments.back() += static_cast<char>(data[i]);
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool hooked = [] {
    // The usage box is answered at once instead of being shown.
    platform::setMessageBoxHook([](const platform::MessageBoxRequest&) { return platform::IDOK; });
    return true;
  }();
  (void)hooked;

  const std::vector<std::string> arguments = splitArguments(data, size);

  // As the program gets them: C strings after the program name.
  std::vector<const char*> argv{"halvorn"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  CCustomCommandLineInfo fromArgv;
  fromArgv.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  check(fromArgv.m_bHelpShown == 0 || fromArgv.m_bHelpShown == 1);
  check(fromArgv.m_bUrlArg || fromArgv.m_strUrlArg.empty());

  // Argument by argument, zero bytes included.
  CCustomCommandLineInfo direct;
  bool sawUrl = false;
  for (const std::string& argument : arguments) {
    direct.ParseParam(argument, false, false);
    sawUrl = sawUrl || argument.find("url=") != std::string::npos;
  }
  check(direct.m_bUrlArg == sawUrl);
  return 0;
}
