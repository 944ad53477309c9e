/*
 * Connects the configuration to the card registry. MakeStreamOutputDriver hands over two
 * callbacks: one reports a version if GStreamer starts, the other loads the configuration and
 * builds one card per output.
 */
#include "keyer/output/stream_output_driver.h"

#include "keyer/output/soft_list_iterator.h"
#include "keyer/output/stream_output_card.h"
#include "keyer/output/stream_output_config.h"
#include "keyer/output/stream_output_gst.h"
#include "platform/debug_output.h"

namespace {

constexpr const char* kDriverName = "Stream output";

bool driverVersion(std::string* version) {
  if (!version) return false;
  std::string reason;
  if (!StreamGstInit(&reason)) {
    platform::debugPrintf("Stream output: no version: %s\n", reason.c_str());
    return false;
  }
  *version = kStreamOutputDriverVersion;
  return true;
}

HRESULT createIterator(IDeckLinkIterator** iterator) {
  if (!iterator) return E_POINTER;
  StreamDriverConfig config;
  std::string error;
  std::vector<ComPtr<IDeckLink>> cards;
  // Neither a bad configuration nor a GStreamer failure makes the call fail: the caller still gets
  // S_OK and an iterator, with no cards in it. GStreamer is tried only when there is an output to
  // offer.
  if (!LoadStreamDriverConfig(&config, &error)) {
    platform::debugPrintf("Stream output: configuration not used: %s\n", error.c_str());
  } else if (!config.outputs.empty() && !StreamGstInit(&error)) {
    platform::debugPrintf("Stream output: no outputs: %s\n", error.c_str());
  } else {
    for (StreamOutputConfig& output : config.outputs)
      cards.push_back(ComPtr<IDeckLink>::attach(static_cast<IDeckLink*>(new StreamOutputCard(std::move(output)))));
  }
  *iterator = new SoftListIterator<IDeckLinkIterator, IDeckLink>(std::move(cards));
  return S_OK;
}

}  // namespace

CardDriver MakeStreamOutputDriver() { return CardDriver{kDriverName, driverVersion, createIterator}; }
