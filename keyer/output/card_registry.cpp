/*
 * Joins the cards of several registered drivers into one list. CreateDeckLinkIterator() collects
 * an iterator from each driver that gives one, and RegistryCardIterator walks them in registration
 * order. As Next() hands out a card it records the driver, which is how GetCardDriverVersion()
 * later finds it. A driver registered after an iterator was created does not appear in that
 * iterator.
 */
#include "keyer/output/card_registry.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/debug_output.h"

namespace {

using DriverPtr = std::shared_ptr<const CardDriver>;

// The lock guards both containers. Drivers are shared, so one removed from the list lives on while
// a card entry or an iterator refers to it.
struct Registry {
  std::mutex lock;
  std::vector<DriverPtr> drivers;  // in registration order
  // The driver of every card an iterator of the registry handed out. A card
  // is only reached through such an iterator, so an address reused by a later
  // card is overwritten when that card is handed out.
  std::map<const IDeckLink*, DriverPtr> cardDrivers;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: cards may outlive static destruction
  return *r;
}

// Callers work on a copy, so driver functions run without the lock; one that called back into the
// registry would otherwise deadlock.
std::vector<DriverPtr> driversSnapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.drivers;
}

// Walks the cards of each driver in turn and notes which driver gave each.
class RegistryCardIterator final : public IDeckLinkIterator {
 public:
  // Members are destroyed in reverse order, so the iterator goes before the driver it came from.
  struct Source {
    DriverPtr driver;
    ComPtr<IDeckLinkIterator> iterator;
  };
  explicit RegistryCardIterator(std::vector<Source> sources) : m_sources(std::move(sources)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IDeckLinkIterator)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IDeckLinkIterator*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
  }

  HRESULT Next(IDeckLink** deckLink) override {
    if (!deckLink) return E_POINTER;
    *deckLink = nullptr;
    // With drivers offering 2, 0 and 1 cards, three calls return a card each, the third passing
    // over the empty driver, and the fourth returns S_FALSE.
    while (m_next < m_sources.size()) {
      Source& source = m_sources[m_next];
      IDeckLink* card = nullptr;
      if (source.iterator->Next(&card) == S_OK && card) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // The map keeps only the address; the reference obtained from the driver passes to the
        // caller.
        r.cardDrivers[card] = source.driver;
        *deckLink = card;
        return S_OK;
      }
      if (card) card->Release();
      source.iterator.reset();  // this driver is done
      ++m_next;
    }
    return S_FALSE;
  }

 private:
  ~RegistryCardIterator() override = default;
  // Starts at the creator's own reference, so CreateDeckLinkIterator() returns the object without
  // AddRef().
  std::atomic<ULONG> m_refs{1};
  std::vector<Source> m_sources;
  std::size_t m_next = 0;
};

}  // namespace

void RegisterCardDriver(CardDriver driver) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.drivers.push_back(std::make_shared<CardDriver>(std::move(driver)));
}

void ClearCardDrivers() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // cardDrivers is kept, so cards already handed out can still be asked for their driver's
  // version.
  r.drivers.clear();
}

const CardDriver* CurrentCardDriver() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The first registered driver is the current one. The bare pointer holds no share in it, so it
  // must not be kept past ClearCardDrivers().
  return r.drivers.empty() ? nullptr : r.drivers.front().get();
}

std::vector<std::string> CardDriverNames() {
  std::vector<std::string> names;
  for (const DriverPtr& driver : driversSnapshot()) names.push_back(driver->name);
  return names;
}

bool GetDeckLinkDriverVersion(std::string* version) {
  const CardDriver* driver = CurrentCardDriver();
  if (!driver || !driver->driverVersion || !version) return false;
  return driver->driverVersion(version);
}

bool GetCardDriverVersion(IDeckLink* card, std::string* version, std::string* driverName) {
  if (!card || !version) return false;
  DriverPtr driver;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto found = r.cardDrivers.find(card);
    if (found == r.cardDrivers.end()) return false;
    // Taking a share keeps the driver alive once the lock is released, so its version function
    // runs unlocked.
    driver = found->second;
  }
  // The name is filled in even when the version then cannot be read and the result is false.
  if (driverName) *driverName = driver->name;
  return driver->driverVersion && driver->driverVersion(version);
}

HRESULT CreateDeckLinkIterator(REFIID clsid, REFIID iid, IDeckLinkIterator** iterator) {
  if (!iterator) return E_POINTER;
  *iterator = nullptr;
  if (!(clsid == CLSID_CDeckLinkIterator)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_IDeckLinkIterator)) return E_NOINTERFACE;
  std::vector<RegistryCardIterator::Source> sources;
  // E_FAIL doubles as "nothing noted yet" and is the answer when no driver is registered.
  // Otherwise the first different failure code is kept, and returned only if no driver gave an
  // iterator.
  HRESULT firstFailure = E_FAIL;
  for (const DriverPtr& driver : driversSnapshot()) {
    if (!driver->createIterator) continue;
    IDeckLinkIterator* own = nullptr;
    const HRESULT result = driver->createIterator(&own);
    if (FAILED(result) || !own) {
      // One driver that cannot list its cards leaves the others' cards usable.
      platform::debugPrintf("Card registry: %s offers no cards (0x%08x)\n", driver->name.c_str(),
                            static_cast<unsigned>(result));
      if (own) own->Release();
      if (sources.empty() && firstFailure == E_FAIL && FAILED(result)) firstFailure = result;
      continue;
    }
    // attach() takes over the reference createIterator() returned, so no Release() is due here.
    sources.push_back({driver, ComPtr<IDeckLinkIterator>::attach(own)});
  }
  if (sources.empty()) return firstFailure;
  *iterator = new RegistryCardIterator(std::move(sources));
  return S_OK;
}
