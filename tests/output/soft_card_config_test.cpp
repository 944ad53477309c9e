// The software card's configuration reader against hostile files: whatever
// the file holds, the driver gets a configuration or a reason, never a crash.

#include <string>

#include <gtest/gtest.h>

#include "keyer/output/soft_card_config.h"

namespace {

TEST(SoftCardConfigReader, DeepNestingIsRefusedWithAReason) {
  // About a megabyte of nesting: parsed recursively this would overflow the stack.
  const std::string arrays(1u << 20, '[');
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"cards\":";
  struct Case {
    const char* name;
    const std::string& text;
  };
  const Case cases[] = {{"arrays", arrays}, {"objects", objects}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftDriverConfig config;
    std::string error;
    EXPECT_FALSE(ParseSoftDriverConfig(c.text, &config, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
