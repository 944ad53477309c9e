#include "keyer/web/web_core.h"

namespace {

struct KeyMessageKind {
  unsigned msg;
  WebKeyboardEvent::Type type;
  bool system;
};

// The eleven key messages the preview window forwards, by what they stand for.
constexpr KeyMessageKind kKeyMessages[] = {
    {platform::WM_KEYDOWN, WebKeyboardEvent::Type::KeyDown, false},
    {platform::WM_KEYUP, WebKeyboardEvent::Type::KeyUp, false},
    {platform::WM_CHAR, WebKeyboardEvent::Type::Char, false},
    {platform::WM_DEADCHAR, WebKeyboardEvent::Type::DeadChar, false},
    {platform::WM_SYSKEYDOWN, WebKeyboardEvent::Type::KeyDown, true},
    {platform::WM_SYSKEYUP, WebKeyboardEvent::Type::KeyUp, true},
    {platform::WM_SYSCHAR, WebKeyboardEvent::Type::Char, true},
    {platform::WM_SYSDEADCHAR, WebKeyboardEvent::Type::DeadChar, true},
    {platform::WM_IME_CHAR, WebKeyboardEvent::Type::Char, false},
    {platform::WM_IME_KEYDOWN, WebKeyboardEvent::Type::KeyDown, false},
    {platform::WM_IME_KEYUP, WebKeyboardEvent::Type::KeyUp, false},
};

constexpr platform::WPARAM kLastCodePoint = 0x10FFFF;
constexpr platform::WPARAM kLastVirtualKey = 0xFF;

}  // namespace

WebKeyboardEvent::WebKeyboardEvent(unsigned msg, platform::WPARAM wParam, platform::LPARAM lParam)
    : type(Type::Unknown), nativeKeyData(lParam) {
  for (const KeyMessageKind& kind : kKeyMessages) {
    if (kind.msg != msg) continue;
    type = kind.type;
    isSystemKey = kind.system;
    break;
  }
  switch (type) {
    case Type::KeyDown:
    case Type::KeyUp:
      // Virtual-key codes are one byte; anything larger names no key.
      virtualKeyCode = wParam <= kLastVirtualKey ? static_cast<int>(wParam) : 0;
      break;
    case Type::Char:
    case Type::DeadChar:
      // Surrogates and values past the last code point are no characters.
      if (wParam <= kLastCodePoint && !(wParam >= 0xD800 && wParam <= 0xDFFF))
        character = static_cast<char32_t>(wParam);
      break;
    case Type::Unknown:
      break;
  }
}
