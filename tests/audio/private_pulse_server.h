#pragma once

// A PulseAudio server of the test's own, reached only through its own socket
// in a temporary folder, with no sinks until the test adds null sinks. While
// it lives, PULSE_SERVER points at it, so the code under test and the pactl
// tool both talk to it; the previous value comes back afterwards.

#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class PrivatePulseServer {
 public:
  // realtime: the server's threads take real-time scheduling where the
  // system allows it, as a desktop's sound server does (by RealtimeKit); a
  // test's server runs at ordinary priority.
  explicit PrivatePulseServer(bool realtime = false);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // Whether the server answers; otherwise why not.
  bool running() const { return m_pid > 0; }
  const std::string& failure() const { return m_failure; }
  const std::string& address() const { return m_address; }  // "unix:<socket>"

  // Ends the server (its socket goes with it) and starts it again on the same
  // socket, with no sinks.
  void stop();
  bool start();
  // Freezes and thaws the server process: a server that accepts but never answers.
  void pause();
  void resume();

  // Runs pactl against the server; true when it exits with status 0.
  bool pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  bool addNullSink(const std::string& name, const std::string& description) const;
  bool removeNullSink(const std::string& name) const;
  std::string defaultSink() const;  // empty when there is none

 private:
  std::string m_folder;
  std::string m_socket;
  std::string m_address;
  std::string m_failure;
  std::string m_oldPulseServer;
  bool m_hadPulseServer = false;
  pid_t m_pid = -1;
  bool m_realtime = false;
};

}  // namespace testsupport
