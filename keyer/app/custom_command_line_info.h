#pragma once

#include <string>

// The keyer's command line: url=, mode=, zoom=, preview=, keying=, keylevel=,
// pageclock= (0 turns the page clock off; not in the usage box) and ? for the
// usage box. Each argument is parsed on its own; a later
// argument of the same kind replaces the value of an earlier one.
class CCustomCommandLineInfo {
 public:
  virtual ~CCustomCommandLineInfo() = default;

  // Parses every argument after the program name, in order, each with one
  // leading '-' or '/' removed, as the framework's command-line parsing does.
  void ParseCommandLine(int argc, const char* const* argv);

  // One argument. The first option name that occurs anywhere in it decides
  // (case-sensitive, names tried in a fixed order); every occurrence of that
  // name is removed and the rest is the value. The flag and the last-argument
  // mark are not used.
  virtual void ParseParam(const std::string& param, bool flag, bool last);

  int m_nKeyingArg = -1;
  int m_nKeyLevelArg = -1;
  std::string m_strUrlArg;
  std::string m_strModeArg;
  bool m_bUrlArg = false;
  int m_nZoomArg = -1;
  int m_nPreviewArg = -1;
  bool m_bPageClock = true;  // pageclock=0: the page runs on the engine's own clock
  int m_bHelpShown = 0;
};
