#pragma once

// The playback endpoints off the user-interface thread: a worker thread of
// its own talks to the sound server, one request after the other, so that a
// stalled server (each request may take the 2 s time-out) never blocks the
// window or the output.
//
// Hand-over: requests go in through a small queue guarded by m_lock; each
// completion is called on the worker thread, once, with the outcome, and
// must not block for long (post the result to the user-interface thread).
// A request the full queue cannot take is refused at once (the call returns
// false and its completion is never called). The destructor drops the
// requests still queued without calling them, waits for the running one (at
// most one time-out), and no completion runs after it has returned.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyer/output/audio_endpoints.h"

struct AudioEndpointList {
  bool reached = false;                         // the server answered
  std::optional<AudioEndpoint> defaultEndpoint;  // none: no default, or unreadable
  std::vector<AudioEndpoint> endpoints;         // in the server's order
};

class AudioEndpointsWorker {
 public:
  // Requests that may wait at once; a flood beyond them is refused.
  static constexpr std::size_t kMaxQueued = 8;

  // Starts the thread; it connects on the first request, and again on each
  // one after the server was missing.
  explicit AudioEndpointsWorker(std::chrono::milliseconds timeout);
  ~AudioEndpointsWorker();
  AudioEndpointsWorker(const AudioEndpointsWorker&) = delete;
  AudioEndpointsWorker& operator=(const AudioEndpointsWorker&) = delete;

  // The default endpoint and the active endpoints.
  bool list(std::function<void(AudioEndpointList)> done);
  // Makes the endpoint the default; the completion gets
  // AudioEndpoints::setDefaultEndpoint's answer (false also without a server).
  bool setDefault(std::string id, std::function<void(bool)> done);

 private:
  void run();
  bool enqueue(std::function<void(AudioEndpoints*)> request);
  AudioEndpoints* endpoints();

  const std::chrono::milliseconds m_timeout;
  std::unique_ptr<AudioEndpoints> m_endpoints;  // worker thread only
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void(AudioEndpoints*)>> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};
