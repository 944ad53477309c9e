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
//  2. pushFrame never waits for the pipeline: when the pipeline's input holds
//     queueFrames frames, or the pipeline has failed, the frame is dropped and
//     counted.
//  3. After a failed start nothing of the pipeline is left.
//
// States: stopped --start--> ready (PAUSED, resources open) --first pushFrame-->
// playing --stop--> stopped. The pipeline's clock starts with the first frame,
// so frame 0 is due at once.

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
  std::int16_t* audio = nullptr;    // interleaved stereo; null when the pipeline takes no audio
  std::uint32_t audioFrames = 0;    // sample frames of this video frame
  std::int64_t audioPosition = 0;   // the first one's position on the timeline
};

enum class StreamPushResult { Pushed, Late, Dropped };

class StreamOutputPipeline {
 public:
  static constexpr std::uint32_t kAudioRate = 48000;

  StreamOutputPipeline() = default;
  StreamOutputPipeline(const StreamOutputPipeline&) = delete;
  StreamOutputPipeline& operator=(const StreamOutputPipeline&) = delete;
  ~StreamOutputPipeline() { stop(); }

  // False with GStreamer's own message when the description cannot be built,
  // linked or started.
  bool start(const std::string& description, const StreamVideoFormat& format, int queueFrames, std::string* error);
  // Ends the streams (so files are finished), waits a bounded time for them to
  // drain and stops the pipeline.
  void stop();

  bool takesKey() const { return m_key != nullptr; }
  bool takesAudio() const { return m_audio != nullptr; }
  // Fills and pushes frame `index`. Late: pushed after its time on the
  // pipeline's clock by more than one frame.
  StreamPushResult pushFrame(std::uint64_t index, const std::function<void(const StreamFrameTarget&)>& fill);
  // The first error the running pipeline reported; empty while none.
  std::string runtimeError();
  // Frames waiting in the pipeline's input.
  unsigned queuedFrames();

 private:
  static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  bool fail(const std::string& reason, std::string* error);
  GstClockTime frameTime(std::uint64_t index) const;
  std::int64_t audioPosition(std::uint64_t index) const;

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

  std::mutex m_busLock;  // the bus's findings below, written on GStreamer's threads
  std::condition_variable m_busChanged;
  std::string m_error;
  bool m_eos = false;
  bool m_errorReported = false;
};
