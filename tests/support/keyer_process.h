#pragma once

// The real keyer program as a test starts it: its own process with the
// test's settings folder, stopped (SIGTERM, then SIGKILL) when the object goes.

#include <chrono>
#include <string>
#include <vector>

#include <csignal>

#include <sys/types.h>

namespace testsupport {

class KeyerProcess {
 public:
  KeyerProcess() = default;
  ~KeyerProcess() { Stop(); }
  KeyerProcess(const KeyerProcess&) = delete;
  KeyerProcess& operator=(const KeyerProcess&) = delete;

  // Starts binary with args; unset names environment variables the child goes
  // without (DISPLAY for a keyer that must find no display).
  bool Start(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& unset = {});
  // True once something accepts TCP connections on the loop-back port.
  bool WaitListening(int port, std::chrono::seconds timeout);
  // The signal (SIGTERM unless told) and the exit status, 128 + the signal for
  // an end by signal (-1 when it had to be killed after the grace).
  int Terminate(std::chrono::seconds grace = std::chrono::seconds(30), int signal = SIGTERM);
  void Stop();

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = 0;
};

}  // namespace testsupport
