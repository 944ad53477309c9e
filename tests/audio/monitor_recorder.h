#pragma once

// Listens to what a sink plays, through its monitor source, on a thread of
// its own: 48 kHz mono 16-bit, judged in 50 ms pieces.

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class MonitorRecorder {
 public:
  // sink: the sink's name; its monitor is "<sink>.monitor". toneHz: the tone listened for.
  MonitorRecorder(const std::string& sink, double toneHz);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  bool recording() const { return m_recording; }
  const std::string& failure() const { return m_failure; }
  // Pieces in which the tone stood clearly above everything else.
  int tonePieces() const { return m_tonePieces; }
  int pieces() const { return m_pieces; }
  // The loudest piece so far, as RMS in 16-bit sample units.
  double loudestRms() const { return m_loudest.load(); }

 private:
  void run(void* stream);

  double m_toneHz;
  std::string m_failure;
  std::atomic<bool> m_recording{false};
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_tonePieces{0};
  std::atomic<int> m_pieces{0};
  std::atomic<double> m_loudest{0};
  std::thread m_thread;
};

}  // namespace testsupport
