#pragma once

// A card's own words for its last failure, for the controller's Error box.
// A card that can say more than a result code offers this interface beside
// IDeckLinkOutput (QueryInterface on the card or on its output); cards that
// do not offer it answer E_NOINTERFACE and the controller shows its own text.

#include <string>

#include "keyer/output/decklink_api.h"

constexpr IID IID_ICardErrorInfo = {0x5B1C7E2A, 0x94D3, 0x4F60, {0x8A, 0x2E, 0x31, 0x7C, 0x0D, 0x59, 0xB4, 0x16}};

class ICardErrorInfo : public IUnknown {
 public:
  // The text of the last failed operation (for example EnableVideoOutput),
  // empty when the last one succeeded.
  virtual HRESULT GetLastErrorText(std::string* text) = 0;
};

// `text`, followed by a line feed and the card's own words for its last
// failure when the card offers them; `text` alone otherwise.
inline std::string WithCardErrorText(const std::string& text, IUnknown* card) {
  if (!card) return text;
  ICardErrorInfo* info = nullptr;
  if (FAILED(card->QueryInterface(IID_ICardErrorInfo, reinterpret_cast<void**>(&info))) || !info) return text;
  std::string reason;
  const bool said = SUCCEEDED(info->GetLastErrorText(&reason)) && !reason.empty();
  info->Release();
  return said ? text + "\n" + reason : text;
}
