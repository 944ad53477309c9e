// Key events of the preview window as the main window receives them: virtual-key
// codes, key data, system keys and the characters, on several keyboard layouts.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/preview/preview_keyboard.h"

using platform::WM_CHAR;
using platform::WM_DEADCHAR;
using platform::WM_KEYDOWN;
using platform::WM_KEYUP;
using platform::WM_SYSCHAR;
using platform::WM_SYSKEYDOWN;
using preview::CPreviewKeyboard;

namespace {

// X key codes (evdev codes + 8) and X modifier bits.
constexpr xcb_keycode_t kEscape = 9, kKey1 = 10, kKeyE = 26, kKeyQ = 24, kKeyZ = 29, kBracketRight = 35,
                        kReturn = 36, kControlL = 37, kKeyA = 38, kGrave = 49, kTab = 23, kAltL = 64, kF10 = 76,
                        kKp1 = 87, kControlR = 105, kLeft = 113;
constexpr std::uint16_t kShift = 1, kCtrl = 4, kAlt = 8, kNumLock = 16;

struct Char {
  unsigned msg;
  std::uint32_t character;
  // Compares both the message and the character, which is what lets EXPECT_EQ compare whole
  // vectors of these.
  bool operator==(const Char& other) const = default;
};

// Copies only the first count entries of messages, so whatever lies beyond them never enters a
// comparison; a count of 0 gives an empty vector, the expectation for keys without a character.
std::vector<Char> CharsOf(const preview::CharMessages& chars) {
  std::vector<Char> result;
  for (int i = 0; i < chars.count; ++i)
    result.push_back({chars.messages[i].msg, static_cast<std::uint32_t>(chars.messages[i].wParam)});
  return result;
}

// Readable form for a failed comparison: message number, colon, character code in decimal, so 'a'
// shows as 97 after its message.
std::string Describe(const std::vector<Char>& chars) {
  std::string text;
  for (const Char& c : chars) text += std::to_string(c.msg) + ":" + std::to_string(c.character) + " ";
  return text;
}

struct KeyDownCase {
  const char* layout;
  xcb_keycode_t key;
  // Modifier bits as an X key event carries them, that is as they stood before the event; a press
  // of Alt itself therefore has state 0.
  std::uint16_t state;
  unsigned msg;
  unsigned virtualKey;
  unsigned scanCode;
  // Bit 24 of the key data. It alone tells right Ctrl from left Ctrl here, since both give code
  // 0x11 and scan code 0x1D.
  bool extended;
  std::vector<Char> chars;
};

}  // namespace

// Each row goes through KeyMessageFor first, and its key data is then handed to CharMessagesFor.
// Ctrl takes away the system form: Alt+A is WM_SYSKEYDOWN with a WM_SYSCHAR, while Ctrl+Alt+A is a
// plain WM_KEYDOWN without a character.
TEST(PreviewKeyboard, KeyDownGivesCodeKeyDataAndCharacters) {
  const KeyDownCase cases[] = {
      {"us", kKeyA, 0, WM_KEYDOWN, 'A', 0x1E, false, {{WM_CHAR, 'a'}}},
      {"us", kKeyA, kShift, WM_KEYDOWN, 'A', 0x1E, false, {{WM_CHAR, 'A'}}},
      {"us", kKeyA, kCtrl, WM_KEYDOWN, 'A', 0x1E, false, {{WM_CHAR, 0x01}}},
      {"us", kKey1, kCtrl, WM_KEYDOWN, '1', 0x02, false, {}},
      {"us", kKey1, kShift, WM_KEYDOWN, '1', 0x02, false, {{WM_CHAR, '!'}}},
      {"us", kKeyA, kAlt, WM_SYSKEYDOWN, 'A', 0x1E, false, {{WM_SYSCHAR, 'a'}}},
      {"us", kKeyA, kAlt | kCtrl, WM_KEYDOWN, 'A', 0x1E, false, {}},
      {"us", kAltL, 0, WM_SYSKEYDOWN, 0x12, 0x38, false, {}},
      {"us", kF10, 0, WM_SYSKEYDOWN, 0x79, 0x44, false, {}},
      {"us", kControlL, 0, WM_KEYDOWN, 0x11, 0x1D, false, {}},
      {"us", kControlR, 0, WM_KEYDOWN, 0x11, 0x1D, true, {}},
      {"us", kReturn, 0, WM_KEYDOWN, 0x0D, 0x1C, false, {{WM_CHAR, 13}}},
      {"us", kEscape, 0, WM_KEYDOWN, 0x1B, 0x01, false, {{WM_CHAR, 27}}},
      {"us", kTab, kShift, WM_KEYDOWN, 0x09, 0x0F, false, {{WM_CHAR, 9}}},
      {"us", kLeft, 0, WM_KEYDOWN, 0x25, 0x4B, true, {}},
      {"us", kKp1, kNumLock, WM_KEYDOWN, 0x61, 0x4F, false, {{WM_CHAR, '1'}}},
      {"us", kKp1, 0, WM_KEYDOWN, 0x23, 0x4F, false, {}},
      // Letters follow the layout, other keys their place, "+" its sign.
      {"de", kKeyZ, 0, WM_KEYDOWN, 'Z', 0x15, false, {{WM_CHAR, 'z'}}},
      {"de", kBracketRight, 0, WM_KEYDOWN, 0xBB, 0x1B, false, {{WM_CHAR, '+'}}},
      {"fr", kKey1, 0, WM_KEYDOWN, '1', 0x02, false, {{WM_CHAR, '&'}}},
      {"ru", kKeyA, 0, WM_KEYDOWN, 'A', 0x1E, false, {{WM_CHAR, 0x0444}}},
  };
  for (const KeyDownCase& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " key " + std::to_string(c.key) + " state " + std::to_string(c.state));
    // A new keyboard for each row: the A key comes up in several rows and is never released, so a
    // shared object would report the later presses as repeats.
    CPreviewKeyboard keyboard;
    ASSERT_TRUE(keyboard.LoadKeymap(c.layout));
    const preview::KeyMessage down = keyboard.KeyMessageFor(c.key, c.state, true);
    EXPECT_EQ(down.msg, c.msg);
    EXPECT_EQ(down.wParam, c.virtualKey);
    // The key data is checked field by field. With bits 25 to 28 clear, a fresh A is 0x001E0001,
    // Left is 0x014B0001 with the extended bit, and Alt+A is 0x201E0001 with bit 29.
    const auto data = static_cast<std::uint32_t>(down.lParam);
    EXPECT_EQ(data & 0xFFFF, 1u) << "repeat count";
    EXPECT_EQ((data >> 16) & 0xFF, c.scanCode);
    EXPECT_EQ(((data >> 24) & 1) != 0, c.extended);
    // F10 is a system key without Alt being held, so its bit 29 stays clear; Alt's own press has
    // it set although the state passed in is 0.
    EXPECT_EQ(((data >> 29) & 1) != 0, c.msg == WM_SYSKEYDOWN && c.virtualKey != 0x79) << "Alt context";
    EXPECT_EQ(data >> 30, 0u) << "a fresh key-down";
    const std::vector<Char> chars = CharsOf(keyboard.CharMessagesFor(c.key, c.state, down.lParam));
    EXPECT_EQ(chars, c.chars) << Describe(chars);
  }
}

// The keyboard remembers which keys are down between calls, so the order of the calls below
// decides the results.
TEST(PreviewKeyboard, KeyUpAndRepeatSetThePreviousStateBit) {
  CPreviewKeyboard keyboard;
  ASSERT_TRUE(keyboard.LoadKeymap("us"));
  const auto first = static_cast<std::uint32_t>(keyboard.KeyMessageFor(kKeyA, 0, true).lParam);
  // No key-up came after the first press, so this same call now counts as auto-repeat.
  const preview::KeyMessage repeat = keyboard.KeyMessageFor(kKeyA, 0, true);
  const preview::KeyMessage up = keyboard.KeyMessageFor(kKeyA, 0, false);
  // The state still holds Alt, because X reports the modifiers from before the release.
  const preview::KeyMessage altUp = keyboard.KeyMessageFor(kAltL, kAlt, false);
  EXPECT_EQ(first >> 30, 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(repeat.lParam) >> 30, 1u);
  EXPECT_EQ(up.msg, WM_KEYUP);
  EXPECT_EQ(up.wParam, 'A');
  // Bits 30 and 31 together: the key was down before, and it is now going up.
  EXPECT_EQ(static_cast<std::uint32_t>(up.lParam) >> 30, 3u);
  EXPECT_EQ(altUp.msg, platform::WM_SYSKEYUP);
  // Focus lost: the next key-down counts as fresh.
  keyboard.KeyMessageFor(kKeyA, 0, true);
  // Without this the press just above would still count as held, and the next one would give 1
  // instead of 0.
  keyboard.ReleaseAll();
  EXPECT_EQ(static_cast<std::uint32_t>(keyboard.KeyMessageFor(kKeyA, 0, true).lParam) >> 30, 0u);
}

TEST(PreviewKeyboard, DeadKeysComposeWithTheNextKey) {
  // German layout: the key left of 1 is a dead circumflex.
  struct Sequence {
    xcb_keycode_t second;
    std::vector<Char> secondChars;
  };
  const Sequence sequences[] = {
      {kKeyE, {{WM_CHAR, 0xEA}}},                 // ^ e gives ê
      {kKeyQ, {{WM_CHAR, '^'}, {WM_CHAR, 'q'}}},  // no ^q: the accent, then the letter
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.second);
    // A new keyboard for each sequence, so that no accent is left pending from the one before.
    CPreviewKeyboard keyboard;
    ASSERT_TRUE(keyboard.LoadKeymap("de"));
    const preview::KeyMessage dead = keyboard.KeyMessageFor(kGrave, 0, true);
    EXPECT_EQ(dead.msg, WM_KEYDOWN);
    const std::vector<Char> deadChars = CharsOf(keyboard.CharMessagesFor(kGrave, 0, dead.lParam));
    EXPECT_EQ(deadChars, (std::vector<Char>{{WM_DEADCHAR, '^'}})) << Describe(deadChars);
    // Releasing the dead key must leave the accent pending for the next key.
    keyboard.KeyMessageFor(kGrave, 0, false);
    const preview::KeyMessage next = keyboard.KeyMessageFor(s.second, 0, true);
    // The accent is held inside the keyboard, and two messages can come from one key: Q has no
    // composed form, so '^' and 'q' arrive together, in that order.
    const std::vector<Char> chars = CharsOf(keyboard.CharMessagesFor(s.second, 0, next.lParam));
    EXPECT_EQ(chars, s.secondChars) << Describe(chars);
  }
}
