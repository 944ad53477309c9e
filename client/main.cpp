// halvorn-remote: one command to a Halvorn keyer over its remote control.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "client/client_credentials.h"
#include "client/remote_connection.h"
#include "client/remote_options.h"
#include "client/remote_session.h"

namespace {

// Runs in signal context, so it does nothing but set the flag that the waiting loops of the
// connection poll.
void OnInterrupt(int) { remote_client::RemoteConnection::Interrupt(); }

int Fail(const std::string& why) {
  std::cerr << "halvorn-remote: " << why << std::endl;
  return remote_client::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace remote_client;
  const ParseResult parsed = ParseRemoteCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::cerr << "halvorn-remote: " << parsed.error << "\n(halvorn-remote --help lists the commands)" << std::endl;
    return kExitFailure;
  }
  const RemoteOptions& options = *parsed.options;
  if (options.help) {
    std::cout << RemoteUsage();
    return kExitSuccess;
  }

  SessionTarget target;
  target.host = options.host;
  target.user = options.user;
  std::string why;
  // The settings are read only when no --port was given, so a database that cannot be read does
  // not stop a run that names its port.
  if (options.port) {
    target.port = *options.port;
  } else {
    if (!ReadLocalServicePort(target.port, why)) return Fail(why + "; give --port");
    // The parser has range-checked --port, but a stored port reaches this point unchecked.
    if (target.port < 1 || target.port > 65535)
      return Fail("the local settings name port " + std::to_string(target.port) +
                  ", on which the keyer does not listen; give --port");
  }
  if (options.passwordFile && !ReadPasswordFile(*options.passwordFile, target.password, why)) return Fail(why);

  // The handlers go in after the password is read, so Ctrl-C at a standard-input prompt still ends
  // the process in the default way.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a socket or pipe whose other end is gone then returns an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
  return RunRemoteSession(options, target, std::cout, std::cerr);
}
