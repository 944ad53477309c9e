// The web renderer's rules that need no display: the address rule, key
// messages and their translation into toolkit key events, picture copies and
// the keyer's engine configuration.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <vector>

#include "keyer/web/address_rule.h"
#include "keyer/web/key_event_translator.h"
#include "keyer/web/keyer_web_config.h"
#include "keyer/web/web_core.h"

namespace {

using platform::LPARAM;
using platform::WPARAM;

// ---- Address rule ----

TEST(AddressRule, PrefixesTextThatDoesNotBeginWithHttp) {
  // Only the first four characters decide, so a field shorter than that can never match: "htt"
  // gets the prefix, and an empty field becomes the bare prefix.
  const struct {
    const char* field;
    const char* address;
  } cases[] = {
      {"example.com", "http://example.com"},
      {"https://secure.example/page", "https://secure.example/page"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"httpbin.org", "httpbin.org"},                   // any text starting with the four letters
      {"HTTP://host", "http://HTTP://host"},            // the comparison keeps case
      {" http://host", "http:// http://host"},          // a leading blank defeats it
      {"", "http://"},
      {"htt", "http://htt"},
  };
  // The field is printed between quotes because an empty text or a leading blank would otherwise
  // not show in a failure message.
  for (const auto& c : cases) EXPECT_EQ(AddressForUrlField(c.field), c.address) << '"' << c.field << '"';
}

// ---- Key messages ----

constexpr LPARAM kExtended = LPARAM{1} << 24;
// Both flags sit above the scan code in a key message's lParam. Bit 24 tells apart keys that share
// a scan code, such as Enter and keypad Enter; bit 29 is set while Alt is held.
constexpr LPARAM kAltDown = LPARAM{1} << 29;

// Builds the lParam of a key message: repeat count 1 in the low word, the scan code from bit 16,
// and for a release bit 30 (the key was down before) and bit 31 (it is going up). So keyData(0x1E)
// is 0x001E0001, and with up it is 0xC01E0001.
LPARAM keyData(int scanCode, bool up = false) {
  LPARAM data = 1 | (static_cast<LPARAM>(scanCode) << 16);
  if (up) data |= (LPARAM{1} << 30) | (LPARAM{1} << 31);
  return data;
}

// All rows are sent with the same lParam, so scan code and flags must come out alike for key,
// character and even unknown messages, while type and code depend on the message and wParam.
TEST(WebKeyboardEvent, TakesTypeAndFieldsFromTheMessage) {
  using Type = WebKeyboardEvent::Type;
  // A key message fills virtualKey and leaves character 0; a character message does the reverse. A
  // value out of range becomes 0 but keeps its type: 0x1234 does not fit the one byte of a virtual
  // key. 0x1F600 lies above 16 bits and still passes whole. An unknown message takes nothing from
  // its wParam.
  const struct {
    unsigned msg;
    WPARAM wParam;
    Type type;
    bool system;
    int virtualKey;
    char32_t character;
  } cases[] = {
      {platform::WM_KEYDOWN, 0x41, Type::KeyDown, false, 0x41, 0},
      {platform::WM_KEYUP, 0x41, Type::KeyUp, false, 0x41, 0},
      {platform::WM_SYSKEYDOWN, 0x46, Type::KeyDown, true, 0x46, 0},
      {platform::WM_SYSKEYUP, 0x46, Type::KeyUp, true, 0x46, 0},
      {platform::WM_IME_KEYDOWN, 0x0D, Type::KeyDown, false, 0x0D, 0},
      {platform::WM_IME_KEYUP, 0x0D, Type::KeyUp, false, 0x0D, 0},
      {platform::WM_CHAR, 0xE9, Type::Char, false, 0, 0xE9},
      {platform::WM_SYSCHAR, 'f', Type::Char, true, 0, 'f'},
      {platform::WM_IME_CHAR, 0x65E5, Type::Char, false, 0, 0x65E5},
      {platform::WM_DEADCHAR, 0xB4, Type::DeadChar, false, 0, 0xB4},
      {platform::WM_SYSDEADCHAR, 0x60, Type::DeadChar, true, 0, 0x60},
      {platform::WM_CHAR, 0x1F600, Type::Char, false, 0, 0x1F600},
      {platform::WM_CHAR, 0xD800, Type::Char, false, 0, 0},    // a lone surrogate is no character
      {platform::WM_CHAR, 0x110000, Type::Char, false, 0, 0},  // past the last code point
      {platform::WM_KEYDOWN, 0x1234, Type::KeyDown, false, 0, 0},
      {0x0200, 0x41, Type::Unknown, false, 0, 0},
  };
  for (const auto& c : cases) {
    // The combined lParam is 0x211E0001.
    const WebKeyboardEvent event(c.msg, c.wParam, keyData(0x1E) | kExtended | kAltDown);
    EXPECT_EQ(event.type, c.type) << std::hex << c.msg << ' ' << c.wParam;
    EXPECT_EQ(event.isSystemKey, c.system) << std::hex << c.msg;
    EXPECT_EQ(event.virtualKeyCode, c.virtualKey) << std::hex << c.msg << ' ' << c.wParam;
    EXPECT_EQ(event.character, c.character) << std::hex << c.msg << ' ' << c.wParam;
    EXPECT_EQ(event.scanCode(), 0x1E);
    EXPECT_TRUE(event.isExtendedKey());
    EXPECT_TRUE(event.isAltDown());
    // Auto-repeat is read from bit 30, which this lParam leaves clear.
    EXPECT_FALSE(event.isAutoRepeat());
  }
}

// Filled by position in the table below, so the field order matters.
struct Message {
  unsigned msg;
  WPARAM wParam;
  LPARAM lParam;
};

// The state holds the modifiers as they were before the event: pressing Shift expects 0, and
// releasing it still expects kShift.
struct Expected {
  bool press;
  unsigned keyval;
  unsigned keycode;
  unsigned state;
};

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. The strokes are those of all messages together, in order, not one per message.
struct TranslationCase {
  const char* name;
  std::vector<Message> messages;
  std::vector<Expected> strokes;
};

// It differs from the other key codes expected below, so it shows that the map was asked. That
// happens for messages whose lParam has no scan code. Otherwise the code comes from the scan code,
// for plain keys plus 8: 0x1E is 30 and gives 38. Extended keys have codes of their own, such as
// 110 for Home.
constexpr unsigned kLookedUp = 99;  // the key code the display's key map gives

const unsigned kShift = GDK_SHIFT_MASK;
const unsigned kCtrl = GDK_CONTROL_MASK;
const unsigned kAlt = GDK_MOD1_MASK;
// AltGr arrives with the same virtual key as Alt, 0x12, and is told from it by the extended bit
// alone. It has its own mask so that '@' typed with it does not look like an Alt shortcut.
const unsigned kAltGr = GDK_MOD5_MASK;

// A key down and the character that follows it make one press, and the release repeats that
// press's keyval. With Shift and 1, the messages are down '1', character '!', up '1'; the result
// is exclam pressed and exclam released, so the typed character has to be remembered until the key
// goes up. A held key gives a further press for its repeated character, with no release between. A
// dead key gives no stroke at all, not even at its key up, whereas a letter that got no character
// still gives a press and a release.
const TranslationCase kTranslationCases[] = {
    {"LetterTypesOnce",
     {{platform::WM_KEYDOWN, 'A', keyData(0x1E)}, {platform::WM_CHAR, 'a', keyData(0x1E)},
      {platform::WM_KEYUP, 'A', keyData(0x1E, true)}},
     {{true, GDK_KEY_a, 38, 0}, {false, GDK_KEY_a, 38, 0}}},
    {"ShiftedDigitTypesItsCharacterOnTheDigitsKey",
     {{platform::WM_KEYDOWN, 0x10, keyData(0x2A)}, {platform::WM_KEYDOWN, '1', keyData(0x02)},
      {platform::WM_CHAR, '!', keyData(0x02)}, {platform::WM_KEYUP, '1', keyData(0x02, true)},
      {platform::WM_KEYUP, 0x10, keyData(0x2A, true)}},
     {{true, GDK_KEY_Shift_L, 50, 0}, {true, GDK_KEY_exclam, 10, kShift}, {false, GDK_KEY_exclam, 10, kShift},
      {false, GDK_KEY_Shift_L, 50, kShift}}},
    {"EnterIsOnePressWhoseCharacterIsNotRepeated",
     {{platform::WM_KEYDOWN, 0x0D, keyData(0x1C)}, {platform::WM_CHAR, 0x0D, keyData(0x1C)},
      {platform::WM_KEYUP, 0x0D, keyData(0x1C, true)}},
     {{true, GDK_KEY_Return, 36, 0}, {false, GDK_KEY_Return, 36, 0}}},
    {"EscapeIsOnePressWhoseCharacterIsNotRepeated",
     {{platform::WM_KEYDOWN, 0x1B, keyData(0x01)}, {platform::WM_CHAR, 0x1B, keyData(0x01)},
      {platform::WM_KEYUP, 0x1B, keyData(0x01, true)}},
     {{true, GDK_KEY_Escape, 9, 0}, {false, GDK_KEY_Escape, 9, 0}}},
    {"CtrlLetterActsAtOnceAndItsControlCharacterIsDropped",
     {{platform::WM_KEYDOWN, 0x11, keyData(0x1D)}, {platform::WM_KEYDOWN, 'A', keyData(0x1E)},
      {platform::WM_CHAR, 0x01, keyData(0x1E)}, {platform::WM_KEYUP, 'A', keyData(0x1E, true)},
      {platform::WM_KEYUP, 0x11, keyData(0x1D, true)}},
     {{true, GDK_KEY_Control_L, 37, 0}, {true, GDK_KEY_a, 38, kCtrl}, {false, GDK_KEY_a, 38, kCtrl},
      {false, GDK_KEY_Control_L, 37, kCtrl}}},
    {"DeadKeyTypesNothingAndTheNextKeyTypesTheComposedCharacter",
     {{platform::WM_KEYDOWN, 0xDE, keyData(0x28)}, {platform::WM_DEADCHAR, 0xB4, keyData(0x28)},
      {platform::WM_KEYUP, 0xDE, keyData(0x28, true)}, {platform::WM_KEYDOWN, 'E', keyData(0x12)},
      {platform::WM_CHAR, 0xE9, keyData(0x12)}, {platform::WM_KEYUP, 'E', keyData(0x12, true)}},
     {{true, GDK_KEY_eacute, 26, 0}, {false, GDK_KEY_eacute, 26, 0}}},
    {"CharacterWithoutAKeyIsAPressAndARelease",
     {{platform::WM_IME_CHAR, 0xDF, 1}},
     {{true, GDK_KEY_ssharp, kLookedUp, 0}, {false, GDK_KEY_ssharp, kLookedUp, 0}}},
    {"AltLetterCarriesAlt",
     {{platform::WM_SYSKEYDOWN, 0x12, keyData(0x38) | kAltDown}, {platform::WM_SYSKEYDOWN, 'F', keyData(0x21) | kAltDown},
      {platform::WM_SYSCHAR, 'f', keyData(0x21) | kAltDown}, {platform::WM_SYSKEYUP, 'F', keyData(0x21, true) | kAltDown},
      {platform::WM_KEYUP, 0x12, keyData(0x38, true)}},
     {{true, GDK_KEY_Alt_L, 64, 0}, {true, GDK_KEY_f, 41, kAlt}, {false, GDK_KEY_f, 41, kAlt},
      {false, GDK_KEY_Alt_L, 64, kAlt}}},
    {"AltGrSelectsTheThirdLevel",
     {{platform::WM_KEYDOWN, 0x12, keyData(0x38) | kExtended}, {platform::WM_KEYDOWN, 'Q', keyData(0x10)},
      {platform::WM_CHAR, '@', keyData(0x10)}, {platform::WM_KEYUP, 'Q', keyData(0x10, true)},
      {platform::WM_KEYUP, 0x12, keyData(0x38, true) | kExtended}},
     {{true, GDK_KEY_ISO_Level3_Shift, 108, 0}, {true, GDK_KEY_at, 24, kAltGr}, {false, GDK_KEY_at, 24, kAltGr},
      {false, GDK_KEY_ISO_Level3_Shift, 108, kAltGr}}},
    {"KeypadAndCursorBlockAreToldApart",
     {{platform::WM_KEYDOWN, 0x24, keyData(0x47)}, {platform::WM_KEYUP, 0x24, keyData(0x47, true)},
      {platform::WM_KEYDOWN, 0x24, keyData(0x47) | kExtended}, {platform::WM_KEYUP, 0x24, keyData(0x47, true) | kExtended},
      {platform::WM_KEYDOWN, 0x0D, keyData(0x1C) | kExtended}, {platform::WM_KEYUP, 0x0D, keyData(0x1C, true) | kExtended}},
     {{true, GDK_KEY_KP_Home, 79, 0}, {false, GDK_KEY_KP_Home, 79, 0}, {true, GDK_KEY_Home, 110, 0},
      {false, GDK_KEY_Home, 110, 0}, {true, GDK_KEY_KP_Enter, 104, 0}, {false, GDK_KEY_KP_Enter, 104, 0}}},
    {"KeyWithoutScanCodeTakesTheKeyMapsCode",
     {{platform::WM_KEYDOWN, 0x26, 0}, {platform::WM_KEYUP, 0x26, 0}},
     {{true, GDK_KEY_Up, kLookedUp, 0}, {false, GDK_KEY_Up, kLookedUp, 0}}},
    {"KeyDownThatTypesNothingGoesAtItsKeyUp",
     {{platform::WM_KEYDOWN, 'A', keyData(0x1E)}, {platform::WM_KEYUP, 'A', keyData(0x1E, true)}},
     {{true, GDK_KEY_a, 38, 0}, {false, GDK_KEY_a, 38, 0}}},
    {"HeldKeyRepeatsItsCharacter",
     {{platform::WM_KEYDOWN, 'A', keyData(0x1E)}, {platform::WM_CHAR, 'a', keyData(0x1E)},
      {platform::WM_KEYDOWN, 'A', keyData(0x1E) | (LPARAM{1} << 30)}, {platform::WM_CHAR, 'a', keyData(0x1E)},
      {platform::WM_KEYUP, 'A', keyData(0x1E, true)}},
     {{true, GDK_KEY_a, 38, 0}, {true, GDK_KEY_a, 38, 0}, {false, GDK_KEY_a, 38, 0}}},
    {"KeyUpOfAKeyNeverPressedIsDropped", {{platform::WM_KEYUP, 'A', keyData(0x1E, true)}}, {}},
    {"NoKeyNoEvent",
     {{platform::WM_KEYDOWN, 0, keyData(0x1E)}, {platform::WM_KEYDOWN, 0xFF, keyData(0x1E)},
      {platform::WM_CHAR, 0, 0}, {0x0200, 'A', 0}},
     {}},
};

// The empty fixture only binds the parameter type; each table row runs as a test of its own.
class KeyTranslationTest : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(KeyTranslationTest, MessagesBecomeTheseKeyEvents) {
  // The translator carries held keys and modifiers from one message to the next, so one object
  // must see the whole case and each case needs a fresh one. The lambda stands in for the
  // display's key map and answers the same code for any argument.
  KeyEventTranslator translator([](unsigned) { return kLookedUp; });
  std::vector<KeyStroke> strokes;
  for (const Message& m : GetParam().messages) {
    const auto out = translator.translate(WebKeyboardEvent(m.msg, m.wParam, m.lParam));
    // One message may yield no stroke or several: a dead key's down gives none, a lone IME
    // character gives a press and a release. Only the first count items are read.
    for (int i = 0; i < out.count; ++i) strokes.push_back(out.items[i]);
  }
  const auto& expected = GetParam().strokes;
  // This must stop the test on a mismatch, since the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(strokes.size(), expected.size());
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    EXPECT_EQ(strokes[i].press, expected[i].press) << "event " << i;
    EXPECT_EQ(strokes[i].keyval, expected[i].keyval) << "event " << i << ": " << gdk_keyval_name(strokes[i].keyval);
    EXPECT_EQ(strokes[i].hardwareKeycode, expected[i].keycode) << "event " << i;
    EXPECT_EQ(strokes[i].state, expected[i].state) << "event " << i;
  }
  // The strokes cannot show this: the last Shift release still carries kShift, so a modifier left
  // set afterwards would be seen only here.
  EXPECT_EQ(translator.modifierState(), 0u) << "every modifier was released";
}

// The generator replaces the default numeric suffix with the case name, as in
// Web/KeyTranslationTest.MessagesBecomeTheseKeyEvents/LetterTypesOnce.
INSTANTIATE_TEST_SUITE_P(Web, KeyTranslationTest, ::testing::ValuesIn(kTranslationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Picture copies ----

TEST(RenderBuffer, CopyToWritesRowsAsAsked) {
  // 2 x 2 pixels in rows of 12 bytes (4 bytes of padding).
  unsigned char source[24] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0};
  // The row span of 12 exceeds the 8 bytes of pixels, so a copy that took rows as packed would
  // bring padding zeros into the second row.
  const RenderBuffer render{source, 2, 2, 12};
  // With toRgba the first and third bytes of each pixel change places: 1, 2, 3, 4 becomes 3, 2, 1,
  // 4. A depth other than 4, or a row span below 8 bytes, must leave the whole destination alone
  // rather than copy part of it.
  const struct {
    const char* name;
    int destRowSpan;
    int depth;
    bool toRgba;
    bool flip;
    std::vector<int> expected;  // 2 rows of destRowSpan bytes; 99 stays untouched
  } cases[] = {
      {"AsItIs", 8, 4, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"WiderRows", 10, 4, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16, 99, 99}},
      {"ToRgba", 8, 4, true, false, {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}},
      {"BottomRowFirst", 8, 4, false, true, {9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"NoOtherDepth", 8, 3, false, false, std::vector<int>(16, 99)},
      {"NoRowsTooShort", 7, 4, false, false, std::vector<int>(14, 99)},
  };
  for (const auto& c : cases) {
    // The buffer is exactly two destination rows long. Its fill of 99 occurs nowhere in the
    // source, so a byte that was written by mistake stands out.
    std::vector<unsigned char> dest(c.expected.size(), 99);
    render.copyTo(dest.data(), c.destRowSpan, c.depth, c.toRgba, c.flip);
    // Widened to int so that a failure prints numbers instead of characters.
    EXPECT_EQ(std::vector<int>(dest.begin(), dest.end()), c.expected) << c.name;
  }
  // The other arguments are valid, so the null pointer alone must stop the copy.
  render.copyTo(nullptr, 8, 4, false, false);  // no destination: nothing, no crash
}

// ---- Engine configuration ----

TEST(KeyerWebCoreConfig, IsTheKeyersConfiguration) {
  // The one directory passed in serves as log path and user data path unchanged, and the locale
  // path is derived from it by adding "/locales".
  const WebCoreConfig config = KeyerWebCoreConfig("/data/Korvane");
  EXPECT_TRUE(config.enablePlugins());
  EXPECT_TRUE(config.enableJavascript());
  EXPECT_TRUE(config.saveCacheAndCookies());
  EXPECT_EQ(config.logPath(), "/data/Korvane");
  EXPECT_EQ(config.localePath(), "/data/Korvane/locales");
  EXPECT_EQ(config.userDataPath(), "/data/Korvane");
  EXPECT_EQ(config.maxCacheSize(), 0);
  EXPECT_EQ(config.childProcessPath(), "self");
  // The two literals join into one string, compared character for character; the blank ending the
  // first keeps the last token apart.
  EXPECT_EQ(config.userAgentOverride(),
            "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535.7 (KHTML, like Gecko)  Chrome/12.0.702.0 Safari533.3 "
            "KorvaneTrevalon/4");
}

}  // namespace
