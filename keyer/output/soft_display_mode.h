/*
 * Wraps one configured mode as a reference-counted display mode whose values never change after
 * construction.
 */
#pragma once

#include <atomic>

#include "keyer/output/decklink_api.h"
#include "keyer/output/soft_card_config.h"

// One display mode of the software card, as its configuration describes it.
class SoftDisplayMode : public IDeckLinkDisplayMode {
 public:
  explicit SoftDisplayMode(SoftCardModeConfig config) : m_config(std::move(config)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override;

  HRESULT GetName(std::string* name) override;
  BMDDisplayMode GetDisplayMode() override { return m_config.code; }
  long GetWidth() override { return m_config.width; }
  long GetHeight() override { return m_config.height; }
  HRESULT GetFrameRate(BMDTimeValue* frameDuration, BMDTimeScale* timeScale) override;
  BMDFieldDominance GetFieldDominance() override { return m_config.fieldDominance; }

 private:
  // Private, so the object can live only on the heap and end through Release.
  ~SoftDisplayMode() override = default;

  // Starts at 1: the creator owns the first reference and must release it or pass it on.
  std::atomic<ULONG> m_refs{1};
  const SoftCardModeConfig m_config;
};
