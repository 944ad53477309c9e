// The controller's cards: the driver version check, the enumeration of the
// cards and their display modes, the start-up selection and the current card.

#include <cstdio>
#include <map>
#include <string>

#include "keyer/app/card_drivers.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/card_registry.h"
#include "keyer/output/driver_version.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"
#include "platform/text.h"

// Each card is checked against the version of the driver that offered it: a
// driver without a readable version offers nothing usable (its cards are left
// out without a word); an accepted version passes; any other is asked about
// once per driver, and the answer holds for all of that driver's cards. The
// drivers built into the keyer report a version the rule accepts.
bool CHalvornDlg::CheckDriverVersion(IDeckLink* card, std::map<std::string, bool>& answers) {
  static constexpr const char* kQuestion =
      "This application is compiled with BlackMagic SDK version %d.%d.%d.%d\nDetected version is %s. Use it anyway?";
  static constexpr const char* kCaption = "Warning";

  std::string version, driver;
  if (!GetCardDriverVersion(card, &version, &driver)) return false;
  if (IsAcceptedDriverVersion(DriverVersionValue(version))) return true;
  const auto asked = answers.find(driver);
  if (asked != answers.end()) return asked->second;
  const int length = std::snprintf(nullptr, 0, kQuestion, 7, 9, 0, 0, version.c_str());
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, kQuestion, 7, 9, 0, 0, version.c_str());
  const bool yes =
      platform::messageBox(m_pWindow, text, kCaption, platform::MessageBoxButtons::YesNo) == platform::IDYES;
  answers[driver] = yes;
  return yes;
}

void CHalvornDlg::DiscoverCards() {
  RegisterKeyerCardDrivers();
  if (FAILED(CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, m_pDeckLinkIterator.put()))) {
    m_pDeckLinkIterator.reset();
    return;
  }

  SilentUpdate guard(*this);
  std::map<std::string, bool> answers;  // the version question's answer, by driver
  ComPtr<IDeckLink> deckLink;
  while (m_pDeckLinkIterator->Next(deckLink.put()) == S_OK && deckLink) {
    if (!CheckDriverVersion(deckLink.get(), answers)) continue;
    auto record = std::make_unique<DeviceRecord>();
    record->deckLink = deckLink;
    if (FAILED(deckLink->GetModelName(&record->modelName))) continue;

    ComPtr<IDeckLinkAttributes> attributes;
    if (FAILED(deckLink->QueryInterface(IID_IDeckLinkAttributes, attributes.putVoid())) || !attributes) continue;
    bool supported = false;
    if (SUCCEEDED(attributes->GetFlag(BMDDeckLinkSupportsInternalKeying, &supported)) && supported)
      record->keyingCaps |= kInternalKeyingCap;
    supported = false;
    const bool externalQueried = SUCCEEDED(attributes->GetFlag(BMDDeckLinkSupportsExternalKeying, &supported));
    if (externalQueried && supported) record->keyingCaps |= kExternalKeyingCap;

    if (FAILED(deckLink->QueryInterface(IID_IDeckLinkKeyer, record->keyer.putVoid()))) record->keyer.reset();
    if (!externalQueried) continue;

    if (FAILED(deckLink->QueryInterface(IID_IDeckLinkOutput, record->output.putVoid())) || !record->output) continue;
    ComPtr<IDeckLinkDisplayModeIterator> modes;
    if (FAILED(record->output->GetDisplayModeIterator(modes.put())) || !modes) continue;
    ComPtr<IDeckLinkDisplayMode> mode;
    while (modes->Next(mode.put()) == S_OK && mode) {
      std::string name;
      // A later mode of the same name replaces the earlier one.
      if (SUCCEEDED(mode->GetName(&name))) record->modes[name] = mode;
    }

    EditState().cards.entries.push_back(record->modelName);
    m_deviceRecords.push_back(std::move(record));
  }
  RenderCardLists();
  if (m_deviceRecords.empty()) return;

  // The saved card, or the first card with its first format when the saved one is gone.
  int card = m_nSavedVideoOutput;
  if (card < 0 || card >= static_cast<int>(m_deviceRecords.size())) {
    card = 0;
    m_nSavedVideoFormat = 0;
  }
  EditState().cards.select(card);
  SelectVideoDevice(m_deviceRecords[card]->modelName);
  // SelectVideoDevice has registered the callbacks on the card made current.

  const int formats = static_cast<int>(m_state.videoModes.entries.size());
  const int format = (m_nSavedVideoFormat < 0 || m_nSavedVideoFormat >= formats) ? 0 : m_nSavedVideoFormat;
  EditState().videoModes.select(format);
  RenderCardLists();
}

bool CHalvornDlg::SelectVideoDevice(const std::string& modelName) {
  platform::debugPrintf("SelectVideoDevice: %s\n", modelName.c_str());
  DeviceRecord* match = nullptr;
  int index = 0;
  for (const auto& record : m_deviceRecords) {
    if (platform::equalsNoCase(record->modelName, modelName)) {
      match = record.get();
      break;
    }
    platform::debugPrintf("SelectVideoDevice: %s not matched\n", record->modelName.c_str());
    ++index;
  }
  if (!match) return false;
  platform::debugPrintf("SelectVideoDevice: %s matched\n", match->modelName.c_str());

  StopOutput();
  m_pCurrentDevice = match;
  m_nKeyerLevel = -1;  // nothing has been given to this card's keyer yet
  // Every card that becomes current gets the callbacks, so that a card chosen
  // later plays its audio stream as the first one does.
  if (match->output) {
    match->output->SetScheduledFrameCompletionCallback(this);
    match->output->SetAudioCallback(this);
  }

  // The card's modes become the format list, with a format always selected
  // (so Go starts the card): the card's current mode, else the format chosen
  // before by name, so that the new card plays the same format when it has
  // one of that name, else the first. The keying in effect stays when the
  // card supports it; otherwise the card keys internally when it can, else
  // not at all. The checked button is always the mode in effect, so the next
  // start applies what it shows; the output is stopped here, and that start
  // applies the mode to the keyer.
  std::vector<std::string> modeNames;
  for (const auto& [name, mode] : match->modes) modeNames.push_back(name);
  std::string current;
  if (match->currentMode && FAILED(match->currentMode->GetName(&current))) current.clear();
  EditState().takeCard(index, std::move(modeNames), current, match->keyingCaps);

  SilentUpdate guard(*this);
  RenderCardLists();
  m_radExternalKeying->set_sensitive((match->keyingCaps & kExternalKeyingCap) != 0);
  m_radInternalKeying->set_sensitive((match->keyingCaps & kInternalKeyingCap) != 0);
  RenderKeying();
  // The button shows what the new card does: with a keyer, which has been given
  // nothing yet and runs nothing, OFFLINE, whatever the card before showed.
  RefreshOnline();
  return true;
}

void CHalvornDlg::OnCardSelChange() {
  if (m_state.cards.selected < 0) return;
  SelectVideoDevice(m_state.cards.selectedText());
}
