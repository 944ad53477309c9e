/*
 * Translates X keyboard input into the numbers that Windows-style key messages carry: virtual-key
 * codes and scan codes. Three independent lookups read constant tables and keep no state, so they
 * can be called in any order. The keysym lookup follows the active layout and modifiers, while the
 * position lookup ignores both and answers as a US keyboard would. The scan code lookup also works
 * from the position and reports the extended flag beside its result. In all three, 0 means that
 * there is no code.
 */
#include "keyer/preview/virtual_key_codes.h"

#include <array>

#include <xkbcommon/xkbcommon-keysyms.h>

namespace preview {

namespace {

// One row of a table searched from top to bottom, so a keysym entered twice would answer with its
// first row.
struct KeysymCode {
  xkb_keysym_t keysym;
  std::uint32_t code;
};

// Keys that carry no character, named by their keysym. The keypad's keysyms
// depend on Num Lock, so its keys give the digit codes only while it is on.
constexpr KeysymCode kKeysymCodes[] = {
    {XKB_KEY_BackSpace, 0x08}, {XKB_KEY_Tab, 0x09},        {XKB_KEY_ISO_Left_Tab, 0x09},
    {XKB_KEY_Clear, 0x0C},     {XKB_KEY_Return, 0x0D},     {XKB_KEY_Pause, 0x13},
    {XKB_KEY_Break, 0x03},     {XKB_KEY_Scroll_Lock, 0x91}, {XKB_KEY_Sys_Req, 0x2C},
    {XKB_KEY_Escape, 0x1B},    {XKB_KEY_Delete, 0x2E},     {XKB_KEY_Home, 0x24},
    {XKB_KEY_Left, 0x25},      {XKB_KEY_Up, 0x26},         {XKB_KEY_Right, 0x27},
    {XKB_KEY_Down, 0x28},      {XKB_KEY_Prior, 0x21},      {XKB_KEY_Next, 0x22},
    {XKB_KEY_End, 0x23},       {XKB_KEY_Begin, 0x0C},      {XKB_KEY_Select, 0x29},
    {XKB_KEY_Print, 0x2C},     {XKB_KEY_Execute, 0x2B},    {XKB_KEY_Insert, 0x2D},
    {XKB_KEY_Menu, 0x5D},      {XKB_KEY_Help, 0x2F},       {XKB_KEY_Num_Lock, 0x90},
    {XKB_KEY_KP_Space, 0x20},  {XKB_KEY_KP_Tab, 0x09},     {XKB_KEY_KP_Enter, 0x0D},
    {XKB_KEY_KP_F1, 0x70},     {XKB_KEY_KP_F2, 0x71},      {XKB_KEY_KP_F3, 0x72},
    {XKB_KEY_KP_F4, 0x73},     {XKB_KEY_KP_Home, 0x24},    {XKB_KEY_KP_Left, 0x25},
    {XKB_KEY_KP_Up, 0x26},     {XKB_KEY_KP_Right, 0x27},   {XKB_KEY_KP_Down, 0x28},
    {XKB_KEY_KP_Prior, 0x21},  {XKB_KEY_KP_Next, 0x22},    {XKB_KEY_KP_End, 0x23},
    {XKB_KEY_KP_Begin, 0x0C},  {XKB_KEY_KP_Insert, 0x2D},  {XKB_KEY_KP_Delete, 0x2E},
    {XKB_KEY_KP_Multiply, 0x6A}, {XKB_KEY_KP_Add, 0x6B},   {XKB_KEY_KP_Separator, 0x6C},
    {XKB_KEY_KP_Subtract, 0x6D}, {XKB_KEY_KP_Decimal, 0x6E}, {XKB_KEY_KP_Divide, 0x6F},
    {XKB_KEY_Shift_L, 0x10},   {XKB_KEY_Shift_R, 0x10},    {XKB_KEY_Control_L, 0x11},
    {XKB_KEY_Control_R, 0x11}, {XKB_KEY_Caps_Lock, 0x14},  {XKB_KEY_Shift_Lock, 0x14},
    {XKB_KEY_Meta_L, 0x12},    {XKB_KEY_Meta_R, 0x12},     {XKB_KEY_Alt_L, 0x12},
    {XKB_KEY_Alt_R, 0x12},     {XKB_KEY_ISO_Level3_Shift, 0x12}, {XKB_KEY_Mode_switch, 0x12},
    {XKB_KEY_Super_L, 0x5B},   {XKB_KEY_Super_R, 0x5C},    {XKB_KEY_space, 0x20},
    // The four punctuation codes that name their character on every layout.
    {XKB_KEY_plus, 0xBB},      {XKB_KEY_comma, 0xBC},      {XKB_KEY_minus, 0xBD},
    {XKB_KEY_period, 0xBE},
};

// Codes by evdev key code (X key code - 8), US layout; 0 where none.
constexpr std::array<std::uint8_t, 128> kPositionCodes = [] {
  // Value-initialised, so positions not assigned below, such as 84, 85 and 101, stay 0 and count
  // as having no code.
  std::array<std::uint8_t, 128> codes{};
  codes[1] = 0x1B;
  // Digit and letter codes equal their ASCII values, so the rows are spelled as strings in key
  // order: codes[2] is '1' and codes[11] is '0'. The loop bounds leave out each string's
  // terminating zero.
  const char digits[] = "1234567890";
  for (int i = 0; i < 10; ++i) codes[2 + i] = static_cast<std::uint8_t>(digits[i]);
  codes[12] = 0xBD; codes[13] = 0xBB; codes[14] = 0x08; codes[15] = 0x09;
  const char row1[] = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) codes[16 + i] = static_cast<std::uint8_t>(row1[i]);
  codes[26] = 0xDB; codes[27] = 0xDD; codes[28] = 0x0D; codes[29] = 0x11;
  const char row2[] = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) codes[30 + i] = static_cast<std::uint8_t>(row2[i]);
  codes[39] = 0xBA; codes[40] = 0xDE; codes[41] = 0xC0; codes[42] = 0x10; codes[43] = 0xDC;
  const char row3[] = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) codes[44 + i] = static_cast<std::uint8_t>(row3[i]);
  codes[51] = 0xBC; codes[52] = 0xBE; codes[53] = 0xBF; codes[54] = 0x10; codes[55] = 0x6A;
  codes[56] = 0x12; codes[57] = 0x20; codes[58] = 0x14;
  for (int i = 0; i < 10; ++i) codes[59 + i] = static_cast<std::uint8_t>(0x70 + i);  // F1..F10
  codes[69] = 0x90; codes[70] = 0x91;
  // Num Lock is not visible here, so position 71 always gives 0x67, the keypad 7, where the keysym
  // lookup gives 0x24 for the same key as KP_Home.
  const std::uint8_t keypad[] = {0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66, 0x6B, 0x61, 0x62, 0x63, 0x60, 0x6E};
  for (int i = 0; i < 13; ++i) codes[71 + i] = keypad[i];
  codes[86] = 0xE2; codes[87] = 0x7A; codes[88] = 0x7B;
  codes[96] = 0x0D; codes[97] = 0x11; codes[98] = 0x6F; codes[99] = 0x2C; codes[100] = 0x12;
  codes[102] = 0x24; codes[103] = 0x26; codes[104] = 0x21; codes[105] = 0x25; codes[106] = 0x27;
  codes[107] = 0x23; codes[108] = 0x28; codes[109] = 0x22; codes[110] = 0x2D; codes[111] = 0x2E;
  codes[119] = 0x13; codes[125] = 0x5B; codes[126] = 0x5C; codes[127] = 0x5D;
  return codes;
}();

// Pairs an evdev code with the byte that follows the E0 prefix. That byte can repeat a main key's:
// keypad Enter, evdev 96, has 0x1C, just as the main Enter, evdev 28, does. Only the extended flag
// separates them.
struct ExtendedScanCode {
  std::uint8_t evdev;
  std::uint8_t scan;
};

// Keys whose evdev code is not their scan code: the E0-prefixed keys.
constexpr ExtendedScanCode kExtendedKeys[] = {
    {96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38}, {102, 0x47},
    {103, 0x48}, {104, 0x49}, {105, 0x4B}, {106, 0x4D}, {107, 0x4F}, {108, 0x50},
    {109, 0x51}, {110, 0x52}, {111, 0x53}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D},
};

constexpr xkb_keycode_t kEvdevOffset = 8;  // X key codes are evdev codes + 8

}  // namespace

std::uint32_t VirtualKeyFromKeysym(xkb_keysym_t keysym) {
  // Both letter cases give the capital's code, so Shift and Caps Lock do not change the result: a
  // and A both return 0x41.
  if (keysym >= XKB_KEY_a && keysym <= XKB_KEY_z) return 'A' + (keysym - XKB_KEY_a);
  if (keysym >= XKB_KEY_A && keysym <= XKB_KEY_Z) return 'A' + (keysym - XKB_KEY_A);
  if (keysym >= XKB_KEY_0 && keysym <= XKB_KEY_9) return '0' + (keysym - XKB_KEY_0);
  if (keysym >= XKB_KEY_KP_0 && keysym <= XKB_KEY_KP_9) return 0x60 + (keysym - XKB_KEY_KP_0);
  // The range is contiguous: F5 returns 0x74 and F24 returns 0x87.
  if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F24) return 0x70 + (keysym - XKB_KEY_F1);
  for (const KeysymCode& entry : kKeysymCodes)
    if (entry.keysym == keysym) return entry.code;
  return 0;
}

std::uint32_t VirtualKeyFromPosition(xkb_keycode_t key) {
  // Accepts X key codes 8 to 135, the span of the table. Key 38 becomes evdev 30 and returns 'A'
  // on any layout.
  if (key < kEvdevOffset || key - kEvdevOffset >= kPositionCodes.size()) return 0;
  return kPositionCodes[key - kEvdevOffset];
}

// Writes the flag on every path, so extended must point to a valid bool.
std::uint32_t ScanCodeFromKey(xkb_keycode_t key, bool* extended) {
  *extended = false;
  if (key < kEvdevOffset) return 0;
  const xkb_keycode_t evdev = key - kEvdevOffset;
  for (const ExtendedScanCode& entry : kExtendedKeys)
    if (entry.evdev == evdev) {
      *extended = true;
      return entry.scan;
    }
  // Has to precede the final return, which would also give 69, that is 0x45, but with the flag
  // left false.
  if (evdev == 69) {  // Num Lock shares 0x45 with Pause, told apart by the prefix
    *extended = true;
    return 0x45;
  }
  if (evdev == 119) return 0x45;  // Pause
  // Up to 88 the evdev code is itself the scan code: X key 38 gives 30, or 0x1E. Higher codes not
  // handled above return 0.
  return evdev <= 88 ? evdev : 0;
}

}  // namespace preview
