#pragma once

// What a script run in a page for its value comes back with, and how it
// comes back. Plain values, no engine types: the remote commands take them.

#include <functional>
#include <string>

struct ScriptResult {
  // true: text is the value as JSON (null for a value JSON has no form for,
  // such as undefined); false: text is why there is none (the exception's
  // message, the time-out, the page going away).
  bool succeeded = false;
  std::string text;
};

// Called exactly once, on the user-interface thread; possibly before the call
// that started the script returns (when nothing could be started).
using ScriptCompletion = std::function<void(const ScriptResult&)>;
