// main() of every test program: GTK (with its C++ wrappers) is initialised
// when a display is there,
// so the same programs run the screen-free tests anywhere.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const char* display = std::getenv("DISPLAY");
  if (display && *display && gtk_init_check(&argc, &argv)) Gtk::Main::init_gtkmm_internals();
  return RUN_ALL_TESTS();
}
