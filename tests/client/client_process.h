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

// A run that goes on while the test acts, for commands that run until
// interrupted (watch): its standard output can be waited on as it grows.
class RunningClient {
 public:
  explicit RunningClient(const std::vector<std::string>& args);
  // Kills a run that is still going.
  ~RunningClient();
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  // True once the standard output holds the text; false when the run ended or
  // the time passed first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& out() const { return m_run.out; }
  // SIGINT, as from Ctrl-C, then the run as it ended.
  ClientRun interrupt(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  void readFor(std::chrono::milliseconds span);
  int m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  ClientRun m_run;
};

// A loop-back port option for the runs: {"--port", "<port>"}.
std::vector<std::string> PortArgs(int port);

}  // namespace testsupport
