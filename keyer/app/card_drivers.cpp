/*
 * Registers the keyer's card drivers once per process, the software card first.
 */
#include "keyer/app/card_drivers.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "keyer/output/card_registry.h"
#include "keyer/output/soft_card_driver.h"
#include "keyer/output/stream_output_driver.h"

void RegisterKeyerCardDrivers() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    const char* soft = std::getenv("KORVANE_SOFTCARD");
    // Only the exact value "0" leaves the software card out; an unset or empty variable keeps it.
    if (!(soft && std::strcmp(soft, "0") == 0)) RegisterCardDriver(MakeSoftCardDriver());
    RegisterCardDriver(MakeStreamOutputDriver());
  });
}
