#include "keyer/preview/preview_keyboard.h"

#include <clocale>
#include <cstdlib>

#include <glib.h>

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "keyer/preview/auto_repeat.h"
#include "keyer/preview/virtual_key_codes.h"
#include "platform/debug_output.h"

namespace preview {

namespace {

constexpr std::uint32_t kVkMenu = 0x12;  // Alt
constexpr std::uint32_t kVkF10 = 0x79;   // makes system key messages without Alt

// The core modifier bits of an X event state, in bit order.
constexpr const char* kCoreModifierNames[8] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL, "Mod1",
                                               "Mod2", "Mod3", "Mod4", "Mod5"};

struct DeadKeyAccent {
  xkb_keysym_t keysym;
  std::uint32_t accent;  // the spacing character the key stands for
};

constexpr DeadKeyAccent kDeadKeyAccents[] = {
    {XKB_KEY_dead_grave, 0x60},       {XKB_KEY_dead_acute, 0xB4},     {XKB_KEY_dead_circumflex, 0x5E},
    {XKB_KEY_dead_tilde, 0x7E},       {XKB_KEY_dead_macron, 0xAF},    {XKB_KEY_dead_breve, 0x2D8},
    {XKB_KEY_dead_abovedot, 0x2D9},   {XKB_KEY_dead_diaeresis, 0xA8}, {XKB_KEY_dead_abovering, 0xB0},
    {XKB_KEY_dead_doubleacute, 0x2DD}, {XKB_KEY_dead_caron, 0x2C7},   {XKB_KEY_dead_cedilla, 0xB8},
    {XKB_KEY_dead_ogonek, 0x2DB},     {XKB_KEY_dead_iota, 0x37A},     {XKB_KEY_dead_belowdot, 0x2E},
};

bool IsDeadKey(xkb_keysym_t keysym) { return keysym >= XKB_KEY_dead_grave && keysym <= XKB_KEY_dead_greek; }

std::uint32_t DeadKeyAccentOf(xkb_keysym_t keysym) {
  for (const DeadKeyAccent& entry : kDeadKeyAccents)
    if (entry.keysym == keysym) return entry.accent;
  return 0;
}

bool IsAltKey(xkb_keysym_t keysym) {
  return keysym == XKB_KEY_Alt_L || keysym == XKB_KEY_Alt_R || keysym == XKB_KEY_Meta_L || keysym == XKB_KEY_Meta_R;
}

// The compose table of the user's locale; the dead keys of every layout are
// in the UTF-8 English one, which stands in when the locale has none.
xkb_compose_table* LoadComposeTable(xkb_context* context) {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  if (!locale) locale = std::setlocale(LC_CTYPE, nullptr);
  xkb_compose_table* table = nullptr;
  if (locale) table = xkb_compose_table_new_from_locale(context, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!table) table = xkb_compose_table_new_from_locale(context, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  return table;
}

// The character a finished compose sequence gives (its first, should it give several).
std::uint32_t ComposedCharacter(xkb_compose_state* compose) {
  if (std::uint32_t character = xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(compose))) return character;
  char utf8[64];
  if (xkb_compose_state_get_utf8(compose, utf8, sizeof utf8) <= 0) return 0;
  const gunichar character = g_utf8_get_char_validated(utf8, -1);
  return character < 0x110000 ? character : 0;
}

}  // namespace

CPreviewKeyboard::CPreviewKeyboard() : m_pContext(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
  if (m_pContext) {
    m_pComposeTable = LoadComposeTable(m_pContext);
    if (m_pComposeTable) m_pCompose = xkb_compose_state_new(m_pComposeTable, XKB_COMPOSE_STATE_NO_FLAGS);
  }
}

CPreviewKeyboard::~CPreviewKeyboard() {
  xkb_compose_state_unref(m_pCompose);
  xkb_compose_table_unref(m_pComposeTable);
  xkb_state_unref(m_pState);
  xkb_keymap_unref(m_pKeymap);
  xkb_context_unref(m_pContext);
}

bool CPreviewKeyboard::LoadKeymap(xcb_connection_t* connection) {
  if (!m_pContext) return false;
  xkb_keymap* keymap = nullptr;
  if (xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    // A held key repeats as key-downs alone, without a key-up before each.
    preview_set_detectable_auto_repeat(connection);
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device >= 0)
      keymap = xkb_x11_keymap_new_from_device(m_pContext, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (!keymap) {
    platform::debugOutput("CPreviewKeyboard: no keymap from the X server, US layout assumed\n");
    return LoadKeymap("us");
  }
  return AdoptKeymap(keymap);
}

bool CPreviewKeyboard::LoadKeymap(const char* layout) {
  if (!m_pContext) return false;
  xkb_rule_names names{};
  names.layout = layout;
  return AdoptKeymap(xkb_keymap_new_from_names(m_pContext, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

bool CPreviewKeyboard::AdoptKeymap(xkb_keymap* keymap) {
  if (!keymap) return false;
  xkb_state* state = xkb_state_new(keymap);
  if (!state) {
    xkb_keymap_unref(keymap);
    return false;
  }
  xkb_state_unref(m_pState);
  xkb_keymap_unref(m_pKeymap);
  m_pKeymap = keymap;
  m_pState = state;
  return true;
}

void CPreviewKeyboard::SetState(std::uint16_t state) {
  xkb_mod_mask_t mods = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (!(state & (1u << bit))) continue;
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(m_pKeymap, kCoreModifierNames[bit]);
    if (index != XKB_MOD_INVALID) mods |= xkb_mod_mask_t{1} << index;
  }
  const xkb_layout_index_t group = (state >> 13) & 3;  // the XKB group rides in bits 13 and 14
  xkb_state_update_mask(m_pState, mods, 0, 0, 0, 0, group);
}

std::uint32_t CPreviewKeyboard::VirtualKeyFor(xcb_keycode_t key) {
  // The symbol in effect first (the keypad follows Num Lock), then the key's
  // unshifted symbol (Shift+1 is still the 1 key), then its place.
  if (std::uint32_t code = VirtualKeyFromKeysym(xkb_state_key_get_one_sym(m_pState, key))) return code;
  const xkb_keysym_t* syms = nullptr;
  const xkb_layout_index_t layout = xkb_state_key_get_layout(m_pState, key);
  if (layout != XKB_LAYOUT_INVALID && xkb_keymap_key_get_syms_by_level(m_pKeymap, key, layout, 0, &syms) == 1)
    if (std::uint32_t code = VirtualKeyFromKeysym(syms[0])) return code;
  return VirtualKeyFromPosition(key);
}

KeyMessage CPreviewKeyboard::KeyMessageFor(xcb_keycode_t key, std::uint16_t state, bool press) {
  KeyMessage message;
  const bool ctrl = state & XCB_MOD_MASK_CONTROL;
  bool alt = state & XCB_MOD_MASK_1;
  std::uint32_t code = 0;
  if (m_pState) {
    SetState(state);
    if (press && IsAltKey(xkb_state_key_get_one_sym(m_pState, key))) alt = true;
    code = VirtualKeyFor(key);
  }
  const bool system = (alt || code == kVkF10) && !ctrl;
  if (press)
    message.msg = system ? platform::WM_SYSKEYDOWN : platform::WM_KEYDOWN;
  else
    message.msg = system ? platform::WM_SYSKEYUP : platform::WM_KEYUP;
  message.wParam = code;

  bool extended = false;
  const std::uint32_t scan = ScanCodeFromKey(key, &extended);
  const bool wasDown = press ? m_keysDown.test(key) : true;
  m_keysDown.set(key, press);
  std::uint32_t data = 1;  // repeat count
  data |= (scan & 0xFF) << 16;
  if (extended) data |= 1u << 24;
  if (alt && system) data |= 1u << 29;  // context code: Alt is down
  if (wasDown) data |= 1u << 30;        // previous key state
  if (!press) data |= 1u << 31;         // transition state
  message.lParam = static_cast<platform::LPARAM>(data);
  return message;
}

CharMessages CPreviewKeyboard::CharMessagesFor(xcb_keycode_t key, std::uint16_t state, platform::LPARAM keyData) {
  CharMessages result;
  if (!m_pState) return result;
  SetState(state);
  const bool ctrl = state & XCB_MOD_MASK_CONTROL;
  const bool alt = state & XCB_MOD_MASK_1;
  const bool system = alt && !ctrl;
  auto add = [&](unsigned msg, std::uint32_t character) {
    if (character && result.count < 2) result.messages[result.count++] = {msg, character, keyData};
  };
  const unsigned charMsg = system ? platform::WM_SYSCHAR : platform::WM_CHAR;
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(m_pState, key);

  if (m_pCompose && !ctrl && !alt &&
      xkb_compose_state_feed(m_pCompose, keysym) == XKB_COMPOSE_FEED_ACCEPTED) {
    switch (xkb_compose_state_get_status(m_pCompose)) {
      case XKB_COMPOSE_COMPOSING:
        if (IsDeadKey(keysym)) {
          m_nPendingDeadChar = DeadKeyAccentOf(keysym);
          add(platform::WM_DEADCHAR, m_nPendingDeadChar);
        }
        return result;
      case XKB_COMPOSE_COMPOSED:
        add(platform::WM_CHAR, ComposedCharacter(m_pCompose));
        xkb_compose_state_reset(m_pCompose);
        m_nPendingDeadChar = 0;
        return result;
      case XKB_COMPOSE_CANCELLED:
        // A letter the accent does not combine with: the accent, then the letter.
        xkb_compose_state_reset(m_pCompose);
        add(platform::WM_CHAR, m_nPendingDeadChar);
        m_nPendingDeadChar = 0;
        break;
      case XKB_COMPOSE_NOTHING:
        break;
    }
  }
  if (IsDeadKey(keysym)) {  // no compose table, or Ctrl or Alt held
    add(system ? platform::WM_SYSDEADCHAR : platform::WM_DEADCHAR, DeadKeyAccentOf(keysym));
    return result;
  }
  std::uint32_t character = xkb_state_key_get_utf32(m_pState, key);
  if (keysym == XKB_KEY_ISO_Left_Tab) character = '\t';  // Shift+Tab is still a tab
  // With Ctrl, letters give control characters and other keys no character,
  // and Ctrl+Alt gives none, as Windows keyboards do; the page's key events
  // follow that model. (Here AltGr is a key of its own, not Ctrl+Alt.)
  if (ctrl && (alt || character >= 0x20)) return result;
  add(charMsg, character);
  return result;
}

void CPreviewKeyboard::ReleaseAll() {
  m_keysDown.reset();
  m_nPendingDeadChar = 0;
  if (m_pCompose) xkb_compose_state_reset(m_pCompose);
}

}  // namespace preview
