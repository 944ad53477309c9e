#pragma once

// A confidence recorder for the software card's embedded audio: writes what
// the card's audio output plays, at the card's clock, to a WAV file; where
// the card ran dry the file holds silence, as the signal does. Alongside the
// picture monitor (SoftCardMonitor), so that tests and operators can hear
// what went on air.
//
// The card hands over every block it accepts (scheduled()) and, as its clock
// advances, how many sample frames it played (played()): the recorder keeps
// its own copy of the card's buffer, so the two always hold the same frames.
// The file is one recording of one format: the first enabling starts it;
// later enablings of the same format carry on in it, one of another format
// starts it anew. Its header is brought up to date every second of audio and
// at end(), so a reader sees a valid file while the card runs. A WAV file
// holds at most 4 GiB of samples (over six hours of 48 kHz 16-bit stereo):
// beyond that, and after a write error, the recording stops with a debug line
// and the card plays on.
//
// Not thread-safe: the card calls it under its audio lock only.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class SoftCardAudioRecorder {
 public:
  // The card's buffer the recorder follows holds at most this much.
  static constexpr std::uint64_t kMaxQueuedSeconds = 10;

  explicit SoftCardAudioRecorder(std::string file);
  ~SoftCardAudioRecorder();  // end()
  SoftCardAudioRecorder(const SoftCardAudioRecorder&) = delete;
  SoftCardAudioRecorder& operator=(const SoftCardAudioRecorder&) = delete;

  // The output was enabled: bitsPerSample 16 or 32, integer samples.
  void begin(std::uint32_t sampleRate, std::uint32_t bitsPerSample, std::uint32_t channels);
  // The card took `frames` sample frames from `samples` into its buffer.
  void scheduled(const void* samples, std::uint32_t frames);
  // The card's clock played `frames` sample frames; those its buffer lacked are silence.
  void played(std::uint64_t frames);
  // The output was disabled: the card drops its buffer; the file is brought up to date.
  void end();

  const std::string& file() const { return m_file; }
  // Sample frames in the file.
  std::uint64_t recordedFrames() const { return m_recordedFrames; }

 private:
  bool writeHeader();
  void fail(const char* what);

  const std::string m_file;
  std::FILE* m_out = nullptr;
  bool m_failed = false;
  std::uint32_t m_sampleRate = 0;
  std::uint32_t m_bitsPerSample = 0;
  std::uint32_t m_channels = 0;
  std::uint32_t m_frameBytes = 0;     // 0 while no format is known
  std::vector<std::uint8_t> m_queue;  // the card's buffer, oldest first, from m_queueStart
  std::size_t m_queueStart = 0;
  std::uint64_t m_recordedFrames = 0;
  std::uint64_t m_framesSinceHeader = 0;
};
