#pragma once

// Runs halvorn-remote as a user does and collects what it printed and how it
// ended. A run that hangs is killed after the limit and reported as such.

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ClientRun {
  int status = -1;       // the exit status; -1 when it did not exit by itself
  bool timedOut = false;
  std::string out, err;
};

// input goes to its standard input; once its standard output holds
// interruptWhen (when given), it gets SIGINT as from Ctrl-C.
ClientRun RunClient(const std::vector<std::string>& args, const std::string& input = std::string(),
                    const std::string& interruptWhen = std::string(),
                    std::chrono::seconds limit = std::chrono::seconds(120));

// A loop-back port option for the runs: {"--port", "<port>"}.
std::vector<std::string> PortArgs(int port);

}  // namespace testsupport
