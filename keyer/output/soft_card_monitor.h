#pragma once

// A confidence monitor for the software card: while the card's video output is
// enabled, a thread of its own writes the card's program output to a PNG file
// once a second (written aside and renamed, so a reader never sees half a file).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "keyer/output/soft_card_mixer.h"

class SoftCardMonitor {
 public:
  // enabled: whether the card's output runs now; picture: its program output.
  SoftCardMonitor(std::string file, std::function<bool()> enabled, std::function<SoftCardPicture()> picture);
  ~SoftCardMonitor();  // stops the thread before returning
  SoftCardMonitor(const SoftCardMonitor&) = delete;
  SoftCardMonitor& operator=(const SoftCardMonitor&) = delete;

  // Writes the picture as an RGB PNG (the signal carries no alpha); false when it cannot.
  static bool WritePng(const SoftCardPicture& picture, const std::string& file);

 private:
  void run();

  const std::string m_file;
  std::function<bool()> m_enabled;
  std::function<SoftCardPicture()> m_picture;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};
