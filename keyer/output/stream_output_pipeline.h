#pragma once

// One running GStreamer pipeline of a stream output: the operator's gst-launch
// description behind the driver's own sources, which it links from `video.`
// (BGRA frames), `audio.` (48 kHz, 16-bit, two channels) and `key.` (the key as
// a grey picture). Sources the description does not link are left out; the
// video must be linked.
//
// Invariants:
//  1. Frame n is timestamped n × frameDuration / timeScale seconds, its audio
//     starts at sample frame ⌊n × frameDuration × 48000 / timeScale⌋, so
//     picture and sound share one timeline from 0.
//  1a. The sound of frame n is taken audioLagFrames() frames after its
//     picture (kAudioLead of time at least), so that audio a keyer schedules
//     only a little ahead of its card's clock is there when it is read; the
//     audio source declares that lag as its latency, so muxers wait for it,
//     and the last frames' sound is taken when the streams end. The sound is
//     continuous from 0 even where the pictures skip frame numbers.
//  2. pushFrame never waits for the pipeline: when the pipeline's input holds
//     queueFrames frames (beyond the audio lag's, which it always has room
//     for), or the pipeline has failed, the frame is dropped and counted. The
//     sound goes on even when a picture is dropped, so a muxer waiting for it
//     never holds the pictures back for good.
//  2a. The sound's input holds at most kAudioRoom of sound, or twice the time
//     of the pictures' input when that is longer (a muxer may wait for all of
//     those), so at most some 20 s at the largest queueFrames: a buffer that
//     would take it beyond that is dropped, and every sample frame that does
//     not go into the pipeline (dropped, skipped after a stall, or still in
//     the input when stop ends the pipeline undrained) is counted in
//     takeAudioLoss().
//  3. After a failed start nothing of the pipeline is left.
//
// States: stopped --start--> ready (PAUSED, resources open) --first pushFrame-->
// playing --stop--> stopped. The pipeline's clock starts with the first frame,
// so frame 0 is due at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "keyer/output/decklink_api.h"
#include "keyer/output/stream_output_compositor.h"

struct StreamVideoFormat {
  int width = 0;
  int height = 0;
  BMDTimeValue frameDuration = 0;  // per frame, in units of 1/timeScale s
  BMDTimeScale timeScale = 0;
  BMDFieldDominance fieldDominance = bmdProgressiveFrame;
};

// What one frame is written into; valid only inside the fill callback.
struct StreamFrameTarget {
  StreamPicture video;              // BGRA, the video source's picture
  std::uint8_t* key = nullptr;      // one byte per pixel; null when the pipeline takes no key
  int keyStride = 0;
};

// The sound of one push: sample frames [position, position + frames) of the
// 48 kHz timeline, interleaved stereo, written into `samples`; valid only
// inside the fill callback.
struct StreamAudioTarget {
  std::int16_t* samples = nullptr;
  std::uint32_t frames = 0;
  std::int64_t position = 0;
};

enum class StreamPushResult { Pushed, Late, Dropped };

// An amount of sound: buffers and their sample frames. takeAudioLoss() gives
// what did not go out: buffers the full input could not take, and sample
// frames, theirs and those skipped after a stall.
struct StreamAudioAmount {
  std::uint64_t buffers = 0;
  std::uint64_t sampleFrames = 0;
};

class StreamOutputPipeline {
 public:
  static constexpr std::uint32_t kAudioRate = 48000;
  // How long after its picture a frame's sound is taken, at least: a keyer
  // schedules its sound in 10 ms blocks about one block ahead of the card's
  // clock, and this covers that and the jitter of a loaded machine's threads.
  static constexpr GstClockTime kAudioLead = 60 * GST_MSECOND;
  // The most sound one push carries (after a stall the rest is skipped): two seconds.
  static constexpr std::uint32_t kMaxAudioPush = 2 * kAudioRate;
  // Bytes of one sample frame: two 16-bit channels.
  static constexpr std::uint32_t kAudioFrameBytes = 4;
  // The least sound the pipeline's input holds before sound drops. A muxer
  // waits for the pictures of an encoder that starts slowly and holds the
  // sound back meanwhile: about 0.1 s for H.264 or FFV1 at 720p, 0.3-0.4 s
  // for FFV1 at 1080i, and 4.4-4.9 s for that in an instrumented build (the
  // muxer's sound behind the clock, measured on two cores); 8 s is room for
  // that and a loaded machine.
  static constexpr GstClockTime kAudioRoom = 8 * GST_SECOND;

  StreamOutputPipeline() = default;
  StreamOutputPipeline(const StreamOutputPipeline&) = delete;
  StreamOutputPipeline& operator=(const StreamOutputPipeline&) = delete;
  ~StreamOutputPipeline() { stop(); }

  // False with GStreamer's own message when the description cannot be built,
  // linked or started.
  bool start(const std::string& description, const StreamVideoFormat& format, int queueFrames, std::string* error);
  // Ends the streams (so files are finished), waits a bounded time for them to
  // drain and stops the pipeline. With fillAudio, the sound still owed for
  // the frames pushed is taken first. A pipeline whose input is full and
  // takes no frame for half a second is stopped as it is, without draining.
  void stop(const std::function<void(const StreamAudioTarget&)>& fillAudio = {});

  bool takesKey() const { return m_key != nullptr; }
  bool takesAudio() const { return m_audio != nullptr; }
  // Fills and pushes frame `index`, and the sound due with it (that of frame
  // index − audioLagFrames(), and any before it not yet taken). Late: pushed
  // after the end of its time on the pipeline's clock. Indexes only grow.
  StreamPushResult pushFrame(std::uint64_t index, const std::function<void(const StreamFrameTarget&)>& fill,
                             const std::function<void(const StreamAudioTarget&)>& fillAudio);
  std::uint64_t audioLagFrames() const { return m_audioLag; }
  // The sound lost since the last call (pushFrame and stop add to it); called
  // by whoever pushes, as pushFrame is.
  StreamAudioAmount takeAudioLoss();
  // The first error the running pipeline reported; empty while none.
  std::string runtimeError();
  // Frames waiting in the pipeline's input.
  unsigned queuedFrames();

 private:
  static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  // On the audio source's streaming thread: counts the sound leaving it.
  static GstPadProbeReturn onAudioLeaving(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  bool fail(const std::string& reason, std::string* error);
  // Whether the video input has room, or (full) a frame leaves it within kTakeTimeout.
  bool takesFrames();
  GstClockTime frameTime(std::uint64_t index) const;
  std::int64_t audioPosition(std::uint64_t index) const;
  // Pushes the sound from where the last push ended up to sample frame `end`.
  void pushAudioUpTo(std::int64_t end, const std::function<void(const StreamAudioTarget&)>& fillAudio);

  StreamVideoFormat m_format;
  int m_queueFrames = 0;
  GstElement* m_pipeline = nullptr;
  GstElement* m_video = nullptr;  // the sources, owned by the pipeline
  GstElement* m_audio = nullptr;
  GstElement* m_key = nullptr;
  GstBufferPool* m_videoPool = nullptr;
  GstBufferPool* m_keyPool = nullptr;
  int m_videoStride = 0;
  int m_keyStride = 0;
  bool m_playing = false;
  std::uint64_t m_audioLag = 0;     // frames
  std::int64_t m_audioNext = 0;     // the next sample frame of sound to push
  std::uint64_t m_audioQueueBytes = 0;  // the most the sound's input holds (invariant 2a)
  StreamAudioAmount m_audioLoss;      // since the last takeAudioLoss
  StreamAudioAmount m_audioPushed;    // sound the source took from pushAudioUpTo
  // Sound that left the source for the pipeline: added by a probe on the
  // source's streaming thread, read once the pipeline has stopped (its
  // thread joined). What was pushed and never left is lost with the pipeline.
  std::atomic<std::uint64_t> m_audioLeftBuffers{0};
  std::atomic<std::uint64_t> m_audioLeftFrames{0};
  std::uint64_t m_videoNext = 0;    // one past the last frame index pushed

  std::mutex m_busLock;  // the bus's findings below, written on GStreamer's threads
  std::condition_variable m_busChanged;
  std::string m_error;
  bool m_eos = false;
  bool m_errorReported = false;
};
