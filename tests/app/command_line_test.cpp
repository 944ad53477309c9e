// The keyer's command line, argument by argument.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/custom_command_line_info.h"
#include "tests/support/message_box_recorder.h"

namespace {

// Feeds argument lists to the command line parser and checks the fields it sets together with the
// message boxes it raises. Each list is parsed into a fresh result, so no case sees values left by
// another. Two of the tests are tables: a new case is one more row, and its expectations cover the
// boxes as well as the fields.
struct Parsed {
  CCustomCommandLineInfo info;
  std::vector<testsupport::MessageBoxRecorder::Box> boxes;
};

// The recorder has to exist before parsing starts to catch the boxes, and they are copied out
// because it ends with this function. The argument list is taken by value, so adding the program
// name at the front changes only the copy.
Parsed parse(std::vector<const char*> args) {
  testsupport::MessageBoxRecorder boxes;
  Parsed parsed;
  args.insert(args.begin(), "halvorn");
  parsed.info.ParseCommandLine(static_cast<int>(args.size()), args.data());
  parsed.boxes = boxes.boxes();
  return parsed;
}

}  // namespace

TEST(CommandLine, QuestionMarkShowsTheUsageBoxOncePerArgument) {
  for (const char* help : {"?", "-?", "/?"}) {
    Parsed p = parse({help});
    ASSERT_EQ(p.boxes.size(), 1u) << help;
    EXPECT_EQ(p.info.m_bHelpShown, 1);
    EXPECT_EQ(p.boxes[0].caption, "Help");
    EXPECT_FALSE(p.boxes[0].hasOwner);
    EXPECT_EQ(p.boxes[0].buttons, platform::MessageBoxButtons::Ok);
  }
  // A help request does not end parsing: the keying argument between the two is still read, and
  // each request shows its own box.
  Parsed p = parse({"?", "keying=1", "-?"});
  EXPECT_EQ(p.boxes.size(), 2u);
  EXPECT_EQ(p.info.m_nKeyingArg, 1);

  const std::string text = parse({"?"}).boxes[0].text;
  std::vector<std::string> lines;
  // Collects only text that ends in a newline: "a\nb" would give just "a". The check on the last
  // character below makes sure that no unfinished line was left out.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(text.back(), '\n');
  // With the search limited to position 0, rfind matches only at the start, which makes this a
  // prefix test.
  EXPECT_EQ(lines[0].rfind("url=[", 0), 0u);
  EXPECT_EQ(lines[0].back(), ']');
  EXPECT_EQ(lines[1], "mode=[0,1,2...]");
  EXPECT_EQ(lines[2], "zoom=[0(100%),1(25%),2(50%),3(75%)]");
  EXPECT_EQ(lines[3], "preview=[0,1]");
  EXPECT_EQ(lines[4], "keying=[0(no keying),1(internal keying),2(external keying)]");
  EXPECT_EQ(lines[5], "keylevel=[0-255]");
}

TEST(CommandLine, PageClockIsOnUnlessTurnedOff) {
  struct Case {
    std::vector<const char*> args;
    bool pageClock;
  };
  // The setting is on by default, and a value that is not a number turns it off just as 0 does.
  // When the argument is repeated the last one wins, and inside an address the name is part of the
  // address.
  const Case cases[] = {
      {{"nothing"}, true},        {{"pageclock=0"}, false},    {{"/pageclock=0"}, false},
      {{"pageclock=1"}, true},    {{"pageclock=junk"}, false}, {{"pageclock=0", "pageclock=1"}, true},
      {{"PAGECLOCK=0"}, true},    {{"url=http://h/?pageclock=0"}, true},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.info.m_bPageClock, c.pageClock) << c.args[0];
    EXPECT_TRUE(p.boxes.empty()) << c.args[0];
  }
}

TEST(CommandLine, ArgumentTable) {
  // In the number fields -1 means that the argument was not given.
  struct Case {
    std::vector<const char*> args;
    int keying, keyLevel, zoom, preview;
    const char* url;
    bool urlArg;
    const char* mode;
    size_t boxes;
  };
  // Numbers arrive as typed, without a range check: keylevel=256 gives 256 and keying=7 gives 7.
  // Text that is not a number gives 0 and not -1, so "keylevel=abc" differs from leaving the
  // argument out.
  const Case cases[] = {
      // A URL with a question mark is a URL, not a help request.
      {{"url=http://host/page?a=1"}, -1, -1, -1, -1, "http://host/page?a=1", true, "", 0},
      {{"keying=1", "keylevel=100"}, 1, 100, -1, -1, "", false, "", 0},
      {{"keylevel=256"}, -1, 256, -1, -1, "", false, "", 0},
      {{"keylevel=-1"}, -1, -1, -1, -1, "", false, "", 0},
      {{"keylevel=abc"}, -1, 0, -1, -1, "", false, "", 0},
      // "url=" alone still counts as a given URL.
      {{"url="}, -1, -1, -1, -1, "", true, "", 0},
      {{"-url=x"}, -1, -1, -1, -1, "x", true, "", 0},
      // Names are case-sensitive: capitals are not recognised.
      {{"URL=http://x", "KEYING=2", "Zoom=1"}, -1, -1, -1, -1, "", false, "", 0},
      // The address is everything after the first "url=", as it stands: an
      // address that carries "url=" itself is kept whole.
      {{"url=http://h/x.html?returnurl=abc"}, -1, -1, -1, -1, "http://h/x.html?returnurl=abc", true, "", 0},
      {{"abcurl=defurl=ghi"}, -1, -1, -1, -1, "defurl=ghi", true, "", 0},
      {{"--url=http://h/"}, -1, -1, -1, -1, "http://h/", true, "", 0},
      // For the other names, text before a name stays and every occurrence of
      // the name goes.
      {{"abcmode=defmode=ghi"}, -1, -1, -1, -1, "", false, "abcdefghi", 0},
      {{"zoom=1", "zoom=3"}, -1, -1, 3, -1, "", false, "", 0},
      {{"mode=1080I"}, -1, -1, -1, -1, "", false, "1080I", 0},
      {{"mode=25"}, -1, -1, -1, -1, "", false, "25", 0},
      // The first name found anywhere decides: url= comes before mode=.
      {{"mode=url=x"}, -1, -1, -1, -1, "x", true, "", 0},
      {{"preview=1", "keying=7"}, 7, -1, -1, 1, "", false, "", 0},
      {{"/preview=junk"}, -1, -1, -1, 0, "", false, "", 0},
      {{"nothing", "--keying=1"}, -1, -1, -1, -1, "", false, "", 0},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    // Only the first argument labels a failure, so cases that begin alike print the same label.
    std::string label = c.args[0];
    EXPECT_EQ(p.info.m_nKeyingArg, c.keying) << label;
    EXPECT_EQ(p.info.m_nKeyLevelArg, c.keyLevel) << label;
    EXPECT_EQ(p.info.m_nZoomArg, c.zoom) << label;
    EXPECT_EQ(p.info.m_nPreviewArg, c.preview) << label;
    EXPECT_EQ(p.info.m_strUrlArg, c.url) << label;
    // The flag is what tells "url=" from no address at all, since the address is empty in both
    // cases.
    EXPECT_EQ(p.info.m_bUrlArg, c.urlArg) << label;
    EXPECT_EQ(p.info.m_strModeArg, c.mode) << label;
    EXPECT_EQ(p.boxes.size(), c.boxes) << label;
  }
}
