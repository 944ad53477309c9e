#pragma once

// The editor program: runs its one dialog modally and ends with it.
class CUlmiroApp {
 public:
  // Returns false when the program should end, which is always once the
  // dialog is closed; the program has no message loop of its own.
  bool InitInstance(int argc, char** argv);
};
