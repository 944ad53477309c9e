// What one library's link closure loads into a program: the objects the
// dynamic loader mapped at start, compared with the window toolkit's and with
// the objects the library must stay clear of.

#include <link.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Shared objects of GTK 3, GDK 3, their C++ bindings and WebKitGTK.
constexpr const char* kToolkitObjects[] = {"libgtk-3", "libgdk-3", "libgtkmm-3", "libgdkmm-3", "libwebkit2gtk",
                                           "libjavascriptcoregtk"};

// Objects of libraries the probed one must not link (a driver's, for the card
// interfaces); empty for most.
constexpr const char* kForbiddenObjects[] = {KORVANE_FORBIDDEN_OBJECTS nullptr};

// File names (without folder) of every object loaded into this process.
std::vector<std::string> loadedObjects() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (!path.empty()) static_cast<std::vector<std::string>*>(data)->push_back(path.substr(path.rfind('/') + 1));
        return 0;
      },
      &names);
  return names;
}

bool loaded(const std::vector<std::string>& objects, const std::string& prefix) {
  return std::any_of(objects.begin(), objects.end(),
                     [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

std::string listing(const std::vector<std::string>& objects) {
  std::string text;
  for (const std::string& name : objects) text += "\n  " + name;
  return text;
}

TEST(LinkClosure, ToolkitOnlyWhereDeclared) {
  const std::vector<std::string> objects = loadedObjects();
  SCOPED_TRACE(std::string(KORVANE_PROBED_LIBRARY) + " loads:" + listing(objects));
  ASSERT_TRUE(loaded(objects, KORVANE_EXPECTED_OBJECT)) << "the probe does not see its own library's closure";
  if (KORVANE_TOOLKIT_EXPECTED) {
    EXPECT_TRUE(loaded(objects, "libgtk-3"));
  } else {
    for (const char* toolkit : kToolkitObjects) EXPECT_FALSE(loaded(objects, toolkit)) << toolkit;
  }
  for (const char* forbidden : kForbiddenObjects)
    if (forbidden) EXPECT_FALSE(loaded(objects, forbidden)) << forbidden;
}

}  // namespace
