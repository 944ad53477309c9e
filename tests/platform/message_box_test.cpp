// The real non-blocking message box: asked for from another thread, it is
// built by the thread that runs the main loop, and it does not wait.

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "platform/message_box.h"
#include "tests/support/main_loop.h"

namespace {

// The box with this caption among the open windows, if it is there.
Gtk::Window* findBox(const std::string& caption) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels())
    if (window->get_title() == caption && window->get_visible()) return window;
  return nullptr;
}

TEST(MessageBox, NonBlockingBoxAskedForOnAnotherThreadOpensOnTheMainLoop) {
  if (!gdk_display_get_default()) GTEST_SKIP() << "needs a display";
  const std::string caption = "Error from the service thread";
  // Nobody runs the main loop while the other thread asks: the box must still
  // not be built on that thread.
  std::thread([&] { platform::messageBoxNonBlocking("The database is locked.", caption); }).join();
  EXPECT_EQ(findBox(caption), nullptr) << "the box was built on the thread that asked for it";

  ASSERT_TRUE(testsupport::pumpUntil([&] { return findBox(caption) != nullptr; }));
  auto* box = dynamic_cast<Gtk::MessageDialog*>(findBox(caption));
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->get_modal());
  box->response(platform::IDOK);
  EXPECT_TRUE(testsupport::pumpUntil([&] { return findBox(caption) == nullptr; }));
}

}  // namespace
