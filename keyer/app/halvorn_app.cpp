#include "keyer/app/halvorn_app.h"

#include <memory>

#include <gtkmm.h>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/web/web_core.h"
#include "platform/preview_ended_event.h"

CHalvornApp theApp;

bool CHalvornApp::InitInstance(int argc, char** argv) {
  // The web engine starts helper processes of its own, so this executable is
  // never started as one of them; the check keeps its place at the very start.
  if (isChildProcess()) {
    ChildProcessMain();
    return false;
  }

  // The toolkit takes the place of the common controls and the framework's
  // own initialisation; it removes its own options (--display ...) from argv.
  Gtk::Main kit(argc, argv);

  m_cmdInfo.ParseCommandLine(argc, argv);
  if (m_cmdInfo.m_bHelpShown) return false;

  auto dlg = std::make_unique<CHalvornDlg>(m_cmdInfo);

  // PNG encoding for preview snapshots needs no process-wide start-up here.
  platform::createPreviewEndedEvent();
  dlg->DoModal();
  platform::closePreviewEndedEvent();
  dlg.reset();
  return false;
}
