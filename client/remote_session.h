#pragma once

// One run of halvorn-remote: connect, authenticate, run the one command
// through the protocol's requests, print what came back and say how it went
// as an exit status.

#include <iosfwd>
#include <string>

#include "client/remote_options.h"

namespace remote_client {

struct SessionTarget {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// Replies go to out (readable text, or with --json each reply as it came),
// failures to err, each as one line naming what went wrong.
int RunRemoteSession(const RemoteOptions& options, const SessionTarget& target, std::ostream& out, std::ostream& err);

}  // namespace remote_client
