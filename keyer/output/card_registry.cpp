#include "keyer/output/card_registry.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "keyer/output/soft_card_driver.h"

namespace {

struct Registry {
  std::mutex lock;
  std::deque<CardDriver> drivers;  // a deque keeps CurrentCardDriver's pointer valid as drivers join
  bool builtInsDone = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The built-in drivers join on first use, so that a program linking this
// library needs no start-up call of its own. KORVANE_SOFTCARD=0 leaves the
// software card out (a machine with real cards only).
void addBuiltInsLocked(Registry& r) {
  if (r.builtInsDone) return;
  r.builtInsDone = true;
  const char* soft = std::getenv("KORVANE_SOFTCARD");
  if (soft && std::strcmp(soft, "0") == 0) return;
  r.drivers.push_back(MakeSoftCardDriver());
}

}  // namespace

void RegisterCardDriver(CardDriver driver) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  addBuiltInsLocked(r);
  r.drivers.push_back(std::move(driver));
}

void ClearCardDrivers() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.builtInsDone = true;  // cleared means cleared: the built-ins do not come back
  r.drivers.clear();
}

const CardDriver* CurrentCardDriver() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  addBuiltInsLocked(r);
  return r.drivers.empty() ? nullptr : &r.drivers.front();
}

bool GetDeckLinkDriverVersion(std::string* version) {
  const CardDriver* driver = CurrentCardDriver();
  if (!driver || !driver->driverVersion || !version) return false;
  return driver->driverVersion(version);
}

HRESULT CreateDeckLinkIterator(REFIID clsid, REFIID iid, IDeckLinkIterator** iterator) {
  if (!iterator) return E_POINTER;
  *iterator = nullptr;
  if (!(clsid == CLSID_CDeckLinkIterator)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_IDeckLinkIterator)) return E_NOINTERFACE;
  const CardDriver* driver = CurrentCardDriver();
  if (!driver || !driver->createIterator) return E_FAIL;
  return driver->createIterator(iterator);
}
