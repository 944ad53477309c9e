#include "keyer/preview/preview_thread.h"

#include <system_error>
#include <thread>

#include "platform/debug_output.h"
#include "platform/preview_ended_event.h"
#include "platform/thread_priority.h"

CPreviewThread::EndedSignal::~EndedSignal() {
  if (platform::Event* ended = platform::previewEndedEvent()) ended->set();
}

CPreviewThread::CPreviewThread(platform::WindowHandle hWndMain)
    : m_hWndMain(std::move(hWndMain)), m_wndPreview(m_context.context) {
  m_hWndPreview = m_wndPreview.handle();
}

CPreviewThread::~CPreviewThread() = default;

bool CPreviewThread::CreateThread() {
  try {
    std::thread(&CPreviewThread::Run, this).detach();
  } catch (const std::system_error& error) {
    platform::debugPrintf("CPreviewThread::CreateThread: %s\n", error.what());
    return false;
  }
  return true;
}

bool CPreviewThread::InitInstance() {
  m_wndPreview.m_hWndMain = m_hWndMain;
  m_wndPreview.Create();
  return true;
}

void CPreviewThread::ExitInstance() {
  // Sources still pending (the window's dispatch of messages that came too
  // late) run now, find no window and go.
  while (g_main_context_iteration(m_context.context, FALSE)) {
  }
}

void CPreviewThread::Run() {
  // The tick hands each preview picture over and wakes this thread; at the
  // background policy the scaling waits for the tick to finish.
  platform::LowerToBackgroundPriority();
  g_main_context_push_thread_default(m_context.context);
  InitInstance();
  // One loop that waits on the X connection and on the window's messages.
  while (!m_wndPreview.IsDestroyed()) g_main_context_iteration(m_context.context, TRUE);
  ExitInstance();
  g_main_context_pop_thread_default(m_context.context);
  delete this;
}
