// The controller's side of the preview's keyboard and mouse: each forwarded
// message becomes an event injected into the current web view.

#include "keyer/app/halvorn_dlg.h"

namespace {

struct ForwardedKey {
  unsigned forwarded;
  unsigned injected;
};

// The forwarded message numbers and the key messages they carry.
constexpr ForwardedKey kForwardedKeys[] = {
    {WM_FWD_KEYDOWN, platform::WM_KEYDOWN},         {WM_FWD_KEYUP, platform::WM_KEYUP},
    {WM_FWD_CHAR, platform::WM_CHAR},               {WM_FWD_DEADCHAR, platform::WM_DEADCHAR},
    {WM_FWD_SYSKEYDOWN, platform::WM_SYSKEYDOWN},   {WM_FWD_SYSKEYUP, platform::WM_SYSKEYUP},
    {WM_FWD_SYSCHAR, platform::WM_SYSCHAR},         {WM_FWD_SYSDEADCHAR, platform::WM_SYSDEADCHAR},
    {WM_FWD_IME_CHAR, platform::WM_IME_CHAR},       {WM_FWD_IME_KEYDOWN, platform::WM_IME_KEYDOWN},
    {WM_FWD_IME_KEYUP, platform::WM_IME_KEYUP},
};

bool isViewButton(platform::LPARAM button) {
  return button == LEFT_MOUSE_BTN || button == MIDDLE_MOUSE_BTN || button == RIGHT_MOUSE_BTN;
}

}  // namespace

platform::LRESULT CHalvornDlg::OnForwardedKey(unsigned forwardedMsg, platform::WPARAM wParam, platform::LPARAM lParam) {
  if (!m_pWebView) return 0;  // no page yet: the key is dropped
  for (const ForwardedKey& key : kForwardedKeys) {
    if (key.forwarded != forwardedMsg) continue;
    m_pWebView->injectKeyboardEvent(WebKeyboardEvent(key.injected, wParam, lParam));
    break;
  }
  return 0;
}

platform::LRESULT CHalvornDlg::OnForwardedMouse(platform::WPARAM wParam, platform::LPARAM lParam) {
  if (!m_pWebView) return 0;
  m_pWebView->focus();
  switch (wParam) {
    case FWD_MOUSE_MOVE:
      // Page position: x in the low 16 bits, y in the high 16 bits, both unsigned.
      m_pWebView->injectMouseMove(static_cast<int>(lParam & 0xFFFF), static_cast<int>((lParam >> 16) & 0xFFFF));
      break;
    case FWD_MOUSE_DOWN:
      if (isViewButton(lParam)) m_pWebView->injectMouseDown(static_cast<MouseButton>(lParam));
      break;
    case FWD_MOUSE_UP:
      if (isViewButton(lParam)) m_pWebView->injectMouseUp(static_cast<MouseButton>(lParam));
      break;
    default:
      break;
  }
  return 0;
}
