// Settings folder, decimal reading, text helpers and the debug output switch.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/data_folder.h"
#include "platform/decimal.h"
#include "platform/text.h"
#include "tests/support/temp_data_folder.h"

TEST(DataFolder, FollowsXdgDataHomeElseHomeLocalShare) {
  testsupport::TempDataFolder folder;
  EXPECT_EQ(platform::settingsDatabasePath(), folder.path() + "/Korvane/settings.db");
  EXPECT_TRUE(platform::createDirectory(platform::korvaneDataFolder()));
  EXPECT_TRUE(platform::createDirectory(platform::korvaneDataFolder()));  // existing: no error
  EXPECT_TRUE(std::filesystem::is_directory(folder.korvane()));

  // A variable that is set but empty must count the same as an unset one, so the folder now has to
  // come from HOME.
  setenv("XDG_DATA_HOME", "", 1);
  // Building a std::string from a null pointer is undefined, so an unset HOME becomes an empty
  // string and the check below is skipped.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (!home.empty()) {
    EXPECT_EQ(platform::localAppDataFolder(), home + "/.local/share");
  }
}

// The expected order is an absolute XDG_DATA_HOME, then an absolute HOME with /.local/share added,
// then the home directory in the account database. A relative or empty value falls through to the
// next source: "playout/data" with HOME "/home/op" gives "/home/op/.local/share".
TEST(DataFolder, OnlyAbsolutePathsCount) {
  // Restores both variables however the test ends.
  struct Saved {
    const char* name;
    // Holds a copy, since a later setenv may invalidate the pointer from getenv. No value means
    // the variable was unset, which the destructor restores differently from an empty one.
    std::optional<std::string> value;
    explicit Saved(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~Saved() { value ? setenv(name, value->c_str(), 1) : unsetenv(name); }
  } xdg("XDG_DATA_HOME"), home("HOME");
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  // getpwuid returns storage that a later call may overwrite, so the directory is copied before
  // the code under test runs.
  const std::string accountData = std::string(account->pw_dir) + "/.local/share";

  struct Case {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    std::string folder;
  };
  const Case cases[] = {
      {"/srv/playout/data", "/home/op", "/srv/playout/data"},
      {"", "/home/op", "/home/op/.local/share"},
      {nullptr, "/home/op", "/home/op/.local/share"},
      {"playout/data", "/home/op", "/home/op/.local/share"},
      {"./data", nullptr, accountData},
      {nullptr, "", accountData},
      {nullptr, "op", accountData},
  };
  for (const Case& c : cases) {
    // Both variables are set or cleared for each row, so nothing carries over from the row before.
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(platform::localAppDataFolder(), c.folder)
        << "XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

TEST(Decimal, ReadsLikeAtoi) {
  struct Case { const char* text; int value; };
  // Reading stops at the first character that doesn't fit, so "12.5" gives 12, and a sign must
  // touch its digits, so "- 1" gives 0. Values beyond int clamp to its limits.
  const Case cases[] = {
      {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"abc", 0}, {"", 0}, {"12.5", 12},
      {"\t 99 ", 99}, {"- 1", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::readDecimal(c.text), c.value) << c.text;
  EXPECT_EQ(platform::readDecimal(static_cast<const char*>(nullptr)), 0);
}

TEST(Decimal, Reads64BitValuesLikeAtollAndClampsBeyondThem) {
  struct Case { const char* text; long long value; };
  // 4294967297 is 2^32 + 1 and would come out as 1 if cut to 32 bits; 9007199254740993 is 2^53 +
  // 1, which a double cannot hold. The minimum is written as a subtraction because
  // 9223372036854775808 does not fit a long long literal.
  const Case cases[] = {
      {"4294967297", 4294967297LL}, {" +9007199254740993 ", 9007199254740993LL}, {"-4294967297", -4294967297LL},
      {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", 9223372036854775807LL},
      {"99999999999999999999999", 9223372036854775807LL}, {"-9223372036854775808", -9223372036854775807LL - 1},
      {"-99999999999999999999999", -9223372036854775807LL - 1}, {"abc", 0}, {"", 0}, {"12x", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::readDecimal64(c.text), c.value) << c.text;
  EXPECT_EQ(platform::readDecimal64(static_cast<const char*>(nullptr)), 0);
}

TEST(Text, InvalidDatabaseBytesBecomeValidUtf8AndCaseFoldsForAllOfUnicode) {
  EXPECT_EQ(platform::fromAnsi(std::string_view("Caf\xc3\xa9")), "Caf\xc3\xa9");
  // The byte ff never occurs in UTF-8 and becomes U+FFFD, encoded as ef bf bd. The literals are
  // split because a following b would be read as another hex digit of the escape.
  EXPECT_EQ(platform::fromAnsi(std::string_view("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(platform::equalsNoCase("REQUEST", "request"));
  EXPECT_FALSE(platform::equalsNoCase("request", "requests"));
  EXPECT_TRUE(platform::startsWithNoCase("1080i50", "1080I"));
  EXPECT_FALSE(platform::startsWithNoCase("720p50", "1080"));

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"ÉCRAN", "écran", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"КАМЕРА", "камера", true},
      {"STRASSE", "straße", true},  // ß folds to ss
      {"é", "e", false},            // an accent is not case
      {"a\xff", "A\xff", true},     // stray bytes compare alike
  };
  for (const Case& c : cases) EXPECT_EQ(platform::equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(platform::startsWithNoCase("Écran 2", "éCR"));
  // The prefix has six letters but matches the five of "Straß", so lengths can only be compared
  // after folding.
  EXPECT_TRUE(platform::startsWithNoCase("Straße 1", "STRASS"));
  EXPECT_FALSE(platform::startsWithNoCase("é", "ét"));
}
