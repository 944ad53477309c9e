#pragma once

// The one place where card drivers plug in. The keyer asks the registry for the
// driver's version text and for an iterator over the cards; a driver registers
// itself at start-up. The built-in software card is registered unless
// KORVANE_SOFTCARD=0 is set.

#include <functional>
#include <string>
#include <vector>

#include "keyer/output/decklink_api.h"

struct CardDriver {
  std::string name;
  // The installed driver's version text ("a.b.c.d"); false when none can be read.
  std::function<bool(std::string* version)> driverVersion;
  // A new iterator over the driver's cards (one reference), or a failure.
  std::function<HRESULT(IDeckLinkIterator** iterator)> createIterator;
};

void RegisterCardDriver(CardDriver driver);
void ClearCardDrivers();

// The registered driver the keyer uses (the first one); null when none.
const CardDriver* CurrentCardDriver();

// Reads the driver version text; false when no driver or no version.
bool GetDeckLinkDriverVersion(std::string* version);

// Creates the card iterator (the class and interface identifiers are those of
// the card SDK); E_FAIL when no driver is installed.
HRESULT CreateDeckLinkIterator(REFIID clsid, REFIID iid, IDeckLinkIterator** iterator);
