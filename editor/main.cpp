/*
 * Runs the editor's application object; the exit code is 0 even when start-up fails.
 */
#include "editor/ulmiro_app.h"

namespace {
CUlmiroApp theApp;
}  // namespace

int main(int argc, char** argv) {
  theApp.InitInstance(argc, argv);
  return 0;
}
