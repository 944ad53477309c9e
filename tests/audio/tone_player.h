#pragma once

// Plays a steady sine tone into one sink on a thread of its own (48 kHz,
// 16-bit stereo), like a page would; connects again by itself when the server
// went away and came back.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class TonePlayer {
 public:
  // amplitude: peak, in 16-bit sample units; 0 plays digital silence.
  TonePlayer(std::string sink, double hz, double amplitude);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  // Pieces of 10 ms played since the start (across reconnections).
  std::uint64_t piecesPlayed() const { return m_pieces; }
  int connections() const { return m_connections; }

 private:
  void run();

  const std::string m_sink;
  const double m_hz;
  const double m_amplitude;
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_pieces{0};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

}  // namespace testsupport
