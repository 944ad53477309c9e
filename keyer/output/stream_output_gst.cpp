/*
 * Wraps GStreamer's start, its messages and its pipeline parser, turning failures into plain
 * texts. StreamGstInit has to succeed before the other two are used, as they call straight into
 * the library.
 */
#include "keyer/output/stream_output_gst.h"

#include <mutex>

bool StreamGstInit(std::string* error) {
  static std::once_flag once;
  static bool ok = false;
  static std::string reason;
  // call_once makes concurrent first callers wait for the result. A failure returns normally and
  // so counts as done: it is remembered, not tried again.
  std::call_once(once, [] {
    GError* failure = nullptr;
    if (!gst_init_check(nullptr, nullptr, &failure)) {
      reason = std::string("GStreamer cannot start: ") + (failure ? failure->message : "unknown reason");
      if (failure) g_error_free(failure);
      return;
    }
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    if (major < 1 || (major == 1 && minor < 22)) {
      reason = "GStreamer " + std::to_string(major) + "." + std::to_string(minor) + " is older than 1.22";
      return;
    }
    ok = true;
  });
  if (!ok && error) *error = reason;
  return ok;
}

// Only errors and warnings are parsed; any other message type gives "unknown error". The debug
// text is fetched but left out of the result.
std::string StreamGstMessageText(GstMessage* message) {
  GError* failure = nullptr;
  gchar* debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) gst_message_parse_error(message, &failure, &debug);
  else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) gst_message_parse_warning(message, &failure, &debug);
  std::string text = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "pipeline";
  text += ": ";
  text += failure && failure->message ? failure->message : "unknown error";
  if (failure) g_error_free(failure);
  g_free(debug);
  return text;
}

GstElement* StreamGstParse(const std::string& description, std::string* error) {
  GError* failure = nullptr;
  GstParseContext* context = gst_parse_context_new();
  GstElement* pipeline = gst_parse_launch_full(description.c_str(), context, GST_PARSE_FLAG_FATAL_ERRORS, &failure);
  // Either sign counts as failure, so a pipeline returned together with an error is released too.
  if (failure || !pipeline) {
    std::string text = failure && failure->message ? failure->message : "the description gives no pipeline";
    gchar** missing = gst_parse_context_get_missing_elements(context);
    // The first missing element is added only when GStreamer's message does not already name it.
    if (missing && missing[0] && text.find(missing[0]) == std::string::npos)
      text += std::string(" (missing: ") + missing[0] + ")";
    g_strfreev(missing);
    if (error) *error = text;
    if (failure) g_error_free(failure);
    if (pipeline) gst_object_unref(pipeline);
    gst_parse_context_free(context);
    return nullptr;
  }
  gst_parse_context_free(context);
  // A description of one element gives that element, not a pipeline.
  if (!GST_IS_PIPELINE(pipeline)) {
    // Callers need a real pipeline for its bus and clock. gst_bin_add takes over the element's
    // floating reference, so only the wrapper is returned.
    GstElement* wrapper = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(wrapper), pipeline);
    pipeline = wrapper;
  }
  return pipeline;
}
