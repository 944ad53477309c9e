#include "keyer/web/key_event_translator.h"

#include <gdk/gdk.h>

namespace {

struct VirtualKeyval {
  int virtualKey;
  unsigned keyval;
};

// Keys whose value does not depend on Shift, by Windows virtual-key code. The
// punctuation codes name the US keys, which is what they mean when no
// character message follows them.
constexpr VirtualKeyval kVirtualKeyvals[] = {
    {0x08, GDK_KEY_BackSpace},  {0x09, GDK_KEY_Tab},        {0x0C, GDK_KEY_Clear},
    {0x0D, GDK_KEY_Return},     {0x10, GDK_KEY_Shift_L},    {0x11, GDK_KEY_Control_L},
    {0x12, GDK_KEY_Alt_L},      {0x13, GDK_KEY_Pause},      {0x14, GDK_KEY_Caps_Lock},
    {0x1B, GDK_KEY_Escape},     {0x20, GDK_KEY_space},      {0x21, GDK_KEY_Page_Up},
    {0x22, GDK_KEY_Page_Down},  {0x23, GDK_KEY_End},        {0x24, GDK_KEY_Home},
    {0x25, GDK_KEY_Left},       {0x26, GDK_KEY_Up},         {0x27, GDK_KEY_Right},
    {0x28, GDK_KEY_Down},       {0x29, GDK_KEY_Select},     {0x2A, GDK_KEY_Print},
    {0x2B, GDK_KEY_Execute},    {0x2C, GDK_KEY_Print},      {0x2D, GDK_KEY_Insert},
    {0x2E, GDK_KEY_Delete},     {0x2F, GDK_KEY_Help},       {0x5B, GDK_KEY_Super_L},
    {0x5C, GDK_KEY_Super_R},    {0x5D, GDK_KEY_Menu},       {0x6A, GDK_KEY_KP_Multiply},
    {0x6B, GDK_KEY_KP_Add},     {0x6C, GDK_KEY_KP_Separator}, {0x6D, GDK_KEY_KP_Subtract},
    {0x6E, GDK_KEY_KP_Decimal}, {0x6F, GDK_KEY_KP_Divide},  {0x90, GDK_KEY_Num_Lock},
    {0x91, GDK_KEY_Scroll_Lock}, {0xA0, GDK_KEY_Shift_L},   {0xA1, GDK_KEY_Shift_R},
    {0xA2, GDK_KEY_Control_L},  {0xA3, GDK_KEY_Control_R},  {0xA4, GDK_KEY_Alt_L},
    {0xA5, GDK_KEY_Alt_R},      {0xBA, GDK_KEY_semicolon},  {0xBB, GDK_KEY_equal},
    {0xBC, GDK_KEY_comma},      {0xBD, GDK_KEY_minus},      {0xBE, GDK_KEY_period},
    {0xBF, GDK_KEY_slash},      {0xC0, GDK_KEY_grave},      {0xDB, GDK_KEY_bracketleft},
    {0xDC, GDK_KEY_backslash},  {0xDD, GDK_KEY_bracketright}, {0xDE, GDK_KEY_apostrophe},
    {0xE2, GDK_KEY_less},
};

// The keypad's own values for the keys it shares with the cursor block; the
// shared key codes come without the extended flag from the keypad.
constexpr VirtualKeyval kKeypadKeyvals[] = {
    {0x0C, GDK_KEY_KP_Begin},  {0x0D, GDK_KEY_KP_Enter}, {0x21, GDK_KEY_KP_Page_Up},
    {0x22, GDK_KEY_KP_Page_Down}, {0x23, GDK_KEY_KP_End}, {0x24, GDK_KEY_KP_Home},
    {0x25, GDK_KEY_KP_Left},   {0x26, GDK_KEY_KP_Up},    {0x27, GDK_KEY_KP_Right},
    {0x28, GDK_KEY_KP_Down},   {0x2D, GDK_KEY_KP_Insert}, {0x2E, GDK_KEY_KP_Delete},
};

// Scan codes whose key code is not the scan code itself: the E0-prefixed keys,
// as (scan code, evdev code).
constexpr std::uint8_t kExtendedScanCodes[][2] = {
    {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
    {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
    {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
};

constexpr unsigned kEvdevOffset = 8;     // X key codes are evdev codes + 8
constexpr int kLastPlainScanCode = 0x58; // F12: up to here the scan code is the evdev code
constexpr int kRightShiftScanCode = 0x36;

// The modifier bits a key holds while it is down.
unsigned modifierBitsOf(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
      return GDK_SHIFT_MASK;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
      return GDK_CONTROL_MASK;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
      return GDK_MOD1_MASK;
    case GDK_KEY_ISO_Level3_Shift:
      return GDK_MOD5_MASK;
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
      return GDK_SUPER_MASK | GDK_MOD4_MASK;
    default:
      return 0;
  }
}

bool isModifierKey(unsigned keyval) { return modifierBitsOf(keyval) != 0 || keyval == GDK_KEY_Caps_Lock || keyval == GDK_KEY_Num_Lock; }

// A character that types text (control characters do not: their keys act by
// themselves, as Enter, Tab, Backspace and Escape do).
bool isTypedCharacter(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

// Alt as a system key message reports it (the context code of its key data).
unsigned systemAlt(const WebKeyboardEvent& event) {
  return event.isSystemKey && event.isAltDown() ? static_cast<unsigned>(GDK_MOD1_MASK) : 0u;
}

bool isAltKey(int virtualKey) { return virtualKey == 0x12 || virtualKey == 0xA4 || virtualKey == 0xA5; }

}  // namespace

unsigned KeyvalForVirtualKey(int virtualKey, int scanCode, bool extended, bool shift, bool altGr) {
  if (virtualKey >= 'A' && virtualKey <= 'Z') return (shift ? GDK_KEY_A : GDK_KEY_a) + (virtualKey - 'A');
  if (virtualKey >= '0' && virtualKey <= '9') return GDK_KEY_0 + (virtualKey - '0');
  if (virtualKey >= 0x60 && virtualKey <= 0x69) return GDK_KEY_KP_0 + (virtualKey - 0x60);
  if (virtualKey >= 0x70 && virtualKey <= 0x87) return GDK_KEY_F1 + (virtualKey - 0x70);
  if (isAltKey(virtualKey) && altGr) return GDK_KEY_ISO_Level3_Shift;
  if (virtualKey == 0x12 && extended) return GDK_KEY_Alt_R;
  if (virtualKey == 0x11 && extended) return GDK_KEY_Control_R;
  if (virtualKey == 0x10 && scanCode == kRightShiftScanCode) return GDK_KEY_Shift_R;
  // Keys shared with the cursor block come from the keypad when their key data
  // names a key without the extended flag (keypad Enter is the extended one).
  const bool keypad = virtualKey == 0x0D ? extended : (scanCode != 0 && !extended);
  if (keypad)
    for (const VirtualKeyval& entry : kKeypadKeyvals)
      if (entry.virtualKey == virtualKey) return entry.keyval;
  for (const VirtualKeyval& entry : kVirtualKeyvals)
    if (entry.virtualKey == virtualKey) return entry.keyval;
  return 0;
}

unsigned KeycodeForScanCode(int scanCode, bool extended) {
  if (scanCode <= 0 || scanCode > 0xFF) return 0;
  if (!extended) return scanCode <= kLastPlainScanCode ? static_cast<unsigned>(scanCode) + kEvdevOffset : 0;
  for (const auto& entry : kExtendedScanCodes)
    if (entry[0] == scanCode) return entry[1] + kEvdevOffset;
  return 0;
}

KeyEventTranslator::Strokes KeyEventTranslator::translate(const WebKeyboardEvent& event) {
  Strokes out;
  switch (event.type) {
    case WebKeyboardEvent::Type::KeyDown:
      keyDown(event, out);
      break;
    case WebKeyboardEvent::Type::KeyUp:
      keyUp(event, out);
      break;
    case WebKeyboardEvent::Type::Char:
      character(event, out);
      break;
    case WebKeyboardEvent::Type::DeadChar:
      // The accent waits for the next key, which brings the composed
      // character; the accent's own key down types nothing, and its key up
      // finds no press to release.
      m_held.active = false;
      break;
    case WebKeyboardEvent::Type::Unknown:
      break;
  }
  return out;
}

void KeyEventTranslator::keyDown(const WebKeyboardEvent& event, Strokes& out) {
  releaseHeldKeyDown(out);
  const int virtualKey = event.virtualKeyCode;
  if (virtualKey <= 0 || virtualKey > 0xFF) return;
  // Alt's key as a plain key down (no system key) with Ctrl up is AltGr: it
  // selects the third level of the layout instead of holding Alt.
  const bool altGr = isAltKey(virtualKey) && !event.isSystemKey && !(m_modifiers & GDK_CONTROL_MASK);
  const unsigned keyval = KeyvalForVirtualKey(virtualKey, event.scanCode(), event.isExtendedKey(), m_modifiers & GDK_SHIFT_MASK, altGr);
  if (!keyval) return;

  KeyStroke stroke;
  stroke.press = true;
  stroke.keyval = keyval;
  stroke.hardwareKeycode = KeycodeForScanCode(event.scanCode(), event.isExtendedKey());
  if (!stroke.hardwareKeycode) stroke.hardwareKeycode = keycodeFor(keyval);
  stroke.isModifier = isModifierKey(keyval);
  // A modifier's own press reports the modifiers before it, as X does.
  stroke.state = m_modifiers | (stroke.isModifier ? 0u : systemAlt(event));

  // A key that will type a character waits for it. With Ctrl down no key
  // types one (letters bring control characters, which are dropped).
  const gunichar typed = gdk_keyval_to_unicode(keyval);
  if (!stroke.isModifier && isTypedCharacter(typed) && !(m_modifiers & GDK_CONTROL_MASK)) {
    m_held.active = true;
    m_held.virtualKey = virtualKey;
    m_held.stroke = stroke;
    return;
  }
  pressKey(virtualKey, stroke, out);
}

void KeyEventTranslator::character(const WebKeyboardEvent& event, Strokes& out) {
  const char32_t c = event.character;
  if (m_held.active) {
    // The key down and its character become one press: the character's value
    // (it already follows Shift, AltGr and the layout) on the key's key code.
    KeyStroke stroke = m_held.stroke;
    if (isTypedCharacter(c)) stroke.keyval = gdk_unicode_to_keyval(c);
    stroke.state |= systemAlt(event);
    m_held.active = false;
    pressKey(m_held.virtualKey, stroke, out);
    return;
  }
  // A control character belongs to a key whose press has gone already.
  if (!isTypedCharacter(c)) return;
  // A character of its own (input method, an accent that did not combine):
  // a press and a release that type it.
  KeyStroke stroke;
  stroke.keyval = gdk_unicode_to_keyval(c);
  stroke.hardwareKeycode = keycodeFor(stroke.keyval);
  stroke.state = m_modifiers | systemAlt(event);
  stroke.press = true;
  out.add(stroke);
  stroke.press = false;
  out.add(stroke);
}

void KeyEventTranslator::keyUp(const WebKeyboardEvent& event, Strokes& out) {
  releaseHeldKeyDown(out);
  const int virtualKey = event.virtualKeyCode;
  if (virtualKey <= 0 || virtualKey > 0xFF || !m_downKeyval[virtualKey]) return;  // never pressed here
  KeyStroke stroke;
  stroke.press = false;
  stroke.keyval = m_downKeyval[virtualKey];
  stroke.hardwareKeycode = m_downKeycode[virtualKey];
  stroke.state = m_modifiers;
  stroke.isModifier = isModifierKey(stroke.keyval);
  out.add(stroke);
  m_downKeyval[virtualKey] = 0;
  m_downKeycode[virtualKey] = 0;
  m_downModifiers[virtualKey] = 0;
  m_modifiers = 0;
  for (unsigned bits : m_downModifiers) m_modifiers |= bits;
}

void KeyEventTranslator::releaseHeldKeyDown(Strokes& out) {
  if (!m_held.active) return;
  m_held.active = false;
  pressKey(m_held.virtualKey, m_held.stroke, out);
}

void KeyEventTranslator::pressKey(int virtualKey, const KeyStroke& stroke, Strokes& out) {
  out.add(stroke);
  m_downKeyval[virtualKey] = stroke.keyval;
  m_downKeycode[virtualKey] = stroke.hardwareKeycode;
  m_downModifiers[virtualKey] = modifierBitsOf(stroke.keyval);
  m_modifiers |= m_downModifiers[virtualKey];
}
