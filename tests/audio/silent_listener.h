#pragma once

// A TCP port on the loopback that accepts connections and never answers: a
// sound server that has stalled.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class SilentListener {
 public:
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
    listen(m_fd, 8);  // the kernel completes the handshakes; nobody reads
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(m_fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // The address in the form PULSE_SERVER takes.
  std::string pulseAddress() const { return "tcp:127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }
  int fd() const { return m_fd; }  // the listening socket, for a test that accepts itself

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace testsupport
