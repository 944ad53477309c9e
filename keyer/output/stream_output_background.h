#pragma once

// What internal keying lays the page over on a stream output: a colour, a
// still image scaled to the mode, or the pictures of a live GStreamer source
// (a camera, an SRT input) scaled to the mode. Images and sources are scaled
// by GStreamer keeping their aspect (black borders where it differs) and laid
// over black where they are transparent.
//
// States: stopped --start--> running --stop--> stopped. A live source that
// fails while running leaves its last picture (black before the first) and a
// debug line; the output carries on.

#include <cstdint>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "keyer/output/stream_output_compositor.h"
#include "keyer/output/stream_output_config.h"
#include "keyer/output/stream_output_picture_mailbox.h"

class StreamOutputBackground {
 public:
  StreamOutputBackground() = default;
  StreamOutputBackground(const StreamOutputBackground&) = delete;
  StreamOutputBackground& operator=(const StreamOutputBackground&) = delete;
  ~StreamOutputBackground() { stop(); }

  // Prepares the background for pictures of width × height: decodes the
  // image, or starts the live source. False with GStreamer's reason, and
  // nothing left running.
  bool start(const StreamBackground& config, int width, int height, std::string* error);
  void stop();

  // The background for the next frame: a picture of the size given to start,
  // opaque BGRA (or BGRx), valid until the next call of current or stop.
  StreamPicture current();

 private:
  static GstFlowReturn onSample(GstElement* sink, gpointer self);

  int m_width = 0;
  int m_height = 0;
  std::vector<std::uint8_t> m_still;  // the colour or the image; black for a source before its first picture
  GstElement* m_pipeline = nullptr;   // the live source, while running
  StreamOutputPictureMailbox m_latest;
  GstSample* m_shown = nullptr;       // the sample behind the last picture current gave
  GstMapInfo m_shownMap{};
};
