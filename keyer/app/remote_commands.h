#pragma once

// The remote command protocol: one JSON request text in, the command run
// through RemoteCommandTarget, its reply queued there. Requests without a
// valid object, type "request" or id are dropped with a debug line; until a
// connection has authenticated, every request is answered with the
// authentication failure. Commands are looked up by whole name, ignoring case;
// an authenticated request of any other name is answered "Unknown command".
//
// Holds no state of its own: any number of requests, from any connection,
// on the thread the target expects.

#include <cstdint>
#include <string>

class RemoteCommandTarget;

class RemoteCommands {
 public:
  explicit RemoteCommands(RemoteCommandTarget& target) : m_target(target) {}

  // text: the message as the client sent it (UTF-8 is checked; it ends at a zero byte).
  void Handle(const std::string& text, std::uint64_t connection);

 private:
  RemoteCommandTarget& m_target;
};
