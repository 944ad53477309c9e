#include "keyer/app/halvorn_app.h"
#include "platform/private_display.h"

int main(int argc, char** argv) {
  // --headless: a private X server of its own, before anything opens a display.
  if (platform::TakeHeadlessOption(argc, argv) && !platform::StartPrivateDisplay()) return 1;
  theApp.InitInstance(argc, argv);
  return 0;
}
