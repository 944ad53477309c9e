#pragma once

// The page's sound for the card: records the monitor of the keyer's program
// sink (48 kHz, 16-bit, two channels, the card's stream format) on a thread of
// its own and hands it to the card's audio callback through a ring.
//
// The capture thread (run()) owns the server connection, the program sink and
// loopback, the record stream and the rate controller; the card's callback
// thread owns the reading side (read()). They share only the ring
// (AudioRingBuffer, single producer, single consumer), the stamp of its
// newest write (CaptureArrivalStamp: how many frames, and when; the reader
// measures from it how long its sound waited) and a few counters.
//
// Invariants:
//   1. read() always fills every frame it is asked for, at once: with the
//      captured sound when enough of it is there, otherwise with silence. It
//      never waits for the server. next() tells the reader beforehand which
//      of the two it would get, so that a reader with a buffer of its own (the
//      card) can wait for a late capture instead of taking silence.
//   2. Nothing older than the fill target plus kTrimSlack reaches the card:
//      a backlog (after the card did not read for a while, or a server that
//      stalled and caught up) is dropped whole, and the ring fills again to
//      the target (silence meanwhile).
//   3. After the server went away or stalled the card gets silence, and the
//      capture connects again by itself once the server answers (every
//      kRetry), re-creating the program sink and its loopback.
//   4. The fill level is kept at the target by the capture's rate
//      (CaptureRateController), never by dropping or repeating blocks. The
//      target follows how late the server delivers (CaptureFillTarget): it
//      grows after an underrun or a delivery so late that the card had to
//      bridge it, and shrinks back slowly; latency() counts the target in
//      force.
//   5. What drop() gives up (the card lining its sound up with the picture)
//      is dropped as it comes, never silence.
//
// States of the capture thread:
//   disconnected --setUp() ok--> recording --connection broke--> disconnected
//   disconnected --setUp() failed--> (wait kRetry) --> disconnected
//   any --stop()--> stopped (sink and loopback unloaded)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keyer/output/audio_ring_buffer.h"
#include "keyer/output/capture_arrival_stamp.h"
#include "keyer/output/capture_fill_target.h"

struct pa_stream;
struct pa_operation;
class PulseConnection;
class ProgramAudioSink;
class CaptureRateController;

struct ProgramAudioFigures {
  bool connected = false;             // the capture stands on the server
  bool recording = false;             // its record stream runs
  std::uint64_t connections = 0;      // successful set-ups since start()
  std::uint64_t capturedFrames = 0;   // sample frames the server delivered (holes included)
  std::uint64_t overflowFrames = 0;   // refused by a full ring
  std::uint64_t readFrames = 0;       // handed to the card from the capture
  std::uint64_t silentFrames = 0;     // handed to the card as silence
  std::uint64_t underruns = 0;        // reads that found less than they needed
  std::uint64_t trimmedFrames = 0;    // backlog dropped (invariant 2)
  std::uint64_t droppedFrames = 0;    // given up by drop() (invariant 5)
  std::uint32_t rate = 0;             // the capture's rate in force, sample frames per second
  std::size_t fillFrames = 0;         // in the ring now
  double smoothedFillFrames = 0;      // as the rate controller sees it
  std::size_t targetFrames = 0;       // the fill level held (targetFrames())
  std::int64_t streamLatencyUs = -1;  // the record stream's latency as the server reports it; -1 unknown
  std::int64_t playersLatencyUs = 0;  // playersLatency()
};

class ProgramAudioCapture {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;      // sample frames per second
  static constexpr std::size_t kRingFrames = 96000;        // two seconds
  static constexpr std::size_t kFragmentFrames = 480;      // the server delivers 10 ms at a time
  // The least held, 20 ms: enough for the rate controller to see the level
  // between the server's 10 ms fragments and the card's 10 ms reads. The
  // jitter of the server, this thread and the card's callback is taken up by
  // the card's own buffer, which waits for a late capture (next()), so that
  // the ring adds as little as it can to the sound's latency; where that
  // buffer does not suffice (a loaded machine) the target grows, up to
  // kMaxTargetFrames (invariant 4).
  static constexpr std::size_t kTargetFrames = 960;
  static constexpr std::size_t kMaxTargetFrames = 3840;    // 80 ms
  static constexpr std::size_t kTrimSlack = 12000;         // 250 ms beyond the target is a backlog
  static constexpr std::chrono::milliseconds kServerTimeout{2000};
  static constexpr std::chrono::milliseconds kRetry{1000};

  // For this process's program sink; nothing runs until start().
  ProgramAudioCapture();
  ~ProgramAudioCapture();  // stop()
  ProgramAudioCapture(const ProgramAudioCapture&) = delete;
  ProgramAudioCapture& operator=(const ProgramAudioCapture&) = delete;

  // The program sink's name (what PULSE_SINK must name for the web engine).
  const std::string& sinkName() const { return m_sinkName; }

  // Starts the capture thread and returns at once.
  void start();
  // Waits until the program sink exists and is recorded, at most `timeout`;
  // false when it did not come (no server: the capture goes on trying).
  bool waitUntilRecording(std::chrono::milliseconds timeout);
  // Ends the thread after unloading the program sink and loopback; waits at
  // most a few server time-outs when the server stalls.
  void stop();

  // Card callback thread only: fills `frames` interleaved stereo sample
  // frames (invariant 1). The callback reads as many as the card played
  // since its last call (480 every 10 ms), so that the reads follow the
  // card's clock exactly and the rate correction has the clock to follow.
  void read(std::int16_t* samples, std::size_t frames);

  // Card callback thread only: what read(samples, frames) would hand out now.
  enum class Next {
    kSound,    // captured sound, all of it
    kShort,    // the capture runs but has less: the rest would be silence and an underrun
    kSilence,  // nothing to play yet (no server, or the ring fills anew): silence, no underrun
  };
  Next next(std::size_t frames);
  // Card callback thread only: the next `frames` sample frames captured are
  // dropped (invariant 5), so that the sound leaves the card that much
  // sooner; more than kTrimSlack fills the ring anew.
  void drop(std::size_t frames);
  // Card callback thread only: the sample frames in the ring that read()
  // will hand out (what drop() still gives up left aside).
  std::size_t inFlight() const;
  // The fill level the ring is held at now, in sample frames (invariant 4).
  std::size_t targetFrames() const { return m_target.load(std::memory_order_relaxed); }

  // Card callback thread only: how long the last sample frame that the last
  // read() handed out had waited since the server delivered it (its
  // fragment's arrival, less the frames that came after it in the fragment,
  // as a steady stream would have them), measured with the steady clock;
  // negative when that read() was not wholly captured sound.
  std::chrono::microseconds lastReadDelay() const { return std::chrono::microseconds(m_readDelayUs); }

  // The capture latency: from a sample entering the program sink to read()
  // handing it to the card: the server's fragments and the ring's level
  // (which the rate correction holds at targetFrames()).
  std::chrono::microseconds latency() const;
  // The players' latency: the most that a stream playing into the program
  // sink holds between its writes and the sink's monitor, as the server
  // reports it (the stream's buffer and the sink's own latency); 0 until a
  // stream has played, the last figure while none plays.
  std::chrono::microseconds playersLatency() const;

  ProgramAudioFigures figures() const;

 private:
  void run();
  bool setUp();
  bool openStream();
  void closeStream();
  void tearDown(const char* why);
  void onReadable();
  void readPiece(std::int16_t* samples, std::size_t frames);  // frames <= kFragmentFrames
  // Drops a backlog and starts playing from the ring once it holds the
  // target and `frames` more; the ring's level after that.
  std::size_t settle(std::size_t frames);
  void fillAnew();
  void everySecond();
  // Takes what the card's reads and this delivery say of the server's
  // lateness into the fill target; `dry`: the delivery came so late that the
  // card was bridging it from its own buffer.
  void adaptTarget(bool dry);
  // Asks the server how much the streams playing into the program sink hold
  // buffered; the answer comes on the capture's loop.
  void askPlayersLatency();
  bool sleepUnlessStopped(std::chrono::milliseconds time);

  const std::string m_sinkName;
  AudioRingBuffer m_ring{kRingFrames};

  // Capture thread only.
  std::unique_ptr<PulseConnection> m_connection;
  std::unique_ptr<ProgramAudioSink> m_sink;
  std::unique_ptr<CaptureRateController> m_controller;
  CaptureFillTarget m_fillTarget{kTargetFrames, kMaxTargetFrames};
  std::uint64_t m_seenUnderruns = 0;
  bool m_wasPlaying = false;                        // the ring played at the last fragment
  std::chrono::steady_clock::time_point m_playingSince;  // since when it plays
  pa_stream* m_stream = nullptr;
  std::uint32_t m_streamRate = kSampleRate;
  std::chrono::steady_clock::time_point m_lastData;
  std::chrono::steady_clock::time_point m_lastSecond;
  bool m_reportedStall = false;
  bool m_flowing = false;  // the stream has delivered since it was opened
  bool m_defaultChanged = false;
  std::uint64_t m_seenRefills = 0;
  std::uint32_t m_sinkIndex = 0xffffffffu;  // the program sink's index on the server; none yet
  pa_operation* m_playersQuery = nullptr;   // an unanswered askPlayersLatency()
  std::int64_t m_playersMaxUs = 0;          // of the answer coming in
  std::int64_t m_playersAnswerUs = 0;       // the answer before
  bool m_playersFound = false;              // the answer coming in has a stream
  std::uint64_t m_arrivedFrames = 0;        // sample frames written into the ring since it was made

  // Card callback thread only.
  bool m_primed = false;
  std::size_t m_owed = 0;  // sample frames still to drop (invariant 5)
  std::uint64_t m_consumedFrames = 0;  // sample frames read or discarded from the ring since it was made
  std::int64_t m_readDelayUs = -1;     // lastReadDelay()

  // Capture -> card: the newest write into the ring and when it came.
  CaptureArrivalStamp m_arrival;

  // Shared counters (relaxed: figures, not hand-over).
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_recording{false};
  std::atomic<std::uint64_t> m_connections{0};
  std::atomic<std::uint64_t> m_captured{0};
  std::atomic<std::uint64_t> m_overflow{0};
  std::atomic<std::uint64_t> m_read{0};
  std::atomic<std::uint64_t> m_silent{0};
  std::atomic<std::uint64_t> m_underruns{0};
  std::atomic<std::uint64_t> m_trimmed{0};
  std::atomic<std::uint64_t> m_dropped{0};
  std::atomic<std::uint64_t> m_refills{0};  // the reader began filling anew: the controller starts afresh
  std::atomic<bool> m_primedShared{false};  // the reader plays from the ring (it is not filling anew)
  std::atomic<std::uint32_t> m_rate{kSampleRate};
  std::atomic<double> m_smoothedFill{0};
  std::atomic<std::size_t> m_target{kTargetFrames};  // written by the capture thread only
  std::atomic<std::int64_t> m_streamLatencyUs{-1};
  std::atomic<std::int64_t> m_playersLatencyUs{0};

  std::mutex m_lock;  // guards m_stop and the recording wait
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};
