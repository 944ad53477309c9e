#pragma once

// One client connection to the PulseAudio server with a main loop of its own,
// run only on the calling thread, a step at a time: each request waits for its
// answer at most the connection's time-out, so a stalled or vanished server
// costs one time-out and never hangs the caller. A request that timed out is
// cancelled (its callback never runs on state that has gone) and the
// connection is disconnected (broken() from then on); the owner frees its
// streams and then calls close() or open(), which makes a new one.
//
// Used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

class PulseConnection {
 public:
  struct Module {
    std::uint32_t index = 0;
    std::string name;
    std::string argument;
  };

  PulseConnection(std::string clientName, std::chrono::milliseconds timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects (closing an old connection first); false, with a debug line, when
  // the server is missing, refuses the client or does not answer in time.
  // Never starts a server.
  bool open();
  void close();
  // The connection stands (as far as the loop has seen).
  bool ready() const;
  // The server closed the connection or it failed; a stall is not seen here.
  bool broken() const;
  // Why the connection last failed, in the server library's words.
  std::string lastError() const;
  // The last request failed because the server did not answer in time (a
  // stall), not because the connection broke.
  bool timedOut() const { return m_timedOut; }

  pa_context* context() const { return m_context; }
  std::chrono::milliseconds timeout() const { return m_timeout; }

  // Runs the loop until done() holds; false on time-out or a broken connection.
  bool runUntil(const std::function<bool()>& done);
  // Runs the loop for one step of at most `wait` (less when woken); false when
  // the connection broke.
  bool step(std::chrono::milliseconds wait);
  // Waits for an operation that sets `done` from its callback; a timed-out
  // one is cancelled and the connection disconnected.
  bool complete(pa_operation* operation, const bool& done);

  // ---- Requests: each waits at most the time-out; false when it failed. ----
  bool defaultSinkName(std::string* name);
  bool setDefaultSink(const std::string& name, bool* accepted);
  bool modules(std::vector<Module>* modules);
  bool loadModule(const std::string& name, const std::string& argument, std::uint32_t* index);
  bool unloadModule(std::uint32_t index);

 private:
  const std::string m_clientName;
  const std::chrono::milliseconds m_timeout;
  pa_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  std::string m_lastError;
  bool m_timedOut = false;
};
