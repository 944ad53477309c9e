#pragma once

// Turns the key messages the preview window forwards (Windows style: a key
// down, the character it typed, a key up) into the toolkit's key events, in
// which one key press carries both the key and the text it types. A key down
// that will type a character is held back until its character message comes,
// and the two become one press; so the page sees key down, character and key
// up once each, and never the text twice.

#include <array>
#include <cstdint>

#include "keyer/web/web_core.h"

// One key event for the web view's widget: GDK key value, X key code and the
// modifier mask in effect before the event, as GDK reports real keys.
struct KeyStroke {
  bool press = true;
  unsigned keyval = 0;
  unsigned hardwareKeycode = 0;
  unsigned state = 0;
  bool isModifier = false;
};

// The GDK key value of a Windows virtual-key code (0 when it names no key we
// know). scanCode and extended come from the key data (they tell the keypad's
// Enter and navigation keys and the right-hand Shift, Ctrl and Alt apart; a
// scan code of 0 means none is known); shift picks the capital of a letter;
// altGr gives Alt's key the AltGr meaning.
unsigned KeyvalForVirtualKey(int virtualKey, int scanCode, bool extended, bool shift, bool altGr);

// The X key code of a PC scan code (set 1, with the extended flag); 0 when none.
unsigned KeycodeForScanCode(int scanCode, bool extended);

class KeyEventTranslator {
 public:
  static constexpr int kMaxStrokes = 3;
  struct Strokes {
    std::array<KeyStroke, kMaxStrokes> items{};
    int count = 0;
    void add(const KeyStroke& stroke) {
      if (count < kMaxStrokes) items[count++] = stroke;
    }
  };

  // Finds the X key code for a key value when a message carries no scan code;
  // may be null (the key code is then 0).
  using KeycodeLookup = unsigned (*)(unsigned keyval);
  explicit KeyEventTranslator(KeycodeLookup lookup = nullptr) : m_lookup(lookup) {}

  // The key events one message stands for, in order (none, one or more).
  Strokes translate(const WebKeyboardEvent& event);

  // GDK modifier mask of the modifier keys now down (for mouse events too).
  unsigned modifierState() const { return m_modifiers; }

 private:
  struct HeldKeyDown {
    bool active = false;
    int virtualKey = 0;
    KeyStroke stroke;
  };

  void keyDown(const WebKeyboardEvent& event, Strokes& out);
  void keyUp(const WebKeyboardEvent& event, Strokes& out);
  void character(const WebKeyboardEvent& event, Strokes& out);
  void releaseHeldKeyDown(Strokes& out);  // sends a held key down as it stands
  void pressKey(int virtualKey, const KeyStroke& stroke, Strokes& out);
  unsigned keycodeFor(unsigned keyval) const { return m_lookup ? m_lookup(keyval) : 0; }

  KeycodeLookup m_lookup;
  HeldKeyDown m_held;
  // For every virtual key now down: the key value and key code its press sent
  // (0 when up), and the modifier bits it holds.
  std::array<unsigned, 256> m_downKeyval{};
  std::array<unsigned, 256> m_downKeycode{};
  std::array<unsigned, 256> m_downModifiers{};
  unsigned m_modifiers = 0;
};
