/*
 * Runs a program as a child process, waits for its port and ends it by signal. The methods share
 * m_pid, which is positive from Start until the child is reaped and 0 otherwise. Whichever method
 * reaps the child clears it, so no later signal can reach another process that was given the same
 * number.
 */
#include "tests/support/keyer_process.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool KeyerProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& unset) {
  m_pid = fork();
  if (m_pid < 0) {
    m_pid = 0;
    return false;
  }
  if (m_pid == 0) {
    unsetenv("KORVANE_SOFTCARD_CONFIG");
    for (const std::string& name : unset) unsetenv(name.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers copied from the test program;
    // Start has already returned true in the parent, so the failure shows up in WaitListening.
    _exit(127);
  }
  return true;
}

bool KeyerProcess::WaitListening(int port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Notices a child that ended early instead of waiting out the whole time-out.
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = 0;
      return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

int KeyerProcess::Terminate(std::chrono::seconds grace, int signal) {
  if (m_pid <= 0) return -1;
  kill(m_pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = 0;
      // An exit code is returned as it is; an end by SIGTERM gives 128 + 15 = 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return -1;
}

void KeyerProcess::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  // Blocks until the killed child is reaped, so no zombie is left.
  waitpid(m_pid, nullptr, 0);
  m_pid = 0;
}

}  // namespace testsupport
