#include "keyer/output/soft_card_driver.h"

#include "keyer/output/soft_card.h"
#include "keyer/output/soft_card_config.h"
#include "keyer/output/soft_list_iterator.h"
#include "platform/debug_output.h"

namespace {

constexpr const char* kDriverName = "Software card";

// The configuration, or none after a debug line saying why.
bool loadConfig(SoftDriverConfig* config) {
  std::string error;
  if (LoadSoftDriverConfig(config, &error)) return true;
  platform::debugPrintf("Software card: configuration not used: %s\n", error.c_str());
  return false;
}

bool driverVersion(std::string* version) {
  SoftDriverConfig config;
  // An unusable configuration still leaves the driver installed, with its
  // default version; it just offers no cards.
  if (!loadConfig(&config)) config.driverVersion = kSoftCardDefaultVersion;
  if (!config.driverVersion) return false;
  *version = *config.driverVersion;
  return true;
}

HRESULT createIterator(IDeckLinkIterator** iterator) {
  if (!iterator) return E_POINTER;
  SoftDriverConfig config;
  std::vector<ComPtr<IDeckLink>> cards;
  if (loadConfig(&config))
    for (SoftCardConfig& card : config.cards)
      cards.push_back(ComPtr<IDeckLink>::attach(static_cast<IDeckLink*>(new SoftCard(std::move(card)))));
  *iterator = new SoftListIterator<IDeckLinkIterator, IDeckLink>(std::move(cards));
  return S_OK;
}

}  // namespace

CardDriver MakeSoftCardDriver() { return CardDriver{kDriverName, driverVersion, createIterator}; }
