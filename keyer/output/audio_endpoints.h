#pragma once

// The system's playback endpoints: on this platform the sinks of the PulseAudio
// server (which PipeWire's PulseAudio server serves too). An endpoint's
// identifier is the sink's name, its friendly name the sink's description, and
// the system default is the server's default sink. The keyer's own program
// sinks (ProgramAudioSink) are not endpoints and are never listed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct AudioEndpoint {
  std::string id;
  std::string friendlyName;
  bool operator==(const AudioEndpoint&) const = default;
};

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;

  // Connects to the server, giving up after the time-out; null when the server
  // is missing or unreachable. Every later request waits at most the same
  // time-out for its answer; one that finds the connection broken (the server
  // restarted) connects again and is made once more. These calls block their
  // thread for up to the time-out: the user-interface thread uses
  // AudioEndpointsWorker instead.
  static std::unique_ptr<AudioEndpoints> connect(std::chrono::milliseconds timeout);

  // The default playback endpoint; false when there is none.
  virtual bool defaultEndpoint(AudioEndpoint* endpoint) = 0;
  // The active playback endpoints in the server's order; empty when the
  // server cannot be reached.
  virtual std::vector<AudioEndpoint> activeEndpoints() = 0;
  // Makes the endpoint the default for the role (0 console, 1 multimedia,
  // 2 communications; the server has one default for all three). True only
  // when the server then names it as its default; false when it refused (no
  // such endpoint), did not take it, or cannot be reached.
  virtual bool setDefaultEndpoint(const std::string& id, int role) = 0;
  // True while the connection to the server stands; a request that found the
  // server gone or stalled drops it.
  virtual bool connected() const = 0;
};
