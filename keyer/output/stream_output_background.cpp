/*
 * Supplies the background picture in the output's size from a colour, a still image or a running
 * GStreamer source. start() fills m_still and, for a source, leaves a pipeline playing whose
 * streaming thread puts samples into m_latest. current() takes the newest sample from there, keeps
 * it mapped in m_shown and falls back to the former picture or the still. stop() ends the pipeline
 * before it releases the samples.
 */
#include "keyer/output/stream_output_background.h"

#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "keyer/output/stream_output_gst.h"
#include "platform/debug_output.h"

namespace {

// The longest the keyer waits for a still image to decode.
constexpr GstClockTime kImageTimeout = 10 * GST_SECOND;

// Scales to the mode keeping the aspect, lays the picture over black and
// hands opaque BGRx pictures to the sink named "background".
std::string scalerTail(int width, int height) {
  // BGRA before the compositor keeps a picture's alpha, so its transparent parts show the black
  // background.
  return " ! videoconvert ! videoscale add-borders=true ! video/x-raw,format=BGRA,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) +
         ",pixel-aspect-ratio=1/1 ! compositor background=black ! videoconvert ! video/x-raw,format=BGRx,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) + " ! appsink name=background";
}

// The first error on the pipeline's bus, or the fallback.
std::string busError(GstElement* pipeline, const std::string& fallback) {
  // Popping takes the message off the bus and hands over its reference, so it is released here.
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  std::string text = message ? StreamGstMessageText(message) : fallback;
  if (message) gst_message_unref(message);
  gst_object_unref(bus);
  return text;
}

}  // namespace

bool StreamOutputBackground::start(const StreamBackground& config, int width, int height, std::string* error) {
  // A repeated start first ends the former pipeline and releases its mapped sample, whose size may
  // differ from the new one.
  stop();
  m_width = width;
  m_height = height;
  m_still.assign(static_cast<std::size_t>(width) * height * 4, 0);
  StreamPicture still{m_still.data(), width, height, width * 4};
  // For a source this black picture is what current() gives until the first sample arrives.
  StreamFillColour(still, config.kind == StreamBackground::Kind::Colour ? config.colour : 0x000000);
  if (config.kind == StreamBackground::Kind::Colour) return true;

  if (!StreamGstInit(error)) return false;
  std::string reason;
  // The file name is set as a property, never written into the description,
  // so no file name can change what the pipeline does.
  const std::string description = config.kind == StreamBackground::Kind::Image
                                      ? "filesrc name=file ! decodebin" + scalerTail(width, height)
                                      : config.text + " ! decodebin" + scalerTail(width, height);
  // For an image config.text is a file name; otherwise it is pipeline text placed ahead of
  // decodebin.
  GstElement* pipeline = StreamGstParse(description, &reason);
  if (!pipeline) {
    if (error) *error = "the background cannot be built: " + reason;
    return false;
  }
  // The lookup returns a reference of its own, which each path below gives back.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "background");
  if (config.kind == StreamBackground::Kind::Image) {
    GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    g_object_set(file, "location", config.text.c_str(), nullptr);
    gst_object_unref(file);
    // The state change ends with the first picture, or at once with the decoder's error.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    const bool prerolled =
        gst_element_get_state(pipeline, nullptr, nullptr, kImageTimeout) == GST_STATE_CHANGE_SUCCESS;
    // Once the state change has succeeded the preroll picture is already there, so no further wait
    // is needed.
    GstSample* sample = prerolled ? gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 0) : nullptr;
    bool ok = false;
    if (sample) {
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstVideoInfo info;
      if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
          gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Rows are copied one by one, from the stride the caps give into the packed rows of
        // m_still.
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        for (int y = 0; y < height; ++y)
          std::memcpy(&m_still[static_cast<std::size_t>(y) * width * 4], map.data + static_cast<std::size_t>(y) * stride,
                      static_cast<std::size_t>(width) * 4);
        gst_buffer_unmap(buffer, &map);
        ok = true;
      }
      gst_sample_unref(sample);
    }
    // The error must be read before the pipeline goes to NULL, which flushes its bus.
    if (!ok && error) *error = "the background image cannot be read: " + busError(pipeline, config.text);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // An image leaves m_pipeline null, so current() serves the copy in m_still.
    return ok;
  }

  // The sink keeps one sample and drops the older one, so a slow reader does not hold up the
  // source. Without emit-signals, new-sample would never fire.
  g_object_set(sink, "max-buffers", 1u, "drop", TRUE, "emit-signals", TRUE, nullptr);
  // Connected before PLAYING so the first sample is not missed. The raw pointer means this object
  // must outlive the running pipeline.
  g_signal_connect(sink, "new-sample", G_CALLBACK(&StreamOutputBackground::onSample), this);
  gst_object_unref(sink);
  // Only an immediate failure shows here; a later error waits on the bus until stop() prints it.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    if (error) *error = "the background source cannot start: " + busError(pipeline, "state change failed");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return false;
  }
  m_pipeline = pipeline;
  return true;
}

// Runs on a streaming thread of the pipeline. The pulled reference is handed to m_latest and not
// released here.
GstFlowReturn StreamOutputBackground::onSample(GstElement* sink, gpointer self) {
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (sample) static_cast<StreamOutputBackground*>(self)->m_latest.put(sample);
  return GST_FLOW_OK;
}

void StreamOutputBackground::stop() {
  if (m_pipeline) {
    GstBus* bus = gst_element_get_bus(m_pipeline);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (message) {
      platform::debugPrintf("Stream output: background source failed: %s\n", StreamGstMessageText(message).c_str());
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    // Setting NULL returns once no streaming thread runs, so no sample comes after it.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
  }
  if (m_shown) {
    // Unmapping comes first, because releasing the sample may free the buffer behind the map.
    gst_buffer_unmap(gst_sample_get_buffer(m_shown), &m_shownMap);
    gst_sample_unref(m_shown);
    m_shown = nullptr;
  }
  // Cleared last: with the streaming thread ended, nothing can put a sample in again.
  m_latest.clear();
}

// The returned picture points into memory this object owns, so it holds only until a later
// current() switches samples or until start() or stop(). m_shown and its map have no lock, so
// these calls must not overlap.
StreamPicture StreamOutputBackground::current() {
  StreamPicture still{m_still.data(), m_width, m_height, m_width * 4};
  if (!m_pipeline) return still;
  GstSample* sample = m_latest.get();
  if (!sample) return m_shown ? StreamPicture{m_shownMap.data, m_width, m_height, m_width * 4} : still;
  // The sample is already mapped, so only the extra reference from get() is dropped.
  if (sample == m_shown) {
    gst_sample_unref(sample);
  } else {
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // The result is described as m_width × 4 bytes per row, for example 5120 at width 1280, so a
    // sample with another size or stride is refused and the former picture stays.
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) || GST_VIDEO_INFO_WIDTH(&info) != m_width ||
        GST_VIDEO_INFO_HEIGHT(&info) != m_height || GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) != m_width * 4 ||
        !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      gst_sample_unref(sample);
      return m_shown ? StreamPicture{m_shownMap.data, m_width, m_height, m_width * 4} : still;
    }
    // The former sample is released only now that the new one is mapped, so a failure above still
    // has a picture to show.
    if (m_shown) {
      gst_buffer_unmap(gst_sample_get_buffer(m_shown), &m_shownMap);
      gst_sample_unref(m_shown);
    }
    m_shown = sample;
    m_shownMap = map;
  }
  return StreamPicture{m_shownMap.data, m_width, m_height, m_width * 4};
}
