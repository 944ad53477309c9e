#include "keyer/output/stream_output_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include "keyer/output/stream_output_gst.h"
#include "platform/debug_output.h"

namespace {

// Descriptions link to these names as "video.", "audio." and "key.", so renaming one breaks
// existing configurations.
constexpr const char* kVideoSource = "video";
constexpr const char* kAudioSource = "audio";
constexpr const char* kKeySource = "key";

// How long stop waits for the end of the streams to reach the sinks: enough
// for an encoder to flush, short enough that a stuck sink does not hold the keyer.
constexpr std::chrono::seconds kDrainTimeout{3};
// How long stop watches a full input for a frame taken: a pipeline that is
// only behind (a slow encoder on a loaded machine) takes one well within it.
constexpr std::chrono::milliseconds kTakeTimeout{500};

// "element:pad" of what the source is linked to, for error texts.
std::string peerName(GstElement* source) {
  // The pad, its peer and the peer's parent each come with a reference of their own, which must be
  // dropped on every path.
  GstPad* pad = gst_element_get_static_pad(source, "src");
  GstPad* peer = pad ? gst_pad_get_peer(pad) : nullptr;
  std::string name = "nothing";
  if (peer) {
    GstElement* parent = gst_pad_get_parent_element(peer);
    name = std::string(parent ? GST_OBJECT_NAME(parent) : "?") + ":" + GST_OBJECT_NAME(peer);
    if (parent) gst_object_unref(parent);
    gst_object_unref(peer);
  }
  if (pad) gst_object_unref(pad);
  return name;
}

bool linked(GstElement* source) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  const bool isLinked = pad && gst_pad_is_linked(pad);
  if (pad) gst_object_unref(pad);
  return isLinked;
}

// The picture shape of a mode: SD modes 720 wide are shown 4:3, others with square pixels.
void setAspect(GstVideoInfo* info) {
  if (info->width == 720 && (info->height == 486 || info->height == 576)) {
    // Pixel shape = (4/3) / (width/height). For 720x576 that is 2304/2160, reduced to 16/15; for
    // 720x486 it is 1944/2160, reduced to 9/10.
    const int num = 4 * info->height, den = 3 * info->width;
    const int g = std::gcd(num, den);
    info->par_n = num / g;
    info->par_d = den / g;
  } else {
    info->par_n = info->par_d = 1;
  }
}

// Fills info and returns new caps that the caller must unref. Setting the format resets info, so
// rate, aspect and interlacing have to come after it.
GstCaps* videoCaps(const StreamVideoFormat& format, GstVideoFormat pixelFormat, GstVideoInfo* info) {
  gst_video_info_set_format(info, pixelFormat, format.width, format.height);
  // Brings the rate to lowest terms: 50000/1000 becomes 50/1, while 60000/1001 stays as it is.
  const std::int64_t g = std::gcd(format.timeScale, format.frameDuration);
  info->fps_n = static_cast<gint>(format.timeScale / g);
  info->fps_d = static_cast<gint>(format.frameDuration / g);
  setAspect(info);
  if (format.fieldDominance == bmdUpperFieldFirst || format.fieldDominance == bmdLowerFieldFirst) {
    info->interlace_mode = GST_VIDEO_INTERLACE_MODE_INTERLEAVED;
    GST_VIDEO_INFO_FIELD_ORDER(info) = format.fieldDominance == bmdUpperFieldFirst
                                           ? GST_VIDEO_FIELD_ORDER_TOP_FIELD_FIRST
                                           : GST_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST;
  }
  return gst_video_info_to_caps(info);
}

GstBufferPool* makePool(GstCaps* caps, guint size, guint minBuffers) {
  GstBufferPool* pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  // No upper bound: the input queue bounds what is waiting; the pool only
  // spares an allocation per frame once it has grown to what the pipeline holds.
  gst_buffer_pool_config_set_params(config, caps, size, minBuffers, 0);
  // set_config takes over the config structure, so it is not freed here even on failure.
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

// Bounded by buffers or by bytes (0: no bound of that kind).
void configureSource(GstElement* source, GstCaps* caps, guint64 maxBuffers, guint64 maxBytes, GstClockTime latency) {
  // Live, in time format, never blocking; a full queue drops the new buffer.
  g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", FALSE, "max-buffers",
               maxBuffers, "max-bytes", maxBytes, "max-time", static_cast<guint64>(0), "leaky-type",
               GST_APP_LEAKY_TYPE_UPSTREAM, "min-latency", static_cast<gint64>(latency), nullptr);
}

}  // namespace

// Stores the reason, then lets stop release whatever start had built so far, so a failed start
// leaves no pipeline behind.
bool StreamOutputPipeline::fail(const std::string& reason, std::string* error) {
  if (error) *error = reason;
  stop();
  return false;
}

// Scaling from the index keeps rounding from adding up. At 60000/1001, frame 1 is at 16683333 ns
// and frame 3 at exactly 50050000 ns, where three rounded steps would give 50049999.
GstClockTime StreamOutputPipeline::frameTime(std::uint64_t index) const {
  return gst_util_uint64_scale(index, static_cast<guint64>(m_format.frameDuration) * GST_SECOND,
                               static_cast<guint64>(m_format.timeScale));
}

// The sample at which a frame's sound begins, rounded down. At 48 kHz and 60000/1001 a frame lasts
// 800.8 samples, so positions run 0, 800, 1601, 2402, 3203, 4004 and no sample is lost.
std::int64_t StreamOutputPipeline::audioPosition(std::uint64_t index) const {
  return static_cast<std::int64_t>(gst_util_uint64_scale(
      index, static_cast<guint64>(m_format.frameDuration) * kAudioRate, static_cast<guint64>(m_format.timeScale)));
}

bool StreamOutputPipeline::start(const std::string& description, const StreamVideoFormat& format, int queueFrames,
                                 std::string* error) {
  stop();
  if (!StreamGstInit(error)) return false;
  if (format.width < 1 || format.height < 1 || format.frameDuration < 1 || format.timeScale < 1)
    return fail("the video mode has no picture size or rate", error);
  m_format = format;
  m_queueFrames = queueFrames < 1 ? 1 : queueFrames;
  {
    std::lock_guard<std::mutex> guard(m_busLock);
    m_error.clear();
    m_eos = false;
    m_errorReported = false;
  }

  std::string reason;
  const std::string full = std::string("appsrc name=") + kVideoSource + " appsrc name=" + kAudioSource +
                           " appsrc name=" + kKeySource + " " + description;
  m_pipeline = StreamGstParse(full, &reason);
  if (!m_pipeline) return fail(reason, error);
  GstBus* bus = gst_element_get_bus(m_pipeline);
  gst_bus_set_sync_handler(bus, &StreamOutputPipeline::onBusMessage, this, nullptr);
  gst_object_unref(bus);

  GstElement** sources[] = {&m_video, &m_audio, &m_key};
  const char* names[] = {kVideoSource, kAudioSource, kKeySource};
  for (int i = 0; i < 3; ++i) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(m_pipeline), names[i]);
    if (!source || !GST_IS_APP_SRC(source)) {
      if (source) gst_object_unref(source);
      return fail(std::string("the description has an element of its own named \"") + names[i] +
                      "\"; the keyer's source of that name is linked as " + names[i] + ".",
                  error);
    }
    if (linked(source)) {
      *sources[i] = source;
    } else {
      gst_bin_remove(GST_BIN(m_pipeline), source);
      gst_object_unref(source);
    }
  }
  if (!m_video) return fail("the description does not take the video: link it as \"video. ! ...\"", error);

  const GstClockTime frame = frameTime(1);
  const GstClockTime latency = frame;  // one frame of slack for the keyer's own timing
  m_audioLag = (kAudioLead + frame - 1) / frame;
  m_audioNext = 0;
  m_audioLoss = m_audioPushed = StreamAudioAmount{};
  m_audioLeftBuffers = 0;
  m_audioLeftFrames = 0;
  m_videoNext = 0;
  GstVideoInfo info;
  GstCaps* caps = videoCaps(format, GST_VIDEO_FORMAT_BGRA, &info);
  // Room for the frames the sound lags behind, beside the queue of the configuration.
  m_queueFrames += static_cast<int>(m_audioLag);
  configureSource(m_video, caps, static_cast<guint64>(m_queueFrames), 0, latency);
  m_videoStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  m_videoPool = makePool(caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2);
  const bool videoAccepted = gst_pad_peer_query_accept_caps(GST_BASE_SRC_PAD(m_video), caps);
  gchar* videoText = gst_caps_to_string(caps);
  const std::string videoCapsText = videoText ? videoText : "";
  g_free(videoText);
  gst_caps_unref(caps);
  if (!m_videoPool) return fail("no buffers for the video", error);
  if (!videoAccepted) return fail("the pipeline does not take the keyer's video (" + videoCapsText + ") at " + peerName(m_video),
                                error);

  if (m_key) {
    GstVideoInfo keyInfo;
    GstCaps* keyCaps = videoCaps(format, GST_VIDEO_FORMAT_GRAY8, &keyInfo);
    configureSource(m_key, keyCaps, static_cast<guint64>(m_queueFrames), 0, latency);
    m_keyStride = GST_VIDEO_INFO_PLANE_STRIDE(&keyInfo, 0);
    m_keyPool = makePool(keyCaps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&keyInfo)), 2);
    const bool keyAccepted = gst_pad_peer_query_accept_caps(GST_BASE_SRC_PAD(m_key), keyCaps);
    gst_caps_unref(keyCaps);
    if (!m_keyPool || m_keyStride % 4 != 0) return fail("no buffers for the key", error);
    if (!keyAccepted) return fail("the pipeline does not take the keyer's key (grey pictures) at " + peerName(m_key), error);
  }
  if (m_audio) {
    GstAudioInfo audioInfo;
    gst_audio_info_set_format(&audioInfo, GST_AUDIO_FORMAT_S16LE, kAudioRate, 2, nullptr);
    GstCaps* audioCaps = gst_audio_info_to_caps(&audioInfo);
    // Audio comes in one buffer per video frame, the lag behind the pictures.
    // Its queue is bounded in bytes, checked before each push (pushAudioUpTo)
    // so that each buffer dropped is counted.
    const GstClockTime room = std::max(kAudioRoom, 2 * frameTime(static_cast<std::uint64_t>(m_queueFrames)));
    m_audioQueueBytes = gst_util_uint64_scale(room, kAudioRate, GST_SECOND) * kAudioFrameBytes;
    configureSource(m_audio, audioCaps, 0, m_audioQueueBytes, latency + frameTime(m_audioLag));
    gst_pad_add_probe(GST_BASE_SRC_PAD(m_audio), GST_PAD_PROBE_TYPE_BUFFER, &StreamOutputPipeline::onAudioLeaving,
                      this, nullptr);
    const bool audioAccepted = gst_pad_peer_query_accept_caps(GST_BASE_SRC_PAD(m_audio), audioCaps);
    gst_caps_unref(audioCaps);
    if (!audioAccepted) return fail("the pipeline does not take the keyer's audio (48 kHz, 16-bit, stereo) at " + peerName(m_audio),
                                  error);
  }

  // Ready: every element has opened what it needs (files, sockets). A live
  // pipeline does not wait for data in this state.
  if (gst_element_set_state(m_pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    const std::string text = runtimeError();
    return fail(text.empty() ? "the pipeline cannot start" : text, error);
  }
  const std::string text = runtimeError();
  if (!text.empty()) return fail(text, error);
  return true;
}

// Runs on whichever thread posts the message, so it touches only state under m_busLock and wakes
// stop's wait.
GstBusSyncReply StreamOutputPipeline::onBusMessage(GstBus*, GstMessage* message, gpointer self) {
  auto* pipeline = static_cast<StreamOutputPipeline*>(self);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    const std::string text = StreamGstMessageText(message);
    std::lock_guard<std::mutex> guard(pipeline->m_busLock);
    // The first error is kept, since later ones are often only its consequences.
    if (pipeline->m_error.empty()) pipeline->m_error = text;
    pipeline->m_busChanged.notify_all();
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    platform::debugPrintf("Stream output: %s\n", StreamGstMessageText(message).c_str());
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    std::lock_guard<std::mutex> guard(pipeline->m_busLock);
    pipeline->m_eos = true;
    pipeline->m_busChanged.notify_all();
  }
  // Nobody pops this bus: every message is handled here and dropped.
  return GST_BUS_DROP;
}

GstPadProbeReturn StreamOutputPipeline::onAudioLeaving(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* pipeline = static_cast<StreamOutputPipeline*>(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  pipeline->m_audioLeftBuffers.fetch_add(1, std::memory_order_relaxed);
  pipeline->m_audioLeftFrames.fetch_add(gst_buffer_get_size(buffer) / kAudioFrameBytes, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

StreamAudioAmount StreamOutputPipeline::takeAudioLoss() {
  const StreamAudioAmount loss = m_audioLoss;
  m_audioLoss = StreamAudioAmount{};
  return loss;
}

std::string StreamOutputPipeline::runtimeError() {
  std::lock_guard<std::mutex> guard(m_busLock);
  return m_error;
}

unsigned StreamOutputPipeline::queuedFrames() {
  return m_video ? static_cast<unsigned>(gst_app_src_get_current_level_buffers(GST_APP_SRC(m_video))) : 0;
}

void StreamOutputPipeline::pushAudioUpTo(std::int64_t end,
                                         const std::function<void(const StreamAudioTarget&)>& fillAudio) {
  if (!m_audio || end <= m_audioNext) return;
  // After a stall the sound skips ahead: a push never carries more than kMaxAudioPush.
  if (end - m_audioNext > kMaxAudioPush) {
    m_audioLoss.sampleFrames += static_cast<std::uint64_t>(end - kMaxAudioPush - m_audioNext);
    m_audioNext = end - kMaxAudioPush;
  }
  StreamAudioTarget target;
  target.position = m_audioNext;
  target.frames = static_cast<std::uint32_t>(end - m_audioNext);
  const std::size_t bytes = std::size_t(target.frames) * kAudioFrameBytes;
  // Only this thread fills the source's queue, so what it holds now is the
  // most it holds at the push: a buffer that fits is taken.
  if (gst_app_src_get_current_level_bytes(GST_APP_SRC(m_audio)) + bytes > m_audioQueueBytes) {
    // Dropped: the next push reads on from `end`, past its sample frames.
    m_audioNext = end;
    ++m_audioLoss.buffers;
    m_audioLoss.sampleFrames += target.frames;
    return;
  }
  GstBuffer* audio = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  gst_buffer_map(audio, &map, GST_MAP_WRITE);
  target.samples = reinterpret_cast<std::int16_t*>(map.data);
  if (fillAudio) fillAudio(target);
  else std::memset(map.data, 0, map.size);
  gst_buffer_unmap(audio, &map);
  GST_BUFFER_PTS(audio) = gst_util_uint64_scale(static_cast<guint64>(target.position), GST_SECOND, kAudioRate);
  GST_BUFFER_DURATION(audio) =
      gst_util_uint64_scale(static_cast<guint64>(end), GST_SECOND, kAudioRate) - GST_BUFFER_PTS(audio);
  GST_BUFFER_OFFSET(audio) = static_cast<guint64>(target.position);
  GST_BUFFER_OFFSET_END(audio) = static_cast<guint64>(end);
  m_audioNext = end;
  // The source takes the buffer over; one it refuses (it has ended) is lost.
  if (gst_app_src_push_buffer(GST_APP_SRC(m_audio), audio) != GST_FLOW_OK) {
    ++m_audioLoss.buffers;
    m_audioLoss.sampleFrames += target.frames;
  } else {
    ++m_audioPushed.buffers;
    m_audioPushed.sampleFrames += target.frames;
  }
}

StreamPushResult StreamOutputPipeline::pushFrame(std::uint64_t index,
                                                 const std::function<void(const StreamFrameTarget&)>& fill,
                                                 const std::function<void(const StreamAudioTarget&)>& fillAudio) {
  if (!m_pipeline) return StreamPushResult::Dropped;
  {
    // The lock is released before anything is pushed. A push or state change can post a message on
    // this same thread, and onBusMessage would then wait for the lock forever.
    std::lock_guard<std::mutex> guard(m_busLock);
    if (!m_error.empty()) {
      if (!m_errorReported) platform::debugPrintf("Stream output: pipeline failed, frames dropped: %s\n", m_error.c_str());
      m_errorReported = true;
      return StreamPushResult::Dropped;
    }
  }
  if (index < m_videoNext) return StreamPushResult::Dropped;  // time never goes back
  // Advanced before the checks below, so an index dropped for a full queue is used up and cannot
  // be sent again.
  m_videoNext = index + 1;
  // The sound first, whatever becomes of the picture.
  if (index >= m_audioLag) pushAudioUpTo(audioPosition(index + 1 - m_audioLag), fillAudio);
  // Tested before a buffer is taken, so no picture is drawn only to be thrown away.
  if (gst_app_src_get_current_level_buffers(GST_APP_SRC(m_video)) >= static_cast<guint64>(m_queueFrames))
    return StreamPushResult::Dropped;
  GstBuffer* video = nullptr;
  GstBuffer* key = nullptr;
  if (gst_buffer_pool_acquire_buffer(m_videoPool, &video, nullptr) != GST_FLOW_OK) return StreamPushResult::Dropped;
  if (m_keyPool && gst_buffer_pool_acquire_buffer(m_keyPool, &key, nullptr) != GST_FLOW_OK) {
    gst_buffer_unref(video);
    return StreamPushResult::Dropped;
  }
  GstMapInfo videoMap, keyMap;
  gst_buffer_map(video, &videoMap, GST_MAP_WRITE);
  StreamFrameTarget target;
  target.video = StreamPicture{videoMap.data, m_format.width, m_format.height, m_videoStride};
  if (key) {
    gst_buffer_map(key, &keyMap, GST_MAP_WRITE);
    target.key = keyMap.data;
    target.keyStride = m_keyStride;
  }
  // Runs synchronously while the buffers are mapped, so the target's pointers must not be kept
  // after it returns.
  fill(target);
  gst_buffer_unmap(video, &videoMap);
  if (key) gst_buffer_unmap(key, &keyMap);

  // The picture and its key get the same times and offset, so the pipeline can pair them.
  const GstClockTime pts = frameTime(index);
  const GstClockTime duration = frameTime(index + 1) - pts;
  const bool interlaced =
      m_format.fieldDominance == bmdUpperFieldFirst || m_format.fieldDominance == bmdLowerFieldFirst;
  for (GstBuffer* picture : {video, key}) {
    if (!picture) continue;
    GST_BUFFER_PTS(picture) = pts;
    GST_BUFFER_DURATION(picture) = duration;
    GST_BUFFER_OFFSET(picture) = index;
    if (interlaced) GST_BUFFER_FLAG_SET(picture, GST_VIDEO_BUFFER_FLAG_INTERLACED);
    if (m_format.fieldDominance == bmdUpperFieldFirst) GST_BUFFER_FLAG_SET(picture, GST_VIDEO_BUFFER_FLAG_TFF);
  }

  // Late: the pipeline's clock is already past the end of this frame.
  bool late = false;
  if (m_playing) {
    if (GstClock* clock = gst_element_get_clock(m_pipeline)) {
      const GstClockTime now = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(m_pipeline);
      // Testing now > base first keeps the unsigned subtraction from wrapping. At 25 fps frame 10
      // is late once the running time passes 440 ms; it is pushed all the same.
      late = now > base && now - base > pts + duration;
      gst_object_unref(clock);
    }
  }
  // The sources take over the buffers.
  gst_app_src_push_buffer(GST_APP_SRC(m_video), video);
  if (key) gst_app_src_push_buffer(GST_APP_SRC(m_key), key);
  // Playing starts only once the first picture is queued, so the pipeline's clock does not run
  // ahead while the keyer has nothing to send.
  if (!m_playing) {
    m_playing = true;
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
  }
  return late ? StreamPushResult::Late : StreamPushResult::Pushed;
}

bool StreamOutputPipeline::takesFrames() {
  const guint64 level = gst_app_src_get_current_level_buffers(GST_APP_SRC(m_video));
  if (level < static_cast<guint64>(m_queueFrames)) return true;
  // Full: behind, or not taking anything at all. Nothing is pushed any more,
  // so a frame taken shows as a lower level.
  const auto deadline = std::chrono::steady_clock::now() + kTakeTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(m_busLock);
      if (!m_error.empty()) return false;
    }
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(m_video)) < level) return true;
    g_usleep(5000);
  }
  return false;
}

void StreamOutputPipeline::stop(const std::function<void(const StreamAudioTarget&)>& fillAudio) {
  if (m_pipeline) {
    // A pipeline that takes no frames (a sink that waits for a receiver, a
    // stuck network) would hold the end of the streams behind them for good,
    // so it is stopped as it is; one that is only behind drains, so that the
    // frames it took and counted reach its sinks.
    bool drain = m_playing && m_video && takesFrames();
    {
      std::lock_guard<std::mutex> guard(m_busLock);
      drain = drain && m_error.empty();
    }
    if (drain) {
      // The sound of the last frames, owed because it is taken behind the pictures.
      pushAudioUpTo(audioPosition(m_videoNext), fillAudio);
      for (GstElement* source : {m_video, m_audio, m_key})
        if (source) gst_app_src_end_of_stream(GST_APP_SRC(source));
      std::unique_lock<std::mutex> guard(m_busLock);
      if (!m_busChanged.wait_for(guard, kDrainTimeout, [this] { return m_eos || !m_error.empty(); }))
        platform::debugPrintf("Stream output: the pipeline did not drain in time; stopped as it was\n");
    }
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    // The streaming threads have ended: sound still in the input when the
    // pipeline did not drain is lost with it.
    if (m_audio) {
      m_audioLoss.buffers += m_audioPushed.buffers - std::min(m_audioPushed.buffers, m_audioLeftBuffers.load());
      m_audioLoss.sampleFrames +=
          m_audioPushed.sampleFrames - std::min(m_audioPushed.sampleFrames, m_audioLeftFrames.load());
      m_audioPushed = StreamAudioAmount{};
    }
    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  for (GstElement** source : {&m_video, &m_audio, &m_key}) {
    if (*source) gst_object_unref(*source);
    *source = nullptr;
  }
  for (GstBufferPool** pool : {&m_videoPool, &m_keyPool}) {
    if (*pool) {
      gst_buffer_pool_set_active(*pool, FALSE);
      gst_object_unref(*pool);
    }
    *pool = nullptr;
  }
  if (m_pipeline) gst_object_unref(m_pipeline);
  m_pipeline = nullptr;
  m_playing = false;
}
