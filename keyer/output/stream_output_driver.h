#pragma once

#include "keyer/output/card_registry.h"

// The version the stream output driver reports: it is built with the keyer,
// so it reports one the keyer's version rule accepts, as long as GStreamer
// (1.22 or later) starts; otherwise it reports none.
constexpr const char* kStreamOutputDriverVersion = "10.0.0.0";

// The stream output driver as the registry takes it: one card per output of
// the configuration named by KORVANE_STREAM_CONFIG (stream_output_config.h),
// read at each discovery; none without the variable, and none with a debug
// line when the configuration cannot be read or parsed.
CardDriver MakeStreamOutputDriver();
