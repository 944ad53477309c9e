#pragma once

// The one place where card drivers plug in: a table of registrations. The
// keyer asks the registry for an iterator over the cards of every registered
// driver, in registration order, and for the version of the driver behind
// each card. The registry names no driver of its own: the program fills the
// table at start-up (the keyer's drivers: keyer/app/card_drivers.h), and an
// empty table offers no cards.
//
// The driver version rule (driver_version.h) is about a hardware driver
// installed apart from the keyer, whose interfaces may not match the ones the
// keyer was built against. A driver built into the keyer (the software card,
// the stream output) is compiled with these very interfaces, so it reports a
// version the rule accepts; it reports none (and so offers nothing that may
// be used) only when what it needs at run time is missing.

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

// The first registered driver; null when none.
const CardDriver* CurrentCardDriver();

// The names of the registered drivers, in registration order.
std::vector<std::string> CardDriverNames();

// Reads the first registered driver's version text; false when no driver or
// no version. Kept for a caller that checks once for all cards; a check per
// card uses GetCardDriverVersion.
bool GetDeckLinkDriverVersion(std::string* version);

// The version text of the driver that offered this card through an iterator
// of CreateDeckLinkIterator, and its name when driverName is not null; false
// when the card did not come from the registry or its driver cannot tell.
// The card is known by its address: pass only a card that is still alive.
bool GetCardDriverVersion(IDeckLink* card, std::string* version, std::string* driverName = nullptr);

// Creates the card iterator (the class and interface identifiers are those of
// the card SDK): the cards of every registered driver, in registration order,
// each driver's in its own order. A driver whose iterator cannot be made is
// skipped with a debug line. E_FAIL when no driver is registered or none gives
// an iterator.
HRESULT CreateDeckLinkIterator(REFIID clsid, REFIID iid, IDeckLinkIterator** iterator);
