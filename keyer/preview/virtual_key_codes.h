#pragma once

// Windows-style virtual-key codes and scan codes for X key events. The web
// view's key events are built from these codes, so a key typed in the preview
// reaches the page as the same key on every keyboard layout.

#include <cstdint>

#include <xkbcommon/xkbcommon.h>

namespace preview {

// The virtual-key code of a keysym: the keys that carry no character (editing,
// navigation, function, modifier and keypad keys) and the Latin letters, digits
// and US punctuation. 0 when the keysym has no code of its own.
std::uint32_t VirtualKeyFromKeysym(xkb_keysym_t keysym);

// The virtual-key code of a key by its place on the keyboard (US layout), for
// keys whose symbols name no code (for example on a Cyrillic layout). key is
// the X key code (evdev code + 8). 0 when the place has no code.
std::uint32_t VirtualKeyFromPosition(xkb_keycode_t key);

// The PC scan code of a key (set 1), and whether it is one of the extended
// keys (E0 prefix). key is the X key code; 0 when unknown.
std::uint32_t ScanCodeFromKey(xkb_keycode_t key, bool* extended);

}  // namespace preview
