#pragma once

// Reads the program sound the way the card's audio callback does: 480 sample
// frames every 10 ms on a thread of its own, and keeps what it read. Like the
// card, it waits for a capture that runs late as long as its own buffer
// (kWaitBlocks blocks) lasts, and only then takes silence.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "keyer/output/program_audio_capture.h"

namespace testsupport {

class CardReader {
 public:
  static constexpr std::size_t kBlock = 480;
  static constexpr std::size_t kWaitBlocks = 8;

  explicit CardReader(ProgramAudioCapture& capture) : m_capture(capture), m_thread([this] { run(); }) {}
  ~CardReader() {
    m_stop = true;
    m_thread.join();
  }
  CardReader(const CardReader&) = delete;
  CardReader& operator=(const CardReader&) = delete;

  // Interleaved stereo frames read since the last take.
  std::vector<std::int16_t> take() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::move(m_samples);
  }
  // The longest one read() took, as a check that it never waits.
  std::chrono::steady_clock::duration longestRead() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_longest;
  }

 private:
  void run() {
    std::vector<std::int16_t> block(kBlock * 2);
    auto next = std::chrono::steady_clock::now();
    std::size_t owed = 0;  // blocks the card would have played since its last read
    while (!m_stop) {
      ++owed;
      while (owed > 0) {
        const auto start = std::chrono::steady_clock::now();
        if (owed <= kWaitBlocks && m_capture.next(kBlock) == ProgramAudioCapture::Next::kShort) break;
        m_capture.read(block.data(), kBlock);
        --owed;
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard<std::mutex> guard(m_lock);
        m_samples.insert(m_samples.end(), block.begin(), block.end());
        m_longest = std::max(m_longest, took);
      }
      next += std::chrono::milliseconds(10);
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(next);
    }
  }

  ProgramAudioCapture& m_capture;
  std::mutex m_lock;
  std::vector<std::int16_t> m_samples;
  std::chrono::steady_clock::duration m_longest{};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testsupport
