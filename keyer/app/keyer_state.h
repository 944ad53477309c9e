#pragma once

// The keyer's operating state as the operator and the remote clients see it:
// the URL, the card and its video mode, the keying, the key level, ONLINE,
// the preview and its zoom, the audio device. The controller owns one
// (CHalvornDlg::m_state) on the user-interface thread: it is the one place
// these values are held. The controls are drawn from it, and the operator's
// input on a control and every remote command change it through the actions
// below (or the controller's, which call them); nothing reads a control to
// learn the state. A value type without GTK, so the actions, the commands and
// their tests need no display; copies of it are the snapshots the remote
// queries and the status events read.
//
// Invariants:
//   1. A selection index is -1 (no entry selected) or an index into its list.
//   2. The card's fields (video mode, key mode, key level in replies) mean
//      something only while hasCard is true.
//   3. The list texts are the entries as the lists show them, top to bottom,
//      in UTF-8; prefix searches run over exactly these.
//   4. keyLevel is within 0..255.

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

// ---- The on-air rules, the same for the controls and the remote commands ----

// A card's keying capabilities (DeviceRecord::keyingCaps).
constexpr unsigned kInternalKeyingCap = 1;
constexpr unsigned kExternalKeyingCap = 2;

// Whether a card of those capabilities keys in that mode; No Keying always.
bool SupportsKeying(unsigned keyingCaps, int keyingMode);

// The keying a card keys with once it is current: the mode in effect when the
// card supports it, else Internal when it can, else No Keying. The checked
// keying button always shows this mode.
KeyingMode KeyingForCard(int modeInEffect, unsigned keyingCaps);

// The format entry selected when a card becomes current: the card's current
// mode (by prefix), else the entry named as the one chosen before, else the
// first; -1 without formats. So Go always finds a format to start.
int FormatForCard(const std::vector<std::string>& formats, std::string_view currentMode,
                  std::string_view previousFormat);

// A key level as the slider holds it: 0..255, whatever was stored or asked.
int ClampKeyLevel(int level);

// What the ONLINE/OFFLINE button shows. With a keyer: ONLINE exactly while the
// output runs at a keyer level above 0 (keyerLevel -1: nothing given yet).
// Without a card or keyer: the online flag.
bool ShowsOnline(bool hasKeyer, bool outputRunning, int keyerLevel, bool onlineFlag);

// Whether a click on the ONLINE/OFFLINE button goes ONLINE (level 255) rather
// than OFFLINE (0): it toggles what is in effect, the keyer's level when there
// is a keyer, else the flag.
bool OnlineClickGoesOnline(bool hasKeyer, int keyerLevel, bool onlineFlag);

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

  // The entry at that index becomes selected; none for an index outside the list.
  void select(int index);
  // The first entry that begins with the text (FindEntryByPrefix) becomes
  // selected; false, and the selection as it was, when none does.
  bool selectByPrefix(std::string_view prefix);
  // The same with FindEntryExactOrPrefix.
  bool selectExactOrPrefix(std::string_view text);
  // New entries, none of them selected.
  void setEntries(std::vector<std::string> texts);
};

struct KeyerState {
  std::string url;             // the URL to go to, as the URL field shows it
  std::string loadedUrl;       // the URL when the page on air was loaded (empty before)
  bool hasCard = false;        // a card is current (the controller's; copied in by State())
  std::string cardName;        // the current card's model name (empty without one; as hasCard)
  ListState cards;             // the card list
  ListState videoModes;        // the video-format list of the current card
  int checkedKeyingButton = control_id::kNoKeyingButtonChecked;  // the keying button shown checked
  int keyingMode = noKeying;   // the keying mode in effect, applied to the card at each start
  int keyLevel = 255;          // 0..255
  // ONLINE or OFFLINE. With a card that has a keyer it follows the keyer
  // (ShowsOnline); without one it is the flag the ONLINE button toggles.
  bool online = false;
  bool previewShown = false;   // "Show preview" is on
  ListState zoom;              // the preview zoom list (percentages as text)
  ListState audioDevices;      // the audio device list as shown
  // The system's playback endpoints by name, byte order (the controller's; copied in by State()).
  std::vector<std::string> audioEndpointNames;
  std::string currentAudioDevice;               // the endpoint last made the default
  bool outputRunning = false;  // the controller's; copied in by State()
  // The page on air has lost its web process: its picture is transparent
  // until a page has loaded again (the reload after the end, or a new load).
  bool pageProcessEnded = false;

  // The protocol's name of the checked keying button; nullopt when none is checked.
  std::optional<std::string_view> checkedKeyModeName() const;

  // ---- Actions ----
  // The keying mode in effect, and its button checked (none for a mode outside the three).
  void setKeyingMode(int mode);
  // The key level, clamped to 0..255.
  void setKeyLevel(int level);
  // A card becomes current: its mode names are the video-mode list, the
  // keying in effect becomes the one the card keys with (KeyingForCard, its
  // button checked), and the format entry selected is FormatForCard's, with
  // the entry selected before the change as the previous format.
  void takeCard(int cardIndex, std::vector<std::string> modeNames, std::string_view currentMode,
                unsigned keyingCaps);
};
