#pragma once

// Turns the preview window's X key events into the key messages the main
// window expects: WM_KEYDOWN/WM_KEYUP (WM_SYS... while Alt is held) with a
// Windows virtual-key code in wParam and the key data in lParam, and the
// character messages a key-down makes: WM_CHAR (WM_SYSCHAR) with the UTF-32
// character in wParam, WM_DEADCHAR (WM_SYSDEADCHAR) for a dead key.

#include <bitset>
#include <cstdint>

#include <xcb/xcb.h>

#include "platform/window_message.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_table;
struct xkb_compose_state;

namespace preview {

struct KeyMessage {
  unsigned msg = 0;
  platform::WPARAM wParam = 0;
  platform::LPARAM lParam = 0;
};

// The character messages of one key-down: none, one, or two when a dead key
// is followed by a key it does not combine with (the accent, then the key).
struct CharMessages {
  KeyMessage messages[2];
  int count = 0;
};

class CPreviewKeyboard {
 public:
  CPreviewKeyboard();
  ~CPreviewKeyboard();
  CPreviewKeyboard(const CPreviewKeyboard&) = delete;
  CPreviewKeyboard& operator=(const CPreviewKeyboard&) = delete;

  // Takes the keymap of the connection's core keyboard; without the keyboard
  // extension the default US keymap stands in. False when neither can be made.
  bool LoadKeymap(xcb_connection_t* connection);
  // Takes the keymap of an XKB layout name ("us", "de", ...).
  bool LoadKeymap(const char* layout);

  // The key message of an X key press or release. key: the X key code;
  // state: the event's modifier and group state, as it was before the event.
  KeyMessage KeyMessageFor(xcb_keycode_t key, std::uint16_t state, bool press);

  // The character messages that a key-down makes of its key; they carry the
  // key-down's lParam. Call it once for every key-down that is translated, in
  // order (a dead key carries over to the next key).
  CharMessages CharMessagesFor(xcb_keycode_t key, std::uint16_t state, platform::LPARAM keyData);

  // The window lost the keyboard: every key counts as up again and a pending
  // dead key is forgotten.
  void ReleaseAll();

 private:
  bool AdoptKeymap(xkb_keymap* keymap);
  void SetState(std::uint16_t state);
  std::uint32_t VirtualKeyFor(xcb_keycode_t key);

  xkb_context* m_pContext = nullptr;
  xkb_keymap* m_pKeymap = nullptr;
  xkb_state* m_pState = nullptr;
  xkb_compose_table* m_pComposeTable = nullptr;
  xkb_compose_state* m_pCompose = nullptr;
  std::uint32_t m_nPendingDeadChar = 0;  // the accent of a dead key waiting for its letter
  std::bitset<256> m_keysDown;           // for the previous-state bit of repeated key-downs
};

}  // namespace preview
