// The client's own pieces, without a keyer: its command line, its reading of
// replies (the template calls, statistics and status events among them) and
// the snapshot file.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/remote_options.h"
#include "client/reply_text_view.h"
#include "client/snapshot_file.h"

using namespace remote_client;

namespace {

// Checks the client's functions directly, with no keyer and no child process: command line words
// become options or an error, reply text becomes a message and then printed lines, and snapshot
// data becomes bytes and a file. Most tests are tables of inputs with the exact result, so a new
// case is usually one more row. The reply tests go through ParseKeyerMessage first and hand the
// data it found to the function that prints it. Only the last test touches the disk, in a
// temporary folder it removes at its end.
struct OptionCase {
  std::vector<std::string> args;
  bool ok;
  std::string expected;  // the protocol-form argument when ok, else a piece of the error
  // Rows that leave this out require 0. The zoom rows do so although they carry a number, because
  // zoom keeps its value as text.
  int number = 0;
};

TEST(ClientCommandLine, TypedArgumentsAndErrors) {
  // The rows sit on both sides of each limit, such as 255 and 256. "12.5" and "12abc" show that
  // the whole word must be a number, "-1" that it is judged as a level and not as an option, and
  // "INTERNAL" that case counts. "--" ends the options, so the word after it is the command.
  const OptionCase cases[] = {
      {{"status"}, true, ""},
      {{"level", "128"}, true, "", 128},
      {{"level", "0"}, true, "", 0},
      {{"level", "255"}, true, "", 255},
      {{"level", "256"}, false, "0 to 255"},
      {{"level", "-1"}, false, "0 to 255"},
      {{"level", "12.5"}, false, "0 to 255"},
      {{"level", "12abc"}, false, "0 to 255"},
      {{"keying", "internal"}, true, "internalKeying"},
      {{"keying", "external"}, true, "externalKeying"},
      {{"keying", "none"}, true, "noKeying"},
      {{"keying", "INTERNAL"}, false, "unknown keying"},
      {{"zoom", "50"}, true, "50"},
      {{"zoom", "100"}, true, "100"},
      {{"zoom", "5"}, false, "25, 50, 75 or 100"},
      {{"zoom", "60"}, false, "25, 50, 75 or 100"},
      {{"preview", "maybe"}, false, "on or off"},
      {{"bookmark-delete", "7"}, true, "7", 7},
      {{"bookmark-delete", "0"}, false, "from 1 up"},
      {{"bookmark-delete", "abc"}, false, "from 1 up"},
      {{"bookmark-add", "http://a/"}, true, "http://a/"},
      {{"bookmark-add", "http://a/", "Title"}, true, "http://a/"},
      {{"bookmark-add", "http://a/", ""}, false, "title must not be empty"},
      {{"bookmark-add", "http://a/", "T", "more"}, false, "a URL and, if given, a title"},
      {{"load", ""}, false, "must not be empty"},
      {{"load"}, false, "takes one argument: URL"},
      {{"status", "extra"}, false, "takes no argument"},
      {{"eval", "1+2"}, true, "1+2"},
      {{"frobnicate"}, false, "unknown command"},
      {{}, false, "no command"},
      {{"--port", "0", "status"}, false, "1 to 65535"},
      {{"--port", "70000", "status"}, false, "1 to 65535"},
      {{"--port"}, false, "needs a value"},
      {{"--timeout", "0", "status"}, false, "1 to 3600"},
      {{"--password", "secret", "status"}, false, "--password-file"},
      {{"--bogus", "status"}, false, "unknown option"},
      {{"--", "status"}, true, ""},
  };
  for (const OptionCase& c : cases) {
    std::string joined;
    // The brackets keep an empty argument visible in a failure message: load with an empty URL
    // shows as [load][].
    for (const auto& a : c.args) joined += "[" + a + "]";
    const ParseResult result = ParseRemoteCommandLine(c.args);
    // This has to stop the test, since the next lines read the options, which exist only after a
    // successful parse.
    ASSERT_EQ(result.options.has_value(), c.ok) << joined << ": " << result.error;
    if (c.ok) {
      EXPECT_EQ(result.options->text, c.expected) << joined;
      EXPECT_EQ(result.options->number, c.number) << joined;
    } else {
      EXPECT_NE(result.error.find(c.expected), std::string::npos) << joined << ": " << result.error;
    }
  }
}

TEST(ClientCommandLine, ABookmarksOwnTitleIsKeptApart) {
  EXPECT_EQ(ParseRemoteCommandLine({"bookmark-add", "http://a/", "Lower third"}).options->title, "Lower third");
  // A title that was not given stays unset instead of becoming an empty string; an empty one typed
  // by the user is an error, as the table above shows.
  EXPECT_EQ(ParseRemoteCommandLine({"bookmark-add", "http://a/"}).options->title, std::nullopt);
}

TEST(ClientCommandLine, ConnectionOptionsInBothForms) {
  // --json takes no value, so the --timeout after it must be read as the next option.
  const ParseResult spaced = ParseRemoteCommandLine(
      {"--host", "keyer1", "--port", "9000", "--user", "op", "--password-file", "/run/pw", "--json", "--timeout", "3", "online"});
  ASSERT_TRUE(spaced.options) << spaced.error;
  EXPECT_EQ(spaced.options->host, "keyer1");
  EXPECT_EQ(spaced.options->port, 9000);
  EXPECT_EQ(spaced.options->user, "op");
  EXPECT_EQ(spaced.options->passwordFile, "/run/pw");
  EXPECT_TRUE(spaced.options->json);
  EXPECT_EQ(spaced.options->timeoutSeconds, 3);
  EXPECT_EQ(spaced.options->command, CommandKind::Online);

  // "--user=" gives an empty name, which counts as a value and replaces the default "User".
  const ParseResult joined = ParseRemoteCommandLine({"--port=9001", "--user=", "status"});
  ASSERT_TRUE(joined.options) << joined.error;
  EXPECT_EQ(joined.options->port, 9001);
  EXPECT_EQ(joined.options->user, "");

  // Without options: the local keyer, the default user, no password file.
  const ParseResult plain = ParseRemoteCommandLine({"status"});
  ASSERT_TRUE(plain.options);
  EXPECT_EQ(plain.options->host, "127.0.0.1");
  // An unset port is different from any number: it tells the client to look in the local settings.
  EXPECT_FALSE(plain.options->port);
  EXPECT_EQ(plain.options->user, "User");
  EXPECT_FALSE(plain.options->passwordFile);
}

TEST(ClientCommandLine, HelpListsEveryCommandAndThePasswordRule) {
  const ParseResult help = ParseRemoteCommandLine({"--help"});
  ASSERT_TRUE(help.options);
  EXPECT_TRUE(help.options->help);
  const std::string usage = RemoteUsage();
  // The two spaces before each name tie the match to the indented lists, so that a short word such
  // as "level" is not found in running text alone.
  for (const char* name : {"status", "load URL", "level", "online", "offline", "keying", "mode NAME", "card NAME",
                           "preview on|off", "zoom", "snapshot FILE.png", "bookmarks", "bookmark-add URL",
                           "bookmark-delete ID", "js SCRIPT", "eval SCRIPT", "stats", "watch", "--password-file"})
    EXPECT_NE(usage.find(std::string("  ") + name), std::string::npos) << name;
  EXPECT_NE(usage.find("command line is visible"), std::string::npos);
}

std::string DataOf(const std::string& reply) {
  KeyerMessage message;
  ParseKeyerMessage(reply, message);
  EXPECT_TRUE(message.valid) << reply;
  return message.data ? ScriptValueText(*message.data) : std::string("<none>");
}

TEST(ClientReplies, TemplateCallResults) {
  const std::string prefix = "{\"type\" : \"response\", \"id\" : \"evaluateJavascript\" , \"succeed\" : ";
  // A string loses its quotes and escapes at the top level, while objects and arrays are written
  // as JSON without spaces.
  const struct {
    std::string reply;
    std::string printed;
  } cases[] = {
      {prefix + "true , \"data\" : 3}", "3"},
      {prefix + "true , \"data\" : \"text \\\"quoted\\\"\"}", "text \"quoted\""},
      {prefix + "true , \"data\" : {\"a\" : [1, 2.5, null], \"b\" : true}}", "{\"a\":[1,2.5,null],\"b\":true}"},
      {prefix + "true , \"data\" : null}", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataOf(c.reply), c.printed) << c.reply;

  KeyerMessage failed;
  ParseKeyerMessage(prefix + "false , \"error\" : \"ReferenceError: Can't find variable: nope\"}", failed);
  ASSERT_TRUE(failed.valid);
  EXPECT_EQ(failed.id, "evaluateJavascript");
  EXPECT_EQ(failed.succeed, false);
  EXPECT_EQ(failed.error, "ReferenceError: Can't find variable: nope");

  // Empty text, text that is not JSON, an array, an object without an id and an id that is not a
  // string. A fresh message in each round keeps an earlier result from hiding a wrong one.
  for (const char* broken : {"", "not json", "[1,2]", "{\"type\" : \"response\"}", "{\"id\" : 5}"}) {
    KeyerMessage message;
    ParseKeyerMessage(broken, message);
    EXPECT_FALSE(message.valid) << broken;
  }
}

TEST(ClientReplies, StatisticsKeepTheKeyersDigits) {
  KeyerMessage message;
  // The last argument, true, is left out in the other calls. It goes with a reading that keeps
  // numbers as they were written: 29.970 must not shrink to 29.97.
  ParseKeyerMessage(
      "{\"type\" : \"response\", \"id\" : \"getOutputStatistics\" , \"succeed\" : true , \"data\" : {\"videoMode\" : "
      "\"1080i59.94\", \"framesPerSecond\" : 29.970, \"secondsRunning\" : 12.500, \"framesDisplayed\" : 374, "
      "\"framesLate\" : 0, \"framesDropped\" : 1, \"picturesLate\" : 2, \"latencyFields\" : 4, \"pageClock\" : true}}",
      message, true);
  ASSERT_TRUE(message.valid && message.data);
  // The whole text is compared, so the order of the rows and the padding that lines up the values
  // count too.
  EXPECT_EQ(StatisticsLines(*message.data),
            "Video mode:        1080i59.94\n"
            "Frames per second: 29.970\n"
            "Seconds running:   12.500\n"
            "Frames displayed:  374\n"
            "Frames late:       0\n"
            "Frames dropped:    1\n"
            "Pictures late:     2\n"
            "Latency in fields: 4\n"
            "Page clock:        true\n");
}

TEST(ClientReplies, StatusAndStatusEvents) {
  // A status reply and a status event carry the same members; the event adds onAir. The level and
  // the zoom are strings here, and the URL holds a space on purpose for the quoting below.
  const std::string members =
      "\"currentStatus\" : \"OK\", \"currentUrl\": \"http://h/a b\", \"currentVideoCaptureDevice\" : \"Software Card 1\", "
      "\"currentVideoMode\" : \"1080i50\", \"currentKeyingMode\" : \"internalKeying\", \"currentKeyLevel\" : \"255\", "
      "\"currentLocalPreviewZoom\" : \"50\", \"currentLocalPreviewStatus\" : \"true\", \"currentAudioDevice\" : \"\"";
  KeyerMessage status;
  ParseKeyerMessage("{\"type\" : \"response\", \"id\" : \"trevalonStatus\" , \"succeed\" : true, \"data\" : {" + members + "}}",
                    status);
  ASSERT_TRUE(status.valid && status.data);
  const std::string lines = StatusLines(*status.data);
  // Labels are padded so that values start at column 15, the zoom gets its percent sign, and a
  // device without a name still has its row.
  EXPECT_NE(lines.find("URL:           http://h/a b\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Key level:     255\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Preview zoom:  50 %\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Audio device:  \n"), std::string::npos) << lines;

  // The level is 255 in both rounds, so the first words can come only from onAir, not from the
  // level.
  for (const bool onAir : {true, false}) {
    KeyerMessage event;
    ParseKeyerMessage("{\"type\" : \"notification\", \"id\" : \"statusChanged\", \"data\" : {" + members +
                          ", \"onAir\" : " + (onAir ? "true" : "false") + "}}",
                      event);
    ASSERT_TRUE(event.valid && event.data);
    // An event has no succeed member, and the message must not claim success for it.
    EXPECT_FALSE(event.succeed);
    // Values stand in quotes so that the space in the URL does not look like the start of the next
    // member. currentStatus is left out of the line.
    EXPECT_EQ(StatusChangeLine(*event.data),
              std::string(onAir ? "ON AIR" : "OFF AIR") +
                  " currentUrl=\"http://h/a b\" currentVideoCaptureDevice=\"Software Card 1\" currentVideoMode=\"1080i50\" "
                  "currentKeyingMode=\"internalKeying\" currentKeyLevel=\"255\" currentLocalPreviewZoom=\"50\" "
                  "currentLocalPreviewStatus=\"true\" currentAudioDevice=\"\"");
  }
}

TEST(ClientReplies, BookmarkList) {
  KeyerMessage list;
  ParseKeyerMessage("{\"type\" : \"response\", \"id\" : \"getBookmarkList\" , \"succeed\" : true , \"data\" : "
                    "[{\"id\" : \"3\", \"url\" : \"http://a/\"}, {\"id\" : \"12\", \"url\" : \"http://b/?q=\\\"x\\\"\"}]}",
                    list);
  ASSERT_TRUE(list.valid && list.data);
  // The keyer's order is kept and ids stay text; an escaped quote in a URL is printed as a plain
  // one.
  EXPECT_EQ(BookmarkLines(*list.data), "3\thttp://a/\n12\thttp://b/?q=\"x\"\n");
}

TEST(ClientSnapshot, DecodesTheKeyersBase64) {
  // "%3D" stands for "=" on the wire; one and two padding characters.
  const struct {
    // Four characters of six bits make three bytes, so "TWFu" gives "Man"; one padding sign leaves
    // two bytes and two leave one. Empty data is valid and gives no bytes. Missing padding,
    // padding in the middle, a foreign character and a line end are refused.
    std::string data;
    bool ok;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"TWFu", true, {'M', 'a', 'n'}},
      {"TWE%3D", true, {'M', 'a'}},
      {"TQ%3D%3D", true, {'M'}},
      {"", true, {}},
      {"TWE", false, {}},
      {"TW!u", false, {}},
      {"T%3DFu", false, {}},
      {"TWFu\n", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(DecodeSnapshotData(c.data, bytes), c.ok) << c.data;
    // After a refusal the contents of bytes are not checked, so callers should not count on them.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.data;
    }
  }
}

TEST(ClientSnapshot, PngHeaderAndWholeFiles) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 5, 0, 0, 0, 2, 0xD0, 8, 6, 0, 0, 0, 1, 2, 3, 4};
  std::uint32_t width = 0, height = 0;
  // Sizes are four bytes, highest first: 0, 0, 5, 0 is 5 x 256 = 1280, and 0, 0, 2, 0xD0 is 512 +
  // 208 = 720.
  ASSERT_TRUE(PngSize(png, width, height));
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);
  std::vector<std::uint8_t> notPng = png;
  notPng[1] = 'J';
  EXPECT_FALSE(PngSize(notPng, width, height));
  // 20 bytes end right after the width (8 + 4 + 4 + 4), so the height is missing and the header
  // must be refused rather than read past its end.
  EXPECT_FALSE(PngSize(std::vector<std::uint8_t>(png.begin(), png.begin() + 20), width, height));

  // The process id keeps test runs at the same time out of each other's folders.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("client-snapshot-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "shot.png").string();
  // An empty string means success; otherwise the result is the reason.
  EXPECT_EQ(WriteFileWhole(path, png), "");
  std::ifstream in(path, std::ios::binary);
  // The data holds zeros and line end bytes, so a write or read in text mode could show up as a
  // difference.
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), png);
  // A folder that does not exist: a clear error and nothing left behind.
  const std::string why = WriteFileWhole((folder / "missing" / "shot.png").string(), png);
  EXPECT_NE(why.find("cannot create a file beside"), std::string::npos) << why;
  // A default-made iterator is the end, so this counts the entries: shot.png from the first write
  // and no leftover from the failed one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
