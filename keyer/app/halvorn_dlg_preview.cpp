// The controller's side of the local preview: starting and ending the
// preview thread, applying the zoom and frame size, showing and hiding the
// window and setting its caption.

#include <chrono>
#include <thread>

#include <glib.h>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/preview/preview_thread.h"
#include "platform/debug_output.h"
#include "platform/preview_ended_event.h"

namespace {

// The zoom list holds percentages.
constexpr double kPercent = 100.0;
// The pause after the preview thread has ended, before the main window goes on closing.
constexpr auto kAfterPreviewEnded = std::chrono::milliseconds(100);

}  // namespace

void CHalvornDlg::StartPreviewThread() {
  if (m_pPreviewThread) return;
  auto* thread = new CPreviewThread(handle());
  // Given before the thread runs, so the preview thread never sees it change.
  CWebSocketService* service = &m_service;
  thread->m_wndPreview.m_replySink = [service](const std::string& reply, std::uint64_t connection) {
    service->QueueReply(reply, connection);  // dropped when that client has gone
  };
  if (!thread->CreateThread()) {
    delete thread;  // the keyer runs on without a preview
    return;
  }
  m_pPreviewThread = thread;
}

void CHalvornDlg::ApplyPreviewSettings() {
  if (!m_pPreviewThread) return;
  CPreviewWnd& preview = m_pPreviewThread->m_wndPreview;
  const std::string zoom = m_state.zoom.selectedText();
  preview.m_dZoom = g_ascii_strtod(zoom.c_str(), nullptr) / kPercent;
  preview.m_nWidth = static_cast<unsigned>(m_playout.format().width);
  preview.m_nHeight = static_cast<unsigned>(m_playout.format().height);
  m_pPreviewThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, PREVIEW_SHOW, m_state.previewShown ? 1 : 0);
  m_pPreviewThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, PREVIEW_RESIZE, 0);
}

void CHalvornDlg::OnShowPreviewClicked() {
  if (m_pPreviewThread)
    m_pPreviewThread->m_hWndPreview.send(WM_PREVIEW_COMMAND, PREVIEW_SHOW, m_state.previewShown ? 1 : 0);
}

void CHalvornDlg::OnZoomSelChange() {
  // While output is off the new zoom waits for the next start.
  if (m_bOutputRunning) ApplyPreviewSettings();
}

void CHalvornDlg::SetPreviewCaption(const std::string& caption) {
  if (m_pPreviewThread)
    m_pPreviewThread->m_hWndPreview.send(platform::WM_SETTEXT, 0, reinterpret_cast<platform::LPARAM>(caption.c_str()));
}

void CHalvornDlg::ClosePreviewAndWait() {
  CPreviewThread* thread = m_pPreviewThread;
  if (!thread) return;
  // Gone from here on: the thread object deletes itself when its thread ends.
  m_pPreviewThread = nullptr;
  thread->m_hWndPreview.post(WM_PREVIEW_CLOSE);
  if (platform::Event* ended = platform::previewEndedEvent())
    ended->wait();
  else
    platform::debugOutput("CHalvornDlg::ClosePreviewAndWait: no preview-ended event to wait for\n");
  std::this_thread::sleep_for(kAfterPreviewEnded);
}
