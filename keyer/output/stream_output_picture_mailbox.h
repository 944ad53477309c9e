#pragma once

// The newest picture of a live background source, handed from GStreamer's
// streaming thread (put) to the thread that pushes the output's frames (get).
// The box holds one sample reference; a newer picture replaces the older one,
// and a picture stays in the box until a newer one comes, so every frame has
// the newest background there is. Any thread may call; one lock guards it.

#include <mutex>

#include <gst/gst.h>

class StreamOutputPictureMailbox {
 public:
  StreamOutputPictureMailbox() = default;
  StreamOutputPictureMailbox(const StreamOutputPictureMailbox&) = delete;
  StreamOutputPictureMailbox& operator=(const StreamOutputPictureMailbox&) = delete;
  ~StreamOutputPictureMailbox() { clear(); }

  // Takes over the caller's reference.
  void put(GstSample* sample) {
    GstSample* old;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      old = m_sample;
      m_sample = sample;
    }
    if (old) gst_sample_unref(old);
  }
  // A new reference to the newest picture (the caller unrefs it), or null.
  GstSample* get() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sample ? gst_sample_ref(m_sample) : nullptr;
  }
  void clear() { put(nullptr); }

 private:
  std::mutex m_lock;
  GstSample* m_sample = nullptr;
};
