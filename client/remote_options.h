#pragma once

// The command line of halvorn-remote: connection options, one command and its
// typed arguments. Parsing never touches the network or the settings folder.

#include <optional>
#include <string>
#include <vector>

namespace remote_client {

constexpr int kExitSuccess = 0;
constexpr int kExitRefused = 1;  // the keyer answered "succeed" : false
constexpr int kExitFailure = 2;  // bad arguments, no connection, no authentication, no reply in time

enum class CommandKind {
  Status, Load, Level, Online, Offline, Keying, Mode, Card, Preview, Zoom, Snapshot,
  Bookmarks, BookmarkAdd, BookmarkDelete, Js, Eval, Stats, Watch,
};

struct RemoteOptions {
  std::string host = "127.0.0.1";
  std::optional<int> port;               // none: the port of the local settings.db, else 8081
  std::string user = "User";             // the user of a fresh installation
  std::optional<std::string> passwordFile;  // none: the empty password of a fresh installation; "-" reads stdin
  bool json = false;
  int timeoutSeconds = 15;               // for each awaited reply
  bool help = false;

  CommandKind command = CommandKind::Status;
  std::string commandName;
  // Already checked and in the protocol's form: a key level 0..255, a key-mode
  // name, a zoom entry text, a bookmark id, a URL, a script, a file name.
  std::string text;
  int number = 0;
  bool on = false;
  std::optional<std::string> title;  // bookmark-add's own title; none: the page's
};

struct ParseResult {
  std::optional<RemoteOptions> options;
  std::string error;  // set when options is empty
};

ParseResult ParseRemoteCommandLine(const std::vector<std::string>& args);

// The --help text: the synopsis, every option and every command.
std::string RemoteUsage();

}  // namespace remote_client
