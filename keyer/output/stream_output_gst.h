#pragma once

// GStreamer as the stream output uses it: started once per process, and its
// error messages in the form the operator reads them.

#include <string>

#include <gst/gst.h>

// Starts GStreamer once (later calls return the first result); false with
// GStreamer's reason when it cannot start or is older than 1.22.
bool StreamGstInit(std::string* error);

// "element: message" for an error or warning message of a bus.
std::string StreamGstMessageText(GstMessage* message);

// Parses a gst-launch description into a pipeline, treating every problem
// (syntax, a missing element, a property that cannot be set, a link that
// cannot be made) as fatal; null with GStreamer's own message otherwise.
GstElement* StreamGstParse(const std::string& description, std::string* error);
