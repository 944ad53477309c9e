#pragma once

#include "keyer/app/custom_command_line_info.h"

// The keyer's application object: one per process.
class CHalvornApp {
 public:
  // Runs the keyer: parses the command line, runs the main window modally and
  // tears down. Always answers false, as the process ends when it returns.
  bool InitInstance(int argc, char** argv);

  const CCustomCommandLineInfo& commandLine() const { return m_cmdInfo; }

 private:
  CCustomCommandLineInfo m_cmdInfo;
};

extern CHalvornApp theApp;
