/*
 * Turns the argument list into either a filled RemoteOptions or one error text, and writes the
 * help text from the same command table. Options are read up to the first word that is not one;
 * that word is looked up in the table, and its row decides how many arguments may follow and which
 * check the argument gets. Parsing stops at the first problem, so a caller sees one error at a
 * time. Nothing is kept between calls.
 */
#include "client/remote_options.h"

#include <charconv>

namespace remote_client {

namespace {

// One row serves to find the command by name, to tell whether it takes an argument, to word its
// errors and to print its help line. A new command that takes an argument also needs a case in
// TakeArgument, whose default accepts the argument without storing it.
struct CommandChoice {
  const char* name;
  CommandKind kind;
  const char* argument;  // null: takes none
  const char* help;
};

// The commands in the order --help lists them.
constexpr CommandChoice kCommands[] = {
    {"status", CommandKind::Status, nullptr, "the keyer's state: URL, card, video mode, keying, key level, preview, audio"},
    {"load", CommandKind::Load, "URL", "put the page on air; waits until it has loaded"},
    {"level", CommandKind::Level, "0..255", "set the key level"},
    {"online", CommandKind::Online, nullptr, "key level 255, as the ONLINE button puts on the card"},
    {"offline", CommandKind::Offline, nullptr, "key level 0, as the OFFLINE button puts on the card"},
    {"keying", CommandKind::Keying, "internal|external|none", "set the keying mode"},
    {"mode", CommandKind::Mode, "NAME", "select the first video mode whose name begins with NAME (any case)"},
    {"card", CommandKind::Card, "NAME", "select the first card whose name begins with NAME (any case)"},
    {"preview", CommandKind::Preview, "on|off", "show or hide the local preview"},
    {"zoom", CommandKind::Zoom, "25|50|75|100", "set the local preview's zoom in per cent"},
    {"snapshot", CommandKind::Snapshot, "FILE.png", "write the next preview picture as a PNG file (needs output running and the preview shown)"},
    {"bookmarks", CommandKind::Bookmarks, nullptr, "list the bookmarks: id and URL"},
    {"bookmark-add", CommandKind::BookmarkAdd, "URL [TITLE]",
     "store a bookmark titled TITLE, without it with the title of the page on air"},
    {"bookmark-delete", CommandKind::BookmarkDelete, "ID", "delete the bookmark with that id"},
    {"js", CommandKind::Js, "SCRIPT", "run a script in the page, without a result"},
    {"eval", CommandKind::Eval, "SCRIPT", "run a script in the page and print its value (or the value of its promise) as JSON"},
    {"stats", CommandKind::Stats, nullptr, "the output's statistics: frames displayed, late, dropped, latency"},
    {"watch", CommandKind::Watch, nullptr, "print each change of the on-air state until interrupted (Ctrl-C)"},
};

// True only when the whole text is one decimal int. from_chars takes no leading blank or plus sign
// and stops at the first character that does not fit, so "12x" fails because at is not end, even
// though value already holds 12. A number too large for int fails by its error code. A minus sign
// is accepted, so callers test the range themselves.
bool ReadWhole(const std::string& text, int& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end;
}

// Needs a choice whose argument is not null; TakeArgument is called only for such rows. A bad
// level reads "level 0..255: the key level is ...".
std::string CommandArgumentError(const CommandChoice& choice, const std::string& why) {
  return std::string(choice.name) + " " + choice.argument + ": " + why;
}

// Checks the one argument and puts it into the protocol's form.
std::string TakeArgument(const CommandChoice& choice, const std::string& arg, RemoteOptions& options) {
  // An empty return means the argument was accepted. On failure options may already be changed, as
  // with level 300, which is stored before the range test; the caller then drops the options.
  switch (choice.kind) {
    case CommandKind::Level:
      if (!ReadWhole(arg, options.number) || options.number < 0 || options.number > 255)
        return CommandArgumentError(choice, "the key level is a whole number from 0 to 255, not \"" + arg + "\"");
      return "";
    case CommandKind::Keying:
      if (arg == "internal") options.text = "internalKeying";
      else if (arg == "external") options.text = "externalKeying";
      else if (arg == "none") options.text = "noKeying";
      else return CommandArgumentError(choice, "unknown keying \"" + arg + "\"");
      return "";
    case CommandKind::Preview:
      if (arg != "on" && arg != "off") return CommandArgumentError(choice, "say on or off, not \"" + arg + "\"");
      options.on = arg == "on";
      return "";
    case CommandKind::Zoom:
      // The keyer picks the first entry that begins with the text, so "5"
      // would mean 50 %; only the four entries themselves are taken.
      if (arg != "25" && arg != "50" && arg != "75" && arg != "100")
        return CommandArgumentError(choice, "the zoom is 25, 50, 75 or 100, not \"" + arg + "\"");
      options.text = arg;
      return "";
    case CommandKind::BookmarkDelete:
      if (!ReadWhole(arg, options.number) || options.number < 1)
        return CommandArgumentError(choice, "a bookmark id is a whole number from 1 up, not \"" + arg + "\"");
      // Rewritten from the number so that "007" becomes "7": the session later compares this text
      // with the ids in the keyer's list.
      options.text = std::to_string(options.number);
      return "";
    case CommandKind::Load:
    case CommandKind::Mode:
    case CommandKind::Card:
    case CommandKind::Snapshot:
    case CommandKind::BookmarkAdd:
    case CommandKind::Js:
    case CommandKind::Eval:
      if (arg.empty()) return CommandArgumentError(choice, "must not be empty");
      options.text = arg;
      return "";
    default:
      return "";
  }
}

// "--name value" or "--name=value"; advances i past what it took.
bool OptionValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                 std::string& error) {
  // The return value says whether this argument was the named option, not whether it was good.
  // With "--port" as the last word it returns true and sets error, so callers look at error before
  // value.
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return true;
    }
    // The next word is taken whatever it looks like, which lets "--password-file -" name standard
    // input. i now stands on the value, and the caller's loop steps past it.
    value = args[++i];
    return true;
  }
  // rfind from position 0 is a prefix test. The equals sign belongs to the prefix, so "--hosts=x"
  // does not count as --host, while "--host=" gives an empty value without an error.
  if (arg.rfind(name + "=", 0) == 0) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

ParseResult ParseRemoteCommandLine(const std::vector<std::string>& args) {
  RemoteOptions options;
  ParseResult result;
  auto fail = [&result](std::string error) {
    result.options.reset();
    result.error = std::move(error);
    return result;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it and needs no command, but a bad option before it is still
    // reported.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      result.options = options;
      return result;
    }
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg == "--password") return fail("--password is not taken: a password on the command line is seen by every user; use --password-file");
    if (arg == "--") {
      // break skips the loop's own step, so the "--" is passed here; the next word is then the
      // command even if it begins with a dash.
      ++i;
      break;
    }
    std::string value, error;
    if (OptionValue(args, i, "--host", value, error)) {
      if (!error.empty()) return fail(error);
      if (value.empty()) return fail("--host needs a host name or address");
      options.host = value;
    } else if (OptionValue(args, i, "--port", value, error)) {
      int port = 0;
      if (!error.empty()) return fail(error);
      if (!ReadWhole(value, port) || port < 1 || port > 65535) return fail("--port takes a TCP port from 1 to 65535, not \"" + value + "\"");
      options.port = port;
    } else if (OptionValue(args, i, "--user", value, error)) {
      if (!error.empty()) return fail(error);
      options.user = value;
    } else if (OptionValue(args, i, "--password-file", value, error)) {
      if (!error.empty()) return fail(error);
      if (value.empty()) return fail("--password-file needs a file name");
      options.passwordFile = value;
    } else if (OptionValue(args, i, "--timeout", value, error)) {
      int seconds = 0;
      if (!error.empty()) return fail(error);
      if (!ReadWhole(value, seconds) || seconds < 1 || seconds > 3600) return fail("--timeout takes seconds from 1 to 3600, not \"" + value + "\"");
      options.timeoutSeconds = seconds;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option " + arg);
    } else {
      // The first plain word ends the options. In "status --json" the --json therefore counts as
      // an argument, and the line is refused with "status takes no argument".
      break;
    }
  }

  if (i >= args.size()) return fail("no command given");
  const std::string& name = args[i++];
  const CommandChoice* choice = nullptr;
  for (const CommandChoice& candidate : kCommands)
    if (name == candidate.name) choice = &candidate;
  if (!choice) return fail("unknown command \"" + name + "\"");
  options.command = choice->kind;
  options.commandName = choice->name;

  const size_t wanted = choice->argument ? 1 : 0;
  // i already stands behind the command name, so this counts the words after it: 2 for
  // "bookmark-add URL TITLE".
  const size_t given = args.size() - i;
  if (choice->kind == CommandKind::BookmarkAdd && given == 2) {
    if (args[i + 1].empty()) return fail("bookmark-add URL TITLE: the title must not be empty");
    // Only the second word is handled here; the URL in args[i] still goes through TakeArgument
    // below.
    options.title = args[i + 1];
  } else if (given != wanted) {
    // Tested first because choice->argument is null for these commands and must not reach the
    // concatenation below.
    if (wanted == 0) return fail(name + " takes no argument");
    if (choice->kind == CommandKind::BookmarkAdd) return fail("bookmark-add takes a URL and, if given, a title");
    return fail(name + " takes one argument: " + choice->argument);
  }
  if (wanted == 1) {
    std::string error = TakeArgument(*choice, args[i], options);
    if (!error.empty()) return fail(error);
  }
  result.options = options;
  return result;
}

std::string RemoteUsage() {
  std::string text =
      "Usage: halvorn-remote [OPTIONS] COMMAND [ARGUMENT]\n"
      "Runs one command on a Halvorn keyer over its remote control and prints the answer.\n"
      "\n"
      "Options:\n"
      "  --host H            the keyer's host (default 127.0.0.1)\n"
      "  --port P            its remote-control port (default: the port in the local\n"
      "                      settings.db, else 8081)\n"
      "  --user U            the remote-control user (default User)\n"
      "  --password-file F   read the password from the first line of F (- reads standard\n"
      "                      input); without it the password is empty, as on a fresh\n"
      "                      installation. There is no password option: a password on the\n"
      "                      command line is visible to every user of the machine.\n"
      "  --json              print the keyer's replies as they came, one a line\n"
      "  --timeout S         seconds to wait for each reply (default 15)\n"
      "  --help              this text\n"
      "\n"
      "Commands:\n";
  for (const CommandChoice& choice : kCommands) {
    std::string head = std::string("  ") + choice.name;
    if (choice.argument) head += std::string(" ") + choice.argument;
    // The help texts start 34 characters in. The longest head in the table, that of keying, has 31
    // with its two leading blanks and gets 3 more; one of 34 or more would put its help on the
    // next line.
    if (head.size() < 34) head.resize(34, ' ');
    else head += "\n" + std::string(34, ' ');
    text += head + choice.help + "\n";
  }
  text +=
      "\n"
      "Exit status: 0 done; 1 the keyer refused the command; 2 bad arguments, no\n"
      "connection, authentication refused or no reply in time.\n";
  return text;
}

}  // namespace remote_client
