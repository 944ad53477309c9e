#pragma once

// The keyer's operating state as the operator and the remote clients see it:
// the URL, the card and its video mode, the keying, the key level, ONLINE,
// the preview and its zoom, the audio device. The controller fills one from
// its controls and fields (CHalvornDlg::State) on the user-interface thread;
// the remote commands answer from it and never read a control. A value type
// without GTK, so the commands and their tests need no display.
//
// Invariants:
//   1. A selection index is -1 (no entry selected) or an index into its list.
//   2. The card's fields (video mode, key mode, key level in replies) mean
//      something only while hasCard is true.
//   3. The list texts are the entries as the lists show them, top to bottom,
//      in UTF-8; prefix searches run over exactly these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The keying radio buttons' control ids, and the keying modes they select.
enum KeyingMode { noKeying = 0, internalKeying = 1, externalKeying = 2 };
namespace control_id {
constexpr int kNoKeyingButton = 1013;
constexpr int kInternalKeyingButton = 1014;
constexpr int kExternalKeyingButton = 1015;
// Stands for "no keying button checked".
constexpr int kNoKeyingButtonChecked = 0;
}  // namespace control_id

// The keying button that selects the mode, and back; 0 / nullopt outside the three.
int KeyingButtonForMode(int keyingMode);
std::optional<KeyingMode> KeyingModeForButton(int buttonId);

// The protocol's name of a keying mode ("noKeying", "internalKeying",
// "externalKeying"), and the mode of a name compared without regard to case.
std::string_view KeyModeName(KeyingMode mode);
std::optional<KeyingMode> KeyModeByName(std::string_view name);

// The lists' select-by-prefix search from the top: the index of the first
// entry that begins with the prefix, ignoring case; -1 when none does. The one
// place the keyer matches a typed or requested name against a list, so a
// Unicode-aware comparison goes in here and nowhere else.
int FindEntryByPrefix(const std::vector<std::string>& entries, std::string_view prefix);

// The entry of exactly that text, else the first that begins with it; -1 when none.
int FindEntryExactOrPrefix(const std::vector<std::string>& entries, std::string_view text);

// One list as shown: its entries and the selected one.
struct ListState {
  std::vector<std::string> entries;
  int selected = -1;

  // The selected entry's text; empty when none is selected.
  std::string selectedText() const;
};

struct KeyerState {
  std::string url;             // the URL field's text
  std::string loadedUrl;       // the URL field's text when the page on air was loaded (empty before)
  bool hasCard = false;        // a card is current
  std::string cardName;        // the current card's model name (empty without one)
  ListState cards;             // the card list
  ListState videoModes;        // the video-format list of the current card
  int checkedKeyingButton = control_id::kNoKeyingButtonChecked;  // the keying button shown checked
  int keyingMode = noKeying;   // the keying mode last applied to the card
  int keyLevel = 255;          // 0..255
  bool online = false;         // ONLINE (the card's key level at full) or OFFLINE
  bool previewShown = false;   // "Show preview" is on
  ListState zoom;              // the preview zoom list (percentages as text)
  ListState audioDevices;      // the audio device list as shown
  std::vector<std::string> audioEndpointNames;  // the system's playback endpoints by name, byte order
  std::string currentAudioDevice;               // the endpoint last made the default
  bool outputRunning = false;

  // The protocol's name of the checked keying button; nullopt when none is checked.
  std::optional<std::string_view> checkedKeyModeName() const;
};
