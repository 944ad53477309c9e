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
#include <string_view>

class RemoteCommandTarget;

class RemoteCommands {
 public:
  explicit RemoteCommands(RemoteCommandTarget& target) : m_target(target) {}

  // text: the message as the client sent it (UTF-8 is checked; it ends at a zero byte).
  void Handle(const std::string& text, std::uint64_t connection);

  // Answers the request only if it is a well-formed query of an
  // authenticated connection (IsQuery) written without escapes, with the same
  // reply Handle would queue; true when answered. Anything else returns false having done and
  // said nothing, for Handle to take. Calls only the target's State(),
  // Bookmarks(), IsAuthenticated() and QueueReply(), so a target that serves
  // a published snapshot may run it on any thread.
  bool AnswerQuery(const std::string& text, std::uint64_t connection);

  // Whether the command (by name, ignoring case) only reads the keyer's state
  // and the bookmark list.
  static bool IsQuery(std::string_view id);

 private:
  RemoteCommandTarget& m_target;
};
