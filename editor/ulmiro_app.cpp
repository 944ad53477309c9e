/*
 * Starts GTK, builds the dialog, runs it until it ends and then closes its database.
 */
#include "editor/ulmiro_app.h"

#include <cstdio>

#include <gtkmm.h>

#include "editor/ulmiro_dlg.h"
#include "platform/message_box.h"

namespace {
constexpr char kNoDisplay[] = "ulmiro: cannot open the display\n";
constexpr char kTemplateCaption[] = "An Error Occured";
}  // namespace

bool CUlmiroApp::InitInstance(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(kNoDisplay, stderr);
    return false;
  }
  // gtk_init_check starts only the C library; gtkmm's wrapper types must be registered before the
  // builder creates the dialog from them.
  Gtk::Main::init_gtkmm_internals();

  std::unique_ptr<CUlmiroDlg> dialog;
  try {
    dialog = CUlmiroDlg::Create();
  } catch (const Glib::Error& error) {
    platform::messageBox(nullptr, error.what(), kTemplateCaption);
    return false;
  }
  dialog->DoModal();
  dialog->database().close();
  dialog.reset();
  return false;
}
