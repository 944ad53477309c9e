/*
 * Keeps played-out PCM in step with a byte queue: scheduled() appends blocks to it, and played()
 * moves that many frames to the WAV file, padding with zeros where the queue is short. begin()
 * fixes the format and opens the file; end() drops what was queued but never played. The count of
 * recorded frames sizes the header, which is rewritten in place at the start of the file.
 */
#include "keyer/output/soft_card_audio_recorder.h"

#include <algorithm>
#include <cstring>

#include "platform/debug_output.h"

namespace {

constexpr std::uint32_t kHeaderBytes = 44;
// The WAV size fields are 32 bits wide, so samples and header together stay within 0xffffffff and
// neither size can wrap.
constexpr std::uint64_t kMaxDataBytes = 0xffffffffull - kHeaderBytes;

// WAV numbers are little-endian; shifting gives that on every host: 0x1234 is stored as 34 12.
void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = std::uint8_t(value);
  at[1] = std::uint8_t(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

SoftCardAudioRecorder::SoftCardAudioRecorder(std::string file) : m_file(std::move(file)) {}

SoftCardAudioRecorder::~SoftCardAudioRecorder() {
  end();
  if (m_out) std::fclose(m_out);
}

// Only the first failure is printed. The flag then makes scheduled() and played() return at once,
// so a full disk does not flood the debug output.
void SoftCardAudioRecorder::fail(const char* what) {
  if (!m_failed) platform::debugPrintf("SoftCardAudioRecorder: %s %s; recording stopped\n", what, m_file.c_str());
  m_failed = true;
}

bool SoftCardAudioRecorder::writeHeader() {
  // PCM WAV: RIFF chunk, "fmt " of 16 bytes, then "data".
  const std::uint64_t dataBytes = m_recordedFrames * m_frameBytes;
  std::uint8_t header[kHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put32(header + 4, std::uint32_t(36 + dataBytes));
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);  // integer PCM
  put16(header + 22, std::uint16_t(m_channels));
  put32(header + 24, m_sampleRate);
  // Bytes per second: 48 kHz 16-bit stereo has 4-byte frames, so 192000.
  put32(header + 28, m_sampleRate * m_frameBytes);
  put16(header + 32, std::uint16_t(m_frameBytes));
  put16(header + 34, std::uint16_t(m_bitsPerSample));
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, std::uint32_t(dataBytes));
  const long end = std::ftell(m_out);
  if (std::fseek(m_out, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, m_out) != sizeof header) return false;
  if (end > 0 && std::fseek(m_out, end, SEEK_SET) != 0) return false;
  m_framesSinceHeader = 0;
  return std::fflush(m_out) == 0;
}

void SoftCardAudioRecorder::begin(std::uint32_t sampleRate, std::uint32_t bitsPerSample, std::uint32_t channels) {
  m_queue.clear();
  m_queueStart = 0;
  const std::uint32_t frameBytes = bitsPerSample / 8 * channels;
  if (m_out && sampleRate == m_sampleRate && bitsPerSample == m_bitsPerSample && channels == m_channels) return;
  // A new format starts a new recording.
  if (m_out) std::fclose(m_out);
  m_out = nullptr;
  m_failed = false;
  m_sampleRate = sampleRate;
  m_bitsPerSample = bitsPerSample;
  m_channels = channels;
  m_frameBytes = frameBytes;
  m_recordedFrames = 0;
  if (frameBytes == 0) return fail("no sample format for");
  m_out = std::fopen(m_file.c_str(), "wb");
  if (!m_out) return fail("cannot write");
  if (!writeHeader()) fail("cannot write");
}

void SoftCardAudioRecorder::scheduled(const void* samples, std::uint32_t frames) {
  if (!m_out || m_failed || !samples) return;
  const std::size_t queued = m_queue.size() - m_queueStart;
  // Ten seconds of 48 kHz 16-bit stereo is 1920000 bytes. Whatever exceeds the room is cut, at a
  // frame boundary, since both sizes are multiples of m_frameBytes.
  const std::size_t room = kMaxQueuedSeconds * m_sampleRate * m_frameBytes;
  const std::size_t bytes = std::min<std::size_t>(std::size_t(frames) * m_frameBytes, room > queued ? room - queued : 0);
  const auto* from = static_cast<const std::uint8_t*>(samples);
  m_queue.insert(m_queue.end(), from, from + bytes);
}

void SoftCardAudioRecorder::played(std::uint64_t frames) {
  if (!m_out || m_failed || frames == 0) return;
  if ((m_recordedFrames + frames) * m_frameBytes > kMaxDataBytes) {
    writeHeader();
    return fail("the WAV file is full:");
  }
  // For 480 frames of 4 bytes, 1920 bytes are wanted; with 1200 queued, the loop below adds 720
  // zero bytes.
  const std::size_t wanted = std::size_t(frames) * m_frameBytes;
  const std::size_t fromQueue = std::min(wanted, m_queue.size() - m_queueStart);
  bool written = std::fwrite(m_queue.data() + m_queueStart, 1, fromQueue, m_out) == fromQueue;
  m_queueStart += fromQueue;
  // The card ran dry: the signal carries silence.
  static const std::vector<std::uint8_t> silence(4096, 0);
  for (std::size_t left = wanted - fromQueue; written && left > 0;) {
    const std::size_t n = std::min(left, silence.size());
    written = std::fwrite(silence.data(), 1, n, m_out) == n;
    left -= n;
  }
  if (!written) return fail("cannot write");
  // Compacting only once more than half is consumed means each erase moves fewer bytes than were
  // played since the last one.
  if (m_queueStart > m_queue.size() / 2) {
    m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(m_queueStart));
    m_queueStart = 0;
  }
  m_recordedFrames += frames;
  m_framesSinceHeader += frames;
  if (m_framesSinceHeader >= m_sampleRate && !writeHeader()) fail("cannot write");
}

void SoftCardAudioRecorder::end() {
  m_queue.clear();
  m_queueStart = 0;
  if (m_out && !m_failed && !writeHeader()) fail("cannot write");
}
