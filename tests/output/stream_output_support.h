#pragma once

// Helpers of the stream output tests: a configuration file of the test's own
// (KORVANE_STREAM_CONFIG), the cards it gives, a known page picture, a tone,
// a reader that decodes a recording with GStreamer and the checks of its
// field order.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include "keyer/output/stream_output_card.h"
#include "keyer/output/stream_output_driver.h"

namespace streamtest {

// A scratch folder removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-stream.XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string file(const std::string& name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

// Points the driver at the JSON text for the life of the object.
class StreamConfigFile {
 public:
  StreamConfigFile(const TempFolder& folder, const std::string& json) : m_path(folder.file("stream.json")) {
    std::ofstream(m_path, std::ios::binary | std::ios::trunc) << json;
    setenv("KORVANE_STREAM_CONFIG", m_path.c_str(), 1);
  }
  ~StreamConfigFile() { unsetenv("KORVANE_STREAM_CONFIG"); }

 private:
  std::string m_path;
};

// A JSON text with its quotes and backslashes escaped.
inline std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The stream driver's cards (one reference each), in configuration order.
inline std::vector<ComPtr<StreamOutputCard>> streamCards() {
  std::vector<ComPtr<StreamOutputCard>> cards;
  ComPtr<IDeckLinkIterator> iterator;
  if (FAILED(MakeStreamOutputDriver().createIterator(iterator.put()))) return cards;
  ComPtr<IDeckLink> card;
  while (iterator->Next(card.put()) == S_OK) {
    auto* stream = dynamic_cast<StreamOutputCard*>(card.get());
    if (!stream) continue;
    stream->AddRef();
    cards.push_back(ComPtr<StreamOutputCard>::attach(stream));
  }
  return cards;
}

inline const SoftCardModeConfig& standardMode(const std::string& name) {
  for (const SoftCardModeConfig& mode : StandardSoftCardModes())
    if (mode.name == name) return mode;
  static SoftCardModeConfig none;
  return none;
}

// A test name of a mode's name: its letters and digits, '_' for the rest.
inline std::string modeTestName(const std::string& mode) {
  std::string name = mode;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// Fills columns [x0, x1) of a BGRA frame with one premultiplied pixel value.
inline void paintColumns(IDeckLinkMutableVideoFrame* frame, int x0, int x1, const std::uint8_t (&bgra)[4]) {
  void* bytes = nullptr;
  frame->GetBytes(&bytes);
  auto* pixels = static_cast<std::uint8_t*>(bytes);
  for (long y = 0; y < frame->GetHeight(); ++y)
    for (int x = x0; x < x1; ++x) std::copy(bgra, bgra + 4, pixels + y * frame->GetRowBytes() + x * 4);
}

// Stereo sample frames of a sine tone of `hz` at amplitude `amplitude`, at
// timeline positions [position, position + count) of 48 kHz.
inline std::vector<std::int16_t> tone(double hz, double amplitude, std::int64_t position, std::uint32_t count) {
  std::vector<std::int16_t> samples(std::size_t(count) * 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double t = double(position + i) / 48000.0;
    const auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * t)));
    samples[i * 2] = samples[i * 2 + 1] = value;
  }
  return samples;
}

// What a recording holds, decoded.
struct Decoded {
  std::string error;
  int videoFrames = 0;
  GstClockTime firstPts = GST_CLOCK_TIME_NONE;
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;
  std::string videoCaps;        // of the first decoded picture
  GstVideoInterlaceMode interlaceMode = GST_VIDEO_INTERLACE_MODE_PROGRESSIVE;
  int interlacedBuffers = 0;    // with the interlaced flag
  int topFieldFirstBuffers = 0; // with the top-field-first flag
  std::vector<GstClockTime> videoPts;  // of every decoded picture, in order
  int width = 0, height = 0;
  std::vector<std::uint8_t> picture;  // BGRA of the picture numbered pictureIndex (negative: the last)
  std::vector<std::uint8_t> keyPicture;  // GRAY8 of the key stream's picture pictureIndex, when there is one
  std::vector<std::int16_t> audio;    // interleaved stereo S16
  GstClockTime firstAudioPts = GST_CLOCK_TIME_NONE;

  const std::uint8_t* pixel(int x, int y) const { return &picture[(std::size_t(y) * width + x) * 4]; }
};

// The scan and field order of every decoded picture: all fields (interleaved,
// each buffer flagged interlaced) or all progressive, and top field first on
// every buffer or on none.
inline void expectFieldOrder(const Decoded& decoded, bool interlaced, bool topFieldFirst) {
  if (interlaced) {
    EXPECT_EQ(GST_VIDEO_INTERLACE_MODE_INTERLEAVED, decoded.interlaceMode) << decoded.videoCaps;
    EXPECT_EQ(decoded.videoFrames, decoded.interlacedBuffers) << "pictures flagged interlaced";
  } else {
    EXPECT_EQ(GST_VIDEO_INTERLACE_MODE_PROGRESSIVE, decoded.interlaceMode) << decoded.videoCaps;
    EXPECT_EQ(0, decoded.interlacedBuffers) << "pictures flagged interlaced";
  }
  EXPECT_EQ(topFieldFirst ? decoded.videoFrames : 0, decoded.topFieldFirstBuffers) << "pictures flagged top field first";
}

// Copies a decoded picture's pixels (BGRA, or GRAY8 for a key).
inline void copyPicture(GstSample* sample, Decoded* out, bool key) {
  GstVideoInfo info;
  gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return;
  const int bytes = key ? 1 : 4;
  std::vector<std::uint8_t>& target = key ? out->keyPicture : out->picture;
  const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
  target.resize(std::size_t(w) * h * bytes);
  for (int y = 0; y < h; ++y)
    std::copy_n(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                    y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                std::size_t(w) * bytes, &target[std::size_t(y) * w * bytes]);
  gst_video_frame_unmap(&frame);
}

// Reads every picture of a sink; the one numbered pictureIndex (the last one
// when pictureIndex is negative) is copied.
inline void pullPictures(GstAppSink* sink, int pictureIndex, Decoded* out, bool key) {
  int index = 0;
  GstSample* last = nullptr;
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 30 * GST_SECOND)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    if (!key) {
      if (index == 0) {
        gchar* caps = gst_caps_to_string(gst_sample_get_caps(sample));
        out->videoCaps = caps;
        g_free(caps);
        out->interlaceMode = GST_VIDEO_INFO_INTERLACE_MODE(&info);
        out->firstPts = GST_BUFFER_PTS(buffer);
        out->width = GST_VIDEO_INFO_WIDTH(&info);
        out->height = GST_VIDEO_INFO_HEIGHT(&info);
      }
      out->lastPts = GST_BUFFER_PTS(buffer);
      out->videoPts.push_back(GST_BUFFER_PTS(buffer));
      if (GST_BUFFER_FLAG_IS_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED)) ++out->interlacedBuffers;
      if (GST_BUFFER_FLAG_IS_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF)) ++out->topFieldFirstBuffers;
      ++out->videoFrames;
    }
    if (index == pictureIndex) copyPicture(sample, out, key);
    ++index;
    if (pictureIndex < 0) {
      if (last) gst_sample_unref(last);
      last = sample;
    } else {
      gst_sample_unref(sample);
    }
  }
  if (last) {
    copyPicture(last, out, key);
    gst_sample_unref(last);
  }
}

// Decodes a Matroska file: its first video track (FFV1) to BGRA, its second
// video track (the key, when there is one) to GRAY8, its audio to S16 stereo.
inline Decoded decodeMatroska(const std::string& path, int pictureIndex, bool withAudio, bool withKey = false) {
  Decoded out;
  std::string description = "filesrc name=file ! matroskademux name=d d.video_0 ! queue max-size-buffers=0 "
                            "max-size-time=0 max-size-bytes=0 ! avdec_ffv1 ! videoconvert ! video/x-raw,format=BGRA ! "
                            "appsink name=v sync=false";
  if (withKey)
    description += " d.video_1 ! queue max-size-buffers=0 max-size-time=0 max-size-bytes=0 ! avdec_ffv1 ! "
                   "videoconvert ! video/x-raw,format=GRAY8 ! appsink name=k sync=false";
  if (withAudio)
    description += " d.audio_0 ! queue max-size-buffers=0 max-size-time=0 max-size-bytes=0 ! audioconvert ! "
                   "audio/x-raw,format=S16LE,channels=2,rate=48000 ! appsink name=a sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    out.error = error->message;
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return out;
  }
  GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(file, "location", path.c_str(), nullptr);
  gst_object_unref(file);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline), "v");
  // The sinks are read in turn: their queues are unbounded, so none stalls the demuxer.
  pullPictures(GST_APP_SINK(video), pictureIndex, &out, false);
  gst_object_unref(video);
  if (withKey) {
    GstElement* key = gst_bin_get_by_name(GST_BIN(pipeline), "k");
    pullPictures(GST_APP_SINK(key), pictureIndex, &out, true);
    gst_object_unref(key);
  }
  if (withAudio) {
    GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline), "a");
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(audio), 30 * GST_SECOND)) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (out.firstAudioPts == GST_CLOCK_TIME_NONE) out.firstAudioPts = GST_BUFFER_PTS(buffer);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
        out.audio.insert(out.audio.end(), samples, samples + map.size / 2);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    gst_object_unref(audio);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    out.error = failure ? failure->message : "error";
    if (failure) g_error_free(failure);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return out;
}

// A keyer's completion callback: each completed frame is scheduled again,
// after the last one scheduled, as a keyer that keeps the card's buffer
// filled does. `paint`, when given, paints each frame before it is scheduled
// with its number.
class Rescheduler final : public IDeckLinkVideoOutputCallback {
 public:
  using Paint = std::function<void(IDeckLinkVideoFrame* frame, std::uint64_t number)>;
  Rescheduler(IDeckLinkOutput* output, const SoftCardModeConfig& mode, Paint paint = {})
      : m_output(output), m_mode(mode), m_paint(std::move(paint)) {}

  HRESULT QueryInterface(REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  // Schedules `count` frames of its own from display time 0; `prepare` is
  // called once on each before it is first scheduled.
  void preroll(int count, const std::function<void(IDeckLinkMutableVideoFrame*)>& prepare = {}) {
    for (int i = 0; i < count; ++i) {
      ComPtr<IDeckLinkMutableVideoFrame> frame;
      if (FAILED(m_output->CreateVideoFrame(m_mode.width, m_mode.height, m_mode.width * 4, bmdFormat8BitBGRA, 0,
                                            frame.put()))) {
        ++refused;
        continue;
      }
      if (prepare) prepare(frame.get());
      m_frames.push_back(frame);
      schedule(frame.get());
    }
  }

  HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame* frame, BMDOutputFrameCompletionResult result) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_results[result < 4 ? result : 3];
    }
    if (result != bmdOutputFrameFlushed && keepGoing) schedule(frame);
    return S_OK;
  }
  HRESULT ScheduledPlaybackHasStopped() override {
    stopped = true;
    return S_OK;
  }

  std::uint64_t count(BMDOutputFrameCompletionResult result) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_results[result];
  }

  std::atomic<bool> keepGoing{true};
  std::atomic<bool> stopped{false};
  std::atomic<int> refused{0};  // schedules the card refused

 private:
  void schedule(IDeckLinkVideoFrame* frame) {
    const std::uint64_t n = m_next++;
    if (m_paint) m_paint(frame, n);
    if (FAILED(m_output->ScheduleVideoFrame(frame, BMDTimeValue(n) * m_mode.frameDuration, m_mode.frameDuration,
                                            m_mode.timeScale)))
      ++refused;
  }

  IDeckLinkOutput* m_output;
  const SoftCardModeConfig& m_mode;
  Paint m_paint;
  std::vector<ComPtr<IDeckLinkMutableVideoFrame>> m_frames;
  std::atomic<std::uint64_t> m_next{0};
  std::mutex m_lock;
  std::uint64_t m_results[4] = {};
};

// A UDP port of the loopback that was free a moment ago.
inline int freeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// An SRT caller on the loopback that decodes the MPEG-TS it receives (H.264
// and AAC) and counts what it got; poll() takes what has arrived. Each of the
// demuxer's streams goes to its own decoder by its caps, whichever comes
// first. A caller that came before the listener is refused; it calls again at
// the next poll.
class SrtReceiver {
 public:
  explicit SrtReceiver(int port) {
    const std::string description =
        "srtsrc uri=srt://127.0.0.1:" + std::to_string(port) +
        "?mode=caller ! tsdemux name=d d. ! video/x-h264 ! queue ! h264parse ! avdec_h264 ! appsink name=v sync=false "
        "d. ! audio/mpeg ! queue ! aacparse ! avdec_aac ! audioconvert ! audio/x-raw,format=S16LE ! appsink name=a "
        "sync=false";
    m_pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!m_pipeline) return;
    m_video = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(m_pipeline), "v"));
    m_audio = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(m_pipeline), "a"));
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
  }
  ~SrtReceiver() {
    if (!m_pipeline) return;
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_video);
    gst_object_unref(m_audio);
    gst_object_unref(m_pipeline);
  }
  bool started() const { return m_pipeline != nullptr; }
  // Takes what has arrived; true once five seconds of pictures (and at least
  // minPictures of them) and five seconds of sound have.
  bool poll(int minPictures) {
    GstBus* bus = gst_element_get_bus(m_pipeline);
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      gst_message_unref(message);
      gst_element_set_state(m_pipeline, GST_STATE_NULL);
      gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
      ++calls;
    }
    gst_object_unref(bus);
    while (GstSample* sample = gst_app_sink_try_pull_sample(m_video, 0)) {
      const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
      if (firstVideo == GST_CLOCK_TIME_NONE) firstVideo = pts;
      lastVideo = pts;
      ++videoFrames;
      gst_sample_unref(sample);
    }
    while (GstSample* sample = gst_app_sink_try_pull_sample(m_audio, 0)) {
      audioFrames += gst_buffer_get_size(gst_sample_get_buffer(sample)) / 4;
      gst_sample_unref(sample);
    }
    return videoFrames >= std::max(minPictures, 1) && lastVideo - firstVideo >= 5 * GST_SECOND &&
           audioFrames >= 5 * 48000;
  }

  GstClockTime firstVideo = GST_CLOCK_TIME_NONE, lastVideo = 0;
  std::uint64_t audioFrames = 0;  // decoded sample frames
  int videoFrames = 0;            // decoded pictures
  int calls = 1;                  // connections tried

 private:
  GstElement* m_pipeline = nullptr;
  GstAppSink* m_video = nullptr;
  GstAppSink* m_audio = nullptr;
};

}  // namespace streamtest
