#pragma once

#include <atomic>
#include <vector>

#include "keyer/output/decklink_api.h"

// An iterator of the software card driver over a fixed list: the cards of the
// driver, or the display modes of a card. Next hands out one reference per
// item and answers S_FALSE after the last.
template <class Iterator, class Item>
class SoftListIterator : public Iterator {
 public:
  explicit SoftListIterator(std::vector<ComPtr<Item>> items) : m_items(std::move(items)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
  }

  HRESULT Next(Item** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    if (m_next >= m_items.size()) return S_FALSE;
    *item = m_items[m_next++].get();
    (*item)->AddRef();
    return S_OK;
  }

 private:
  ~SoftListIterator() override = default;

  std::atomic<ULONG> m_refs{1};
  std::vector<ComPtr<Item>> m_items;
  std::size_t m_next = 0;
};
