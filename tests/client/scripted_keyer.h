#pragma once

// A stand-in for the keyer's remote control, for the client's tests: a
// libwebsockets server on loop-back that answers each text message with the
// replies a script gives for it (none: silence), on a thread of its own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedKeyer {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& request)>;

  explicit ScriptedKeyer(Script script);
  ~ScriptedKeyer();
  ScriptedKeyer(const ScriptedKeyer&) = delete;
  ScriptedKeyer& operator=(const ScriptedKeyer&) = delete;

  int port() const;
  // Every request received so far, in order.
  std::vector<std::string> requests() const;

  struct Private;

 private:
  std::unique_ptr<Private> m_p;
};

// The replies of an authClient that succeeded, for scripts to start with.
std::vector<std::string> AcceptAuthentication(const std::string& request);

}  // namespace testsupport
